#!/usr/bin/env bash
# End-to-end throughput of each feed: its peer sends ROWS rows (default 100000) as fast as it
# can to pelloran in a pseudo-terminal whose output is drained; reports rows per second, CPU
# time, peak memory (1000 rows held) and the idle CPU share at the default 500 ms redraw.
#
#   bench/feeds.sh [BUILD_DIR]        FEEDS="websocket rabbitmq quic" ROWS=100000 ALERTS=50000
#                                     QUIC_ROWS=1000000 IDLE_SECONDS=10
#
# The quic feed sends QUIC_ROWS messages (default 1000000) on one connection from the C++ peer
# of bench/quic_flood_peer.cpp and also reports the program's memory when the 100,000th row
# (symbol N100K) and the last one (NLAST) reach the screen: with 1000 rows held, the two must
# be the same within a megabyte.
#
# The rabbitmq feed publishes ALERTS evaluated alerts (default 50000) to a throwaway loopback
# broker with the default prefetch; its consumer queue drops (dead-letters) what waits longer
# than 5 s, so a burst far beyond what the screen takes in 5 s loses its end marker.
#
# A feed is a function feed_<name> that starts its peer on 127.0.0.1 so that it sends a row with
# the symbol BEGIN, the rows, and a row with the symbol ENDMK, and sets FEED_PID and FEED_ARGS
# (the pelloran options that reach it). Add a function and its name to FEEDS. A function
# anchor_<name>, when there is one, runs right after pelloran's run on the same rows with what a
# user would otherwise run instead, and prints "anchor <name> (what it is): ... = N rows/s".
# Before each feed the machine's load average is printed: the figures mean little without it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
pelloran="$build/tools/pelloran-tui/pelloran"
rows=${ROWS:-100000}
feeds=${FEEDS:-websocket rabbitmq quic}
alerts=${ALERTS:-50000}
quic_rows=${QUIC_ROWS:-1000000}
idle=${IDLE_SECONDS:-10}

quic_peer="$build/bench/quic_flood_peer"
if [ ! -x "$pelloran" ] || [ ! -x "$quic_peer" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAN_TESTS=OFF -DPELLORAN_BENCH=ON >/dev/null
  cmake --build "$build" --target pelloran quic_flood_peer >/dev/null
fi

work=$(mktemp -d)
FEED_PID=""
BROKER_DIR=""
cleanup() {
  if [ -n "$BROKER_DIR" ]; then
    "$top/tests/peers/rabbitmq-broker" stop "$BROKER_DIR" >/dev/null 2>&1 || true
  fi
  if [ -n "$FEED_PID" ]; then
    kill "$FEED_PID" 2>/dev/null || true
    wait "$FEED_PID" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A present [rabbitmq] section gives the broker feed its default exchange and prefetch.
printf '[agent]\n[rabbitmq]\n[display]\n' >"$work/pelloran.toml"

stop_peer() {
  if [ -n "$FEED_PID" ]; then
    kill "$FEED_PID" 2>/dev/null || true
    wait "$FEED_PID" 2>/dev/null || true
    FEED_PID=""
  fi
}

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

# The same peer and rows read by a plain python3-websockets client that decodes every message.
anchor_websocket() {
  start_peer /usr/bin/python3 "$top/bench/ws_flood_peer.py" --rows "$rows"
  /usr/bin/python3 "$top/bench/ws_anchor_client.py" --url "ws://127.0.0.1:$PORT/bench" --rows "$((rows + 1))" || true
  stop_peer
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

# The broker feed: a loopback broker of its own, and the publisher, which waits until pelloran's
# queue has its consumer (a fanout exchange drops what no queue takes).
feed_rabbitmq() {
  BROKER_DIR="$work/broker"
  "$top/tests/peers/rabbitmq-broker" start "$BROKER_DIR" >/dev/null
  local port
  port=$(cat "$BROKER_DIR/port")
  /usr/bin/python3 "$top/tests/peers/publish_alerts.py" --port "$port" --count "$alerts" --workers 3 \
    --wait-consumer quorvalin.alerts.evaluated.pelloran-terminal --first-symbol BEGIN --last-symbol ENDMK \
    2>"$work/publisher.err" &
  FEED_PID=$!
  FEED_ROWS=$alerts
  FEED_ARGS=(--rabbitmq-url "amqp://guest:guest@127.0.0.1:$port/%2f")
}

# The QUIC feed with the C++ peer: the npm server of the tests tops out near 1,000 messages per
# second, far below the consumer. Certificates as the tests make them, trusted for this run only.
feed_quic() {
  local certs="$work/certs"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$certs"
  openssl req -x509 "${ec[@]}" -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 -subj /CN=bench-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${ec[@]}" -keyout "$certs/server.key" -out "$certs/server.csr" -subj /CN=server 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
    >"$certs/server.ext"
  openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
    -out "$certs/server.pem" -days 2 -extfile "$certs/server.ext" 2>/dev/null
  # BEGIN, ENDMK, then the rows of the WebSocket feed.
  /usr/bin/python3 - "$top/tests/peers" >"$work/quic-messages.txt" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import ws_server
print(ws_server.alert_message(ws_server.make_row(0, {"symbol": "BEGIN"})))
print(ws_server.alert_message(ws_server.make_row(1, {"symbol": "ENDMK"})))
for i in range(33):
    print(ws_server.alert_message(ws_server.make_row(i)))
PY
  local marks=(--mark "$quic_rows=NLAST")
  FEED_MARKS=(--mark NLAST)
  if [ "$quic_rows" -gt 100000 ]; then
    marks+=(--mark 100000=N100K)
    FEED_MARKS=(--mark N100K --mark NLAST)
  fi
  start_peer "$quic_peer" --cert "$certs/server.pem" --key "$certs/server.key" \
    --messages "$work/quic-messages.txt" --count "$quic_rows" "${marks[@]}"
  FEED_ROWS=$quic_rows
  FEED_ENV=(SSL_CERT_FILE="$certs/ca.pem")
  FEED_ARGS=(--protocol quic --quic-url "quic://127.0.0.1:$PORT" --api-key bench)
}

for feed in $feeds; do
  FEED_ROWS=$rows
  FEED_ENV=()
  FEED_MARKS=()
  echo "load average before $feed: $(cut -d' ' -f1-3 /proc/loadavg)"
  "feed_$feed"
  env "${FEED_ENV[@]}" /usr/bin/python3 "$top/bench/feed_run.py" --bin "$pelloran" --rows "$((FEED_ROWS + 1))" \
    --idle-seconds "$idle" --label "$feed" "${FEED_MARKS[@]}" -- --config "$work/pelloran.toml" "${FEED_ARGS[@]}"
  stop_peer
  if declare -F "anchor_$feed" >/dev/null; then
    "anchor_$feed"
  fi
done
