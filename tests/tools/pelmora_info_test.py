#!/usr/bin/env python3
"""pelmora-info against captured trees: golden text reports, the JSON values
each tree implies, --watch, --monitor, and the argument errors."""
import contextlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from power_supply_tree import set_attributes

TOOL = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
GOLDEN = os.path.join(HERE, "golden")


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)


def tree(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path) as f:
        return f.read()


ENERGY_BATTERY = {
    "slot": 1, "name": "BAT0", "device_name": "5B10W13930", "manufacturer": "SMP", "serial_number": "3412",
    "chemistry": "LION", "manufacture_date": None, "capacity_unit": "mWh", "design_capacity_mwh": 57000,
    "full_charge_capacity_mwh": 51300, "remaining_capacity_mwh": 38475, "voltage_mv": 11820,
    "rate_mw": -8550, "current_ma": 723, "current_measured": False, "state": "discharging", "cycle_count": 187,
    "temperature_c": None, "health_percent": 90, "charge_percent": 75, "time_to_empty_s": 16200,
    "time_to_full_s": None, "design_capacity_percent": None, "full_charge_capacity_percent": None,
    "remaining_capacity_percent": None, "capacity_level": "normal", "kernel_health": None,
    "charge_start_threshold_percent": None, "charge_end_threshold_percent": None, "charge_behaviour": None,
}
# Charge figures at the design voltage of 11.1 V.
# A cycle count of 0 is the battery class's "no counter".
CHARGE_BATTERY = {
    "slot": 2, "name": "BAT1", "device_name": "DELL 7FHHV", "manufacturer": "Celxpert", "serial_number": "A00042",
    "chemistry": "LiP", "manufacture_date": "2021-03-07", "capacity_unit": "mWh", "design_capacity_mwh": 48840,
    "full_charge_capacity_mwh": 44400, "remaining_capacity_mwh": 22200, "voltage_mv": 12300,
    "rate_mw": -16650, "current_ma": 1500, "current_measured": True, "state": "discharging", "cycle_count": None,
    "temperature_c": 31.2, "health_percent": 90, "charge_percent": 50, "time_to_empty_s": 4800,
    "time_to_full_s": None, "design_capacity_percent": None, "full_charge_capacity_percent": None,
    "remaining_capacity_percent": None, "capacity_level": "normal", "kernel_health": None,
    "charge_start_threshold_percent": None, "charge_end_threshold_percent": None, "charge_behaviour": None,
}
TIMESTAMP = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$"
NO_SYSTEM = {"ac_line": "online", "battery_present": False, "remaining_percent": None, "remaining_time_s": None,
             "time_to_empty_s": None, "time_to_full_s": None, "remaining_capacity_mwh": None,
             "full_capacity_mwh": None, "rate_mw": None}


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
        # remaining_time_s, the first name of time_to_empty_s, stays for the
        # scripts that read it.
        self.assertEqual(report["system"], {"ac_line": "offline", "battery_present": True, "remaining_percent": 63,
                                            "remaining_time_s": 8667, "time_to_empty_s": 8667, "time_to_full_s": None,
                                            "remaining_capacity_mwh": 60675, "full_capacity_mwh": 95700,
                                            "rate_mw": -25200})
        self.assertRegex(report["timestamp"], TIMESTAMP)
        self.assertNotIn("firmware", report)

    def test_json_system_while_charging(self):
        system = json.loads(run("--json", "--root", tree("charge-laptop")).stdout)["system"]
        # 22.2 Wh missing at 16.65 W.
        self.assertEqual((system["time_to_full_s"], system["time_to_empty_s"], system["rate_mw"]), (4800, None, 16650))

    def test_json_second_slot_and_none(self):
        report = json.loads(run("--json", "--root", tree("second-slot-only")).stdout)
        self.assertTrue(report["only_second_battery"])
        self.assertEqual(report["batteries"], [dict(ENERGY_BATTERY, slot=2, name="BAT1")])
        report = json.loads(run("--json", "--firmware", "1:5", "--root", tree("no-battery")).stdout)
        self.assertEqual(report["batteries"], [])
        # No battery knows a capacity: the total is unknown, not 0.
        self.assertEqual(report["system"], NO_SYSTEM)
        # Linux gives programs no way to the firmware's methods.
        self.assertEqual(report["firmware"], {"battery": 1, "index": 5, "value": None})
        # Whatever numbers the method takes are the firmware's to refuse.
        report = json.loads(run("--json", "--firmware", "-1:-2", "--root", tree("no-battery")).stdout)
        self.assertEqual(report["firmware"], {"battery": -1, "index": -2, "value": None})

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
            self.assertRegex(report["timestamp"], TIMESTAMP)

    def test_a_name_too_long_for_its_slot_is_never_another_entrys(self):
        # 32 bytes and more do not fit the reading's name: no made-up BAT0 in
        # the JSON, and no series under a label node_exporter gives another.
        with tempfile.TemporaryDirectory() as root:
            # Beside a battery of the shortest name, which keeps its own.
            for name in ("B", "hid-0018:27C6:0E52.0001-battery-x"):
                shutil.copytree(os.path.join(tree("energy-laptop"), "BAT0"), os.path.join(root, name))
            shutil.copytree(os.path.join(tree("energy-laptop"), "AC"), os.path.join(root, "AC"))
            report = json.loads(run("--json", "--root", root).stdout)
            self.assertEqual([b["name"] for b in report["batteries"]], ["B", None])
            self.assertEqual(report["batteries"][1]["serial_number"], "3412")
            for mode in ("--prometheus", "--prometheus=all"):
                with self.subTest(mode):
                    result = run(mode, "--root", root)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # The batteries' figures: B's alone. Every supply's own
                    # record holds its whole name, so its info shows it whole.
                    figures = "\n".join(l for l in result.stdout.splitlines() if not l.startswith("pelmora_supply_"))
                    self.assertEqual(set(re.findall(r'power_supply="([^"]*)"', figures)), {"B"})
                    self.assertNotIn('"BAT0"', result.stdout)
                    self.assertIn('pelmora_supply_info{power_supply="hid-0018:27C6:0E52.0001-battery-x",', result.stdout)
                    # node_exporter sees B and gives it an info: ours is for
                    # no battery then, not even its HELP line.
                    self.assertEqual("# TYPE node_power_supply_info gauge\n" in result.stdout, mode == "--prometheus=all")
                    self.assertEqual(len(re.findall(r"(?m)^node_power_supply_info\{", result.stdout)),
                                     1 if mode == "--prometheus=all" else 0)
                    self.assertIn("pelmora_system_remaining_ratio 0.750\n", result.stdout)

    def test_percent_and_charge_limit(self):
        text = run("--root", tree("percent-only")).stdout
        self.assertIn("  remaining capacity:   75 %\n", text)
        self.assertIn("  design capacity:      100 %\n", text)
        self.assertIn("  remaining capacity:   unknown\n", text.split("System")[1])
        battery = json.loads(run("--json", "--root", tree("percent-only")).stdout)["batteries"][0]
        # A percentage is no energy: the _mwh keys are null, the _percent keys
        # hold it.
        self.assertEqual({key: battery[key] for key in battery if "capacity" in key and key != "capacity_level"},
                         {"capacity_unit": "percent", "design_capacity_mwh": None, "full_charge_capacity_mwh": None,
                          "remaining_capacity_mwh": None, "design_capacity_percent": 100,
                          "full_charge_capacity_percent": 100, "remaining_capacity_percent": 75})
        self.assertEqual(battery["health_percent"], None)
        text = run("--root", tree("charge-limit")).stdout
        # The limit that holds it, from the platform driver's files.
        self.assertIn("  state:                not charging (charge limit 80 %)\n", text)
        self.assertIn("  charge limit:         75-80 %\n  charge behaviour:     auto\n", text)
        self.assertNotIn("time to", text)
        battery = json.loads(run("--json", "--root", tree("charge-limit")).stdout)["batteries"][0]
        self.assertEqual({key: battery[key] for key in battery if key.startswith("charge_") and key != "charge_percent"},
                         {"charge_start_threshold_percent": 75, "charge_end_threshold_percent": 80,
                          "charge_behaviour": "auto"})
        self.assertRegex(run("--watch", "0.1", "--count", "1", "--root", tree("charge-limit")).stdout,
                         r"battery 1: .*, not charging \(charge limit 80 %\)\n")
        with tempfile.TemporaryDirectory() as work:
            # The end alone, as most platform drivers give it; then the start alone.
            copy = os.path.join(work, "tree")
            shutil.copytree(tree("charge-limit"), copy)
            os.remove(os.path.join(copy, "BAT0", "charge_control_start_threshold"))
            self.assertIn("  charge limit:         80 %\n", run("--root", copy).stdout)
            os.remove(os.path.join(copy, "BAT0", "charge_control_end_threshold"))
            set_attributes(copy, "BAT0", {"charge_control_start_threshold": "75"})
            text = run("--root", copy).stdout
            self.assertNotIn("charge limit", text, "without the end, the start is looked for in the record only")
        self.assertIn("  capacity level:       normal\n  health (kernel):      good\n",
                      run("--root", tree("fuel-gauge")).stdout)
        gauge = json.loads(run("--json", "--root", tree("fuel-gauge")).stdout)["batteries"][0]
        self.assertEqual((gauge["kernel_health"], gauge["capacity_level"], gauge["current_ma"], gauge["charge_percent"]),
                         ("good", "normal", 420, 64))

    def test_a_failed_listing_fails_every_output(self):
        """Five descriptors (the standard three, the root's and one more) are
        too few to list two batteries: every output says the listing failed,
        never that there is no battery."""
        import resource

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

        def starved(*args):
            return subprocess.run([TOOL, "--root", tree("two-batteries"), *args], capture_output=True, text=True,
                                  timeout=60, preexec_fn=few_descriptors)

        text = starved()
        if "runtime error:" in text.stderr or "Sanitizer" in text.stderr:
            # The sanitizers' own checks open a pipe to probe memory; under
            # five descriptors they fail and call sound objects bad.
            self.skipTest("NOTICE: a sanitized build cannot run with five descriptors: " + text.stderr[:120])
        self.assertEqual(text.returncode, 1)
        self.assertIn("The batteries could not be listed.", text.stdout)
        report = starved("--json")
        self.assertEqual(report.returncode, 1)
        report = json.loads(report.stdout)
        self.assertEqual((report["battery_count"], report["only_second_battery"], report["batteries"]), (None, None, []))
        self.assertEqual(report["error"], "the batteries could not be listed")
        for args in (("--watch", "0.1", "--count", "1"), ("--monitor", "--count", "1")):
            with self.subTest(args=args):
                lines = starved(*args).stdout.splitlines()
                self.assertRegex(lines[0], r"^\d\d:\d\d:\d\d the batteries could not be listed$")
                self.assertNotIn("no batteries", " ".join(lines))
        line = json.loads(starved("--watch", "0.1", "--count", "1", "--json").stdout)
        self.assertEqual((line["battery_count"], line["error"]), (None, "the batteries could not be listed"))
        exposition = starved("--prometheus")
        self.assertEqual(exposition.returncode, 1)
        self.assertIn("\npelmora_up 0\n", exposition.stdout)
        self.assertNotIn("node_power_supply_", exposition.stdout)
        # And a reading that works says so.
        self.assertIn("\npelmora_up 1\n", run("--prometheus", "--root", tree("two-batteries")).stdout)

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
        for option in ("--help", "-h", "--he"):
            with self.subTest(option=option):
                result = run(option)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn("--json", result.stdout)
                self.assertIn("Exit status:\n  0  the report was written", result.stdout)
                self.assertRegex(result.stdout, r"\n  1  the report[^\n]*could not be written\n  2  bad arguments\n$")
        help_text = run("--help").stdout
        # What the help says of temperatures is what the report does.
        self.assertIn("A temperature of 0 degrees\nshows as 0", help_text)
        self.assertNotIn("alike", help_text)
        # The help is written as it stands, never through printf.
        self.assertIn("else 10 % or less", help_text)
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

    def test_values_after_an_equals_sign(self):
        # Both spellings of every option with a value, in any order, give the
        # same report.
        spaced = run("--watch", "0.1", "--count", "2", "--json", "--root", tree("energy-laptop"))
        joined = run("--json", "--root=" + tree("energy-laptop"), "--count=2", "--watch=0.1")
        self.assertEqual((spaced.returncode, joined.returncode), (0, 0), joined.stderr)
        strip = lambda text: [dict(json.loads(line), timestamp=None) for line in text.splitlines()]
        self.assertEqual(len(strip(joined.stdout)), 2)
        self.assertEqual(strip(spaced.stdout), strip(joined.stdout))
        self.assertEqual(run("--firmware=1:5", "--json", "--root=" + tree("no-battery")).returncode, 0)


