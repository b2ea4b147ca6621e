#!/usr/bin/env bash
# Offline throughput of the wexlo-denoise executable: seconds of audio per second of wall time,
# on a 60 s clip made by repeating the demo clip. Run after building the release tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="${1:-$root/build/release/Sources/wexlo-denoise/wexlo-denoise}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip="$root/Tests/fixtures/audio/demo_noisy.wav"
sox "$clip" "$work/long.wav" repeat 14 trim 0 60
for engine in passthrough rnnoise; do
  start=$(date +%s.%N)
  "$tool" --engine "$engine" "$work/long.wav" "$work/out.wav" >/dev/null
  end=$(date +%s.%N)
  awk -v e="$engine" -v s="$start" -v t="$end" \
    'BEGIN { w = t - s; printf "wexlo-denoise --engine %-11s 60.0 s of audio in %.3f s: %.0f s of audio per second\n", e, w, 60 / w }'
done
