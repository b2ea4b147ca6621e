#!/usr/bin/python3
"""Writes a training checkpoint as a model archive the dfn3 engine loads.

  export.py [--checkpoint P] [--out ARCHIVE] [--average] [--evaluate]
            [--blend OTHER_CHECKPOINT --blend-weight W]

--blend writes (1 - W) times the checkpoint's weights plus W times another
checkpoint's of the same network (averaged weights with --average in both):
two points of one run, where the later one gained on noisy speech and lost a
little on clean speech.

With --evaluate the archive is measured (evaluate.py) and written, with the
figures in its version.txt, only if it beats the model whose figures are in
eval_results.json next to the checkpoint (evaluate.verdict); the figures then
replace those.
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evaluate  # noqa: E402
import mixture_recipe  # noqa: E402
import network  # noqa: E402
import recipe  # noqa: E402
import train  # noqa: E402


def version_text(ck, path, results=None, average=False, blend=None):
    p = ck["params"]
    params = sum(x.numel() for x in path.parameters())
    lines = [
        "wexlo-dfn3-w%d-step%d%s" % (p["conv_ch"], ck["step"], "-avg" if average else ""),
        "Wexlo's own DeepFilterNet3-family model, trained from scratch in this project on its own "
        "synthetic data; not a DeepFilterNet release and no pretrained weights.",
        "network: conv_ch %d, emb_hidden_dim %d, df_hidden_dim %d, nb_erb %d, nb_df %d, df_order %d, "
        "%d parameters" % (p["conv_ch"], p["emb_hidden_dim"], p["df_hidden_dim"], p["nb_erb"], p["nb_df"],
                           p["df_order"], params),
        "training: scripts/model/train.py, %d steps of %d clips x %.1f s, %.2f h CPU time on one or two threads" % (
            ck["step"], recipe.TRAIN["batch"], recipe.TRAIN["clip_seconds"], ck["train_seconds"] / 3600)
        + ("; weights averaged over the recent steps (decay %g per step)" % recipe.TRAIN["ema_decay"]
           if average else ""),
        "data recipe: scripts/model/mixture_recipe.py, seed %d: espeak-ng and flite speech%s, generated "
        "noises (white/pink/brown, mains hum, babble, fan, HVAC, keyboard, tones, music), synthetic "
        "rooms, SNR -5 to 20 dB, 48 kHz" % (
            recipe.TRAIN["seed"],
            ", from step %d also recorded es, fr, it and English speech (loss below each recording's band edge)"
            % (mixture_recipe.REAL_SPEECH_FROM // recipe.TRAIN["batch"])
            if ck["step"] * recipe.TRAIN["batch"] > mixture_recipe.REAL_SPEECH_FROM else "")
        + ("; from step %d a share of the clips starts after digital silence"
           % (mixture_recipe.SILENT_LEAD_IN_FROM // recipe.TRAIN["batch"])
           if ck["step"] * recipe.TRAIN["batch"] > mixture_recipe.SILENT_LEAD_IN_FROM else "")
        + ("; from step %d 40 %% of the noises get a random spectral slope"
           % (mixture_recipe.NOISE_RECOLOUR_FROM // recipe.TRAIN["batch"])
           if ck["step"] * recipe.TRAIN["batch"] > mixture_recipe.NOISE_RECOLOUR_FROM else "")
        + ("; from step %d the loss weighs the bins below %.0f Hz %g times"
           % (recipe.LOW_BAND["from_step"], recipe.LOW_BAND["below_hz"], recipe.LOW_BAND["weight"])
           if ck["step"] > recipe.LOW_BAND["from_step"] else ""),
    ]
    if blend:
        lines.insert(1, "blend: %.2f of step %d and %.2f of step %d" % (
            1 - blend[2], ck["step"], blend[2], blend[1]["step"]))
    if results:
        lines.append("measured (scripts/model/evaluate.py):")
        lines += ["  " + s for s in evaluate.summary_lines(results)]
    return "\n".join(lines) + "\n"


def export(checkpoint, out, results=None, average=False, blend=None):
    """blend: (other checkpoint, its weight) or None."""
    path, ck = train.load(checkpoint, average)
    mixed = None
    if blend:
        w = float(blend[1])
        mixed = (blend[0], train.blend_into(path, ck, blend[0], w, average), w)
    network.write_archive((path.enc, path.erb_dec, path.df_dec), path.p, out,
                          version_text(ck, path, results, average, mixed))
    return path, ck


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", default=recipe.CHECKPOINT)
    ap.add_argument("--out", default=recipe.ARCHIVE)
    ap.add_argument("--evaluate", action="store_true")
    ap.add_argument("--average", action="store_true", help="write the averaged weights, not the latest")
    ap.add_argument("--denoiser", default=recipe.DENOISE)
    ap.add_argument("--force", action="store_true", help="with --evaluate: write even an export that does not "
                                                         "beat the shipped model's figures")
    ap.add_argument("--blend", metavar="OTHER_CHECKPOINT")
    ap.add_argument("--blend-weight", type=float, default=0.5, help="the other checkpoint's share, 0 to 1")
    a = ap.parse_args()
    if not 0.0 <= a.blend_weight <= 1.0:
        ap.error("--blend-weight must be between 0 and 1")
    blend = (a.blend, a.blend_weight) if a.blend else None
    if not a.evaluate:
        export(a.checkpoint, a.out, average=a.average, blend=blend)
        print("wrote", a.out)
        return
    with tempfile.TemporaryDirectory() as tmp:
        trial = os.path.join(tmp, "DeepFilterNet3_onnx.tar.gz")
        export(a.checkpoint, trial, average=a.average, blend=blend)
        results = evaluate.evaluate(trial, a.denoiser)
    print("\n".join(evaluate.summary_lines(results)))
    shipped = os.path.join(os.path.dirname(os.path.abspath(a.checkpoint)), "eval_results.json")
    if os.path.exists(shipped) and not a.force:
        with open(shipped) as f:
            ship, reasons = evaluate.verdict(results, json.load(f))
        print("\n".join(reasons))
        if not ship:
            print("not written: it does not beat the model measured in %s (--force writes it anyway)" % shipped)
            sys.exit(1)
    results["model"] = os.path.relpath(os.path.abspath(a.out), recipe.ROOT)
    export(a.checkpoint, a.out, results, a.average, blend)
    with open(os.path.join(os.path.dirname(os.path.abspath(a.checkpoint)), "eval_results.json"), "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    print("wrote", a.out)


if __name__ == "__main__":
    main()