# A battery's JSON keys and the names --debug gives the same figures.
DEBUG_NAMES = {
    "device_name": "device name", "manufacturer": "manufacturer", "serial_number": "serial number",
    "chemistry": "chemistry", "manufacture_date": "manufacture date", "voltage_mv": "voltage", "rate_mw": "rate",
    "current_ma": "current", "cycle_count": "cycle count", "temperature_c": "temperature",
    "health_percent": "health", "charge_percent": "charge", "time_to_empty_s": "time to empty",
    "time_to_full_s": "time to full", "capacity_level": "capacity level", "kernel_health": "health (kernel)",
    "charge_start_threshold_percent": "charge limit start", "charge_end_threshold_percent": "charge limit end",
    "charge_behaviour": "charge behaviour",
}


def debug_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("pelmora-info: debug: ")]


class Debug(unittest.TestCase):
    def test_one_line_per_figure_that_is_not_a_value(self):
        # Held against the JSON report of the same tree: every null figure of
        # a battery has its line, and no figure with a value has one.
        for name in ("two-batteries", "percent-only", "charge-laptop", "energy-laptop"):
            with self.subTest(tree=name):
                result = run("--json", "--debug", "--root", tree(name))
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.stdout)
                lines = debug_lines(result.stderr)
                self.assertEqual(len(lines), len(result.stderr.splitlines()), "nothing else on standard error")
                for battery in report["batteries"]:
                    subject = f"pelmora-info: debug: {battery['name']} (slot {battery['slot']}) "
                    said = sorted(line[len(subject):].split(" unknown:")[0].split(" unavailable:")[0]
                                  for line in lines if line.startswith(subject))
                    capacities = [k for k in ("design_capacity", "full_charge_capacity", "remaining_capacity")
                                  if battery[k + "_mwh"] is None and battery[k + "_percent"] is None]
                    null = sorted([DEBUG_NAMES[k] for k in DEBUG_NAMES if battery[k] is None] +
                                  [k.replace("_", " ").replace("full charge", "full-charge") for k in capacities] +
                                  # A current worked out from the rate is no measured one.
                                  (["measured current"] if battery["current_measured"] is not True else []))
                    self.assertEqual(said, null)
                self.assertEqual(any("debug: system time to full" in line for line in lines),
                                 report["system"]["time_to_full_s"] is None)

    def test_lines_name_the_file_and_the_error(self):
        with tempfile.TemporaryDirectory() as work:
            root = os.path.join(work, "tree")
            shutil.copytree(tree("energy-laptop"), root)
            record = run("--debug", "--root", root)
            # Without a record, the attribute files; one that is no number.
            os.remove(os.path.join(root, "BAT0", "uevent"))
            with open(os.path.join(root, "BAT0", "cycle_count"), "w", encoding="utf-8") as f:
                f.write("many\n")
            files = run("--debug", "--root", root)
            real = os.path.realpath(os.path.join(root, "BAT0"))
        self.assertIn(f"pelmora-info: debug: BAT0 (slot 1) temperature unknown: {real}/uevent: "
                      "no POWER_SUPPLY_TEMP line\n", record.stderr)
        self.assertIn(f"pelmora-info: debug: BAT0 (slot 1) temperature unknown: {real}/temp: "
                      "No such file or directory\n", files.stderr)
        self.assertIn(f"pelmora-info: debug: BAT0 (slot 1) cycle count unknown: {real}/cycle_count: "
                      "not a whole number\n", files.stderr)
        self.assertIn("pelmora-info: debug: BAT0 (slot 1) time to full unknown: the battery is not charging\n",
                      files.stderr)

    def test_report_and_trace_lines_stay_as_they_are(self):
        args = ["--firmware", "1:0", "--root", tree("two-batteries")]
        plain, traced = run(*args), run("--trace", *args)
        both = run("--trace", "--debug", *args)
        self.assertEqual(both.stdout, plain.stdout)
        self.assertTrue(debug_lines(both.stderr))
        self.assertEqual([line for line in both.stderr.splitlines() if line not in debug_lines(both.stderr)],
                         traced.stderr.splitlines())
        self.assertEqual(plain.stderr, "")


