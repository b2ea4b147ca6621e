#!/usr/bin/python3
"""demo-gate: an attempt whose send route counted lost audio (exit 3) runs once more; a second
such attempt fails with one line; every other outcome is passed on at once.

    demo_gate_test.py DEMO_GATE
"""
import os
import subprocess
import sys
import tempfile
import unittest

GATE = sys.argv[1]


class DemoGateTest(unittest.TestCase):
    def run_gate(self, statuses):
        """Runs the gate over a fake attempt that exits with `statuses` in turn."""
        with tempfile.TemporaryDirectory() as d:
            runs = os.path.join(d, "runs")
            attempt = os.path.join(d, "attempt")
            with open(attempt, "w") as f:
                f.write("#!/bin/sh\necho run >> '%s'\nn=$(wc -l < '%s')\n" % (runs, runs))
                f.write("case $n in\n")
                for i, status in enumerate(statuses, 1):
                    f.write("  %d) exit %d ;;\n" % (i, status))
                f.write("esac\nexit 99\n")
            os.chmod(attempt, 0o755)
            p = subprocess.run([GATE, attempt], capture_output=True, text=True)
            with open(runs) as f:
                return p.returncode, len(f.readlines()), p.stdout, p.stderr

    def test_outcomes(self):
        cases = [
            # statuses of the attempts, gate status, attempts run
            ([0], 0, 1),
            ([1], 1, 1),   # a failure that is not a loss is not retried
            ([3, 0], 0, 2),
            ([3, 1], 1, 2),
            ([3, 3], 1, 2),
        ]
        for statuses, status, runs in cases:
            with self.subTest(statuses=statuses):
                got_status, got_runs, out, err = self.run_gate(statuses)
                self.assertEqual((got_status, got_runs), (status, runs))
                self.assertEqual("once more" in out, runs == 2)
                if statuses == [3, 3]:
                    self.assertEqual(err.count("\n"), 1)
                    self.assertIn("two demo runs in a row", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
