#!/usr/bin/env python3
"""--on-low and --on-critical on captured trees discharged in place: each
command runs once per fall, with the battery's variables, one at a time,
and is killed with its process group past its bound.
Usage: battery_actions_test.py PELMORA-INFO-CLOCKED"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from power_supply_tree import eventually, set_attributes

TOOL = sys.argv.pop(1)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
# A command that writes its variables, what it read on its input, and its
# arguments, one line per run; and a line on its output, which must not
# reach the monitor's reports.
RECORD = ("import os, sys\n"
          "print('not a report', flush=True)\n"
          "got = str(len(sys.stdin.read()))\n"
          "with open('/proc/self/environ', 'rb') as f:\n"
          "    ours = str(sum(e.startswith(b'PELMORA_') for e in f.read().split(b'\\0')))\n"
          "with open(sys.argv[1], 'a') as f:\n"
          "    f.write(' '.join([os.environ[k] for k in ('PELMORA_LEVEL', 'PELMORA_THRESHOLD', 'PELMORA_BATTERY',"
          " 'PELMORA_PERCENT')] + ['[' + os.environ['PELMORA_TIME_TO_EMPTY'] + ']', os.environ.get('KEPT', '-'), got, ours]"
          " + sys.argv[2:]) + '\\n')\n")


class Actions(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelmora-actions-")
        self.root = os.path.join(self.work, "tree")
        self.runs = os.path.join(self.work, "runs")
        self.process = None

    def tearDown(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            self.finish()
        shutil.rmtree(self.work)

    def start(self, fixture, *args, environment=None):
        shutil.copytree(os.path.join(FIXTURES, fixture), self.root)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELMORA_")}
        env.update(environment or {})
        # Input the commands must not get: theirs is /dev/null.
        self.process = subprocess.Popen([TOOL, "--monitor", "--json", "--root", self.root, "--recheck", "60", *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.process.stdin.write("the monitor's input\n")
        self.process.stdin.close()
        # Each stream read on a thread of its own, so neither fills its pipe.
        self.reports, self.stderr = queue.Queue(), []

        def read_reports():
            for line in self.process.stdout:
                self.reports.put(line)
            self.reports.put(None)

        self.readers = [threading.Thread(target=read_reports),
                        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def finish(self, timeout=60):
        """The monitor's exit status and what it wrote on standard error."""
        status = self.process.wait(timeout=timeout)
        for reader in self.readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return status, "".join(self.stderr)

    def record(self, level):
        return [sys.executable, "-c", RECORD, self.runs, level, "two words", "$PELMORA_BATTERY;", ";"]

    def runs_made(self):
        if not os.path.exists(self.runs):
            return []
        with open(self.runs) as f:
            return f.read().splitlines()

    def report_until(self, percent, state):
        """Reads reports until one shows BAT0 at `percent` and `state`."""
        while True:
            line = self.reports.get(timeout=30)
            self.assertIsNotNone(line, "the monitor ended: " + "".join(self.stderr))
            battery = json.loads(line)["batteries"][0]
            if (battery["charge_percent"], battery["state"]) == (percent, state):
                return

    def test_once_per_fall_with_the_battery_variables(self):
        # BAT0: 51.3 Wh full, 8.55 W out: 75 % at the start.
        # The monitor's environment is the command's, but for the variables it
        # sets: each of those once (a C program's getenv takes the first).
        self.start("energy-laptop", "--on-low", "50", *self.record("low"), "--on-critical", "10",
                   *self.record("critical"), environment={"KEPT": "kept", "PELMORA_BATTERY": "forged"})
        self.report_until(75, "discharging")
        steps = [
            ({"energy_now": "25650000"}, 50, "discharging"),  # falls to 50 %: low
            ({"energy_now": "25137000"}, 49, "discharging"),  # lower still: nothing
            ({"status": "Charging"}, 49, "charging"),
            ({"energy_now": "30780000"}, 60, "charging"),  # above 50 %: low again at the next fall
            ({"status": "Discharging"}, 60, "discharging"),
            ({"energy_now": "20520000"}, 40, "discharging"),  # low again
            ({"status": "Charging"}, 40, "charging"),
            ({"energy_now": "2565000"}, 5, "charging"),  # below both, charging: nothing
            ({"status": "Discharging"}, 5, "discharging"),  # both due: critical alone
        ]
        for values, percent, state in steps:
            set_attributes(self.root, "BAT0", values)
            self.report_until(percent, state)
        # One at a time, in turn: once the last has run, any run due before it has too.
        self.assertTrue(eventually(lambda: len(self.runs_made()) >= 3 and "critical" in self.runs_made()[-1]),
                        self.runs_made())
        self.assertEqual(self.runs_made(), [
            "low 50 BAT0 50 [10800] kept 0 5 low two words $PELMORA_BATTERY;",
            "low 50 BAT0 40 [8640] kept 0 5 low two words $PELMORA_BATTERY;",
            "critical 10 BAT0 5 [1080] kept 0 5 critical two words $PELMORA_BATTERY;",
        ])
        # Its status is logged once it has been reaped.
        self.assertTrue(eventually(lambda: "--on-critical" in "".join(self.stderr)))
        self.process.kill()
        _, stderr = self.finish()
        # The commands' output went to standard error, not among the reports.
        while True:
            line = self.reports.get_nowait()
            if line is None:
                break
            json.loads(line)
        self.assertIn("pelmora-info: --on-low 50 for BAT0 at 50 %: " + sys.executable + " exited with status 0\n", stderr)
        self.assertIn("pelmora-info: --on-critical 10 for BAT0 at 5 %: ", stderr)

    def test_one_at_a_time(self):
        # Both batteries (75 % and 50 %) are below 80 % and discharging at the start.
        gate = os.path.join(self.work, "go")
        script = ('echo "start $PELMORA_BATTERY" >>"$1"; while [ ! -e "$2" ]; do sleep 0.01; done; '
                  'echo "end $PELMORA_BATTERY" >>"$1"; exit 3')
        self.start("two-batteries", "--count", "1", "--on-low", "80", "sh", "-c", script, "sh", self.runs, gate, ";")
        self.assertTrue(eventually(lambda: self.runs_made() != []))
        with open(gate, "w"):
            pass
        status, stderr = self.finish()
        self.assertEqual(status, 0)
        self.assertEqual(self.runs_made(), ["start BAT0", "end BAT0", "start BAT1", "end BAT1"])
        self.assertIn("--on-low 80 for BAT1 at 50 %: sh exited with status 3\n", stderr)

    def test_killed_with_its_group_past_the_bound(self):
        pids = os.path.join(self.work, "pids")
        script = 'sleep 600 & echo $! >"$1"; wait'
        self.start("energy-laptop", "--count", "1", "--on-low", "80", "sh", "-c", script, "sh", pids, ";",
                   environment={"PELMORA_TEST_ACTION_LIMIT": "0.5"})
        status, stderr = self.finish()
        self.assertEqual(status, 0)
        self.assertIn("pelmora-info: --on-low 80 for BAT0 at 75 %: sh killed after 0.5 s\n", stderr)
        with open(pids) as f:
            sleeper = int(f.read())
        # Reaped by no one once its shell is gone: gone, or a zombie of init's.
        def gone():
            try:
                with open("/proc/%d/stat" % sleeper) as f:
                    return f.read().split(") ")[1].startswith("Z")
            except FileNotFoundError:
                return True
        self.assertTrue(eventually(gone), "the command's own child outlived it")

    def test_how_a_command_ended(self):
        for name, command, logged in [
            ("absent", [os.path.join(self.work, "absent")], r": .*absent could not be started: No such file"),
            ("signalled", ["sh", "-c", "kill -TERM $$"], r": sh ended by signal 15\n"),
        ]:
            with self.subTest(name):
                if os.path.exists(self.root):
                    shutil.rmtree(self.root)
                self.start("energy-laptop", "--count", "1", "--on-low", "80", *command, ";")
                status, stderr = self.finish()
                self.process = None
                self.assertEqual(status, 0)
                self.assertRegex(stderr, r"pelmora-info: --on-low 80 for BAT0 at 75 %" + logged)


class Arguments(unittest.TestCase):
    def test_the_percent_bounds_taken(self):
        for percent in ("1", "100"):
            with self.subTest(percent=percent):
                result = subprocess.run([TOOL, "--monitor", "--count", "1", "--root", os.path.join(FIXTURES, "no-battery"),
                                         "--on-critical", percent, "true", ";"], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    CASES = [
        (["--monitor", "--on-low", "15", "true"], "--on-low needs PERCENT, a command and a lone ';'"),
        (["--monitor", "--on-low", "15", ";"], "--on-low needs PERCENT, a command and a lone ';'"),
        (["--monitor", "--on-critical", "0", "true", ";"], "--on-critical needs a PERCENT from 1 to 100, not '0'"),
        (["--monitor", "--on-low", "101", "true", ";"], "--on-low needs a PERCENT from 1 to 100, not '101'"),
        (["--monitor", "--on-low", "1x", "true", ";"], "--on-low needs a PERCENT from 1 to 100, not '1x'"),
        (["--on-low", "15", "true", ";"], "--on-low and --on-critical go with --monitor"),
    ]

    def test_refused(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
