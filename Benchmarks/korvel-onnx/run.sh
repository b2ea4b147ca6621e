#!/usr/bin/env bash
# Per-frame streaming time of the three full-size DeepFilterNet3-family graphs (korvel), back to back
# and as a running route has it (a frame every 10 ms, other memory traffic in between: cold
# weights), against ONNX Runtime both ways: amortized over 1000 frames evaluated offline, and one
# call per graph and frame carrying the recurrent state (graphs from ort/stateful.py). All on core 0.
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
  --benchmark_filter='BM_Dfn3Frame' --benchmark_format=json >"$graphs/korvel.json"

ort_dir="Benchmarks/korvel-onnx/ort"
if [[ ! -d "$ort_dir/node_modules/onnxruntime-node" ]]; then
  (cd "$ort_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
nb_erb=$(sed -n 's/^nb_erb *= *//p' "$graphs/config.ini")
nb_df=$(sed -n 's/^nb_df *= *//p' "$graphs/config.ini")
NB_ERB=$nb_erb NB_DF=$nb_df taskset -c 0 node "$ort_dir/bench.js" "$graphs" 1000 5 >"$graphs/ort.json"
mkdir -p "$graphs/stateful"
/usr/bin/python3 "$ort_dir/stateful.py" "$graphs" "$graphs/stateful"
NB_ERB=$nb_erb NB_DF=$nb_df taskset -c 0 node "$ort_dir/bench.js" --streaming "$graphs/stateful" 1000 >"$graphs/ort_stream.json"

/usr/bin/python3 - "$graphs/korvel.json" "$graphs/ort.json" "$graphs/ort_stream.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
o = json.load(open(sys.argv[2]))
s = json.load(open(sys.argv[3]))
for name, what in (("BM_Dfn3Frame", "back to back"), ("BM_Dfn3FrameCold", "every 10 ms, cold weights")):
    k = runs[name]
    print(f"korvel streaming, 3 graphs per frame, {what}: median {k['median_us']:.1f} us, p99 {k['p99_us']:.1f} us, "
          f"real-time factor {k['median_us'] / 10000:.4f}")
print(f"onnxruntime offline over {o['frames']} frames: {o['per_frame_us']:.1f} us per frame")
print(f"onnxruntime streaming, one call per graph and frame with state: median {s['median_us']:.1f} us per frame")
k = runs["BM_Dfn3Frame"]
print(f"ratio korvel median (back to back) / onnxruntime offline per frame: {k['median_us'] / o['per_frame_us']:.2f}")
print(f"arena bytes {int(k['arena_bytes'])}, weight bytes {int(k['weight_bytes'])}")
PY
