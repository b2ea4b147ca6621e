#!/bin/sh
# 1 kHz sine SNR after 44.1 <-> 48 kHz conversion: our realtime converter against sox at its
# default quality. Needs sox, /usr/bin/python3 with numpy, and a built converter_cli
# (BUILD_DIR, default build/release, else build/dev).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-}
if [ -z "$build" ]; then
    for candidate in "$root/build/release" "$root/build/dev"; do
        if [ -x "$candidate/Benchmarks/Converter/converter_cli" ]; then build=$candidate; break; fi
    done
fi
cli="${build:-$root/build/release}/Benchmarks/Converter/converter_cli"
[ -x "$cli" ] || { echo "converter_cli not built (looked for $cli)" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python=/usr/bin/python3
raw="-t raw -e floating-point -b 32 -c 1"

# Two seconds of tone at amplitude 0.5 (float64 maths, stored as float32).
tone() {
    "$python" -c "import numpy as np, sys; r=float(sys.argv[1]); n=np.arange(int(2*r)); (0.5*np.sin(2*np.pi*1000*n/r)).astype('<f4').tofile(sys.argv[2])" "$1" "$2"
}

# SNR of a 1 kHz fit (sine, cosine, offset), skipping 20 ms at both ends for either
# converter's filter delay and edge handling.
snr() {
    "$python" -c "
import numpy as np, sys
r = float(sys.argv[1]); x = np.fromfile(sys.argv[2], '<f4').astype(np.float64)
skip = int(0.02 * r); n = np.arange(len(x))[skip:len(x) - skip]; y = x[skip:len(x) - skip]
w = 2 * np.pi * 1000 / r
basis = np.stack([np.sin(w * n), np.cos(w * n), np.ones_like(y)], axis=1)
c, *_ = np.linalg.lstsq(basis, y, rcond=None)
sine = basis[:, :2] @ c[:2]; noise = y - basis @ c
print('%.1f' % (10 * np.log10(np.sum(sine ** 2) / np.sum(noise ** 2))))
" "$1" "$2"
}

for pair in "44100 48000" "48000 44100"; do
    set -- $pair
    tone "$1" "$work/in.f32"
    sox $raw -r "$1" "$work/in.f32" $raw -r "$2" "$work/sox.f32"
    "$cli" "$1" "$2" < "$work/in.f32" > "$work/wexlo.f32"
    echo "$1 -> $2 Hz, 1 kHz sine SNR: wexlo $(snr "$2" "$work/wexlo.f32") dB, sox default quality $(snr "$2" "$work/sox.f32") dB (input itself $(snr "$1" "$work/in.f32") dB)"
done
