#!/bin/sh
# Runs one libFuzzer binary for a bounded time: run_fuzzer.sh BINARY WORKDIR [SEED_DIR]
set -e
bin=$1; work=$2; shift 2
mkdir -p "$work"
exec "$bin" -seed="${KORVID_FUZZ_SEED:-1}" -max_total_time="${KORVID_FUZZ_SECONDS:-20}" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 "$work" "$@"
