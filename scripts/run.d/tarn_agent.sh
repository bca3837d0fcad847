#!/usr/bin/env bash
# Runs tarn_agent: its version banners, then the demo (tarn_demo): a client
# tool's whole run from an empty storage directory to an ended view, with
# the driver simulator and the simulated server in process, printed as a
# transcript of one line per step. Everything lives in one temporary
# directory, removed at the end; the view's log is shown first when a step
# failed. Every wait in the demo is bounded, and the whole run too.
set -euo pipefail
bin=$1
[ -x "$bin/tarn_agent" ] || exit 0
echo "version banners of tarn_agent"
"$bin/tarn_agent" -VerAll
[ -x "$bin/tarn_demo" ] || { echo "tarn_demo not built: demo skipped"; exit 0; }

tmp=$(mktemp -d)
finish() {
    local rc=$?
    if [ "$rc" -ne 0 ] && [ -e "$tmp/demo/storage/log/tna.log" ]; then
        echo "the view's log ($tmp/demo/storage/log/tna.log):"
        cat "$tmp/demo/storage/log/tna.log" || true
    fi
    echo "removing $tmp"
    rm -rf "$tmp"
    exit "$rc"
}
trap finish EXIT

echo "the demo: tarn_agent with the driver simulator and the simulated server"
timeout -k 5 110 "$bin/tarn_demo" --work "$tmp/demo"
