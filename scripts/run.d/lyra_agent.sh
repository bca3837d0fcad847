#!/usr/bin/env bash
# Runs lyra_agent: its version banners, then its two automatic-instance
# queries against a driver simulator started and stopped here.
set -euo pipefail
bin=$1
[ -x "$bin/lyra_agent" ] || exit 0
echo "version banners of lyra_agent"
"$bin/lyra_agent" -VerAll
[ -x "$bin/lyra_sim" ] || { echo "lyra_sim not built: queries skipped"; exit 0; }
export KORVID_OBJECT_ROOT="korvid-run-$$"
out=$(mktemp)
echo "starting the driver simulator (view-tag directory /view, suffix @@)"
"$bin/lyra_sim" -viewtag_dir /view -vxsuffix @@ >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 1 100); do
    grep -q '^ready$' "$out" && break
    kill -0 "$sim" 2>/dev/null || { echo "lyra_sim did not start" >&2; exit 1; }
    sleep 0.05
done
grep -q '^ready$' "$out" || { echo "lyra_sim not ready" >&2; exit 1; }
echo "asking lyra_agent for the driver's view-tag directory and extended-naming suffix"
timeout 60 "$bin/lyra_agent" -automatic_lyra_root -extended_naming_symbol
echo "stopping the driver simulator"
