#!/bin/sh
# Runs one libFuzzer binary for a bounded time: run_fuzzer.sh BINARY WORKDIR [SEED_DIR]
# The target gets a temporary directory of its own and must leave it empty:
# a target that leaves files behind fails.
set -e
bin=$1; work=$2; shift 2
mkdir -p "$work"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvid-fuzz-run-XXXXXX")
rc=0
TMPDIR=$scratch "$bin" -seed="${KORVID_FUZZ_SEED:-1}" -max_total_time="${KORVID_FUZZ_SECONDS:-20}" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 "$work" "$@" || rc=$?
left=$(ls -A "$scratch")
rm -rf "$scratch"
if [ -n "$left" ]; then
    echo "left behind in the temporary directory: $left" >&2
    [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
