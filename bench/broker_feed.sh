#!/usr/bin/env bash
# End-to-end throughput of the broker feed: a throwaway loopback broker, pelloran on it in a
# pseudo-terminal whose output is drained, and ALERTS evaluated alerts (default 50000) published
# as fast as the broker takes them with the default prefetch; reports alerts per second, CPU
# time and peak memory.
#
#   bench/broker_feed.sh [BUILD_DIR]        ALERTS=50000
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
pelloran="$build/tools/pelloran-tui/pelloran"
alerts=${ALERTS:-50000}

if [ ! -x "$pelloran" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAN_TESTS=OFF >/dev/null
  cmake --build "$build" --target pelloran >/dev/null
fi

work=$(mktemp -d)
cleanup() {
  "$top/tests/peers/rabbitmq-broker" stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$top/tests/peers/rabbitmq-broker" start "$work/broker" >/dev/null
port=$(cat "$work/broker/port")
# A present [rabbitmq] section: its defaults are the exchange of evaluated alerts and prefetch 10.
printf '[agent]\n[rabbitmq]\n[display]\n' >"$work/pelloran.toml"
/usr/bin/python3 "$top/bench/broker_feed_run.py" --bin "$pelloran" --port "$port" --broker-dir "$work/broker" \
  --alerts "$alerts" -- --config "$work/pelloran.toml" --rabbitmq-url "amqp://guest:guest@127.0.0.1:$port/%2f"
