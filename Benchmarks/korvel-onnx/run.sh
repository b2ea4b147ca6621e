#!/usr/bin/env bash
# Per-frame streaming time of the three full-size DeepFilterNet3-family graphs (korvel), back to back
# and as a running route has it (a frame every 10 ms, other memory traffic in between: cold
# weights), against ONNX Runtime both ways: amortized over 1000 frames evaluated offline, and one
# call per graph and frame carrying the recurrent state (graphs from ort/stateful.py). All on one core, the first
# this shell may use (a cpuset or taskset can move it).
# Then korvel with each weight storage (fp32, fp16, int8) on the full-size archive and on the
# shipped model, one after the other in the same run.
# Usage: Benchmarks/korvel-onnx/run.sh   (from the repository root; KORVEL_BENCH_BUILD=build/release
# uses an existing build tree instead of build/rel)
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

shipped="vendor/korvel/models/DeepFilterNet3_onnx.tar.gz"
core=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
build="${KORVEL_BENCH_BUILD:-build/rel}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target korvel_onnx_bench >/dev/null
# bench NAME ARCHIVE [PRECISION]: both frame benchmarks; no precision is the library's default.
bench() {
  KORVEL_DFN3_ARCHIVE="$2" KORVEL_ONNX_WEIGHTS="${3:-}" taskset -c "$core" "$build/Benchmarks/korvel-onnx/korvel_onnx_bench" \
    --benchmark_filter='BM_Dfn3Frame' --benchmark_format=json >"$graphs/$1.json"
}
bench korvel "$archive"

ort_dir="Benchmarks/korvel-onnx/ort"
if [[ ! -d "$ort_dir/node_modules/onnxruntime-node" ]]; then
  (cd "$ort_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
nb_erb=$(sed -n 's/^nb_erb *= *//p' "$graphs/config.ini")
nb_df=$(sed -n 's/^nb_df *= *//p' "$graphs/config.ini")
NB_ERB=$nb_erb NB_DF=$nb_df taskset -c "$core" node "$ort_dir/bench.js" "$graphs" 1000 5 >"$graphs/ort.json"
mkdir -p "$graphs/stateful"
/usr/bin/python3 "$ort_dir/stateful.py" "$graphs" "$graphs/stateful"
NB_ERB=$nb_erb NB_DF=$nb_df taskset -c "$core" node "$ort_dir/bench.js" --streaming "$graphs/stateful" 1000 >"$graphs/ort_stream.json"
for p in fp32 fp16 int8; do
  bench "full_$p" "$archive" "$p"
  bench "shipped_$p" "$shipped" "$p"
done

/usr/bin/python3 - "$graphs" <<'PY'
import json, os, sys
def load(name):
    return {b["name"].split("/")[0]: b for b in json.load(open(os.path.join(sys.argv[1], name + ".json")))["benchmarks"]}
def bits(k):
    return {8: "int8", 16: "fp16", 32: "fp32"}[int(k["weight_bits"])]
runs = load("korvel")
o = json.load(open(os.path.join(sys.argv[1], "ort.json")))
s = json.load(open(os.path.join(sys.argv[1], "ort_stream.json")))
for name, what in (("BM_Dfn3Frame", "back to back"), ("BM_Dfn3FrameCold", "every 10 ms, cold weights")):
    k = runs[name]
    print(f"korvel streaming, 3 graphs per frame, {what}, default ({bits(k)}) weights: median {k['median_us']:.1f} us, "
          f"p99 {k['p99_us']:.1f} us, real-time factor {k['median_us'] / 10000:.4f}")
print(f"onnxruntime offline over {o['frames']} frames: {o['per_frame_us']:.1f} us per frame")
print(f"onnxruntime streaming, one call per graph and frame with state: median {s['median_us']:.1f} us per frame")
k = runs["BM_Dfn3Frame"]
print(f"ratio korvel median (back to back) / onnxruntime offline per frame: {k['median_us'] / o['per_frame_us']:.2f}")
print(f"arena bytes {int(k['arena_bytes'])}, weight bytes {int(k['weight_bytes'])}")
for archive, what in (("full", "full-size archive"), ("shipped", "shipped model")):
    for p in ("fp32", "fp16", "int8"):
        r = load(f"{archive}_{p}")
        b, c = r["BM_Dfn3Frame"], r["BM_Dfn3FrameCold"]
        print(f"korvel {what}, {bits(b)} weights: back to back median {b['median_us']:.1f} us (p99 {b['p99_us']:.1f}), "
              f"cold median {c['median_us']:.1f} us (p99 {c['p99_us']:.1f}), weight bytes {int(b['weight_bytes'])}")
PY
