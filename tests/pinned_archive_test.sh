#!/usr/bin/env bash
# The pinned source archives: each passes the check as fetched; a copy with one byte more, and
# a missing file, stop it with a message that says what is wrong and what to do.
#   pinned_archive_test.sh <cmake/pinned_archive.cmake> <archive> <sha256> [<archive> <sha256>...]
set -euo pipefail
check=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run_check() { cmake -DARCHIVE="$1" -DSHA256="$2" -P "$check" >"$work/out" 2>&1; }

while (($# >= 2)); do
  archive=$1 expected=$2
  shift 2
  copy="$work/$(basename "$archive")"
  cp "$archive" "$copy"
  run_check "$copy" "$expected" || fail "$archive as fetched: $(cat "$work/out")"

  printf 'x' >>"$copy"
  actual=$(sha256sum "$copy" | cut -d' ' -f1)
  if run_check "$copy" "$expected"; then
    fail "$archive with a byte appended passed the check"
  else
    # CMake wraps the message: compare it as one line.
    text=$(tr -s ' \n' ' ' <"$work/out")
    for part in "is not the one this build is pinned to" "its SHA-256 is $actual" \
                "expected $expected" "run scripts/setup"; do
      [[ "$text" == *"$part"* ]] || fail "$archive tampered: no '$part' in: $text"
    done
  fi

  rm "$copy"
  if run_check "$copy" "$expected"; then
    fail "a missing $archive passed the check"
  elif [[ "$(tr -s ' \n' ' ' <"$work/out")" != *"is missing: run scripts/setup"* ]]; then
    fail "missing $archive: $(cat "$work/out")"
  fi
done
((failures == 0)) && echo "every pinned archive checked"
exit $((failures > 0))
