#!/usr/bin/env python3
"""pelmora-info against captured trees: golden text reports, the JSON values
each tree implies, --watch, and the argument errors."""
import json
import os
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
GOLDEN = os.path.join(HERE, "golden")


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)


def tree(name):
    return os.path.join(FIXTURES, name)


ENERGY_BATTERY = {
    "slot": 1, "name": "BAT0", "device_name": "5B10W13930", "manufacturer": "SMP", "serial_number": "3412",
    "chemistry": "LION", "manufacture_date": None, "capacity_unit": "mWh", "design_capacity_mwh": 57000,
    "full_charge_capacity_mwh": 51300, "remaining_capacity_mwh": 38475, "voltage_mv": 11820,
    "rate_mw": -8550, "current_ma": 723, "state": "discharging", "cycle_count": 187,
    "temperature_c": None, "health_percent": 90, "charge_percent": 75, "time_to_empty_s": 16200,
    "time_to_full_s": None,
}
# Charge figures at the design voltage of 11.1 V.
# A cycle count of 0 is the battery class's "no counter".
CHARGE_BATTERY = {
    "slot": 2, "name": "BAT1", "device_name": "DELL 7FHHV", "manufacturer": "Celxpert", "serial_number": "A00042",
    "chemistry": "LiP", "manufacture_date": "2021-03-07", "capacity_unit": "mWh", "design_capacity_mwh": 48840,
    "full_charge_capacity_mwh": 44400, "remaining_capacity_mwh": 22200, "voltage_mv": 12300,
    "rate_mw": -16650, "current_ma": 1353, "state": "discharging", "cycle_count": None,
    "temperature_c": 31.2, "health_percent": 90, "charge_percent": 50, "time_to_empty_s": 4800,
    "time_to_full_s": None,
}


