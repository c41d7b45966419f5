#!/usr/bin/env bash
# End-to-end throughput of each feed: its peer sends ROWS rows (default 100000) as fast as it
# can to pelloran in a pseudo-terminal whose output is drained; reports rows per second, CPU
# time, peak memory (1000 rows held) and the idle CPU share at the default 500 ms redraw.
#
#   bench/feeds.sh [BUILD_DIR]        FEEDS="websocket rabbitmq quic" ROWS=100000 ALERTS=50000
#                                     QUIC_ROWS=1000000 IDLE_SECONDS=10 DISPLAY_LINES=3
#
# DISPLAY_LINES, when set, is the table's number of rows (--lines), and the feeds' labels carry
# it ("websocket-n50"), so that runs at different sizes stay apart in the summary; so does ARM
# ("websocket-n50-B"), which names the build of PELLORAN_BIN in rounds that alternate two. ANCHORS=no
# leaves out the WebSocket feed's anchor (a round that measures the display only).
#
# The quic feed sends QUIC_ROWS messages (default 1000000) on one connection from the C++ peer
# of bench/quic_flood_peer.cpp and also reports the program's memory when the 100,000th row
# (symbol N100K) and the last one (NLAST) reach the screen: with 1000 rows held, the two must
# be the same within a megabyte. Its anchor is the consumer alone (bench_quic_feed) on the same
# messages and count.
#
# The rabbitmq feed runs at each prefetch of BROKER_PREFETCH (default "10 100 1000") on a
# throwaway loopback broker, BROKER_REPEAT times (default 1), and beside each Pelloran run the
# anchor: a plain rabbitmq-c consumer (bench/amqp_bench_peer.cpp) on the same broker, queue,
# queue arguments and prefetch, one acknowledgement per message. The C publisher of the same
# file fills the queue before each consumer starts (BROKER_PUBLISH=prefill, the default: the
# broker then only delivers while it is measured), or publishes while it consumes
# (BROKER_PUBLISH=live). The consumer queue drops (dead-letters) what waits longer than its 5 s
# message TTL, so the burst is sized: a first run of BROKER_CALIBRATE alerts (default 5000)
# gives the consumer's rate, and the measured burst is what it drains in BROKER_DRAIN_SECONDS
# (default 2.5) at that rate and what the publisher fills in BROKER_FILL_SECONDS (default 1.5)
# at the rate it showed then (prefilled, the first alert waits for the whole fill), at most
# ALERTS (default 300000). Whatever is dead-lettered all the
# same is counted and left out of the figure, and an end marker sent again once the queue is
# empty ends the run even when the first was dropped.
# Each run prints its own line (the sizing runs labelled "-sizing"; the first one carries the
# idle measurement), then one line per prefetch and round:
#   broker prefetch P (prefill): pelloran R rows/s (N shown, D dead-lettered, CPU C us/row, peak
#     RSS M MB); anchor rabbitmq-c R messages/s (N shown, D dead-lettered, CPU C us/message);
#     ratio X; publisher R alerts/s (anchor run: R)
# (on one line; "no figure" and "?" where a run did not end). CPU per row is the program's
# whole CPU time over the rows shown. PELLORAN_BIN runs another build of the program (a
# baseline, or a wrapper that runs it under perf stat).
#
# After each of these feeds comes its ceiling: the pty's own drain of the frames the run drew, one
# write a frame from a writer that does nothing else, read as the run was read (bench/pty_drain.cpp
# reads both), the fastest of CEILING_REPEAT drains (default 3: a single drain varied by more than
# half from one to the next):
#   ceiling <name> (the pty's own drain of the program's N-byte frames): ... = R frames/s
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
pelloran=${PELLORAN_BIN:-$build/tools/pelloran-tui/pelloran}
rows=${ROWS:-100000}
feeds=${FEEDS:-websocket rabbitmq quic}
alerts=${ALERTS:-300000}
broker_prefetch=${BROKER_PREFETCH:-10 100 1000}
broker_repeat=${BROKER_REPEAT:-1}
broker_calibrate=${BROKER_CALIBRATE:-5000}
broker_drain=${BROKER_DRAIN_SECONDS:-2.5}
broker_fill=${BROKER_FILL_SECONDS:-1.5}
broker_publish_mode=${BROKER_PUBLISH:-prefill}
quic_rows=${QUIC_ROWS:-1000000}
idle=${IDLE_SECONDS:-10}
ceiling_repeat=${CEILING_REPEAT:-3}
anchors=${ANCHORS:-yes}
lines_args=()
label_suffix=""
if [ -n "${DISPLAY_LINES:-}" ]; then
  lines_args=(--lines "$DISPLAY_LINES")
  label_suffix=-n$DISPLAY_LINES
