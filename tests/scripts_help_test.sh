#!/usr/bin/env bash
# `--help` of the scripts a user runs answers with the usage at once and exit status 0, before
# anything is installed or built; a wrong option to the demo is a usage error (status 2).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
for script in demo bench; do
  for option in --help -h; do
    out=$(timeout 10 "$top/scripts/$script" "$option" 2>/dev/null)
    status=$?
    [ "$status" -eq 0 ] || fail "scripts/$script $option exited with $status"
    case "$out" in
      "usage: scripts/$script"*) ;;
      *) fail "scripts/$script $option printed: ${out:0:200}" ;;
    esac
  done
done
err=$(timeout 10 "$top/scripts/demo" --no-such-option 2>&1 >/dev/null)
status=$?
[ "$status" -eq 2 ] || fail "scripts/demo --no-such-option exited with $status"
case "$err" in
  "usage: scripts/demo"*) ;;
  *) fail "scripts/demo --no-such-option said: ${err:0:200}" ;;
esac
exit "$failed"
