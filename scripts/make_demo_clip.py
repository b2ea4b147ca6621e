#!/usr/bin/python3
"""Makes the demo clip: a short 48 kHz mono speech recording with meeting-room noise, and
its clean reference.

Speech is espeak-ng, resampled to 48 kHz with sox. The noise is pink noise, 50 Hz mains hum
with harmonics and a babble of three other synthetic voices; the mix has an SNR of 5 dB
(clean speech power over noise power, both over the whole clip). Everything is seeded, so
the output only changes when espeak-ng or sox change.

Usage: scripts/make_demo_clip.py [OUTPUT_DIR]   (default Tests/fixtures/audio)
Writes demo_clean.wav and demo_noisy.wav (16-bit PCM, 48000 Hz, mono).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 48000
SNR_DB = 5.0
LEAD_SILENCE_S = 0.5   # noise alone before and after the speech
SEED = 20261214

SPEECH = ("en-us", 160, "Good morning everyone. Can you hear me clearly?")
BABBLE = [
    ("en-gb", 165, "I think the train was late again this morning, so I missed the start."),
    ("en-us+f3", 175, "Could somebody please pass me the coffee and the blue folder over there."),
    ("en-029", 140, "We should book the room for Thursday afternoon before it fills up."),
]


def synthesize(voice, wpm, text, workdir):
    """espeak-ng speech as float32 samples at 48 kHz."""
    wav = os.path.join(workdir, "speech.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(wpm), "-w", wav, text], check=True)
    raw = subprocess.run(["sox", wav, "-t", "f32", "-r", str(RATE), "-c", "1", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).astype(np.float64)


def pink_noise(n, rng):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    freqs[0] = freqs[1]
    return np.fft.irfft(spectrum / np.sqrt(freqs), n)


def hum(n):
    t = np.arange(n) / RATE
    return sum(a * np.sin(2 * np.pi * f * t + p)
               for f, a, p in [(50, 1.0, 0.0), (100, 0.5, 0.3), (150, 0.35, 1.1), (250, 0.15, 2.0)])


def rms(x):
    return float(np.sqrt(np.mean(x * x)))


def write_wav16(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "fixtures", "audio"))
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(SEED)

    with tempfile.TemporaryDirectory() as workdir:
        speech = synthesize(*SPEECH, workdir)
        lead = int(LEAD_SILENCE_S * RATE)
        clean = np.concatenate([np.zeros(lead), speech, np.zeros(lead)])
        n = len(clean)

        babble = np.zeros(n)
        for i, args in enumerate(BABBLE):
            voice = synthesize(*args, workdir)
            voice = np.tile(voice, n // len(voice) + 2)
            start = int(rng.integers(0, len(voice) - n))
            babble += np.roll(voice[start:start + n], i * 7919) / rms(voice)

    pink = pink_noise(n, rng)
    components = [(pink / rms(pink), 1.0), (hum(n) / rms(hum(n)), 0.35), (babble / rms(babble), 0.6)]
    noise = sum(x * w for x, w in components)
    noise *= rms(clean) / rms(noise) / (10.0 ** (SNR_DB / 20.0))
    noisy = clean + noise

    # One common gain keeps the pair aligned in level; leave headroom below full scale.
    gain = 0.7 / max(np.max(np.abs(noisy)), np.max(np.abs(clean)))
    write_wav16(os.path.join(out_dir, "demo_clean.wav"), clean * gain)
    write_wav16(os.path.join(out_dir, "demo_noisy.wav"), noisy * gain)
    print(f"wrote {out_dir}/demo_clean.wav and demo_noisy.wav: {n / RATE:.2f} s, "
          f"48000 Hz mono, SNR {SNR_DB:.1f} dB")


if __name__ == "__main__":
    main()
