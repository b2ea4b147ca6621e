"""Noisy/clean pairs at 48 kHz, each one fixed by (seed, pool, index).

A pair: utterances from the speech bank laid end to end with pauses, sometimes
starting late; with probability 1/2 a synthetic room (the clean target keeps
that reverberation: the model removes noise, not the room); one or two noise
kinds mixed at random weights, sometimes in a room of their own; an SNR drawn
uniformly from -5 to 20 dB (clean power over noise power over the whole
clip); a level from -42 to -12 dBFS. A few pairs are noise-free (the model
must leave clean speech alone) or speech-free (noise only); from training pair
12800 on (step 1600 of 8 pairs) three times as many are noise-free, because
the model at step 1338 still changed clean speech as much as RNNoise does.

From training pair REAL_SPEECH_FROM on (the run resumed at step 2756), half
of the pairs carry recorded human speech (real_speech.py) instead of
text-to-speech, one corpus per pair, and a fifth are noise-free. Each pair
also has a band edge: the highest frequency its clean speech can hold (the
corpus's, flite's 16 kHz voices 7.8 kHz, otherwise the full band); the loss
ignores bins above it, so band-limited recordings do not teach the model to
remove the top band of full-band voices.

From training pair SILENT_LEAD_IN_FROM on (the run resumed at step 6068), a
share of the pairs begin with digital silence: the state a voice meets when it
starts after an idle stretch, as on a live route; the model at step 6068 lost
1.3 dB on the demo clip after 3 s of silence. Until SILENT_LEAD_IN_LONG_FROM
(step 6889) the lead-in was one to five frames, on the belief that the engine
holds its state after five silent frames; it does not (every frame it gives
gains resets its count), so from there on the lead-in is up to 1.5 s, and the
features start as if up to 10 s more of silence had come before the clip
(silent_frames_before; the normalisation states are all that such silence
moves beyond what the lead-in teaches).

From training pair NOISE_RECOLOUR_FROM on (the run resumed at step 9686,
with a second cosine cycle of the learning rate: recipe.RESTARTS), 40 % of the noises get a random spectral slope
(noise_bank.recolour): the model at step 9534 kept far more error than
RNNoise in the clean upper bands of a voice under steep low-frequency noise
(2 to 7 kHz: -28 against -36 dB of the target), and the training noises were
mostly broadband.

Pool "train" draws speech and noises the training may use; pool "heldout"
draws speech from festival and the noise kinds reserved for evaluation.
"""
import numpy as np

import noise_bank
import real_speech
import room
import speech_bank
from audio_file import RATE

TRAIN_UTTERANCES = 4000
HELDOUT_UTTERANCES = 200
SNR_RANGE = (-5.0, 20.0)
LEVEL_RANGE_DB = (-42.0, -12.0)
NOISE_FREE_SHARE = 0.04
# Training pairs from this index on are noise-free three times as often.
MORE_NOISE_FREE_FROM = 12800
NOISE_FREE_SHARE_LATER = 0.12
SPEECH_FREE_SHARE = 0.04
# Training pairs from this index on: recorded speech, more noise-free pairs, band edges.
REAL_SPEECH_FROM = 22048
REAL_SPEECH_SHARE = 0.5
SILENT_LEAD_IN_FROM = 48544
SILENT_LEAD_IN_SHARE = 0.3
SILENT_LEAD_IN_LONG_FROM = 55112
LONG_LEAD_IN_FRAMES = 150
SILENCE_BEFORE_FRAMES = 1000
NOISE_RECOLOUR_FROM = 77488
NOISE_RECOLOUR_SHARE = 0.4
# The engine's frame, and the lead-in of the first variant.
FRAME = 480
ENGINE_SILENT_FRAMES = 5
NOISE_FREE_SHARE_REAL = 0.2
FULL_BAND = RATE / 2
# flite's voices are 16 kHz recordings.
FLITE_EDGE = 7800.0


def _rms(x):
    return float(np.sqrt(np.mean(x * x)))