fi
# ARM names the build under test in the labels ("websocket-n50-B"), for rounds that alternate two.
label_suffix+=${ARM:+-$ARM}

quic_peer="$build/bench/quic_flood_peer"
amqp_peer="$build/bench/amqp_bench_peer"
pty_drain="$build/bench/pty_drain"
if [ ! -x "$pelloran" ] || [ ! -x "$quic_peer" ] || [ ! -x "$amqp_peer" ] || [ ! -x "$pty_drain" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAN_TESTS=OFF -DPELLORAN_BENCH=ON >/dev/null
  cmake --build "$build" --target pelloran quic_flood_peer amqp_bench_peer pty_drain >/dev/null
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
  /usr/bin/python3 "$top/bench/ws_anchor_client.py" --url "ws://127.0.0.1:$PORT/bench" --rows "$((rows + 1))" |
    sed "s/^anchor websocket /anchor websocket$label_suffix /" || true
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

# The broker feed: a loopback broker of its own, Pelloran and the anchor in turn on the same
# consumer queue (quorvalin.alerts.evaluated.pelloran-terminal), each run fed by the C
# publisher. It runs its own rounds (run_rabbitmq), not the one-run loop of the other feeds.
broker_queue=quorvalin.alerts.evaluated.pelloran-terminal

# Prints the messages held by the consumer queue and by its DLQ; with "purge", empties both.
broker_queues() {
  /usr/bin/python3 - "$(cat "$BROKER_DIR/port")" "$broker_queue" "$@" <<'PY'
import sys
import pika
port, queue, purge = int(sys.argv[1]), sys.argv[2], sys.argv[3:] == ["purge"]
connection = pika.BlockingConnection(pika.ConnectionParameters(host="127.0.0.1", port=port, heartbeat=0))
counts = []
for name in (queue, queue + ".dlq"):
    channel = connection.channel()
    try:
        count = channel.queue_declare(queue=name, passive=True).method.message_count
        if purge:
            channel.queue_purge(queue=name)
            count = 0
        channel.close()
    except pika.exceptions.ChannelClosedByBroker:
        count = 0  # not declared yet
    counts.append(count)
connection.close()
print(*counts)
PY
}

# Publishes BEGIN, $1 alerts and ENDMK in the background, then, once the queue is empty, ENDMK
# again (in case the first was dead-lettered). Prefilling, it returns once the burst is in the
# queue; live, the publisher starts once the queue has a consumer. Sets FEED_PID.
broker_publish() {
  local when=(--wait-consumer "$broker_queue")
  if [ "$broker_publish_mode" = prefill ]; then
    when=(--prefill-queue "$broker_queue")
  fi
  : >"$work/publisher.out"
  "$amqp_peer" publish --port "$(cat "$BROKER_DIR/port")" --exchange quorvalin.alerts.evaluated \
    --bodies "$work/broker-bodies.txt" --count "$1" "${when[@]}" \
    --end-again-when-empty yes >"$work/publisher.out" 2>"$work/publisher.err" &
  FEED_PID=$!
  if [ "$broker_publish_mode" = prefill ]; then
    local tries=0
    until grep -q '^published' "$work/publisher.out"; do
      tries=$((tries + 1))
      if ! kill -0 "$FEED_PID" 2>/dev/null || [ "$tries" -gt 2400 ]; then
        echo "feeds: the broker publisher did not fill the queue" >&2
        cat "$work/publisher.err" >&2
        exit 1
      fi
      sleep 0.05
    done
  fi
}

broker_publish_done() {
  local status=0
  wait "$FEED_PID" || status=$?
  FEED_PID=""
  if [ "$status" -ne 0 ]; then
    echo "feeds: the broker publisher failed" >&2
    cat "$work/publisher.err" >&2
    exit 1
  fi
  publisher_rate=$(sed -n 's/.* = \([0-9]*\) alerts\/s/\1/p' "$work/publisher.out")
}

# One Pelloran run over a burst of $2 alerts at prefetch $1, idle share measured for $3 s. Sets
# run_seconds (empty when the end never showed), run_cpu (s), run_rss (MB), run_dead.
pelloran_broker_run() {
  local prefetch=$1 count=$2 idle_seconds=$3 line
  printf '[agent]\n[rabbitmq]\nprefetch_count = %s\n[display]\n' "$prefetch" >"$work/broker.toml"
  broker_queues purge >/dev/null
  broker_publish "$count"
  line=$(/usr/bin/python3 "$top/bench/feed_run.py" --bin "$pelloran" --reader "$pty_drain" --rows "$((count + 1))" \
    --idle-seconds "$idle_seconds" --timeout 120 --label "rabbitmq-p$prefetch$label_suffix${4:-}" -- \
    --config "$work/broker.toml" "${lines_args[@]}" --rabbitmq-url "amqp://guest:guest@127.0.0.1:$(cat "$BROKER_DIR/port")/%2f" || true)
  broker_publish_done
  echo "$line"
  run_seconds=$(sed -n 's/^[^:]*: [0-9]* rows in \([0-9.]*\) s.*/\1/p' <<<"$line")
  run_cpu=$(sed -n 's/.*; CPU \([0-9.]*\) s user + \([0-9.]*\) s system.*/\1 \2/p' <<<"$line" | awk '{print $1 + $2}')
  run_rss=$(sed -n 's/.*; peak RSS \([0-9.]*\) MB.*/\1/p' <<<"$line")
  dead_lettered
}

# Sets run_dead from the DLQ, which the run before started empty.
dead_lettered() {
  run_dead=""
  read -r _ run_dead < <(broker_queues) || true
  if [ -z "$run_dead" ]; then
    echo "feeds: could not read the DLQ; taking nothing as dead-lettered" >&2
    run_dead=0
  fi
}

# One anchor run, as above. Sets run_seconds, run_shown, run_cpu, run_dead.
anchor_broker_run() {
  local prefetch=$1 count=$2 line
  broker_queues purge >/dev/null
  if [ "$broker_publish_mode" = prefill ]; then
    broker_publish "$count"
  fi
  mkfifo "$work/anchor.out"
  "$amqp_peer" consume --port "$(cat "$BROKER_DIR/port")" --queue "$broker_queue" \
    --exchange quorvalin.alerts.evaluated --prefetch "$prefetch" --timeout 60 \
    >"$work/anchor.out" 2>"$work/anchor.err" &
  local anchor=$!
  exec 3<"$work/anchor.out"
  rm -f "$work/anchor.out"
  if ! read -r -t 30 line <&3 || [ "$line" != READY ]; then
    echo "feeds: the anchor consumer did not start" >&2
    cat "$work/anchor.err" >&2
    exit 1
  fi
  if [ "$broker_publish_mode" != prefill ]; then
    broker_publish "$count"
  fi
  line=$(cat <&3)
  exec 3<&-
  wait "$anchor" || true
  broker_publish_done
  if [ -z "$line" ]; then
    echo "feeds: the anchor consumer gave no figure: $(cat "$work/anchor.err")" >&2
  fi
  # Labelled as the pelloran run it stands beside, for the summary table.
  echo "anchor rabbitmq-p$prefetch$label_suffix (plain rabbitmq-c consumer)${line#anchor}"
  run_seconds=$(sed -n 's/^anchor: [0-9]* messages in \([0-9.]*\) s.*/\1/p' <<<"$line")
  run_shown=$(sed -n 's/^anchor: \([0-9]*\) messages.*/\1/p' <<<"$line")
  run_cpu=$(sed -n 's/.*; CPU \([0-9.]*\) s user + \([0-9.]*\) s system.*/\1 \2/p' <<<"$line" | awk '{print $1 + $2}')
  dead_lettered
}

# The burst that drains in broker_drain seconds at the rate of a calibration run ($1 seconds
# for broker_calibrate alerts) and that the publisher fills in broker_fill seconds at the rate it
# showed then ($2 alerts/s): prefilled, the first alert waits for the whole fill and the last for
# the whole drain, and both must stay within the queue's 5 s message TTL on a loaded machine too.
sized_burst() {
  local seconds=$1 filling=${2:-0}
  if [ -z "$seconds" ]; then
    echo "$broker_calibrate"
    return
  fi
  awk -v n="$broker_calibrate" -v s="$seconds" -v d="$broker_drain" -v most="$alerts" \
    -v p="$filling" -v f="$broker_fill" -v mode="$broker_publish_mode" \
    'BEGIN { b = int(n / s * d); if (mode == "prefill" && p > 0 && b > p * f) b = int(p * f);
             if (b < n) b = n; if (b > most) b = most; print b }'
}

