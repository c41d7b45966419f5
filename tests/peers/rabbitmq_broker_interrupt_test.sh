#!/usr/bin/env bash
# An interrupted start of the test broker (what scripts/demo does on Ctrl+C) ends at once and
# leaves nothing running: not the node, not the rabbitmqctl that waits for it, not its epmd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
starter=""
cleanup() {
  [ -z "$starter" ] || kill -KILL "$starter" 2>/dev/null || true
  "$here/rabbitmq-broker" stop "$work/node" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2 || true
  exit 1
}

"$here/rabbitmq-broker" start "$work/node" >"$work/out" 2>&1 &
starter=$!
for _ in $(seq 200); do
  [ -s "$work/node/pid" ] && break
  sleep 0.05
done
[ -s "$work/node/pid" ] || fail "the node was not launched within 10 s"
node=$(cat "$work/node/pid")
epmd_port=$(sed -n "s/^export ERL_EPMD_PORT=//p" "$work/node/env")
# Well inside the few seconds the node takes to come up.
sleep 1
[ ! -e "$work/node/port" ] || fail "the node came up too fast to interrupt its start"

kill -TERM "$starter"
for _ in $(seq 150); do
  kill -0 "$starter" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$starter" 2>/dev/null && fail "the start still runs 15 s after it was told to stop"
status=0
wait "$starter" || status=$?
starter=""
[ "$status" -ne 0 ] || fail "an interrupted start reported success"
[ ! -e "$work/node/port" ] || fail "an interrupted start wrote the node's port"

# The node's session, the rabbitmqctl waiting on it and the epmd of its port are gone.
for _ in $(seq 50); do
  pgrep -s "$node" >/dev/null 2>&1 || break
  sleep 0.1
done
pgrep -s "$node" >/dev/null 2>&1 && fail "the node's processes still run: $(pgrep -a -s "$node")"
pgrep -f -- "rabbitmqctl.*wait --pid $node " >/dev/null 2>&1 && fail "rabbitmqctl still waits for the node"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 50); do
  listening "$epmd_port" || break
  sleep 0.1
done
listening "$epmd_port" && fail "the node's epmd still listens on $epmd_port"
echo "interrupted start stopped everything (status $status)"
