#!/usr/bin/env bash
# Builds the deep-filter library (cmake target korvel) and says whether the DeepFilterNet3
# model archive is where a development build looks for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${WEXLO_BUILD_DIR:-$root/build/dev}
model="$root/vendor/korvel/models/DeepFilterNet3_onnx.tar.gz"

cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target korvel -j "${WEXLO_JOBS:-$(nproc)}"
echo "korvel built: $build_dir/vendor/korvel/libkorvel.a"

if [ -f "$model" ]; then
  echo "model archive present: $model"
else
  echo "model archive missing: $model"
  echo "  The dfn3 engine needs a DeepFilterNet3 ONNX archive (enc.onnx, erb_dec.onnx, df_dec.onnx,"
  echo "  config.ini) at that path, or pass one explicitly: wexlo-denoise --dfn3-model <path> ..."
  echo "  Copy the DeepFilterNet3_onnx.tar.gz you are licensed to use there, or generate a test"
  echo "  model with random weights (it removes no noise; for trying the pipeline only):"
  echo "    mkdir -p \"$(dirname "$model")\" && /usr/bin/python3 scripts/fixtures/make_dfn3_archive.py --full \"$model\""
fi
