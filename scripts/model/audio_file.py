"""48 kHz mono audio files through sox: float32 samples in and out."""
import subprocess

import numpy as np

RATE = 48000


def read(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-r", str(RATE), "-c", "1", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def write_float(path, samples):
    """32-bit float WAV, so a round trip keeps every sample exactly."""
    subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", "1", "-", "-e", "floating-point",
                    "-b", "32", path],
                   input=np.ascontiguousarray(samples, dtype="<f4").tobytes(), check=True)
