#!/usr/bin/python3
"""demo-score on recordings made from the clean demo clip: a slip of the audio graph (samples
lost or repeated) must neither sink the score nor go unreported.

    demo_score_test.py DEMO_SCORE CLEAN_WAV
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

SCORE, CLEAN = sys.argv[1], sys.argv[2]
RATE = 48000


def read(path):
    with wave.open(path, "rb") as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def write(path, x):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


class DemoScoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.clean = read(CLEAN)
        rng = np.random.default_rng(7)
        cls.noisy = cls.clean + 0.05 * rng.standard_normal(len(cls.clean))
        cls.clean_path = os.path.join(cls.dir.name, "clean.wav")
        cls.noisy_path = os.path.join(cls.dir.name, "noisy.wav")
        write(cls.clean_path, cls.clean)
        write(cls.noisy_path, cls.noisy)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def score(self, edits):
        """Records the clean clip 0.6 s in, after the given (seconds, samples) edits: a negative
        count drops that many samples there, a positive one repeats them."""
        body = self.clean.copy()
        for at, count in sorted(edits, reverse=True):
            i = int(at * RATE)
            body = np.concatenate((body[:i], body[i: i + count], body[i:])) if count > 0 else np.concatenate(
                (body[:i], body[i - count:]))
        recording = np.concatenate((np.zeros(int(0.6 * RATE)), 0.9 * body, np.zeros(RATE)))
        path = os.path.join(self.dir.name, "recording.wav")
        write(path, recording)
        out = subprocess.run([SCORE, path, self.noisy_path, self.clean_path], check=True, capture_output=True,
                             text=True).stdout
        after = float(re.search(r"recording (-?[\d.]+) dB", out).group(1))
        slips = [(float(t), int(n)) for t, n in re.findall(r"([\d.]+) s \(([+-]\d+) samples\)", out)]
        self.last_out = out
        return after, slips

    def test_recordings_that_slipped_are_realigned_and_reported(self):
        cases = [  # edits, slips reported (seconds into the clip, samples the clip moved by)
            ([], []),
            ([(2.1, -256)], [(2.1, -256)]),
            ([(1.13, 992)], [(1.15, 992)]),  # repeated: both lags fit the repeated 20 ms
            ([(0.8, -512)], [(0.8, -512)]),  # early: the whole-clip alignment follows the later part
            ([(1.1, -192), (2.6, 512)], [(1.1, -192), (2.6, 512)]),
        ]
        for edits, expected in cases:
            with self.subTest(edits=edits):
                after, slips = self.score(edits)
                self.assertEqual(len(slips), len(expected))
                for (at, moved), (want_at, want_moved) in zip(slips, expected):
                    self.assertEqual(moved, want_moved)
                    self.assertLessEqual(abs(at - want_at), 0.04, self.last_out)  # quiet stretches cannot place it
                # The same audio but for the few milliseconds at each slip (judged whole, these
                # recordings score -8 to +3 dB).
                self.assertGreater(after, 40.0 if not edits else 10.0)

    def test_a_recording_without_the_clip_scores_low(self):
        # Noise in place of speech must not be "aligned" into a good score block by block.
        rng = np.random.default_rng(3)
        path = os.path.join(self.dir.name, "noise.wav")
        write(path, 0.1 * rng.standard_normal(len(self.clean) + 2 * RATE))
        out = subprocess.run([SCORE, path, self.noisy_path, self.clean_path], check=True, capture_output=True,
                             text=True).stdout
        self.assertLess(float(re.search(r"recording (-?[\d.]+) dB", out).group(1)), 0.0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