def _speech(rng, pool, n, cache, corpus=None, band=False):
    """-> (speech, band edge in Hz). corpus: a real_speech corpus instead of
    text-to-speech. Without band the edge is always the full band (the draws of
    pairs made before band edges existed)."""
    count = TRAIN_UTTERANCES if pool == "train" else HELDOUT_UTTERANCES
    out = np.zeros(n)
    edge = real_speech.band_edge(corpus) if corpus else FULL_BAND
    pos = int(rng.integers(0, n // 2)) if rng.random() < 0.3 else 0
    while pos < n:
        if corpus:
            u = real_speech.utterance(corpus, int(rng.integers(0, 1 << 30)), cache)
            if u is None:
                continue
            u = u.astype(np.float64)
        else:
            i = int(rng.integers(0, count))
            if band and speech_bank.utterance_spec(pool, i)[0] == "flite":
                edge = min(edge, FLITE_EDGE)
            u = speech_bank.utterance(pool, i, cache).astype(np.float64)
        if pos == 0 and rng.random() < 0.7:
            u = u[int(rng.integers(0, max(1, len(u) // 2))):]
        u = u * 10 ** (rng.uniform(-6, 0) / 20)
        end = min(n, pos + len(u))
        out[pos:end] += u[:end - pos]
        pos = end + int(rng.uniform(0.05, 0.8) * RATE)
    return out, edge


def _train_corpus(seed, index):
    """The recorded-speech corpus of a training pair, or None (text-to-speech).
    Its own generator, so the other draws of a pair stay as they were."""
    rng = np.random.default_rng([seed, 2, index])
    if rng.random() >= REAL_SPEECH_SHARE:
        return None
    names = sorted(real_speech.TRAIN_WEIGHTS)
    w = np.array([real_speech.TRAIN_WEIGHTS[c] for c in names])
    return str(rng.choice(names, p=w / w.sum()))


def _noise(rng, pool, n, cache):
    kinds = list(noise_bank.TRAIN_KINDS if pool == "train" else noise_bank.HELDOUT_KINDS)

    def voices(r):
        return speech_bank.utterance("train", int(r.integers(0, TRAIN_UTTERANCES)), cache).astype(np.float64)

    x = np.zeros(n)
    for _ in range(1 if rng.random() < 0.6 else 2):
        kind = str(rng.choice(kinds))
        x += rng.uniform(0.3, 1.0) * noise_bank.make(kind, n, rng, voices)
    if rng.random() < 0.3:
        x = room.reverberate(x, room.impulse_response(rng))
    return x / max(_rms(x), 1e-9)


def _recoloured(seed, index, noise):
    """Its own generator, so the pair's other draws stay as they were."""
    rng = np.random.default_rng([seed, 4, index])
    return noise_bank.recolour(noise, rng) if rng.random() < NOISE_RECOLOUR_SHARE else noise


def make_pair(seed, pool, index, seconds, cache, mixed_only=False, with_edge=False):
    """-> (noisy, clean) float32 arrays of seconds * 48000 samples, and the
    band edge with with_edge. mixed_only: never noise-free or speech-free (the
    same draws otherwise)."""
    rng = np.random.default_rng([seed, 0 if pool == "train" else 1, index])
    n = int(round(seconds * RATE))
    new_mix = pool == "train" and index >= REAL_SPEECH_FROM
    corpus = _train_corpus(seed, index) if new_mix else None
    clean, edge = _speech(rng, pool, n, cache, corpus, band=new_mix)
    if rng.random() < 0.5:
        clean = room.reverberate(clean, room.impulse_response(rng))
    noise = _noise(rng, pool, n, cache)
    if pool == "train" and index >= NOISE_RECOLOUR_FROM:
        noise = _recoloured(seed, index, noise)
    kind = rng.random()
    if mixed_only:
        kind = 1.0
    noise_free = NOISE_FREE_SHARE_LATER if pool == "train" and index >= MORE_NOISE_FREE_FROM else NOISE_FREE_SHARE
    if new_mix:
        noise_free = NOISE_FREE_SHARE_REAL
    if kind < noise_free:
        noise *= 0.0
    elif kind < noise_free + SPEECH_FREE_SHARE:
        clean *= 0.0
        # Without speech the target is silence everywhere, above any band edge too.
        edge = FULL_BAND
    else:
        snr = rng.uniform(*SNR_RANGE)
        noise *= _rms(clean) / 10 ** (snr / 20)
    noisy = clean + noise
    gain = 10 ** (rng.uniform(*LEVEL_RANGE_DB) / 20) / max(_rms(noisy), 1e-9)
    gain = min(gain, 0.95 / max(float(np.max(np.abs(noisy))), 1e-9))
    pair = (noisy * gain).astype(np.float32), (clean * gain).astype(np.float32)
    return pair + (edge,) if with_edge else pair


def silent_lead_in(seed, index, noisy, clean):
    """-> (noisy, clean, silent frames before the clip): a training pair shifted
    behind silent frames (same length), or as it was. Its own generator, so the
    pair's other draws stay as they were."""
    rng = np.random.default_rng([seed, 3, index])
    if index < SILENT_LEAD_IN_FROM or rng.random() >= SILENT_LEAD_IN_SHARE:
        return noisy, clean, 0
    before = 0
    if index < SILENT_LEAD_IN_LONG_FROM:
        k = int(rng.integers(1, ENGINE_SILENT_FRAMES + 1)) * FRAME
    else:
        k = int(rng.integers(1, LONG_LEAD_IN_FRAMES + 1)) * FRAME
        before = int(rng.integers(0, SILENCE_BEFORE_FRAMES + 1))
    shift = lambda x: np.concatenate([np.zeros(k, x.dtype), x[:len(x) - k]])  # noqa: E731
    return shift(noisy), shift(clean), before


def batch(seed, pool, indices, seconds, cache):
    """-> (noisy [B, N], clean [B, N], band edges [B] in Hz, silent frames before
    each clip [B])."""
    pairs = [make_pair(seed, pool, int(i), seconds, cache, with_edge=True) for i in indices]
    if pool == "train":
        pairs = [silent_lead_in(seed, int(i), p[0], p[1]) + (p[2],) for i, p in zip(indices, pairs)]
    else:
        pairs = [(p[0], p[1], 0, p[2]) for p in pairs]
    return (np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs]),
            np.array([p[3] for p in pairs], dtype=np.float32), np.array([p[2] for p in pairs], dtype=np.int64))
