#!/usr/bin/python3
"""SI-SDR of the noisy input, of rnnoise and of a dfn3 model archive, side by
side, on the held-out set (festival speech and noise kinds the training never
used) and on the committed demo clip; and what the dfn3 model does to clean
speech (its output's SI-SDR against the clean input).

All engines run through wexlo-denoise, exactly as the product runs them.

  evaluate.py [--model ARCHIVE] [--save RESULTS.json]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import audio_file  # noqa: E402
import mixture_recipe  # noqa: E402
import recipe  # noqa: E402

HELDOUT_SEED = 7741
HELDOUT_CLIPS = 64
HELDOUT_SECONDS = 4.0
DEMO = os.path.join(recipe.ROOT, "Tests", "fixtures", "audio")


def si_sdr(estimate, reference):
    s = reference.astype(np.float64) - np.mean(reference)
    e = estimate.astype(np.float64) - np.mean(estimate)
    target = (np.dot(e, s) / max(np.dot(s, s), 1e-20)) * s
    residual = e - target
    return 10 * np.log10(max(np.dot(target, target), 1e-20) / max(np.dot(residual, residual), 1e-20))


def heldout_set(cache):
    """[(name, noisy path, clean path)], generated once into the cache."""
    folder = os.path.join(cache, "heldout-%d" % HELDOUT_SEED)
    os.makedirs(folder, exist_ok=True)
    out = []
    for i in range(HELDOUT_CLIPS):
        noisy_path = os.path.join(folder, "%02d_noisy.wav" % i)
        clean_path = os.path.join(folder, "%02d_clean.wav" % i)
        if not (os.path.exists(noisy_path) and os.path.exists(clean_path)):
            noisy, clean = mixture_recipe.make_pair(HELDOUT_SEED, "heldout", i, HELDOUT_SECONDS, cache,
                                                    mixed_only=True)
            audio_file.write_float(clean_path, clean)
            audio_file.write_float(noisy_path, noisy)
        out.append(("heldout-%02d" % i, noisy_path, clean_path))
    return out


def denoise(denoiser, engine, model, inp, tmp):
    out = os.path.join(tmp, "out.wav")
    cmd = [denoiser, "--engine", engine]
    if engine == "dfn3":
        cmd += ["--dfn3-model", model]
    subprocess.run(cmd + [inp, out], check=True, capture_output=True)
    return audio_file.read(out)


def evaluate(model, denoiser=recipe.DENOISE, cache=recipe.CACHE):
    clips = heldout_set(cache)
    rows = {"input": [], "rnnoise": [], "dfn3": [], "rnnoise_clean": [], "dfn3_clean": []}
    demo = {}
    with tempfile.TemporaryDirectory() as tmp:
        for _, noisy_path, clean_path in clips:
            clean = audio_file.read(clean_path)
            rows["input"].append(si_sdr(audio_file.read(noisy_path), clean))
            for engine in ("rnnoise", "dfn3"):
                rows[engine].append(si_sdr(denoise(denoiser, engine, model, noisy_path, tmp), clean))
                rows[engine + "_clean"].append(si_sdr(denoise(denoiser, engine, model, clean_path, tmp), clean))
        noisy_path, clean_path = os.path.join(DEMO, "demo_noisy.wav"), os.path.join(DEMO, "demo_clean.wav")
        clean = audio_file.read(clean_path)
        demo["input"] = si_sdr(audio_file.read(noisy_path), clean)
        for engine in ("rnnoise", "dfn3"):
            demo[engine] = si_sdr(denoise(denoiser, engine, model, noisy_path, tmp), clean)
    means = {k: float(np.mean(v)) for k, v in rows.items()}
    return {"model": os.path.relpath(os.path.abspath(model), recipe.ROOT),
            "heldout": {"clips": len(clips), "seconds_each": HELDOUT_SECONDS, "seed": HELDOUT_SEED,
                        "mean_si_sdr_db": means,
                        "gain_db": {"rnnoise": means["rnnoise"] - means["input"],
                                    "dfn3": means["dfn3"] - means["input"]}},
            "demo_si_sdr_db": demo}


def summary_lines(r):
    h, d = r["heldout"], r["demo_si_sdr_db"]
    m = h["mean_si_sdr_db"]
    return [
        "SI-SDR (dB)                 input   rnnoise   dfn3",
        "held-out set (%2d clips)    %6.2f   %6.2f  %6.2f   gain: rnnoise %+.2f, dfn3 %+.2f" % (
            h["clips"], m["input"], m["rnnoise"], m["dfn3"], h["gain_db"]["rnnoise"], h["gain_db"]["dfn3"]),
        "demo clip                  %6.2f   %6.2f  %6.2f" % (d["input"], d["rnnoise"], d["dfn3"]),
        "clean held-out speech in: output vs clean input: rnnoise %.2f, dfn3 %.2f" % (
            m["rnnoise_clean"], m["dfn3_clean"]),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=recipe.ARCHIVE)
    ap.add_argument("--denoiser", default=recipe.DENOISE)
    ap.add_argument("--cache", default=recipe.CACHE)
    ap.add_argument("--save", help="write the figures as JSON here")
    a = ap.parse_args()
    r = evaluate(a.model, a.denoiser, a.cache)
    print("\n".join(summary_lines(r)))
    if a.save:
        with open(a.save, "w") as f:
            json.dump(r, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