class Monitor(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelmora-monitor-")
        self.root = os.path.join(self.work, "tree")
        shutil.copytree(tree("energy-laptop"), self.root)
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process is not None:
            self.process.stdout.close()
            self.process.stderr.close()
        shutil.rmtree(self.work)

    def start(self, *args):
        self.process = subprocess.Popen([TOOL, "--monitor", "--root", self.root, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def quiet(self, seconds):
        """Whether the monitor printed nothing for this long."""
        return not select.select([self.process.stdout], [], [], seconds)[0]

    def test_a_report_now_and_one_per_change(self):
        self.start("--count", "3", "--recheck", "0.1")
        first = [self.process.stdout.readline() for _ in range(2)]
        self.assertRegex(first[0], r"^\d\d:\d\d:\d\d battery 1: .*discharging\n$")
        self.assertTrue(self.quiet(0.5), "printed while nothing changed, over rechecks")
        set_attributes(self.root, "BAT0", {"energy_now": "38500000"})
        self.assertTrue(self.quiet(0.5), "printed for less than a whole percent")
        set_attributes(self.root, "BAT0", {"status": "Charging"})
        self.assertRegex(self.process.stdout.readline(), r" battery 1: 38\.500 Wh \(charge 75 %\), \+8\.550 W, charging\n$")
        self.assertRegex(self.process.stdout.readline(), r" system: off line, 75 %")
        set_attributes(self.root, "AC", {"online": "1"})
        self.process.stdout.readline()
        self.assertRegex(self.process.stdout.readline(), r" system: on line, 75 %")
        self.assertEqual(self.process.wait(timeout=30), 0)
        self.assertEqual(self.process.stdout.read(), "")

    def test_a_devices_battery_is_noted_at_each_whole_percent_and_when_low(self):
        self.start("--recheck", "0.1")
        self.assertRegex(self.process.stdout.readline(), r" battery 1: ")
        self.assertRegex(self.process.stdout.readline(), r" system: ")
        set_attributes(self.root, "hidpp_battery_0", {"capacity": "59"})
        self.assertRegex(self.process.stdout.readline(), r"^\d\d:\d\d:\d\d hidpp_battery_0 \(Wireless Mouse\): 59 %\n$")
        set_attributes(self.root, "hidpp_battery_0", {"voltage_now": "3800000"})
        self.assertTrue(self.quiet(0.5), "printed for no new percent")
        set_attributes(self.root, "hidpp_battery_0", {"capacity": "9"})
        self.assertRegex(self.process.stdout.readline(), r" hidpp_battery_0 \(Wireless Mouse\): 9 %, low\n$")
        set_attributes(self.root, "hidpp_battery_0", {"capacity": "8"})
        self.assertRegex(self.process.stdout.readline(), r" hidpp_battery_0 \(Wireless Mouse\): 8 %\n$")
        # A device that comes is learnt first, then noted as it changes.
        shutil.copytree(os.path.join(self.root, "hidpp_battery_0"), os.path.join(self.root, "hidpp_battery_1"))
        set_attributes(self.root, "hidpp_battery_1", {"model_name": "Keyboard"})
        # A change of the system's battery after it: once its report is out,
        # the monitor has listed the supplies since the device came (and
        # printed nothing for it), however slow the machine.
        set_attributes(self.root, "BAT0", {"status": "Charging"})
        self.assertRegex(self.process.stdout.readline(), r" battery 1: .*charging\n$", "printed for a device that came")
        self.assertRegex(self.process.stdout.readline(), r" system: ")
        set_attributes(self.root, "hidpp_battery_1", {"capacity": "7"})
        self.assertRegex(self.process.stdout.readline(), r" hidpp_battery_1 \(Keyboard\): 7 %\n$")

    def test_json_lines(self):
        self.start("--json", "--count", "2")
        report = json.loads(self.process.stdout.readline())
        self.assertEqual(report["system"]["ac_line"], "offline")
        set_attributes(self.root, "AC", {"online": "1"})
        report = json.loads(self.process.stdout.readline())
        self.assertEqual(report["system"]["ac_line"], "online")
        self.assertRegex(report["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(self.process.wait(timeout=30), 0)

    def test_textfile_on_each_change_and_each_recheck(self):
        path = os.path.join(self.work, "battery.prom")
        self.start("--textfile", path, "--recheck", "0.2")

        def eventually(condition):
            for _ in range(200):
                if condition():
                    return True
                time.sleep(0.05)
            return False

        self.assertTrue(eventually(lambda: os.path.exists(path)))
        first = os.stat(path).st_mtime_ns
        self.assertTrue(eventually(lambda: os.stat(path).st_mtime_ns != first), "not rewritten at the recheck")
        set_attributes(self.root, "AC", {"online": "1"})
        def exposition():
            with open(path) as file:
                return file.read()

        self.assertTrue(eventually(lambda: "pelmora_system_ac_online 1\n" in exposition()))
        self.assertTrue(self.quiet(0), "printed beside the file")
        # Standard output carries nothing here: its reader going ends nothing.
        self.process.stdout.close()
        written = os.stat(path).st_mtime_ns
        self.assertTrue(eventually(lambda: os.stat(path).st_mtime_ns != written), "not rewritten once stdout's reader went")
        self.assertIsNone(self.process.poll())


    def test_a_change_no_signal_tells_is_reported_at_a_recheck(self):
        # Served through FUSE, the tree's changes raise no inotify event.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("NOTICE: /dev/fuse is absent: no tree without change signals")
        mount = os.path.join(self.work, "mount")
        os.mkdir(mount)
        with served_kernfs_like(self.root, mount):
            self.process = subprocess.Popen([TOOL, "--monitor", "--root", mount, "--recheck", "0.2", "--count", "2"],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertRegex(self.process.stdout.readline(), r" battery 1: .*discharging\n$")
            set_attributes(self.root, "BAT0", {"status": "Charging"})
            try:
                out, err = self.process.communicate(timeout=30)
            finally:
                if self.process.poll() is None:
                    self.process.kill()
                    self.process.wait()
        self.assertEqual((self.process.returncode, err), (0, ""))
        self.assertRegex(out, r" battery 1: .* W, charging\n")

    def test_log_takes_a_sample_at_each_recheck(self):
        # Without --textfile too: a quiet tree's samples come only at the
        # rechecks, and the time between them counts only while they do.
        import sqlite3
        db = os.path.join(self.work, "history.db")
        self.start("--log", db, "--recheck", "1")

        def samples():
            if not os.path.exists(db):
                return 0
            connection = sqlite3.connect(db, timeout=5)
            try:
                return connection.execute("SELECT count(*) FROM system_sample").fetchone()[0]
            except sqlite3.OperationalError:
                return 0
            finally:
                connection.close()

        for _ in range(200):
            if samples() >= 3:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(samples(), 3, "no sample at the rechecks")
        self.assertTrue(self.quiet(0), "printed beside the log")

    def test_polling_alone_is_told_once(self):
        # No uevent reaches a user namespace's own network namespace.
        if shutil.which("unshare") is None or subprocess.run(["unshare", "-Urn", "true"]).returncode != 0:
            self.skipTest("NOTICE: no user namespace of our own")
        polling = "pelmora-info: no change signals reach this namespace"
        for prefix, told in (([], False), (["unshare", "-Urn"], True)):
            with self.subTest(prefix=prefix):
                # The kernel's tree, whose source is its uevents.
                result = subprocess.run([*prefix, TOOL, "--monitor", "--count", "1", "--recheck", "0.5"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.count(polling), 1 if told else 0, result.stderr)
                if told:
                    self.assertIn("changes are seen only at each recheck, every 0.5 s\n", result.stderr)


@contextlib.contextmanager
def served_kernfs_like(backing, mount):
    """BACKING served at MOUNT through FUSE as sysfs serves its tree: a change
    to BACKING raises no inotify event at MOUNT."""
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "support", "kernfs.py"), backing, mount],
                              stderr=subprocess.PIPE)
    try:
        while not os.path.ismount(mount):
            if server.poll() is not None:
                raise AssertionError("the tree could not be mounted")
            time.sleep(0.01)
        yield
    finally:
        subprocess.run(["umount", mount], check=False)
        server.wait(timeout=30)
        server.stderr.close()


class FailedState(unittest.TestCase):
    """A status the driver cannot read, served kernfs-like through FUSE (a
    plain tree cannot refuse root): the state shows as unavailable, as the
    other status figures do, never as unknown."""

    def test_a_failed_status_shows_its_state_unavailable(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("NOTICE: /dev/fuse is absent: a failing driver cannot be served")
        with tempfile.TemporaryDirectory() as work:
            backing, mount = os.path.join(work, "tree"), os.path.join(work, "mount")
            shutil.copytree(tree("energy-laptop"), backing)
            os.mkdir(mount)
            with open(os.path.join(backing, "BAT0", "status.kernfs-error"), "w", encoding="ascii") as f:
                f.write("5\n")  # EIO
            with served_kernfs_like(backing, mount):
                text = run("--root", mount).stdout
                battery = json.loads(run("--json", "--root", mount).stdout)["batteries"][0]
        self.assertIn("  rate:                 unavailable\n", text)
        self.assertIn("  state:                unavailable\n", text)
        self.assertIn("  design capacity:      57.000 Wh\n", text)
        self.assertEqual((battery["state"], battery["rate_mw"]), ("unavailable", None))


class AllSupplies(unittest.TestCase):
    def test_every_supply_of_the_peripherals_tree(self):
        result = run("--all", "--root", tree("peripherals"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, read(os.path.join(GOLDEN, "peripherals-all.txt")))

    def test_json_and_a_failed_listing(self):
        document = json.loads(run("--all", "--json", "--root", tree("peripherals")).stdout)
        self.assertEqual(document["supply_count"], 6)
        mouse = [s for s in document["supplies"] if s["name"] == "hidpp_battery_1"][0]
        self.assertEqual((mouse["kind"], mouse["scope"], mouse["percent"], mouse["capacity_level"], mouse["failed"]),
                         ("battery", "device", 5, "critical", []))
        usb = [s for s in document["supplies"] if s["kind"] == "usb"][0]
        self.assertEqual((usb["usb_type"], usb["voltage_max_uv"], usb["online"]), ("PD", 20000000, True))
        # Room for the tree's root and one entry, no more: the listing
        # fails, and says so, never "no supplies".
        import resource
        result = subprocess.run([TOOL, "--all", "--json", "--root", tree("peripherals")], capture_output=True,
                                text=True, timeout=60,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5)))
        if "runtime error:" in result.stderr or "Sanitizer" in result.stderr:
            self.skipTest("NOTICE: a sanitized build cannot run with five descriptors: " + result.stderr[:120])
        document = json.loads(result.stdout)
        self.assertEqual((result.returncode, document["supply_count"], document["error"]),
                         (1, None, "the power supplies could not be listed"))


class ChargeLimit(unittest.TestCase):
    """--charge-limit and --charge-behaviour on a copy of the charge-limit
    tree (75-80 %), and served kernfs-like, where the driver refuses."""

    HOLDS = "BAT0 now holds: charging starts below %d %% and stops at %d %%; behaviour %s\n"

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.tree = os.path.join(self.work, "tree")
        shutil.copytree(tree("charge-limit"), self.tree)

    def tearDown(self):
        shutil.rmtree(self.work)

    def limit(self):
        return tuple(read(os.path.join(self.tree, "BAT0", name)) for name in
                     ("charge_control_start_threshold", "charge_control_end_threshold"))

    def test_sets_and_says_what_the_battery_holds(self):
        result = run("--root", self.tree, "--charge-limit", "BAT0", "40", "60")
        self.assertEqual((result.returncode, result.stderr, result.stdout), (0, "", self.HOLDS % (40, 60, "auto")))
        self.assertEqual(self.limit(), ("40\n", "60\n"))
        result = run("--charge-behaviour", "BAT0", "inhibit-charge", "--root", self.tree)
        self.assertEqual((result.returncode, result.stdout), (0, self.HOLDS % (40, 60, "inhibit-charge")))

    def test_what_is_not_set_says_why(self):
        os.remove(os.path.join(self.tree, "BAT0", "charge_control_start_threshold"))
        cases = (
            (["--charge-limit", "BAT9", "40", "60"], "pelmora-info: no battery named 'BAT9' in the power-supply tree\n",
             ""),
            (["--charge-limit", "AC", "40", "60"], "pelmora-info: no battery named 'AC' in the power-supply tree\n", ""),
            (["--charge-limit", "BAT0", "40", "90"],
             "pelmora-info: BAT0 has no charge_control_start_threshold: its driver offers no such control; nothing was "
             "changed\n", "BAT0 now holds: charging stops at 80 %; behaviour auto\n"),
        )
        for args, stderr, stdout in cases:
            with self.subTest(args=args):
                result = run("--root", self.tree, *args)
                self.assertEqual((result.returncode, result.stderr, result.stdout), (1, stderr, stdout))
        self.assertEqual(read(os.path.join(self.tree, "BAT0", "charge_control_end_threshold")), "80\n")

    def test_only_root_sets_it(self):
        if os.geteuid() == 0:
            drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if shutil.which("setpriv") is None:
                self.skipTest("NOTICE: no setpriv to run the tool as another user")
            os.chmod(self.work, 0o755)
        else:
            drop = []
        for args in (["--charge-limit", "BAT0", "40", "60"], ["--charge-behaviour", "BAT0", "auto"]):
            with self.subTest(args=args):
                result = subprocess.run([*drop, TOOL, "--root", self.tree, *args], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "pelmora-info: %s needs root: the kernel lets only root change a "
                                 "battery's charge control\n" % args[0])
        self.assertEqual(self.limit(), ("75\n", "80\n"))

    def test_the_drivers_refusals_are_named(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("NOTICE: /dev/fuse is absent: a refusing driver cannot be served")
        os.chmod(os.path.join(self.tree, "BAT0", "charge_behaviour"), 0o444)
        mount = os.path.join(self.work, "mount")
        os.mkdir(mount)
        cases = (
            (["--charge-limit", "BAT0", "100", "100"], "pelmora-info: the driver refused 100 for BAT0's "
             "charge_control_start_threshold (EINVAL: Invalid argument)\n"),
            (["--charge-limit", "BAT0", "0", "0"], "pelmora-info: the driver refused 0 for BAT0's "
             "charge_control_end_threshold (EINVAL: Invalid argument)\n"),
            (["--charge-behaviour", "BAT0", "force-discharge"], "pelmora-info: cannot write BAT0's charge_behaviour: "
             "EACCES: Permission denied\n"),
            # The end this driver takes is 80 or 100: the value refused is the end's.
            (["--charge-limit", "BAT0", "50", "90"], "pelmora-info: the driver refused 90 for BAT0's "
             "charge_control_end_threshold (EINVAL: Invalid argument)\n"),
        )
        with open(os.path.join(self.tree, "BAT0", "charge_control_end_threshold.kernfs-accepts"), "w") as f:
            f.write("80 100\n")
        with served_kernfs_like(self.tree, mount):
            for args, stderr in cases:
                with self.subTest(args=args):
                    result = run("--root", mount, *args)
                    self.assertEqual((result.returncode, result.stderr, result.stdout),
                                     (1, stderr, self.HOLDS % (75, 80, "auto")))
            result = run("--root", mount, "--charge-limit", "BAT0", "85", "100")
            self.assertEqual((result.returncode, result.stdout), (0, self.HOLDS % (85, 100, "auto")))
        self.assertEqual(self.limit(), ("85\n", "100\n"))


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
        (["--count", "3"], "--count goes with --watch or --monitor"),
        (["--monitor", "--watch", "1"], "--monitor and --watch do not go together"),
        (["--recheck", "5"], "--recheck goes with --monitor"),
        (["--monitor", "--recheck", "0"], "--recheck needs seconds from 0.1 to 86400"),
        (["--watch", "1", "--count", "-2"], "--count needs a whole number"),
        (["--watch", "1", "--count", "+2"], "--count needs a whole number"),
        (["--watch", "1", "--count", " 2"], "--count needs a whole number"),
        (["--firmware", "1"], "--firmware needs BATTERY:INDEX"),
        (["--firmware", "a:b"], "--firmware needs BATTERY:INDEX"),
        (["--firmware", "1:99999999999"], "--firmware needs BATTERY:INDEX"),
        (["--root", "/no/such/tree"], "--root: not a readable directory"),
        (["--root=/no/such/tree"], "--root: not a readable directory"),
        (["--watch=0"], "--watch needs seconds from 0.1 to 86400"),
        (["--count=3"], "--count goes with --watch"),
        (["--watch=1", "--count="], "--count needs a whole number"),
        (["--json=yes"], "--json takes no value"),
        (["--help=me"], "--help takes no value"),
        (["-xh"], "unknown option '-x'"),
        (["--prometheus=all-of-it"], "--prometheus takes"),
        (["--bogus=3"], "unknown option '--bogus'"),
        (["-x"], "unknown option '-x'"),
        (["report"], "unexpected argument 'report'"),
        # An abbreviation that fits two options (--textfile, --trace).
        (["--t"], "unknown option '--t'"),
        (["--charge-limit", "BAT0", "70", "60"], "START (70) is above END (60)"),
        (["--charge-limit", "BAT0", "50", "101"], "whole percents from 0 to 100, not '50' '101'"),
        (["--charge-limit", "BAT0", "50", "8o"], "whole percents from 0 to 100"),
        (["--charge-limit", "BAT0", "50"], "--charge-limit needs BATTERY START END"),
        (["--charge-limit", "BAT0", "50", "60", "70"], "unexpected argument '70'"),
        (["--charge-limit", "BAT0", "50", "60", "--json"], "--charge-limit goes with --root and --trace only"),
        (["--charge-limit", "BAT0", "50", "60", "--charge-behaviour", "BAT0"], "do not go together"),
        (["--charge-behaviour", "BAT0", "sometimes"], "needs auto, inhibit-charge or force-discharge, not 'sometimes'"),
        (["--charge-behaviour", "BAT0"], "--charge-behaviour needs BATTERY and a behaviour"),
        (["--all", "--watch", "1"], "--all goes with --json, --root and --trace only"),
        (["--all", "--prometheus"], "--all goes with --json, --root and --trace only"),
        # The history's options, and what each goes with.
        (["--history", "h.db", "--since", "0"], "--since needs a whole number of days from 1 to 36500, not '0'"),
        (["--since", "3"], "--html and --since go with --history"),
        (["--html", "page.html"], "--html and --since go with --history"),
        (["--history", "h.db", "--html", "page.html", "--json"], "--html and --json do not go together"),
        (["--history", "h.db", "--watch", "1"], "--history goes with --since, --json, --html and --dmi only"),
        (["--history", "h.db", "--log", "l.db"], "--history goes with --since, --json, --html and --dmi only"),
        (["--log", "l.db", "--json"], "--log prints nothing: it goes with --textfile, not --json or --prometheus"),
        (["--log", "l.db", "--prometheus"], "--log prints nothing"),
        (["--textfile", "x.prom", "--json"], "--json and --prometheus (or --textfile) do not go together"),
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
        # As `| head -1` does, under `set -o pipefail`: no SIGPIPE death
        # (status 141), a quiet end with 0, in --watch as in a one-shot report.
        process = subprocess.Popen([TOOL, "--watch", "0.1", "--root", tree("energy-laptop")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.stdout.readline()
        process.stdout.close()
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(process.stderr.read(), b"")
        process.stderr.close()
        for args in (["--json"], ["--prometheus"], []):
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)  # the reader is gone before the first write
                with os.fdopen(write_end, "wb") as stdout:
                    result = subprocess.run([TOOL, *args, "--root", tree("two-batteries")], stdout=stdout,
                                            stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_shell_pipeline_under_pipefail(self):
        # --monitor on a quiet tree writes nothing more after its first
        # report: only standard output's error tells it that head has gone.
        for mode in ("--watch 0.1", "--monitor"):
            with self.subTest(mode):
                # A group of its own, so that a pipeline that hangs goes whole.
                shell = subprocess.Popen(["bash", "-c", 'set -o pipefail; "$0" %s --root "$1" | head -1' % mode, TOOL,
                                          tree("energy-laptop")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, start_new_session=True)
                try:
                    out, err = shell.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(shell.pid, 9)
                    shell.communicate()
                    self.fail("the pipeline did not end")
                self.assertEqual(shell.returncode, 0, err)
                self.assertRegex(out, r"^\d\d:\d\d:\d\d battery 1: ")

    def test_texts_cannot_forge_lines_or_drive_the_terminal(self):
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



class Textfile(unittest.TestCase):
    """--textfile writes through a temporary of its own: nothing planted in
    the directory is followed, any name that fits the directory serves, and a
    failed write is one line naming the file, with no temporary left."""

    def write(self, path, *extra, umask=None, preexec=None):
        return subprocess.run([TOOL, "--textfile", path, "--prometheus=system", *extra, "--root", tree("two-batteries")],
                              capture_output=True, text=True, timeout=60,
                              preexec_fn=preexec if umask is None else (lambda: os.umask(umask)))

    def test_planted_names_are_not_followed(self):
        for dangling in (False, True):
            with self.subTest(dangling=dangling), tempfile.TemporaryDirectory() as directory, \
                    tempfile.TemporaryDirectory() as elsewhere:
                victim = os.path.join(elsewhere, "victim")
                if not dangling:
                    with open(victim, "w") as f:
                        f.write("precious\n")
                path = os.path.join(directory, "pelmora.prom")
                # The target itself too: the new file replaces the link.
                for name in ("pelmora.prom.tmp", ".pelmora.prom.tmp", "pelmora.prom"):
                    os.symlink(victim, os.path.join(directory, name))
                result = self.write(path)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertFalse(os.path.islink(path))
                self.assertIn("pelmora_system_remaining_ratio 0.630\n", read(path))
                if dangling:
                    self.assertFalse(os.path.lexists(victim), "a dangling link's target is never created")
                else:
                    self.assertEqual(read(victim), "precious\n")
                self.assertEqual(sorted(os.listdir(directory)), [".pelmora.prom.tmp", "pelmora.prom", "pelmora.prom.tmp"])

    def test_any_name_and_mode(self):
        for length in (1, 200, 255):
            with self.subTest(length=length), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, "p" * length)
                result = self.write(path, umask=0o077)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
                self.assertEqual(os.listdir(directory), ["p" * length], "no temporary left")

    def test_failed_writes_are_reported_and_the_watch_goes_on(self):
        with tempfile.TemporaryDirectory() as directory:
            # In the directory watched for temporaries, as the rename's is made there.
            taken = os.path.join(directory, "taken.prom")
            os.mkdir(taken)
            def small_files():
                # Writes past 16 bytes fail with EFBIG (and no signal).
                import resource
                import signal
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))

            written = os.path.join(directory, "written.prom")
            cases = (
                # name, target, the file each failure line must name, what the program starts with
                ("directory missing", os.path.join(directory, "missing", "x.prom"), os.path.join(directory, "missing"),
                 None),
                ("a directory in the target's place", taken, taken, None),
                ("a write that fails: the target, not the temporary", written, written + ":", small_files),
            )
            for name, path, named, preexec in cases:
                with self.subTest(name):
                    before = sorted(os.listdir(directory))
                    result = self.write(path, "--watch", "0.1", "--count", "3", preexec=preexec)
                    self.assertEqual(result.returncode, 1)
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 3, result.stderr)
                    for line in lines:
                        self.assertTrue(line.startswith("pelmora-info: cannot "), line)
                        self.assertIn(named, line)
                    self.assertEqual(sorted(os.listdir(directory)), before, "no temporary left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