class Reports(unittest.TestCase):
    def test_golden_text(self):
        for name in ("two-batteries", "second-slot-only", "no-battery"):
            with self.subTest(tree=name):
                result = run("--root", tree(name))
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(GOLDEN, name + ".txt"), encoding="utf-8") as golden:
                    self.assertEqual(result.stdout, golden.read())

    def test_json_two_batteries(self):
        result = run("--json", "--root", tree("two-batteries"))
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(report["battery_count"], 2)
        self.assertFalse(report["only_second_battery"])
        self.assertEqual(report["batteries"], [ENERGY_BATTERY, CHARGE_BATTERY])
        self.assertEqual(report["system"], {"ac_line": "offline", "remaining_percent": 63,
                                            "remaining_time_s": 8667, "remaining_capacity_mwh": 60675})
        self.assertNotIn("firmware", report)

    def test_json_second_slot_and_none(self):
        report = json.loads(run("--json", "--root", tree("second-slot-only")).stdout)
        self.assertTrue(report["only_second_battery"])
        self.assertEqual(report["batteries"], [dict(ENERGY_BATTERY, slot=2, name="BAT1")])
        report = json.loads(run("--json", "--firmware", "1:5", "--root", tree("no-battery")).stdout)
        self.assertEqual(report["batteries"], [])
        # No battery knows a capacity: the total is unknown, not 0.
        self.assertEqual(report["system"], {"ac_line": "online", "remaining_percent": None,
                                            "remaining_time_s": None, "remaining_capacity_mwh": None})
        # Linux gives programs no way to the firmware's methods.
        self.assertEqual(report["firmware"], {"battery": 1, "index": 5, "value": None})

    def test_watch(self):
        result = run("--watch", "0.1", "--count", "3", "--root", tree("energy-laptop"))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 6)
        for line in lines:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d (battery 1: 38\.475 Wh \(charge 75 %\), -8\.550 W, discharging|"
                                   r"system: off line, 75 %, 4:30 left)$")
        lines = run("--watch", "0.1", "--count", "2", "--json", "--root", tree("energy-laptop")).stdout.splitlines()
        self.assertEqual(len(lines), 2)
        for line in lines:
            report = json.loads(line)
            self.assertEqual(report["battery_count"], 1)
            self.assertRegex(report["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")

    def test_percent_and_charge_limit(self):
        text = run("--root", tree("percent-only")).stdout
        self.assertIn("  remaining capacity:   75 %\n", text)
        self.assertIn("  design capacity:      100 %\n", text)
        self.assertIn("  remaining capacity:   unknown\n", text.split("System")[1])
        battery = json.loads(run("--json", "--root", tree("percent-only")).stdout)["batteries"][0]
        self.assertEqual((battery["capacity_unit"], battery["remaining_capacity_mwh"], battery["health_percent"]),
                         ("percent", 75, None))
        text = run("--root", tree("charge-limit")).stdout
        self.assertIn("  state:                not charging\n", text)
        self.assertNotIn("time to", text)

    def test_trace(self):
        # The readings make no object of their own; the firmware call traces.
        result = run("--trace", "--firmware", "1:0", "--root", tree("no-battery"))
        self.assertEqual(result.stderr, "CoInitializeEx() successfully\nCoInitializeSecurity() successfully\n"
                                        "InitWMI() successfully\nGetObject() failed\nUninitWMI()\n")

    def test_charging_battery_shows_its_time_to_full(self):
        text = run("--root", tree("charge-laptop")).stdout
        self.assertIn("  state:                charging\n  time to full:         1:20\n", text)
        self.assertNotIn("time to empty", text)

    def test_help_and_version(self):
        help_text = run("--help").stdout
        self.assertIn("--json", help_text)
        # What the help says of temperatures is what the report does.
        self.assertIn("A temperature of 0 degrees\nshows as 0", help_text)
        self.assertNotIn("alike", help_text)
        import shutil
        import tempfile
        with tempfile.TemporaryDirectory() as work:
            root = os.path.join(work, "tree")
            shutil.copytree(tree("charge-laptop"), root)
            for name, value in (("temp", "0"), ("uevent", None)):
                path = os.path.join(root, "BAT0", name)
                if value is None:
                    os.remove(path)
                else:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(value + "\n")
            self.assertIn("  temperature:          0 °C\n", run("--root", root).stdout)
            with open(os.path.join(root, "BAT0", "temp"), "w", encoding="utf-8") as f:
                f.write("4294964563\n")  # wraps to -273.3 °C
            self.assertIn("  temperature:          unknown\n", run("--root", root).stdout)
        self.assertRegex(run("--version").stdout, r"^pelmora-info \d+\.\d+\.\d+\n$")


class ArgumentErrors(unittest.TestCase):
    CASES = [
        (["--bogus"], "unknown option '--bogus'"),
        (["--watch"], "--watch needs a value"),
        (["--watch", "0"], "--watch needs seconds from 0.1 to 86400"),
        (["--watch", "soon"], "--watch needs seconds"),
        # Whole decimal numbers only, in a sane range: no blanks, signs or
        # exponents (1e-300 once busy-looped), a tenth of a second to a day.
        (["--watch", " 1"], "--watch needs seconds"),
        (["--watch", "1 "], "--watch needs seconds"),
        (["--watch", "+1"], "--watch needs seconds"),
        (["--watch", "1e-300"], "--watch needs seconds"),
        (["--watch", "0.05"], "--watch needs seconds"),
        (["--watch", "86401"], "--watch needs seconds"),
        (["--watch", "2."], "--watch needs seconds"),
        (["--count", "3"], "--count goes with --watch"),
        (["--watch", "1", "--count", "-2"], "--count needs a whole number"),
        (["--watch", "1", "--count", "+2"], "--count needs a whole number"),
        (["--watch", "1", "--count", " 2"], "--count needs a whole number"),
        (["--firmware", "1"], "--firmware needs BATTERY:INDEX"),
        (["--firmware", "a:b"], "--firmware needs BATTERY:INDEX"),
        (["--firmware", "1:99999999999"], "--firmware needs BATTERY:INDEX"),
        (["--root", "/no/such/tree"], "--root: not a readable directory"),
    ]

    def test_errors(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertIn(message, result.stderr)


class Output(unittest.TestCase):
    def test_write_errors_are_reported(self):
        for name, stdout in (("a full disk", lambda: open("/dev/full", "w")), ("a closed descriptor", lambda: None)):
            with self.subTest(output=name):
                target = stdout()
                if target is None:
                    # Standard output closed before the program starts.
                    result = subprocess.run([TOOL, "--json", "--root", tree("two-batteries")], capture_output=False,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60,
                                            preexec_fn=lambda: os.close(1))
                else:
                    with target:
                        result = subprocess.run([TOOL, "--root", tree("two-batteries")], stdout=target,
                                                stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertIn("pelmora-info: cannot write the report", result.stderr)

    def test_closed_pipe_ends_quietly(self):
        process = subprocess.Popen([TOOL, "--watch", "0.1", "--root", tree("energy-laptop")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.stdout.readline()
        process.stdout.close()  # as `| head -1` does
        self.assertNotEqual(process.wait(timeout=30), 0)
        self.assertEqual(process.stderr.read(), b"")
        process.stderr.close()

    def test_texts_cannot_forge_lines_or_drive_the_terminal(self):
        import shutil
        import tempfile
        with tempfile.TemporaryDirectory() as work:
            root = os.path.join(work, "tree")
            shutil.copytree(tree("energy-laptop"), root)
            # The attribute file, read as such: a uevent line ends at the
            # first line feed, so only a file can carry one.
            os.remove(os.path.join(root, "BAT0", "uevent"))
            with open(os.path.join(root, "BAT0", "manufacturer"), "w", encoding="utf-8") as maker:
                maker.write("SMP\nSystem\n  external power:       on line\x1b[2J\u009b31m\\x41\x7f\n")
            result = run("--root", root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  manufacturer:         SMP\\x0ASystem\\x0A  external power:       on line\\x1B[2J\\u009B31m"
                      "\\\\x41\\x7F\n", result.stdout)
        self.assertEqual(result.stdout.count("external power:"), 2, "one forged in the text, escaped, and the real one")
        self.assertNotIn("\x1b", result.stdout)
        self.assertNotIn("\u009b", result.stdout)
        self.assertEqual(sum(1 for line in result.stdout.splitlines() if line.startswith("System")), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
