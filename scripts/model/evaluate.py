#!/usr/bin/python3
"""SI-SDR of the noisy input, of rnnoise and of a dfn3 model archive, side by
side, on the held-out set (festival speech and noise kinds the training never
used), on recorded human speech of a speaker and language the training never
heard (ru, real_speech.py) under noises it never heard, dry and in a room, and
on the committed demo clip, as a file and after 3 s of digital silence (what a
live route hears before someone speaks); and what each engine does to clean speech (its
output's SI-SDR against its own input), synthetic and recorded, dry and
reverberant.

All engines run through wexlo-denoise, exactly as the product runs them.

  evaluate.py [--model ARCHIVE] [--save RESULTS.json] [--against SHIPPED.json]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import audio_file  # noqa: E402
import mixture_recipe  # noqa: E402
import noise_bank  # noqa: E402
import recipe  # noqa: E402
import room  # noqa: E402
import speech_bank  # noqa: E402

HELDOUT_SEED = 7741
HELDOUT_CLIPS = 64
HELDOUT_SECONDS = 4.0
DEMO = os.path.join(recipe.ROOT, "Tests", "fixtures", "audio")
# An idle route hears silence first; the engine keeps the state that silence leaves.
DEMO_LEAD_IN_SECONDS = 3.0

# Recorded-voice sets: the held-out speaker, 4 s clips, noise over the whole clip at the SNR.
REAL_SEED = 9127
REAL_CORPUS = "ru"
REAL_CLIPS = 8
REAL_SECONDS = 4.0
ROOM_RT60 = 0.6
# name: (noise, SNR in dB or None for clean speech, reverberant)
REAL_CONDITIONS = {
    "mixed-0": ("mixed", 0.0, False), "mixed-5": ("mixed", 5.0, False), "mixed-10": ("mixed", 10.0, False),
    "lowfreq-5": ("ventilation", 5.0, False),
    "room-babble-5": ("crowd", 5.0, True),
    "clean-dry": (None, None, False), "clean-room": (None, None, True),
}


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


def real_pair(condition, index, cache):
    """-> (input, reference) of one recorded-voice clip. Clean conditions: the
    input is the (reverberant) speech and the reference the same signal."""
    kind, snr, reverberant = REAL_CONDITIONS[condition]
    rng = np.random.default_rng([REAL_SEED, sorted(REAL_CONDITIONS).index(condition), index])
    n = int(round(REAL_SECONDS * audio_file.RATE))
    clean, _ = mixture_recipe._speech(rng, "heldout", n, cache, corpus=REAL_CORPUS)
    if reverberant:
        clean = room.reverberate(clean, room.impulse_response(rng, ROOM_RT60))
    noise = np.zeros(n)
    if kind == "mixed":
        noise = mixture_recipe._noise(rng, "heldout", n, cache)
    elif kind == "ventilation":
        noise = noise_bank.make("ventilation", n, rng)
    elif kind == "crowd":
        def voices(r):
            # The held-out text-to-speech voices: talkers the training never heard either.
            return speech_bank.utterance("heldout", int(r.integers(0, mixture_recipe.HELDOUT_UTTERANCES)),
                                         cache).astype(np.float64)
        talkers = room.reverberate(noise_bank.make("crowd", n, rng, voices),
                                   room.impulse_response(rng, ROOM_RT60))
        noise = talkers / max(mixture_recipe._rms(talkers), 1e-9) + 0.5 * noise_bank.make("ventilation", n, rng)
    if snr is not None:
        noise = noise * mixture_recipe._rms(clean) / max(mixture_recipe._rms(noise), 1e-9) / 10 ** (snr / 20)
    noisy = clean + noise
    gain = 10 ** (rng.uniform(-32, -18) / 20) / max(mixture_recipe._rms(noisy), 1e-9)
    gain = min(gain, 0.95 / max(float(np.max(np.abs(noisy))), 1e-9))
    return (noisy * gain).astype(np.float32), (clean * gain).astype(np.float32)


def real_sets(cache):
    """{condition: [(noisy path, reference path)]}, generated once into the cache."""
    folder = os.path.join(cache, "real-%s-%d" % (REAL_CORPUS, REAL_SEED))
    os.makedirs(folder, exist_ok=True)
    out = {}
    for cond in REAL_CONDITIONS:
        out[cond] = []
        for i in range(REAL_CLIPS):
            noisy_path = os.path.join(folder, "%s_%02d_in.wav" % (cond, i))
            ref_path = os.path.join(folder, "%s_%02d_ref.wav" % (cond, i))
            if not (os.path.exists(noisy_path) and os.path.exists(ref_path)):
                noisy, ref = real_pair(cond, i, cache)
                audio_file.write_float(ref_path, ref)
                audio_file.write_float(noisy_path, noisy)
            out[cond].append((noisy_path, ref_path))
    return out


_binary_keys = {}


def denoise(denoiser, engine, model, inp, tmp, cache=recipe.CACHE):
    """Engine output of one file. RNNoise's does not depend on the model, so it is
    kept in the cache, keyed by the denoiser binary and the input, for the next
    evaluation."""
    kept = None
    if engine == "rnnoise":
        if denoiser not in _binary_keys:
            with open(denoiser, "rb") as f:
                _binary_keys[denoiser] = hashlib.sha1(f.read()).hexdigest()[:12]
        with open(inp, "rb") as f:
            key = hashlib.sha1(f.read()).hexdigest()[:16]
        kept = os.path.join(cache, "rnnoise-%s" % _binary_keys[denoiser], key + ".wav")
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        if os.path.exists(kept):
            return audio_file.read(kept)
    out = os.path.join(tmp, "out.wav")
    cmd = [denoiser, "--engine", engine]
    if engine == "dfn3":
        cmd += ["--dfn3-model", model]
    subprocess.run(cmd + [inp, out], check=True, capture_output=True)
    if kept:
        shutil.move(out, kept)
        out = kept
    return audio_file.read(out)


def evaluate(model, denoiser=recipe.DENOISE, cache=recipe.CACHE):
    clips = heldout_set(cache)
    real = real_sets(cache)
    rows = {"input": [], "rnnoise": [], "dfn3": [], "rnnoise_clean": [], "dfn3_clean": []}
    demo = {}
    real_means = {}
    with tempfile.TemporaryDirectory() as tmp:
        for cond, pairs in real.items():
            r = {"input": [], "rnnoise": [], "dfn3": []}
            for noisy_path, ref_path in pairs:
                ref = audio_file.read(ref_path)
                r["input"].append(si_sdr(audio_file.read(noisy_path), ref))
                for engine in ("rnnoise", "dfn3"):
                    r[engine].append(si_sdr(denoise(denoiser, engine, model, noisy_path, tmp, cache), ref))
            real_means[cond] = {k: float(np.mean(v)) for k, v in r.items()}
        for _, noisy_path, clean_path in clips:
            clean = audio_file.read(clean_path)
            rows["input"].append(si_sdr(audio_file.read(noisy_path), clean))
            for engine in ("rnnoise", "dfn3"):
                rows[engine].append(si_sdr(denoise(denoiser, engine, model, noisy_path, tmp, cache), clean))
                rows[engine + "_clean"].append(si_sdr(denoise(denoiser, engine, model, clean_path, tmp, cache), clean))
        noisy_path, clean_path = os.path.join(DEMO, "demo_noisy.wav"), os.path.join(DEMO, "demo_clean.wav")
        clean = audio_file.read(clean_path)
        demo["input"] = si_sdr(audio_file.read(noisy_path), clean)
        noisy = audio_file.read(noisy_path)
        lead = int(DEMO_LEAD_IN_SECONDS * audio_file.RATE)
        late_path = os.path.join(cache, "demo_after_silence.wav")
        audio_file.write_float(late_path, np.concatenate([np.zeros(lead, np.float32), noisy]))
        for engine in ("rnnoise", "dfn3"):
            demo[engine] = si_sdr(denoise(denoiser, engine, model, noisy_path, tmp, cache), clean)
            late = denoise(denoiser, engine, model, late_path, tmp, cache)
            demo[engine + "_after_silence"] = si_sdr(late[lead:lead + len(clean)], clean)
    means = {k: float(np.mean(v)) for k, v in rows.items()}
    return {"model": os.path.relpath(os.path.abspath(model), recipe.ROOT),
            "heldout": {"clips": len(clips), "seconds_each": HELDOUT_SECONDS, "seed": HELDOUT_SEED,
                        "mean_si_sdr_db": means,
                        "gain_db": {"rnnoise": means["rnnoise"] - means["input"],
                                    "dfn3": means["dfn3"] - means["input"]}},
            "demo_si_sdr_db": demo,
            "real": {"corpus": REAL_CORPUS, "clips_each": REAL_CLIPS, "seconds_each": REAL_SECONDS,
                     "seed": REAL_SEED, "mean_si_sdr_db": real_means,
                     "mixed_mean_si_sdr_db": {k: float(np.mean([real_means["mixed-%d" % s][k] for s in (0, 5, 10)]))
                                              for k in ("input", "rnnoise", "dfn3")}}}


def _row(label, m):
    return "%-34s %6.2f   %6.2f  %6.2f   gain: rnnoise %+6.2f, dfn3 %+6.2f, dfn3 ahead by %+.2f" % (
        label, m["input"], m["rnnoise"], m["dfn3"], m["rnnoise"] - m["input"], m["dfn3"] - m["input"],
        m["dfn3"] - m["rnnoise"])


def summary_lines(r):
    h, d = r["heldout"], r["demo_si_sdr_db"]
    m = h["mean_si_sdr_db"]
    lines = ["SI-SDR (dB)                         input   rnnoise   dfn3",
             _row("synthetic held-out set (%d clips)" % h["clips"], m)]
    if "real" in r:
        rm = r["real"]["mean_si_sdr_db"]
        tag = "%s, %d clips" % (r["real"]["corpus"], r["real"]["clips_each"])
        for s in (0, 5, 10):
            lines.append(_row("recorded voice, mixed noise %2d dB" % s, rm["mixed-%d" % s]))
        lines.append(_row("  mixed noise, mean of the three", r["real"]["mixed_mean_si_sdr_db"]))
        lines.append(_row("recorded voice, low-freq. 5 dB", rm["lowfreq-5"]))
        lines.append(_row("recorded voice, room+babble 5 dB", rm["room-babble-5"]))
        lines.append("  (recorded voice: %s each)" % tag)
    lines.append("%-34s %6.2f   %6.2f  %6.2f" % ("demo clip", d["input"], d["rnnoise"], d["dfn3"]))
    if "dfn3_after_silence" in d:
        lines.append("%-34s %6.2f   %6.2f  %6.2f" % ("demo clip after %.0f s of silence" % DEMO_LEAD_IN_SECONDS,
                                                    d["input"], d["rnnoise_after_silence"],
                                                    d["dfn3_after_silence"]))
    lines.append("clean speech in, output vs its input:   rnnoise   dfn3")
    lines.append("%-34s          %6.2f  %6.2f" % ("synthetic held-out speech", m["rnnoise_clean"], m["dfn3_clean"]))
    if "real" in r:
        for cond, label in (("clean-dry", "recorded voice, dry"), ("clean-room", "recorded voice, reverberant")):
            c = r["real"]["mean_si_sdr_db"][cond]
            lines.append("%-34s          %6.2f  %6.2f" % (label, c["rnnoise"], c["dfn3"]))
    return lines


def _clean_figures(r):
    m = r["heldout"]["mean_si_sdr_db"]
    out = {"synthetic": m["dfn3_clean"]}
    if "real" in r:
        out.update({c: r["real"]["mean_si_sdr_db"][c]["dfn3"] for c in ("clean-dry", "clean-room")})
    return out


def verdict(new, old):
    """-> (ship, reasons): the new model must gain more on the recorded-voice set
    (mean over its three noisy conditions) without losing on the synthetic set,
    the demo clip or any clean-speech figure."""
    def real_score(r):
        rm = r["real"]["mean_si_sdr_db"]
        return np.mean([r["real"]["mixed_mean_si_sdr_db"]["dfn3"], rm["lowfreq-5"]["dfn3"],
                        rm["room-babble-5"]["dfn3"]])
    checks = [("recorded voices", real_score(new), real_score(old), True),
              ("synthetic held-out set", new["heldout"]["mean_si_sdr_db"]["dfn3"],
               old["heldout"]["mean_si_sdr_db"]["dfn3"], False),
              ("demo clip", new["demo_si_sdr_db"]["dfn3"], old["demo_si_sdr_db"]["dfn3"], False)]
    if "dfn3_after_silence" in old["demo_si_sdr_db"]:
        checks.append(("demo clip after silence", new["demo_si_sdr_db"]["dfn3_after_silence"],
                       old["demo_si_sdr_db"]["dfn3_after_silence"], False))
    nc, oc = _clean_figures(new), _clean_figures(old)
    checks += [("clean speech, " + k, nc[k], oc[k], False) for k in oc]
    reasons, ship = [], True
    for name, a, b, must_gain in checks:
        ok = a > b if must_gain else a >= b
        ship = ship and ok
        reasons.append("%-4s %s: %.2f against %.2f dB" % ("ok" if ok else "LOSS", name, a, b))
    return ship, reasons


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=recipe.ARCHIVE)
    ap.add_argument("--denoiser", default=recipe.DENOISE)
    ap.add_argument("--cache", default=recipe.CACHE)
    ap.add_argument("--save", help="write the figures as JSON here")
    ap.add_argument("--against", help="figures (JSON from --save) of the shipped model: say whether this one "
                                      "may replace it")
    a = ap.parse_args()
    r = evaluate(a.model, a.denoiser, a.cache)
    print("\n".join(summary_lines(r)))
    if a.against:
        with open(a.against) as f:
            ship, reasons = verdict(r, json.load(f))
        print("\n".join(reasons))
        print("better than the shipped model: %s" % ("yes" if ship else "no"))
    if a.save:
        with open(a.save, "w") as f:
            json.dump(r, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
