#!/usr/bin/env bash
# CPU that wexlo-bar uses while both routes are stopped: headless on the simulated system with
# no microphone and no headphones, so both routes wait for their devices. Prints the CPU time
# over a quiet window as a share of one core (should be near zero: nothing polls busily).
# Usage: Benchmarks/App/idle_cpu.sh [SECONDS]   (from the repository root, release tree built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
bar="$root/build/release/Sources/wexlo-bar/wexlo-bar"
[ -x "$bar" ] || { echo "build the release tree first (scripts/run or cmake --build build/release)" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/scene.json" <<'JSON'
{ "clocking": "realtime", "driver": { "installed": true, "visible": false }, "devices": [] }
JSON
XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORM=offscreen \
  WEXLO_AUDIO_BACKEND=simulated WEXLO_SIMULATED_SCENE="$work/scene.json" "$bar" 2>"$work/stderr" &
pid=$!
sleep 3  # launch, first refresh and the routes' failed starts
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
kill -TERM "$pid"; wait "$pid" || true
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "wexlo-bar idle, both routes stopped: %.3f s CPU in %d s = %.2f%% of one core\n", t / hz, s, 100 * t / hz / s }'
