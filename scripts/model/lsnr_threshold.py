#!/usr/bin/python3
"""The lsnr below which the meters count a frame as noise, for one checkpoint.

The popup's "Noise removed" figure trusts the model's lsnr head to tell pauses
from speech; the threshold lives in the engine (DFN3Suppressor::speechDecision)
and depends on the model, so every shipped model needs it measured again. Truth
is the clean recording under the demo clip: a frame is a pause where its RMS is
below 1e-4, as the desktop test decides. The lsnr of a frame describes the
input one frame before it. Prints, per candidate threshold, how many frames it
calls noise and how many of them are true pauses, and the threshold whose
verdicts agree best with the truth.

  lsnr_threshold.py [--checkpoint P] [--latest] [--blend OTHER --blend-weight W]

--blend measures the weights export.py --blend writes.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import audio_file  # noqa: E402
import recipe  # noqa: E402
import train  # noqa: E402

FRAME = 480
PAUSE_RMS = 1e-4
VERDICT_LAG = 1
# As the popup's formula: a floor so that digital silence does not divide by zero.
FLOOR_ENERGY = 1e-10
MINIMUM_NOISE_FRAMES = 100


def _rms(x):
    n = len(x) // FRAME
    return np.sqrt(np.mean(x[:n * FRAME].reshape(n, FRAME).astype(np.float64) ** 2, axis=1))


def removed_db(before, after, noise):
    if noise.sum() < MINIMUM_NOISE_FRAMES:
        return float("nan")
    return 10 * np.log10(np.sum(before[noise] ** 2 + FLOOR_ENERGY) / np.sum(after[noise] ** 2 + FLOOR_ENERGY))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", default=recipe.CHECKPOINT)
    ap.add_argument("--latest", action="store_true", help="the latest weights, not the averaged ones")
    ap.add_argument("--blend", metavar="OTHER_CHECKPOINT")
    ap.add_argument("--blend-weight", type=float, default=0.5, help="the other checkpoint's share, 0 to 1")
    a = ap.parse_args()
    if not 0.0 <= a.blend_weight <= 1.0:
        ap.error("--blend-weight must be between 0 and 1")
    demo = os.path.join(recipe.ROOT, "Tests", "fixtures", "audio")
    noisy = audio_file.read(os.path.join(demo, "demo_noisy.wav"))
    clean = audio_file.read(os.path.join(demo, "demo_clean.wav"))
    path, ck = train.load(a.checkpoint, average=not a.latest)
    if a.blend:
        train.blend_into(path, ck, a.blend, a.blend_weight, average=not a.latest)
    out, lsnr = path.run_clip(noisy)
    before, after, truth = _rms(noisy), _rms(out), _rms(clean)
    # Frame i's verdict comes from lsnr[i + VERDICT_LAG].
    verdict_lsnr = lsnr[VERDICT_LAG:VERDICT_LAG + len(truth)]
    n = len(verdict_lsnr)
    before, after, pause = before[:n], after[:n], truth[:n] < PAUSE_RMS
    true_db = removed_db(before, after, pause)
    print("%d frames, %d of them pauses; noise removed over the pauses: %.2f dB" % (n, int(pause.sum()), true_db))
    print("threshold  called noise  of them pauses  noise removed")
    best = None
    for t in np.arange(-12.0, 0.5, 0.5):
        called = verdict_lsnr < t
        db = removed_db(before, after, called)
        print("%6.1f dB  %12d  %14d  %10.2f dB" % (t, int(called.sum()), int((called & pause).sum()), db))
        if not np.isnan(db) and (best is None or abs(db - true_db) < best[1]):
            best = (t, abs(db - true_db))
    if best is None:
        sys.exit("no threshold calls %d frames noise" % MINIMUM_NOISE_FRAMES)
    print("nearest: lsnr < %.1f dB (%.2f dB from the figure over the pauses)" % best)


if __name__ == "__main__":
    main()
