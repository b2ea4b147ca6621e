"""Synthetic speech from the text-to-speech engines Debian ships, at 48 kHz.

An utterance is fixed by (pool, index): engine, voice, text, speaking rate and
pitch all come from a generator seeded with both, so any utterance can be
made again on any machine with the same engine packages. Generated audio is
cached as 16-bit samples under the cache folder (build/, never committed).

Pools: "train" uses espeak-ng (many voices and variants) and flite (awb, rms,
slt); "heldout" uses festival (the kal and ked diphone voices), an engine and
speakers the training never hears.
"""
import hashlib
import os
import subprocess
import tempfile

import numpy as np

from audio_file import RATE

ESPEAK_VOICES = ["en", "en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan",
                 "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
ESPEAK_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5",
                   "klatt", "klatt2", "klatt3", "klatt4", "croak", "whisper", "Andy", "Annie",
                   "Denis", "Gene", "Lee", "Mario", "Michael", "Tweaky", "aunty", "belinda",
                   "boris", "david", "edward", "grandma", "grandpa", "linda", "max", "norbert",
                   "pablo", "paul", "steph", "victor", "john", "quincy", "robert", "Alicia",
                   "anika", "iven", "kaukovalta", "michel", "adam", "antonio", "Andrea"]
FLITE_VOICES = ["awb", "rms", "slt"]
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone"]

SUBJECTS = ["I", "we", "the team", "my manager", "our client", "the new intern", "everybody",
            "the marketing group", "Sarah", "David", "the engineers", "you", "they", "the board",
            "my colleague from Berlin", "the support desk", "the project lead", "nobody"]
VERBS = ["will send", "already reviewed", "should update", "forgot", "can share", "need to check",
         "are still waiting for", "just finished", "moved", "want to discuss", "printed",
         "will present", "could not open", "approved", "rejected", "are rewriting", "found"]
OBJECTS = ["the quarterly report", "the budget spreadsheet", "the slides for Thursday",
           "the contract draft", "the release notes", "the customer feedback", "the test results",
           "the meeting notes", "the travel plan", "the new design", "the server logs",
           "the invoice from March", "the hiring plan", "the roadmap", "the survey answers",
           "the product demo", "the security audit", "the shipping schedule"]
TAILS = ["before lunch", "by the end of the week", "tomorrow morning", "right after this call",
         "as soon as possible", "next Monday", "in about ten minutes", "later today",
         "once the numbers are final", "before the deadline", "if that works for you", ""]
OPENERS = ["", "", "", "Okay, so", "Well,", "Good morning everyone.", "Sorry, can you hear me?",
           "Just a quick update:", "Hi all,", "Right,", "Let me share my screen.",
           "Thanks for joining.", "Hold on a second.", "Can everyone see this?"]
QUESTIONS = ["Does anyone have questions about {o}?", "Who is responsible for {o}?",
             "Can we talk about {o} first?", "Has anyone seen {o}?",
             "Is {o} ready for the review?", "What happened to {o}?"]
NUMBERS = ["We measured {n} percent more traffic than last year.",
           "The meeting starts at {h} o'clock in room {n}.",
           "Please call me back at extension {n}.",
           "There were {n} tickets open on {d}.",
           "The total comes to {n} euros and {h} cents."]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]


def make_text(rng):
    parts = []
    for _ in range(int(rng.integers(1, 3))):
        kind = rng.random()
        if kind < 0.55:
            opener, subject = str(rng.choice(OPENERS)), str(rng.choice(SUBJECTS))
            if not opener or opener[-1] in ".?:":
                subject = subject[0].upper() + subject[1:]
            s = " ".join(w for w in [opener, subject, rng.choice(VERBS), rng.choice(OBJECTS),
                                     rng.choice(TAILS)] if w) + "."
        elif kind < 0.8:
            s = str(rng.choice(QUESTIONS)).format(o=rng.choice(OBJECTS))
        else:
            s = str(rng.choice(NUMBERS)).format(n=int(rng.integers(2, 999)), h=int(rng.integers(1, 12)),
                                                d=rng.choice(DAYS))
        parts.append(s)
    return " ".join(parts)


def utterance_spec(pool, index):
    """(engine, voice, text, rate factor, pitch shift in cents) of one utterance."""
    rng = np.random.default_rng([0x5BEEC4, 1 if pool == "heldout" else 0, index])
    text = make_text(rng)
    rate = float(rng.uniform(0.8, 1.25))
    pitch = int(rng.integers(-300, 301))
    if pool == "heldout":
        return "festival", str(rng.choice(FESTIVAL_VOICES)), text, rate, pitch
    if rng.random() < 0.6:
        voice = str(rng.choice(ESPEAK_VOICES))
        variant = str(rng.choice(ESPEAK_VARIANTS))
        return "espeak-ng", voice + ("+" + variant if variant else ""), text, rate, pitch
    return "flite", str(rng.choice(FLITE_VOICES)), text, rate, pitch


def _synthesize(engine, voice, text, rate, pitch, workdir):
    wav = os.path.join(workdir, "u.wav")
    if engine == "espeak-ng":
        # espeak-ng sets rate and pitch itself; sox only resamples.
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(int(round(165 * rate))),
                        "-p", str(int(np.clip(50 + pitch / 12, 0, 99))), "-w", wav, text],
                       check=True, capture_output=True)
        effects = []
    elif engine == "flite":
        subprocess.run(["flite", "-voice", voice, "--setf", "duration_stretch=%.3f" % (1 / rate),
                        "-t", text, "-o", wav], check=True, capture_output=True)
        effects = ["pitch", str(pitch)]
    else:
        txt = os.path.join(workdir, "u.txt")
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", "(voice_%s)" % voice,
                        "-eval", "(Parameter.set 'Duration_Stretch %.3f)" % (1 / rate),
                        "-o", wav, txt], check=True, capture_output=True)
        effects = ["pitch", str(pitch)]
    raw = subprocess.run(["sox", wav, "-t", "f32", "-c", "1", "-", *effects, "rate", "-v", str(RATE)],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32)


def utterance(pool, index, cache):
    """48 kHz float32 samples of one utterance, peak-normalised to 0.5."""
    spec = utterance_spec(pool, index)
    key = hashlib.sha1(repr(spec).encode()).hexdigest()[:16]
    path = os.path.join(cache, "speech", pool, "%05d-%s.npy" % (index, key))
    if os.path.exists(path):
        return np.load(path).astype(np.float32) / 32767.0
    with tempfile.TemporaryDirectory() as tmp:
        x = _synthesize(*spec, tmp)
    # Trim the engines' silent lead-in and tail; pauses are added by the mixer.
    active = np.flatnonzero(np.abs(x) > 1e-3)
    if len(active):
        x = x[max(0, active[0] - 480):active[-1] + 480]
    x = 0.5 * x / max(float(np.max(np.abs(x))), 1e-6)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp_path = path + ".tmp.npy"
    np.save(tmp_path, np.round(x * 32767.0).astype(np.int16))
    os.replace(tmp_path, path)
    return np.round(x * 32767.0).astype(np.float32) / 32767.0