run_rabbitmq() {
  BROKER_DIR="$work/broker"
  "$top/tests/peers/rabbitmq-broker" start "$BROKER_DIR" >/dev/null
  # BEGIN, ENDMK, then the sample alerts of the tests' publisher.
  /usr/bin/python3 - "$top/tests/peers" >"$work/broker-bodies.txt" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import publish_alerts
print(publish_alerts.sample_alert(0, "BEGIN"))
print(publish_alerts.sample_alert(0, "ENDMK"))
for i in range(64):
    print(publish_alerts.sample_alert(i))
PY
  local idle_seconds=$idle prefetch round burst
  for prefetch in $broker_prefetch; do
    for round in $(seq "$broker_repeat"); do
      echo "load average before rabbitmq-p$prefetch$label_suffix: $(cut -d' ' -f1-3 /proc/loadavg)"
      anchor_broker_run "$prefetch" "$broker_calibrate" >/dev/null
      burst=$(sized_burst "$run_seconds" "$publisher_rate")
      anchor_broker_run "$prefetch" "$burst"
      local a_rate="" a_us=""
      if [ -n "$run_seconds" ]; then
        a_rate=$(awk -v n="$run_shown" -v s="$run_seconds" 'BEGIN { printf "%.0f", n / s }')
        a_us=$(awk -v c="$run_cpu" -v n="$run_shown" 'BEGIN { printf "%.1f", c / n * 1e6 }')
      fi
      local a_shown=$run_shown a_dead=$run_dead a_publisher=$publisher_rate

      pelloran_broker_run "$prefetch" "$broker_calibrate" "$idle_seconds" -sizing
      idle_seconds=0
      burst=$(sized_burst "$run_seconds" "$publisher_rate")
      pelloran_broker_run "$prefetch" "$burst" 0
      local shown=$((burst + 1 - run_dead)) p_rate="" p_us="" ratio=""
      if [ -n "$run_seconds" ]; then
        p_rate=$(awk -v n="$shown" -v s="$run_seconds" 'BEGIN { printf "%.0f", n / s }')
        p_us=$(awk -v c="$run_cpu" -v n="$shown" 'BEGIN { printf "%.1f", c / n * 1e6 }')
      fi
      if [ -n "$p_rate" ] && [ -n "$a_rate" ]; then
        ratio=$(awk -v p="$p_rate" -v a="$a_rate" 'BEGIN { printf "%.2f", p / a }')
      fi
      echo "broker prefetch $prefetch ($broker_publish_mode): pelloran ${p_rate:-no figure} rows/s ($shown shown, $run_dead dead-lettered," \
        "CPU ${p_us:-?} us/row, peak RSS ${run_rss:-?} MB); anchor rabbitmq-c ${a_rate:-no figure} messages/s" \
        "(${a_shown:-0} shown, $a_dead dead-lettered, CPU ${a_us:-?} us/message); ratio ${ratio:-?};" \
        "publisher ${publisher_rate:-?} alerts/s (anchor run: ${a_publisher:-?})"
    done
  done
  "$top/tests/peers/rabbitmq-broker" stop "$BROKER_DIR" >/dev/null 2>&1 || true
  BROKER_DIR=""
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

# The consumer alone on the same messages, right after the program's run: bench_quic_feed (the
# same session, parse and feed channel, drained by a counting coroutine) against a peer of its
# own. QUIC_ANCHOR_BIN runs another build of it (a baseline's).
anchor_quic() {
  local bench=${QUIC_ANCHOR_BIN:-$build/bench/bench_quic_feed} line
  if [ ! -x "$bench" ]; then
    echo "anchor quic$label_suffix: no figure ($bench is not built)"
    return
  fi
  # "quic consumer: N messages, R messages/s, C s CPU (...), peak memory M MB"
  line=$("$bench" "$quic_rows" --messages "$work/quic-messages.txt" 2>/dev/null | grep '^quic consumer:' || true)
  if [ -z "$line" ]; then
    echo "anchor quic$label_suffix: no figure (bench_quic_feed did not finish)"
    return
  fi
  sed -n 's/^quic consumer: \([0-9]*\) messages, \([0-9]*\) messages\/s, \([0-9.]*\) s CPU.*peak memory \([0-9.]*\) MB.*/anchor quic'"$label_suffix"' (bench_quic_feed, the consumer alone on the same messages): \1 messages = \2 messages\/s; consumer thread CPU \3 s; peak memory \4 MB/p' <<<"$line"
}

# The ceiling beside each feed's run: the same pty, drained the same way, taking the frames that
# run drew (one write each, as many as the run's rows) from a writer that does nothing else.
ceiling_pty() {
  local feed=$1 frame_bytes=$2
  if [ -z "$frame_bytes" ] || [ ! -s "$work/frames.sample" ]; then
    echo "ceiling $feed: no figure (the run drew no sample)"
    return
  fi
  "$pty_drain" drain --sample "$work/frames.sample" --frame-bytes "$frame_bytes" \
    --frames "$rows" --label "$feed" --repeat "$ceiling_repeat" || true
  rm -f "$work/frames.sample"
}

for feed in $feeds; do
  if declare -F "run_$feed" >/dev/null; then
    "run_$feed"
    continue
  fi
  FEED_ROWS=$rows
  FEED_ENV=()
  FEED_MARKS=()
  label=$feed$label_suffix
  echo "load average before $label: $(cut -d' ' -f1-3 /proc/loadavg)"
  "feed_$feed"
  line=$(env "${FEED_ENV[@]}" /usr/bin/python3 "$top/bench/feed_run.py" --bin "$pelloran" --reader "$pty_drain" \
    --rows "$((FEED_ROWS + 1))" --idle-seconds "$idle" --label "$label" "${FEED_MARKS[@]}" \
    --sample "$work/frames.sample" -- --config "$work/pelloran.toml" "${lines_args[@]}" "${FEED_ARGS[@]}" || true)
  echo "$line"
  stop_peer
  if [ "$anchors" = yes ] && declare -F "anchor_$feed" >/dev/null; then
    "anchor_$feed"
  fi
  ceiling_pty "$label" "$(sed -n 's/.* frames of \([0-9]*\) bytes).*/\1/p' <<<"$line")"
done
