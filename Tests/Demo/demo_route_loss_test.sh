#!/usr/bin/env bash
# A demo attempt whose route loses audio (wexlo-bar held for 200 ms while the clip plays) is judged
# lossy (exit 3, which the gate reruns once and fails on a second time), and says what moved.
set -uo pipefail
root=$1
attempt() {
  out=$(WEXLO_DEMO_HOLD_APP_MS=200 "$root/scripts/run" --demo-attempt 2>&1)
  rc=$?
  echo "$out"
}
attempt
# An attempt that could not run (the routes did not start on a loaded machine) judged nothing.
if [ "$rc" != 0 ] && [ "$rc" != 3 ]; then
  echo "-- the attempt did not run through (exit $rc); once more"
  attempt
fi
[ "$rc" = 3 ] || { echo "FAIL: the attempt exited $rc, not 3 (lossy)"; exit 1; }
grep -q "While the clip played the send route counted lost audio" <<<"$out" ||
  grep -q "The recording slipped" <<<"$out" || { echo "FAIL: the attempt did not say what it lost"; exit 1; }
