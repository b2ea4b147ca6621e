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

Pool "train" draws speech and noises the training may use; pool "heldout"
draws speech from festival and the noise kinds reserved for evaluation.
"""
import numpy as np

import noise_bank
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


def _rms(x):
    return float(np.sqrt(np.mean(x * x)))


def _speech(rng, pool, n, cache):
    count = TRAIN_UTTERANCES if pool == "train" else HELDOUT_UTTERANCES
    out = np.zeros(n)
    pos = int(rng.integers(0, n // 2)) if rng.random() < 0.3 else 0
    while pos < n:
        u = speech_bank.utterance(pool, int(rng.integers(0, count)), cache).astype(np.float64)
        if pos == 0 and rng.random() < 0.7:
            u = u[int(rng.integers(0, max(1, len(u) // 2))):]
        u = u * 10 ** (rng.uniform(-6, 0) / 20)
        end = min(n, pos + len(u))
        out[pos:end] += u[:end - pos]
        pos = end + int(rng.uniform(0.05, 0.8) * RATE)
    return out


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


def make_pair(seed, pool, index, seconds, cache, mixed_only=False):
    """-> (noisy, clean) float32 arrays of seconds * 48000 samples. mixed_only:
    never noise-free or speech-free (the same draws otherwise)."""
    rng = np.random.default_rng([seed, 0 if pool == "train" else 1, index])
    n = int(round(seconds * RATE))
    clean = _speech(rng, pool, n, cache)
    if rng.random() < 0.5:
        clean = room.reverberate(clean, room.impulse_response(rng))
    noise = _noise(rng, pool, n, cache)
    kind = rng.random()
    if mixed_only:
        kind = 1.0
    noise_free = NOISE_FREE_SHARE_LATER if pool == "train" and index >= MORE_NOISE_FREE_FROM else NOISE_FREE_SHARE
    if kind < noise_free:
        noise *= 0.0
    elif kind < noise_free + SPEECH_FREE_SHARE:
        clean *= 0.0
    else:
        snr = rng.uniform(*SNR_RANGE)
        noise *= _rms(clean) / 10 ** (snr / 20)
    noisy = clean + noise
    gain = 10 ** (rng.uniform(*LEVEL_RANGE_DB) / 20) / max(_rms(noisy), 1e-9)
    gain = min(gain, 0.95 / max(float(np.max(np.abs(noisy))), 1e-9))
    return (noisy * gain).astype(np.float32), (clean * gain).astype(np.float32)


def batch(seed, pool, indices, seconds, cache):
    pairs = [make_pair(seed, pool, int(i), seconds, cache) for i in indices]
    return np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])
