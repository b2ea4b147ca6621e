"""Noises made from a random generator, 48 kHz float64, unit RMS.

TRAIN_KINDS feed the training mixtures; HELDOUT_KINDS (siren, rain, engine
rumble, dish clatter) only the held-out evaluation set; EVALUATION_KINDS
(ventilation, crowd) only the recorded-voice evaluation sets.
"""
import numpy as np

from audio_file import RATE


def _unit(x):
    return x / max(float(np.sqrt(np.mean(x * x))), 1e-9)


def _coloured(n, rng, exponent):
    """Noise whose power falls as f^-exponent (0 white, 1 pink, 2 brown)."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = f[1]
    return _unit(np.fft.irfft(spec / f ** (exponent / 2), n))


def white(n, rng):
    return _unit(rng.standard_normal(n))


def pink(n, rng):
    return _coloured(n, rng, 1.0)


def brown(n, rng):
    return _coloured(n, rng, 2.0)


def hum(n, rng):
    f0 = float(rng.choice([50.0, 60.0])) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / RATE
    x = sum(rng.uniform(0.05, 1.0) / k ** rng.uniform(0.3, 1.2) * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 6.3))
            for k in range(1, int(rng.integers(3, 12))))
    return _unit(x + 0.02 * rng.standard_normal(n))


def _shape(x, gain_of_freq):
    """Zero-phase filtering by a magnitude response on the FFT grid."""
    f = np.fft.rfftfreq(len(x), 1.0 / RATE)
    return np.fft.irfft(np.fft.rfft(x) * gain_of_freq(f), len(x))


def _lowpass(x, cutoff, order=2):
    return _shape(x, lambda f: 1 / np.sqrt(1 + (f / cutoff) ** (2 * order)))


def _bandpass(x, lo, hi, order=2):
    return _shape(x, lambda f: 1 / np.sqrt((1 + (f / hi) ** (2 * order)) * (1 + (lo / np.maximum(f, 1e-3)) ** (2 * order))))


def recolour(x, rng):
    """x with a random spectral slope: low-passed (80 Hz to 2 kHz, 6 to 24 dB
    per octave), high-passed (300 Hz to 4 kHz) or tilted (-9 to +6 dB per
    octave about 1 kHz); unit RMS. Noise whose energy sits in a narrow part of
    the spectrum leaves the rest of the voice clean, and that must stay so."""
    pick = rng.random()
    if pick < 0.5:
        cutoff, order = np.exp(rng.uniform(np.log(80), np.log(2000))), int(rng.integers(1, 5))
        return _unit(_lowpass(x, cutoff, order))
    if pick < 0.75:
        cutoff, order = np.exp(rng.uniform(np.log(300), np.log(4000))), int(rng.integers(1, 4))
        return _unit(_shape(x, lambda f: 1 / np.sqrt(1 + (cutoff / np.maximum(f, 1e-3)) ** (2 * order))))
    slope = rng.uniform(-1.5, 1.0)
    return _unit(_shape(x, lambda f: (np.maximum(f, 20.0) / 1000.0) ** slope))


def fan(n, rng):
    """Broadband air noise, blade tone with harmonics, slow wobble."""
    base = _lowpass(rng.standard_normal(n), rng.uniform(300, 3000), order=int(rng.integers(1, 4)))
    t = np.arange(n) / RATE
    blade = rng.uniform(60, 400)
    tone = sum(rng.uniform(0, 0.4) / k * np.sin(2 * np.pi * k * blade * t + rng.uniform(0, 6.3)) for k in range(1, 5))
    wobble = 1 + rng.uniform(0, 0.3) * np.sin(2 * np.pi * rng.uniform(0.1, 2) * t)
    return _unit(_unit(base) * wobble + tone)


def hvac(n, rng):
    """Ducted air: band-limited rumble plus a resonant hiss."""
    low = _unit(_lowpass(rng.standard_normal(n), rng.uniform(80, 250), order=2))
    hiss = _unit(_bandpass(rng.standard_normal(n), rng.uniform(500, 1500), rng.uniform(2500, 8000)))
    return _unit(low + rng.uniform(0.1, 0.8) * hiss)


def keyboard(n, rng):
    """Key clicks: short filtered bursts at typing rhythm."""
    x = np.zeros(n)
    pos = int(rng.integers(0, RATE // 5))
    rate = rng.uniform(3, 9)
    while pos < n:
        length = int(rng.integers(200, 1200))
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / rng.uniform(40, 300))
        burst = _bandpass(burst, rng.uniform(500, 2000), rng.uniform(4000, 16000))
        end = min(n, pos + length)
        x[pos:end] += rng.uniform(0.3, 1.0) * burst[:end - pos]
        pos += int(RATE / rate * rng.uniform(0.3, 1.7))
    return _unit(x + 1e-4 * rng.standard_normal(n))


def tonal(n, rng):
    """Steady tones and beeps (alarms, notification sounds, whine)."""
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 4))):
        f = rng.uniform(200, 8000)
        tone = np.sin(2 * np.pi * f * t + rng.uniform(0, 6.3))
        if rng.random() < 0.5:
            period = rng.uniform(0.2, 1.5)
            tone *= (np.mod(t, period) < period * rng.uniform(0.2, 0.7))
        x += rng.uniform(0.2, 1.0) * tone
    return _unit(x + 0.01 * rng.standard_normal(n))


def music(n, rng):
    """Notes with harmonics and decaying envelopes, sometimes chords."""
    x = np.zeros(n)
    pos = 0
    while pos < n:
        length = int(RATE * rng.uniform(0.1, 0.6))
        t = np.arange(length) / RATE
        env = np.exp(-t * rng.uniform(1, 10)) * (1 - np.exp(-t * 400))
        note = np.zeros(length)
        for _ in range(int(rng.integers(1, 4))):
            f0 = 110 * 2 ** (int(rng.integers(0, 36)) / 12)
            note += sum(rng.uniform(0, 1) / k * np.sin(2 * np.pi * k * f0 * t) for k in range(1, 7))
        end = min(n, pos + length)
        x[pos:end] += (env * note)[:end - pos]
        pos += int(length * rng.uniform(0.5, 1.0))
    return _unit(x + 1e-3 * rng.standard_normal(n))


def babble(n, rng, voices):
    """Several overlapping talkers. voices: callable(index) -> samples."""
    x = np.zeros(n)
    for _ in range(int(rng.integers(3, 7))):
        v = voices(rng)
        v = np.tile(v, n // len(v) + 2)
        start = int(rng.integers(0, len(v) - n))
        x += rng.uniform(0.5, 1.0) * _unit(v[start:start + n])
    return _unit(x)


def siren(n, rng):
    t = np.arange(n) / RATE
    lo, hi = rng.uniform(500, 800), rng.uniform(1000, 1600)
    sweep = rng.uniform(0.3, 3.0)
    f = lo + (hi - lo) * 0.5 * (1 + np.sin(2 * np.pi * t / sweep))
    phase = 2 * np.pi * np.cumsum(f) / RATE
    return _unit(sum(np.sin(k * phase) / k for k in (1, 2, 3)) + 0.01 * rng.standard_normal(n))


def rain(n, rng):
    """Dense droplets: many tiny resonant pings on a hiss bed."""
    x = _unit(_bandpass(rng.standard_normal(n), 1000, 12000)) * 0.3
    hits = rng.integers(0, n - 600, size=int(n / RATE * rng.uniform(200, 800)))
    t = np.arange(600) / RATE
    for h in hits:
        x[h:h + 600] += rng.uniform(0.2, 1.5) * np.sin(2 * np.pi * rng.uniform(2000, 9000) * t) * np.exp(-t * rng.uniform(300, 1500))
    return _unit(x)


def rumble(n, rng):
    """Engine rumble: firing harmonics of a drifting rpm, amplitude-modulated noise."""
    t = np.arange(n) / RATE
    f0 = rng.uniform(25, 45) * (1 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.05, 0.3) * t))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    x = sum(rng.uniform(0.2, 1.0) / k * np.sin(k * phase) for k in range(1, 8))
    road = _unit(_lowpass(rng.standard_normal(n), 600)) * (1 + 0.5 * np.sin(phase / 2))
    return _unit(_unit(x) + rng.uniform(0.3, 1.0) * road)


def clatter(n, rng):
    """Dishes and cutlery: sparse metallic rings with inharmonic partials."""
    x = 0.02 * rng.standard_normal(n)
    pos = int(rng.integers(0, RATE // 3))
    while pos < n:
        length = int(RATE * rng.uniform(0.1, 0.5))
        t = np.arange(length) / RATE
        ring = sum(np.sin(2 * np.pi * rng.uniform(1500, 9000) * t) * np.exp(-t * rng.uniform(8, 40)) for _ in range(4))
        end = min(n, pos + length)
        x[pos:end] += rng.uniform(0.3, 1.0) * ring[:end - pos]
        pos += int(RATE * rng.uniform(0.1, 0.8))
    return _unit(x)


def ventilation(n, rng):
    """Stationary low-frequency noise: steeply low-passed hiss and a motor's
    120 Hz tone with a few harmonics, over a faint broadband bed."""
    hiss = _unit(_lowpass(rng.standard_normal(n), rng.uniform(150, 500), order=4))
    t = np.arange(n) / RATE
    f0 = 120.0 * rng.uniform(0.99, 1.01)
    tone = _unit(sum(rng.uniform(0.3, 1.0) / k * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 6.3))
                     for k in range(1, 4)))
    return _unit(hiss + rng.uniform(0.5, 1.0) * tone + 0.03 * _unit(rng.standard_normal(n)))


def crowd(n, rng, voices):
    """Three talkers at once (voices: callable(rng) -> samples)."""
    x = np.zeros(n)
    for _ in range(3):
        v = voices(rng)
        v = np.tile(v, n // len(v) + 2)
        start = int(rng.integers(0, len(v) - n))
        x += rng.uniform(0.6, 1.0) * _unit(v[start:start + n])
    return _unit(x)


TRAIN_KINDS = {"white": white, "pink": pink, "brown": brown, "hum": hum, "fan": fan, "hvac": hvac,
               "keyboard": keyboard, "tonal": tonal, "music": music, "babble": babble}
HELDOUT_KINDS = {"siren": siren, "rain": rain, "rumble": rumble, "clatter": clatter}
EVALUATION_KINDS = {"ventilation": ventilation, "crowd": crowd}


def make(kind, n, rng, voices=None):
    table = {**TRAIN_KINDS, **HELDOUT_KINDS, **EVALUATION_KINDS}
    if kind in ("babble", "crowd"):
        return table[kind](n, rng, voices)
    return table[kind](n, rng)
