#!/usr/bin/env bash
# Per-frame streaming time of the three full-size DeepFilterNet3-family graphs (korvel) against
# ONNX Runtime's amortized per-frame time over 1000 frames evaluated offline, both on core 0.
# Usage: Benchmarks/korvel-onnx/run.sh   (from the repository root)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
archive="${KORVEL_DFN3_ARCHIVE:-build/bench/dfn3_full.tar.gz}"
if [[ ! -f "$archive" ]]; then
  mkdir -p "$(dirname "$archive")"
  /usr/bin/python3 scripts/fixtures/make_dfn3_archive.py --full "$archive" >/dev/null
fi
graphs="$(mktemp -d)"
trap 'rm -rf "$graphs"' EXIT
tar xzf "$archive" -C "$graphs"

cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/rel --target korvel_onnx_bench >/dev/null
KORVEL_DFN3_ARCHIVE="$archive" taskset -c 0 build/rel/Benchmarks/korvel-onnx/korvel_onnx_bench \
  --benchmark_filter=BM_Dfn3Frame --benchmark_format=json >"$graphs/korvel.json"

ort_dir="Benchmarks/korvel-onnx/ort"
if [[ ! -d "$ort_dir/node_modules/onnxruntime-node" ]]; then
  (cd "$ort_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
nb_erb=$(sed -n 's/^nb_erb *= *//p' "$graphs/config.ini")
nb_df=$(sed -n 's/^nb_df *= *//p' "$graphs/config.ini")
NB_ERB=$nb_erb NB_DF=$nb_df taskset -c 0 node "$ort_dir/bench.js" "$graphs" 1000 5 >"$graphs/ort.json"

/usr/bin/python3 - "$graphs/korvel.json" "$graphs/ort.json" <<'PY'
import json, sys
k = json.load(open(sys.argv[1]))["benchmarks"][0]
o = json.load(open(sys.argv[2]))
med, p99 = k["median_us"], k["p99_us"]
print(f"korvel streaming, 3 graphs per frame: median {med:.1f} us, p99 {p99:.1f} us, "
      f"real-time factor {med / 10000:.4f} (target <= 0.03)")
print(f"onnxruntime offline over {o['frames']} frames: {o['per_frame_us']:.1f} us per frame")
print(f"ratio korvel median / onnxruntime per frame: {med / o['per_frame_us']:.2f}")
print(f"arena bytes {int(k['arena_bytes'])}, weight bytes {int(k['weight_bytes'])}")
PY
