#!/usr/bin/env bash
# End-to-end throughput of each feed: its peer sends ROWS rows (default 100000) as fast as it
# can to pelloran in a pseudo-terminal whose output is drained; reports rows per second, CPU
# time, peak memory (1000 rows held) and the idle CPU share at the default 500 ms redraw.
#
#   bench/feeds.sh [BUILD_DIR]        FEEDS="websocket" ROWS=100000 IDLE_SECONDS=10
#
# A feed is a function feed_<name> that starts its peer on 127.0.0.1 so that it sends a row with
# the symbol BEGIN, the rows, and a row with the symbol ENDMK, and sets FEED_PID and FEED_ARGS
# (the pelloran options that reach it). Add a function and its name to FEEDS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
pelloran="$build/tools/pelloran-tui/pelloran"
rows=${ROWS:-100000}
feeds=${FEEDS:-websocket}
idle=${IDLE_SECONDS:-10}

if [ ! -x "$pelloran" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAN_TESTS=OFF >/dev/null
  cmake --build "$build" --target pelloran >/dev/null
fi

work=$(mktemp -d)
FEED_PID=""
cleanup() {
  if [ -n "$FEED_PID" ]; then
    kill "$FEED_PID" 2>/dev/null || true
    wait "$FEED_PID" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

printf '[agent]\n[display]\n' >"$work/pelloran.toml"

# Starts a peer whose first stdout line is "PORT <n>"; sets FEED_PID and PORT.
start_peer() {
  mkfifo "$work/peer.out"
  "$@" >"$work/peer.out" 2>"$work/peer.err" &
  FEED_PID=$!
  PORT=""
  if read -r -t 15 word value <"$work/peer.out" && [ "$word" = PORT ]; then
    PORT=$value
  fi
  rm -f "$work/peer.out"
  if [ -z "$PORT" ]; then
    echo "feeds: the peer did not start" >&2
    cat "$work/peer.err" >&2
    exit 1
  fi
}

# The WebSocket feed with a peer that writes pre-encoded frames in large batches: the Python
# WebSocket library of tests/peers/ws_server.py tops out near 25,000 messages per second by
# itself, below what is being measured. FEEDS=websocket-peer uses that peer instead.
feed_websocket() {
  start_peer /usr/bin/python3 "$top/bench/ws_flood_peer.py" --rows "$rows"
  FEED_ARGS=(--websocket-url "ws://127.0.0.1:$PORT/bench")
}

feed_websocket-peer() {
  cat >"$work/ws.json" <<JSON
{"connections": [{"steps": [
  {"sleep": 0.5}, {"row": {"symbol": "BEGIN"}}, {"flood": {"count": $rows}},
  {"row": {"symbol": "ENDMK"}}]}]}
JSON
  start_peer /usr/bin/python3 "$top/tests/peers/ws_server.py" --scenario "$work/ws.json"
  FEED_ARGS=(--websocket-url "ws://127.0.0.1:$PORT/bench")
}

for feed in $feeds; do
  "feed_$feed"
  /usr/bin/python3 "$top/bench/feed_run.py" --bin "$pelloran" --rows "$((rows + 1))" \
    --idle-seconds "$idle" --label "$feed" -- --config "$work/pelloran.toml" "${FEED_ARGS[@]}"
  kill "$FEED_PID" 2>/dev/null || true
  wait "$FEED_PID" 2>/dev/null || true
  FEED_PID=""
done
