"""Recorded human speech from Debian packages, decoded to 48 kHz.

Each corpus is one package's recordings (one speaker, except pocketsphinx's
read speech). They were recorded or coded at 8 or 16 kHz, so nothing above
their band edge is speech: the training's loss ignores the bins above it
(train.py), so that these clips never reward removing the top band of
full-band voices.

Pool "train" holds es, fr and it (G.722 at 16 kHz and GSM prompts at 8 kHz)
and pocketsphinx's English; pool "heldout" holds ru, a speaker and language
the training never hears. The packages come from scripts/bootstrap
--training. Decoded audio is cached as 16-bit samples under the cache folder.
"""
import os
import subprocess

import numpy as np

from audio_file import RATE

# name: (package, file suffix, ffmpeg input format or None, band edge in Hz, pool)
# G.722 passes 50 Hz to 7 kHz; GSM full rate about 3.4 kHz of its 4 kHz band.
CORPORA = {
    "es": ("asterisk-core-sounds-es-g722", ".g722", "g722", 7000.0, "train"),
    "fr": ("asterisk-core-sounds-fr-g722", ".g722", "g722", 7000.0, "train"),
    "it": ("asterisk-core-sounds-it-g722", ".g722", "g722", 7000.0, "train"),
    "es-co": ("asterisk-prompt-es-co", ".gsm", "gsm", 3600.0, "train"),
    "fr-armelle": ("asterisk-prompt-fr-armelle", ".gsm", "gsm", 3600.0, "train"),
    "it-menardi": ("asterisk-prompt-it-menardi-gsm", ".gsm", "gsm", 3600.0, "train"),
    "pocketsphinx": ("pocketsphinx-testdata", ".wav", None, 7600.0, "train"),
    "ru": ("asterisk-core-sounds-ru-g722", ".g722", "g722", 7000.0, "heldout"),
}
# Share of training clips per corpus among those with recorded speech: the 16 kHz
# speakers first, the telephone-band prompts less, the few pocketsphinx minutes least.
TRAIN_WEIGHTS = {"es": 0.2, "fr": 0.2, "it": 0.2, "es-co": 0.1, "fr-armelle": 0.1,
                 "it-menardi": 0.1, "pocketsphinx": 0.1}
# Folders of recordings that are not speech.
SKIP_FOLDERS = ("silence",)
# Shorter files are single beeps or syllables.
MIN_SECONDS = 0.4

_files = {}


class MissingCorpus(RuntimeError):
    pass


def files(corpus):
    """Sorted recordings of a corpus (from its package's file list)."""
    if corpus not in _files:
        package, suffix = CORPORA[corpus][:2]
        run = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
        if run.returncode != 0:
            raise MissingCorpus("package %s is not installed: run scripts/bootstrap --training" % package)
        found = sorted(f for f in run.stdout.splitlines()
                       if f.endswith(suffix) and os.path.basename(os.path.dirname(f)) not in SKIP_FOLDERS
                       and os.path.isfile(f))
        if not found:
            raise MissingCorpus("package %s holds no %s recordings" % (package, suffix))
        _files[corpus] = found
    return _files[corpus]


def band_edge(corpus):
    return CORPORA[corpus][3]


def _decode(path, fmt):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", path, "-ac", "1", "-ar", str(RATE), "-f", "f32le", "-"]
    return np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, dtype=np.float32)


def utterance(corpus, index, cache):
    """48 kHz float32 samples of recording index (mod the corpus size), peak 0.5;
    None for recordings too short to be speech."""
    names = files(corpus)
    src = names[index % len(names)]
    rel = os.path.splitext(os.path.relpath(src, "/"))[0].replace(os.sep, "_")
    path = os.path.join(cache, "speech", "real", corpus, rel + ".npy")
    if os.path.exists(path):
        x = np.load(path)
    else:
        y = _decode(src, CORPORA[corpus][2])
        active = np.flatnonzero(np.abs(y) > 2e-3)
        if len(active):
            y = y[max(0, active[0] - 480):active[-1] + 480]
        else:
            y = y[:0]
        y = 0.5 * y / max(float(np.max(np.abs(y))) if len(y) else 0.0, 1e-6)
        x = np.round(y * 32767.0).astype(np.int16)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = "%s.%d.tmp.npy" % (path, os.getpid())
        np.save(tmp, x)
        os.replace(tmp, path)
    if len(x) < MIN_SECONDS * RATE:
        return None
    return x.astype(np.float32) / 32767.0


def main():
    """Decodes every corpus into the cache (what training would do on first use)."""
    import sys
    import recipe
    cache = sys.argv[1] if len(sys.argv) > 1 else recipe.CACHE
    for c in CORPORA:
        n = sum(utterance(c, i, cache) is not None for i in range(len(files(c))))
        print("%-13s %4d recordings, %d usable" % (c, len(files(c)), n))


if __name__ == "__main__":
    main()
