"""Synthetic room impulse responses: a direct path, a few early reflections and
an exponentially decaying diffuse tail whose highs die faster than its lows."""
import numpy as np

from audio_file import RATE


def impulse_response(rng, rt60=None):
    if rt60 is None:
        rt60 = rng.uniform(0.15, 0.9)
    n = int(RATE * rt60 * 1.1)
    t = np.arange(n) / RATE
    smooth = np.convolve(rng.standard_normal(n), np.ones(16) / 4, mode="same")  # lows, below ~3 kHz
    tail = rng.standard_normal(n) * 10 ** (-3 * t / (0.6 * rt60)) + smooth * 10 ** (-3 * t / rt60)
    onset = int(RATE * rng.uniform(0.003, 0.02))
    tail[:onset] = 0
    h = tail * rng.uniform(0.05, 0.4) / max(float(np.sqrt(np.sum(tail ** 2))), 1e-9)
    h[0] = 1.0
    for _ in range(int(rng.integers(2, 7))):
        h[int(RATE * rng.uniform(0.002, 0.04))] += rng.uniform(-0.6, 0.6)
    return h


def reverberate(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y
