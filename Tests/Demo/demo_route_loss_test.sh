#!/usr/bin/env bash
# A demo attempt whose route loses audio (wexlo-bar held for 200 ms while the clip plays) is judged
# lossy (exit 3, which the gate reruns once and fails on a second time), and says what moved.
set -uo pipefail
root=$1
out=$(WEXLO_DEMO_HOLD_APP_MS=200 "$root/scripts/run" --demo-attempt 2>&1)
rc=$?
echo "$out"
[ "$rc" = 3 ] || { echo "FAIL: the attempt exited $rc, not 3 (lossy)"; exit 1; }
grep -q "While the clip played the send route counted lost audio" <<<"$out" ||
  grep -q "The recording slipped" <<<"$out" || { echo "FAIL: the attempt did not say what it lost"; exit 1; }
