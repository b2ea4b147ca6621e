#!/usr/bin/python3
"""Training smoke test: the loss ignores what lies above a clip's band edge;
two training steps on a tiny batch, export, and the
exported archive run by wexlo-denoise --engine dfn3 against the training
code's own eval-mode output on the demo clip. Then the shipped archive loads
as the default model.

  smoke_test.py --denoiser PATH/wexlo-denoise
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import audio_file  # noqa: E402
import export  # noqa: E402
import recipe  # noqa: E402
import train  # noqa: E402

MAX_RELATIVE_RMS = 1e-4
# The engine stores large weights as halves by default; the exact comparison is made with floats
# and the default path only has to stay within the engine's own half-precision tolerance.
MAX_RELATIVE_RMS_HALF = 1e-3


def relative_rms(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)) / max(np.sqrt(np.mean(b ** 2)), 1e-12))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--denoiser", default=recipe.DENOISE)
    a = ap.parse_args()
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""))
        if not ok:
            failures.append(name)

    # Clean speech plus a tone above a band edge: on-bin at 15 kHz for the engine's and every
    # loss resolution, so that only the tone's own bins see it.
    torch.manual_seed(1)
    net = train.make_path(dict(recipe.MODEL))
    clean = 0.05 * torch.randn(2, 24000)
    noisy = clean + 0.05 * torch.randn(2, 24000)
    tone = 0.05 * torch.sin(2 * np.pi * 15000 * torch.arange(24000) / audio_file.RATE)
    for edge, should_count in ((7000.0, False), (audio_file.RATE / 2, True)):
        edges = torch.full((2,), edge)
        with torch.no_grad():
            _, base = train.loss_terms(net, noisy, clean, edges)
            _, more = train.loss_terms(net, noisy, clean + tone, edges)
        change = max(abs(more[k] - base[k]) / base[k] for k in ("spec", "mr"))
        check("the loss %s target content above a %.0f Hz band edge" % ("counts" if should_count else "ignores",
                                                                         edge),
              change > 1e-2 if should_count else change < 1e-3, "relative change %.2e" % change)

    # The low-band weighting: what an error tone below its edge adds to the loss grows, what one
    # above it adds shrinks.
    edges = torch.full((2,), audio_file.RATE / 2)
    t = torch.arange(24000) / audio_file.RATE
    for hz, heavier in ((375.0, True), (3000.0, False)):
        err = 0.05 * torch.sin(2 * np.pi * hz * t)
        added = []
        for low_band in (None, recipe.LOW_BAND):
            with torch.no_grad():
                with_err = train.loss_terms(net, noisy, clean + err, edges, low_band=low_band)[1]["spec"]
                without = train.loss_terms(net, noisy, clean, edges, low_band=low_band)[1]["spec"]
            added.append(with_err / without - 1)
        check("the low-band weighting weighs an error at %.0f Hz %s" % (hz, "more" if heavier else "less"),
              added[1] > 2 * added[0] if heavier else added[1] < added[0],
              "adds %.3f of the loss against %.3f" % (added[1], added[0]))

    clip = audio_file.read(os.path.join(recipe.ROOT, "Tests", "fixtures", "audio", "demo_noisy.wav"))
    with tempfile.TemporaryDirectory() as tmp:
        ck = os.path.join(tmp, "ck.pt")
        train.main(["--checkpoint", ck, "--fresh", "--steps", "2", "--batch", "2", "--seconds", "0.5",
                    "--cache", os.path.join(tmp, "cache")])
        with open(os.path.join(tmp, "loss_log.tsv")) as f:
            rows = [line.split("\t") for line in f.read().splitlines()[1:]]
        check("two steps logged with finite losses",
              len(rows) == 2 and all(np.isfinite(float(r[2])) for r in rows), str(rows))
        initial = train.make_path(dict(recipe.MODEL)).state_dict()
        trained, state = train.load(ck)
        moved = [k for k, v in trained.state_dict().items()
                 if v.dtype.is_floating_point and not torch.equal(v, initial[k])]
        check("the steps changed the weights", state["step"] == 2 and len(moved) > 0)
        averaged, _ = train.load(ck, average=True)
        # Two steps at decay d leave the average 1 - d^2 of the way from the start to the steps.
        params = {n for n, _ in trained.named_parameters()}
        name = next(n for n in moved if n in params)
        start, live, avg = initial[name], trained.state_dict()[name], averaged.state_dict()[name]
        between = float(torch.linalg.vector_norm(avg - start)) < float(torch.linalg.vector_norm(live - start))
        check("the averaged weights trail the latest ones", between and not torch.equal(avg, start), name)

        archive = os.path.join(tmp, "model.tar.gz")
        export.export(ck, archive, average=True)
        ran = subprocess.run([a.denoiser, "--engine", "dfn3", "--dfn3-model", archive, os.path.join(
            recipe.ROOT, "Tests", "fixtures", "audio", "demo_noisy.wav"), os.path.join(tmp, "avg.wav")],
            capture_output=True, text=True)
        check("wexlo-denoise loads an export of the averaged weights", ran.returncode == 0, ran.stderr.strip())
        export.export(ck, archive)
        wav_in, wav_out = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
        audio_file.write_float(wav_in, clip)
        ours, _ = trained.run_clip(clip)
        for weights, limit in (("fp32", MAX_RELATIVE_RMS), ("fp16", MAX_RELATIVE_RMS_HALF)):
            env = dict(os.environ, KORVEL_ONNX_WEIGHTS=weights)
            run = subprocess.run([a.denoiser, "--engine", "dfn3", "--dfn3-model", archive, wav_in, wav_out],
                                 capture_output=True, text=True, env=env)
            check("wexlo-denoise loads the exported archive (%s weights)" % weights, run.returncode == 0,
                  run.stderr.strip())
            if run.returncode == 0:
                err = relative_rms(ours, audio_file.read(wav_out))
                check("engine output (%s weights) equals the training code's eval output" % weights,
                      err <= limit, "relative RMS error %.2e, limit %.0e" % (err, limit))

        run = subprocess.run([a.denoiser, "--engine", "dfn3", wav_in, wav_out], capture_output=True, text=True)
        check("the shipped archive is the default model", run.returncode == 0 and os.path.abspath(recipe.ARCHIVE)
              in run.stderr, run.stderr.strip())
        if run.returncode == 0:
            out = audio_file.read(wav_out)
            check("the shipped model changes the noisy clip", len(out) == len(clip) and np.isfinite(out).all()
                  and relative_rms(out, clip) > 0.05)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
