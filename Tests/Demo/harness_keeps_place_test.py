#!/usr/bin/python3
"""wexlo-harness keeps every sample on its graph position when it is itself held back: the clip
played into the stand-in headphones and recorded from their monitor while the harness is stopped
a few times (SIGSTOP) comes back at one lag all through, each stretch it missed silent in place.
A harness that streamed the clip or the recording would come back shifted after the first stop.

    harness_keeps_place_test.py ROOT WEXLO_HARNESS
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

ROOT, HARNESS = sys.argv[1], sys.argv[2]
CLIP = os.path.join(ROOT, "Tests/fixtures/audio/demo_noisy.wav")
SESSION_TOOL = os.path.join(ROOT, "scripts/pipewire-session")


def read(path):
    with wave.open(path, "rb") as f:
        channels, width = f.getnchannels(), f.getsampwidth()
        data = f.readframes(f.getnframes())
    assert width == 2, path
    return np.frombuffer(data, dtype="<i2").reshape(-1, channels)[:, 0].astype(np.int32)


class HarnessKeepsItsPlace(unittest.TestCase):
    def test_stopped_harness_leaves_gaps_in_place(self):
        with tempfile.TemporaryDirectory() as d:
            session = os.path.join(d, "session")
            subprocess.run([SESSION_TOOL, "start", session], check=True, stdout=subprocess.DEVNULL)
            try:
                out = os.path.join(d, "recording.wav")
                harness = subprocess.Popen(
                    [SESSION_TOOL, "exec", session, "--", HARNESS, "play-record", "--play-to",
                     "wexlo-test-headphones", "--record", "wexlo-test-headphones:monitor_FL", "--tail", "0.5",
                     "--timeout", "60", CLIP, out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                time.sleep(1.5)  # connected and playing
                for _ in range(3):
                    harness.send_signal(signal.SIGSTOP)
                    time.sleep(0.05)
                    harness.send_signal(signal.SIGCONT)
                    time.sleep(0.6)
                report = harness.communicate(timeout=90)[0]
            finally:
                subprocess.run([SESSION_TOOL, "stop", session])
            print(report)
            self.assertEqual(harness.returncode, 0, report)
            skipped = int(report.split("the harness itself skipped ")[1].split()[0])
            late = int(report.split("woke late ")[1].split()[0])
            self.assertGreater(skipped, 0, "the stops did not make the harness skip: nothing was tested")
            clip, got = read(CLIP), read(out)

        # The lag at which the clip's opening second comes back whole (before the first stop).
        second = clip[24000:48000]
        lag = next((k for k in range(8192) if np.array_equal(got[24000 + k:48000 + k], second)), None)
        self.assertIsNotNone(lag, "the clip never came back whole")
        block = 128  # below any quantum: a missed cycle spans whole blocks
        matched = silent = rough = 0
        for start in range(0, len(clip) - block, block):
            piece = got[lag + start:lag + start + block]
            if np.array_equal(piece, clip[start:start + block]):
                matched += 1
            elif not piece.any():
                silent += 1
            else:
                rough += 1
        print(f"lag {lag}; blocks in place {matched}, silent {silent}, neither {rough}; late wake-ups {late}")
        self.assertGreater(silent, 0, "the stops left no gap")
        # After the stops the clip is still where it was: most of it matches at the one lag, and
        # only the quanta next to a gap or a late wake-up (1024 frames at most each) are rough.
        self.assertGreater(matched, (matched + silent + rough) // 2)
        self.assertLessEqual(rough, (2 * 3 + 2 * late) * (1024 // block))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
