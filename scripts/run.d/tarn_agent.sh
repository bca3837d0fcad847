#!/usr/bin/env bash
# Runs tarn_agent: its version banners, then a demo view. The driver
# simulator and the simulated remote server start, the agent makes a new view
# in a temporary directory (MkView, logging in to the server), the client
# simulator asks for the view's config spec over the agent's
# pipes and ends the view (EndView), and the agent exits. The view's log is
# shown before the directory goes, whether the steps worked or not. Every
# wait is bounded.
set -euo pipefail
bin=$1
[ -x "$bin/tarn_agent" ] || exit 0
echo "version banners of tarn_agent"
"$bin/tarn_agent" -VerAll
for p in lyra_sim client_sim remote_sim; do
    [ -x "$bin/$p" ] || { echo "$p not built: demo skipped"; exit 0; }
done

tmp=$(mktemp -d)
export KORVID_OBJECT_ROOT="korvid-run-$$" HOME="$tmp/home" KORVID_REGISTRY_DIR="$tmp/registry"
mkdir -p "$HOME" "$KORVID_REGISTRY_DIR"
# The view database reads its dictionary from the product home's bin/: the
# build tree is the product home (a registry value: its type, 1 for text,
# as four little-endian bytes, then the text and its NUL).
key="$KORVID_REGISTRY_DIR/HKLM/Software/Korvid/Quorvel/CurrentVersion"
mkdir -p "$key"
printf '\001\000\000\000%s\000' "$(cd "$bin/.." && pwd)" >"$key/ProductHome"
storage=$tmp/demo_view
sim=
server=
agent=
stop() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
finish() {
    local rc=$?
    if [ -n "$agent" ]; then
        echo "stopping the agent"
        stop "$agent"
    fi
    if [ "$rc" -ne 0 ] && [ -s "$tmp/agent.err" ]; then
        echo "tarn_agent's standard error:"
        cat "$tmp/agent.err"
    fi
    if [ -e "$storage/log/tna.log" ]; then
        echo "the view's log ($storage/log/tna.log):"
        cat "$storage/log/tna.log" || true
    else
        echo "the view has no log"
    fi
    if [ -n "$sim" ]; then
        echo "stopping the driver simulator"
        stop "$sim"
    fi
    if [ -n "$server" ]; then
        echo "stopping the simulated remote server"
        exec 3>&- || true
        stop "$server"
    fi
    echo "removing $tmp"
    rm -rf "$tmp"
    exit "$rc"
}
trap finish EXIT

# waits for a file to hold a pattern: wait_for FILE PATTERN PID
wait_for() {
    for _ in $(seq 1 200); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "$2" "$1" 2>/dev/null
}

echo "starting the driver simulator (lyra_sim)"
"$bin/lyra_sim" -viewtag_dir /view >"$tmp/lyra_sim.out" 2>&1 &
sim=$!
wait_for "$tmp/lyra_sim.out" '^ready$' "$sim" || { echo "lyra_sim did not start" >&2; cat "$tmp/lyra_sim.out" >&2; exit 1; }

# The server knows one account; its config spec is empty.
printf 'account demo:demo-secret\nstatus Tarn_QVel::getconfigspec_rpc 0\n' >"$tmp/remote.fixture"
echo "starting the simulated remote server (remote_sim)"
# It serves until its standard input closes: a pipe this script holds open.
mkfifo "$tmp/remote.in"
"$bin/remote_sim" --fixture "$tmp/remote.fixture" <"$tmp/remote.in" >"$tmp/remote_sim.out" 2>&1 &
server=$!
exec 3>"$tmp/remote.in"
wait_for "$tmp/remote_sim.out" '^url ' "$server" || { echo "remote_sim did not start" >&2; cat "$tmp/remote_sim.out" >&2; exit 1; }
url=$(sed -n 's/^url //p' "$tmp/remote_sim.out")

uuid=0badc0de.11223344.5566.77:88:99:aa:bb:cc
echo "making a demo view in $storage (MkView, the first request, on the agent's standard input)"
printf 'tarn_agent first request\n<MkView version="1"><view-uuid>%s</view-uuid><view-type>tarn</view-type><cltxt-cache-dir>%s</cltxt-cache-dir><server-tag>demo</server-tag><text-mode>unix</text-mode><server><server-url>%s</server-url><username>demo</username><password>demo-secret</password></server></MkView>\n' \
    "$uuid" "$tmp/cache" "$url" >"$tmp/first.xml"
"$bin/tarn_agent" "$storage" <"$tmp/first.xml" >"$tmp/agent.out" 2>"$tmp/agent.err" &
agent=$!
wait_for "$tmp/agent.out" 'status-code' "$agent" || { echo "tarn_agent gave no first reply" >&2; exit 1; }
len=$(head -n 1 "$tmp/agent.out")
echo "first reply: $(tail -n +2 "$tmp/agent.out" | head -c "$len")"
grep -q 'status-code="0"' "$tmp/agent.out" || { echo "the demo view did not start" >&2; exit 1; }

echo "asking for the config spec, then ending the view, over the view's pipes (client_sim)"
timeout 30 "$bin/client_sim" -view "$uuid" -timeout 10 \
    -request '<GetConfigSpec version="1" tx-id="1"/>' -request '<EndView version="1" tx-id="2"/>' >"$tmp/client.out"
cat "$tmp/client.out"
grep -q '<EndView[^>]*status-code="0"' "$tmp/client.out" || { echo "EndView failed" >&2; exit 1; }

for _ in $(seq 1 200); do kill -0 "$agent" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$agent" 2>/dev/null; then
    echo "tarn_agent did not stop after EndView" >&2
    exit 1
fi
status=0
wait "$agent" || status=$?
agent=
echo "tarn_agent exited with status $status"
[ "$status" -eq 0 ]
