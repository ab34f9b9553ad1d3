#!/usr/bin/env python3
"""pelmora-info --log, --history and --html. A logger runs over a captured
tree that the test changes under it, one sample at a time (the test build's
clock: samples at chosen times, a handshake per sample): days of discharge
and charge with a capacity that wears, then the battery swapped for one with
another serial number, then a break and a second run. --history --json is
held against figures this test computes from what it wrote; the HTML is
parsed, and drawn by headless Chromium at a desktop's and a phone's width.
Then the kill loop and the databases that cannot be used.
Usage: history_test.py PELMORA_INFO_CLOCKED FIXTURES CHROMIUM"""
import calendar
import datetime
import hashlib
import html.parser
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
import zoneinfo

from power_supply_tree import set_attributes

# Absolute: some cases run the tool in another working directory.
TOOL = os.path.abspath(sys.argv.pop(1))
FIXTURES = os.path.abspath(sys.argv.pop(1))
CHROMIUM = sys.argv.pop(1)
os.environ["TZ"] = "UTC"  # days are local days; the test's are UTC
time.tzset()

STEP = 600  # seconds between samples
START = calendar.timegm((2026, 3, 2, 0, 0, 0))
DAY = 86400
DISCHARGING, CHARGING, FULL = "Discharging", "Charging", "Full"
STATE_CODE = {CHARGING: 1, DISCHARGING: 2, FULL: 3}


def run(*args, clock=None, **kwargs):
    env = dict(os.environ)
    if clock is not None:
        env["PELMORA_TEST_CLOCK"] = str(clock)
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120, env=env, **kwargs)


class Tree:
    """The energy laptop's tree, its battery and adapter changed in place as
    the kernel would: attribute files and the uevent record, replaced whole."""

    def __init__(self, root):
        self.root = root
        self.written = {}
        shutil.copytree(os.path.join(FIXTURES, "energy-laptop"), root)

    def _set(self, entry, values):
        # Only what changed, as the kernel's files change.
        values = {name: value for name, value in values.items() if self.written.get((entry, name)) != value}
        if not values:
            return
        self.written.update({(entry, name): value for name, value in values.items()})
        set_attributes(self.root, entry, values)

    def set(self, sample):
        self._set("AC", {"online": 1 if sample["ac"] else 0})
        rate = {DISCHARGING: 6000, CHARGING: 9000, FULL: 0}[sample["status"]]
        self._set("BAT0", {"serial_number": sample["serial"], "status": sample["status"],
                           "energy_now": sample["remaining"] * 1000, "energy_full": sample["full"] * 1000,
                           "energy_full_design": sample["design"] * 1000, "cycle_count": sample["cycles"],
                           "power_now": rate * 1000, "capacity": sample["remaining"] * 100 // sample["full"]})


def laptop_minute(minute, remaining, full, rate):
    """The state and charge at `minute` of a day: on the charger until 08:00,
    on battery until 14:00 at `rate` mW, charging back until full, then on
    the charger."""
    if minute < 8 * 60:
        return FULL, full
    if minute < 14 * 60:
        return DISCHARGING, remaining - rate * STEP // 3600
    if remaining < full:
        return CHARGING, min(full, remaining + 1500)
    return FULL, remaining


def day_of(sample_time, design, full, cycles, serial, rate):
    """A day's samples from midnight, by laptop_minute."""
    samples, remaining = [], full
    for k in range(DAY // STEP):
        status, remaining = laptop_minute(k * STEP // 60, remaining, full, rate)
        samples.append({"time": sample_time + k * STEP, "serial": serial, "status": status, "remaining": remaining,
                        "full": full, "design": design, "cycles": cycles, "ac": status != DISCHARGING})
    return samples


def scenario():
    """Two runs of samples: 14 days of the first battery, wearing 40 mWh and
    a cycle a day, then 3 of a replacement; after a break of 8 hours, a
    second run of 6 hours on battery."""
    first = []
    for d in range(14):
        first += day_of(START + d * DAY, 57000, 51300 - 40 * d, 187 + d, "3412", 6000 + 600 * (d % 3))
    for d in range(14, 17):
        first += day_of(START + d * DAY, 57000, 56500 - 10 * (d - 14), 3 + (d - 14), "SWAP-0001", 7200)
    second = [s for s in day_of(START + 17 * DAY, 57000, 56470, 6, "SWAP-0001", 7200)
              if 8 * 3600 <= s["time"] - START - 17 * DAY < 14 * 3600]
    return [first, second]


def log_run(tree, db, samples, sleeps=""):
    """One logger run, the tree set before each of its samples; `sleeps`
    ("AT:SECONDS,...") suspends the machine after the samples at those times."""
    go_read, go_write = os.pipe()
    done_read, done_write = os.pipe()
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(samples[0]["time"]),
               PELMORA_TEST_CLOCK_FDS="%d,%d" % (go_read, done_write), PELMORA_TEST_CLOCK_SLEEPS=sleeps)
    tree.set(samples[0])
    process = subprocess.Popen([TOOL, "--root", tree.root, "--log", db, "--watch", str(STEP),
                                "--count", str(len(samples))], env=env, pass_fds=(go_read, done_write),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(go_read)
    os.close(done_write)
    try:
        for sample in samples[1:]:
            if os.read(done_read, 1) != b"x":
                break
            tree.set(sample)
            os.write(go_write, b"x")
        out, err = process.communicate(timeout=120)
    finally:
        os.close(go_write)
        os.close(done_read)
    return process.returncode, out, err


def expected_history(runs, since):
    """The figures --history must give, by the logger's rules: a sample
    covers the time since its battery's previous one, unless the gap was
    longer than max(300 s, twice the interval); a discharging sample adds
    that time and what the remaining capacity fell by meanwhile."""
    break_after = max(300, 2 * STEP + 1)
    batteries = {}
    for samples in runs:
        for s in samples:
            battery = batteries.setdefault(s["serial"], {"all": [], "days": {}})
            previous = battery["all"][-1] if battery["all"] else None
            battery["all"].append(s)
            if s["time"] < since:
                continue
            gap = s["time"] - previous["time"] if previous else 0
            span = gap if 0 < gap <= break_after else 0
            date = time.strftime("%Y-%m-%d", time.gmtime(s["time"]))
            day = battery["days"].setdefault(date, {"date": date, "samples": 0, "on_battery_s": 0,
                                                    "energy_drawn_mwh": 0})
            day["samples"] += 1
            day.update(design_capacity_mwh=s["design"], full_charge_capacity_mwh=s["full"], cycle_count=s["cycles"],
                       end=(s["time"] // DAY + 1) * DAY - 1)
            if s["status"] == DISCHARGING and span > 0:
                day["on_battery_s"] += span
                day["energy_drawn_mwh"] += max(0, previous["remaining"] - s["remaining"])
    result = {}
    for serial, battery in batteries.items():
        days = list(battery["days"].values())
        if not days:
            continue
        for day in days:
            day["health_percent"] = 100 * day["full_charge_capacity_mwh"] / day["design_capacity_mwh"]
            day["average_discharge_mw"] = (day["energy_drawn_mwh"] * 3600 // day["on_battery_s"]
                                           if day["on_battery_s"] else None)
        on_battery = sum(d["on_battery_s"] for d in days)
        drawn = sum(d["energy_drawn_mwh"] for d in days)
        rate = drawn * 3600 / on_battery if on_battery else None
        last = days[-1]

        def fit(xs, ys):
            n = len(xs)
            mx, my = sum(xs) / n, sum(ys) / n
            sxx = sum((x - mx) ** 2 for x in xs)
            if n < 2 or sxx == 0:
                return None
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
            return slope, my - slope * mx

        healths = [d["health_percent"] for d in days]
        # Under 14 days of readings there is no trend, only the days it needs.
        needs = max(0, 14 - len(days))
        by_day = fit([d["end"] / DAY for d in days], healths) if not needs else None
        by_cycle = fit([d["cycle_count"] for d in days], healths) if not needs else None
        eighty = None
        if by_day and by_day[0] < 0:
            eighty = time.strftime("%Y-%m-%d", time.gmtime((80 - by_day[1]) / by_day[0] * DAY))
        result[serial] = {
            "days": days, "samples": sum(d["samples"] for d in days),
            "full_charge_capacity_mwh": last["full_charge_capacity_mwh"], "cycle_count": last["cycle_count"],
            "estimates": {"on_battery_s": on_battery, "energy_drawn_mwh": drawn,
                          "at_full_charge_s": round(last["full_charge_capacity_mwh"] * 3600 / rate) if rate else None,
                          "at_design_capacity_s": round(last["design_capacity_mwh"] * 3600 / rate) if rate else None},
            "trend": {"days": len(days), "needs_days": needs,
                      "wear_per_month_percent": -by_day[0] * 365.2425 / 12 if by_day else None,
                      "wear_per_100_cycles_percent": -by_cycle[0] * 100 if by_cycle else None,
                      "reaches_80_percent": eighty},
        }
    return result


def integrity(db):
    connection = sqlite3.connect(db)
    try:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        connection.close()


def count(db, table="sample"):
    """The rows of `table`; 0 while the logger has not made it yet."""
    connection = sqlite3.connect(db)
    try:
        if not connection.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchall():
            return 0
        return connection.execute("SELECT count(*) FROM " + table).fetchone()[0]
    finally:
        connection.close()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class History(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pelmora-history-")
        cls.db = os.path.join(cls.work, "history.db")
        tree = Tree(os.path.join(cls.work, "tree"))
        cls.runs = scenario()
        cls.results = [log_run(tree, cls.db, samples) for samples in cls.runs]
        cls.end = cls.runs[-1][-1]["time"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_logger_runs_quietly_and_keeps_every_sample(self):
        for code, out, err in self.results:
            self.assertEqual((code, out, err), (0, b"", b""))
        written = sum(len(samples) for samples in self.runs)
        self.assertEqual(count(self.db), written)
        self.assertEqual(count(self.db, "system_sample"), written)
        connection = sqlite3.connect(self.db)
        # The swap started a series of its own; the capacities are a row
        # each time they changed, not one a sample.
        self.assertEqual(connection.execute("SELECT manufacturer, model, serial_number FROM battery ORDER BY id").fetchall(),
                         [("SMP", "5B10W13930", "3412"), ("SMP", "5B10W13930", "SWAP-0001")])
        self.assertEqual(connection.execute("SELECT count(*) FROM capacity").fetchone()[0], 14 + 4)
        self.assertEqual(connection.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(connection.execute("PRAGMA user_version").fetchone()[0], 2)
        self.assertEqual(connection.execute("PRAGMA page_size").fetchone()[0], 512)
        connection.close()

    def check_history(self, since_days):
        args = ["--history", self.db, "--json"] + (["--since", str(since_days)] if since_days else [])
        result = run(*args, clock=self.end)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        # The last days before the record's last sample, that second excluded.
        expected = expected_history(self.runs, self.end - since_days * DAY + 1 if since_days else -1)
        self.assertEqual([b["serial_number"] for b in report["batteries"]], list(expected))
        for battery in report["batteries"]:
            want = expected[battery["serial_number"]]
            with self.subTest(since=since_days, battery=battery["serial_number"]):
                self.assertEqual(battery["samples"], want["samples"])
                self.assertEqual((battery["full_charge_capacity_mwh"], battery["cycle_count"]),
                                 (want["full_charge_capacity_mwh"], want["cycle_count"]))
                self.assertEqual(len(battery["days"]), len(want["days"]))
                for got, day in zip(battery["days"], want["days"]):
                    for key in ("date", "samples", "on_battery_s", "energy_drawn_mwh", "average_discharge_mw",
                                "full_charge_capacity_mwh", "design_capacity_mwh", "cycle_count"):
                        self.assertEqual(got[key], day[key], (day["date"], key))
                    self.assertAlmostEqual(got["health_percent"], day["health_percent"], delta=0.051)
                for key, value in want["estimates"].items():
                    self.assertLessEqual(abs(battery["estimates"][key] - value), 1, key)
                trend = battery["trend"]
                self.assertEqual((trend["days"], trend["needs_days"], trend["reaches_80_percent"]),
                                 (want["trend"]["days"], want["trend"]["needs_days"], want["trend"]["reaches_80_percent"]))
                for key in ("wear_per_month_percent", "wear_per_100_cycles_percent"):
                    if want["trend"][key] is None:
                        self.assertIsNone(trend[key], key)
                    else:
                        self.assertAlmostEqual(trend[key], want["trend"][key], delta=0.0006)
        return report, expected

    def test_history_json_agrees_with_what_was_written(self):
        report, expected = self.check_history(0)
        first = report["batteries"][0]
        # The figures the scenario was built to give, as a reader sees them:
        # 40 mWh a day of 57000 is 2.14 % of design a month, a cycle a day.
        self.assertAlmostEqual(first["trend"]["wear_per_month_percent"], 40 / 570 * 365.2425 / 12, delta=0.001)
        self.assertAlmostEqual(first["trend"]["wear_per_100_cycles_percent"], 40 / 570 * 100, delta=0.001)
        self.assertEqual(first["days"][0]["on_battery_s"], 6 * 3600)
        self.assertEqual(first["days"][0]["energy_drawn_mwh"], 36000)
        self.assertEqual(first["days"][0]["average_discharge_mw"], 6000)
        # Rounded to a tenth: 51.260 Wh of 57.000, and the battery's last
        # 50.780 Wh of 57.000.
        self.assertEqual(first["days"][1]["health_percent"], 89.9)
        self.assertEqual(first["health_percent"], 89.1)
        # The second run began after a break: its first sample adds no time.
        last_day = report["batteries"][1]["days"][-1]
        self.assertEqual(last_day["on_battery_s"], 35 * STEP)

    def test_a_restart_with_the_same_capacity_adds_no_capacity_row(self):
        # The logger learns the last capacity row again on start, cycle count
        # included, so only a change writes one.
        work = tempfile.mkdtemp(prefix="pelmora-history-restart-")
        try:
            db = os.path.join(work, "history.db")
            tree = Tree(os.path.join(work, "tree"))
            sample = self.runs[0][0]
            for k in range(2):
                self.assertEqual(log_run(tree, db, [dict(sample, time=sample["time"] + k * DAY)])[0], 0)
            connection = sqlite3.connect(db)
            self.assertEqual(connection.execute("SELECT count(*) FROM capacity").fetchone()[0], 1)
            self.assertEqual(count(db), 2)
            connection.close()
        finally:
            shutil.rmtree(work)

    def test_since_keeps_the_last_days(self):
        report, _ = self.check_history(3)
        self.assertEqual([b["serial_number"] for b in report["batteries"]], ["SWAP-0001"])
        self.assertEqual(report["since_days"], 3)

    def test_text_report(self):
        result = run("--history", self.db, clock=self.end)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Battery SMP 5B10W13930, serial 3412\n", result.stdout)
        self.assertIn("Battery SMP 5B10W13930, serial SWAP-0001\n", result.stdout)
        self.assertIn("  2026-03-02     51.300 Wh  90.0 %     187        6:00   36.000 Wh    6.000 W       0:00       17:50\n",
                      result.stdout)

    def test_html_report(self):
        page = os.path.join(self.work, "report.html")
        result = run("--history", self.db, "--html", page, clock=self.end)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        with open(page, encoding="utf-8") as f:
            text = f.read()
        parser = PageParser()
        parser.feed(text)
        parser.close()
        self.assertEqual(parser.problems, [])
        self.assertEqual(parser.open, [], "every element closed")
        # Per battery: the charge, capacity, usage and trend charts, each with
        # its axes and labels in units.
        self.assertEqual(len(parser.charts), 8)
        for chart in parser.charts:
            self.assertGreaterEqual(chart["marks"], 1, chart["label"])
            self.assertTrue(any(u in chart["texts"] for u in ("charge (%)", "capacity (Wh)", "on battery",
                                                              "health (% of design)")), chart["label"])
        self.assertIn("SWAP-0001", parser.text)
        self.assertIn("on external power", parser.text)
        self.assertIn("Reaches 80 % of design", parser.text)
        self.assertIn('<td>51.260 Wh</td><td>89.9 %</td>', text)
        blank = os.path.join(self.work, "blank.html")
        with open(blank, "w", encoding="utf-8") as f:
            f.write(MARKS.sub("", text))
        shots, blanks = render_page(page, self.work), render_page(blank, self.work)
        for name, pixels in shots.items():
            with self.subTest(width=name):
                for colour, what in CHART_COLOURS.items():
                    drawn = pixels.get(colour, 0) - blanks[name].get(colour, 0)
                    self.assertGreater(drawn, LEAST_PIXELS, "%s: %s not drawn" % (name, what))


TWO_BATTERIES = os.path.join(FIXTURES, "two-batteries")
LOG_STEP = 60


def start_logger(db, clock, *extra, **kwargs):
    """A logger over the two batteries, on the test clock: a sample a minute
    of clock time, as fast as it can write them, until it is stopped."""
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(clock))
    return subprocess.Popen([TOOL, "--root", TWO_BATTERIES, "--log", db, "--watch", str(LOG_STEP), *extra], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def log_samples(db, clock, samples):
    process = start_logger(db, clock, "--count", str(samples))
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0 and out == b"" and err == b"", err


def sample_times(db):
    """The times of the system's samples, and the times that lack one of the
    two batteries' samples or have too many: a sample is whole or absent."""
    if count(db, "system_sample") == 0:
        return [], []
    connection = sqlite3.connect(db)
    try:
        times = [t for (t,) in connection.execute("SELECT time FROM system_sample ORDER BY time")]
        broken = connection.execute(
            "SELECT s.time FROM system_sample s LEFT JOIN (SELECT time, count(*) AS n FROM sample GROUP BY time) b "
            "ON b.time = s.time WHERE coalesce(b.n, 0) != 2 "
            "UNION SELECT time FROM sample WHERE time NOT IN (SELECT time FROM system_sample)").fetchall()
        return times, broken
    finally:
        connection.close()


class Reliability(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelmora-history-")
        self.db = os.path.join(self.work, "history.db")

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_kill_loop_loses_at_most_the_sample_in_flight(self):
        clock, runs = START, []
        for round_ in range(100):
            before = count(self.db, "system_sample")
            logger = start_logger(self.db, clock)
            # Killed at moments spread over opening, the first samples and
            # later ones; a reader's view just before the kill is what was
            # committed, and all of it must survive. Every fifth round is
            # killed within its first 40 ms, wherever the logger is then; the
            # others once it has committed 1 to 4 samples of its own, and a
            # moment later, so that a loaded machine moves no kill to before
            # the first sample.
            if round_ % 5 == 0:
                time.sleep(0.002 * (round_ % 25))
            else:
                deadline = time.monotonic() + 60
                while count(self.db, "system_sample") < before + round_ % 5:
                    self.assertLess(time.monotonic(), deadline, "round %d: the logger wrote no sample" % round_)
                    time.sleep(0.001)
                time.sleep(0.001 * (round_ % 7))
            if round_ % 10 == 9 and count(self.db, "system_sample") > 0:
                # The history reads while the logger writes.
                result = subprocess.run([TOOL, "--history", self.db, "--json"], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(json.loads(result.stdout)["batteries"])
            committed = count(self.db, "system_sample")
            logger.send_signal(signal.SIGKILL)
            logger.communicate(timeout=60)
            self.assertEqual(integrity(self.db), "ok", "round %d" % round_)
            times, broken = sample_times(self.db)
            self.assertEqual(broken, [], "round %d: a sample without all its batteries" % round_)
            self.assertGreaterEqual(len(times), committed, "round %d: committed samples lost" % round_)
            run_times = [t for t in times if t >= clock]
            # Every round's samples are its first ones in order: nothing is
            # missing but the tail the kill cut off.
            self.assertEqual(run_times, [clock + k * LOG_STEP for k in range(len(run_times))], "round %d" % round_)
            runs.append(len(run_times))
            clock += (len(run_times) + 10) * LOG_STEP
        self.assertGreater(sum(1 for n in runs if n > 0), 50, "the logger wrote in most rounds")

    def make_history(self, samples=20):
        log_samples(self.db, START, samples)
        return digest(self.db)

    def corrupt(self):
        with open(self.db, "wb") as f:
            f.write(b"this is not a database, but it is long enough to look like one " * 128)

    def damage(self):
        # Garbage over the root page of the samples' table, the file's
        # header left whole.
        connection = sqlite3.connect(self.db)
        (root,) = connection.execute("SELECT rootpage FROM sqlite_master WHERE name = 'sample'").fetchone()
        (size,) = connection.execute("PRAGMA page_size").fetchone()
        connection.close()
        with open(self.db, "r+b") as f:
            f.seek((root - 1) * size)
            f.write(b"\xff" * size)

    def foreign(self):
        connection = sqlite3.connect(self.db)
        connection.execute("CREATE TABLE notes (text TEXT)")
        connection.close()

    def newer(self):
        connection = sqlite3.connect(self.db)
        connection.execute("PRAGMA user_version = 7")
        connection.close()

    def foreign_at_our_version(self):
        # Another program's tables under our version number: refused before
        # its journal mode (delete) is switched.
        connection = sqlite3.connect(self.db)
        connection.execute("CREATE TABLE notes (text TEXT)")
        connection.execute("PRAGMA user_version = 1")
        connection.close()

    BAD = [
        # (case, made from a history, what is done to it, the message)
        ("corrupt", False, corrupt, "it is not a history database, or it is damaged"),
        ("damaged", True, damage, "it is not a history database, or it is damaged"),
        ("another program's", False, foreign, "it holds tables of another program"),
        ("newer", True, newer, "it was written by a newer pelmora-info (schema 7, this one knows 2)"),
        ("another program's at our version", False, foreign_at_our_version, "it holds tables of another program"),
    ]

    def check_refused(self, args, message, **kwargs):
        before = digest(self.db)
        result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, PELMORA_TEST_CLOCK=str(START + DAY)), **kwargs)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn(message, result.stderr)
        self.assertEqual(digest(self.db), before, "the file is left as it was")
        return result

    def test_unusable_databases_are_refused_and_left_alone(self):
        for case, from_history, spoil, message in self.BAD:
            with self.subTest(case=case):
                for name in (self.db, self.db + "-wal", self.db + "-shm"):
                    if os.path.exists(name):
                        os.remove(name)
                if from_history:
                    log_samples(self.db, START, 400)
                spoil(self)
                self.check_refused(["--root", TWO_BATTERIES, "--log", self.db],
                                   "pelmora-info: cannot log to %s: %s" % (self.db, message))
                self.check_refused(["--history", self.db],
                                   "pelmora-info: cannot read the history in %s: %s" % (self.db, message))

    def test_read_only_database(self):
        log_samples(self.db, START, 20)
        os.chmod(self.db, 0o444)
        # Root writes to any file: the case runs as nobody.
        as_user = {}
        if os.getuid() == 0:
            os.chmod(self.work, 0o755)
            as_user = {"user": 65534, "group": 65534, "extra_groups": []}
        self.check_refused(["--root", TWO_BATTERIES, "--log", self.db],
                           "pelmora-info: cannot log to %s: it is read-only" % self.db, **as_user)
        # Reading needs no write.
        result = subprocess.run([TOOL, "--history", self.db, "--json"], capture_output=True, text=True, timeout=60,
                                **as_user)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["batteries"][0]["samples"], 20)

    def test_full_disk(self):
        log_samples(self.db, START, 400)
        before = count(self.db, "system_sample")

        def limit_file_size():
            # A file may grow to 96 KiB, no more: the log fills it after a
            # few samples. The signal is ignored, so the write fails instead.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (96 * 1024, 96 * 1024))

        logger = start_logger(self.db, START + DAY, preexec_fn=limit_file_size)
        out, err = logger.communicate(timeout=120)
        self.assertEqual((logger.returncode, out), (1, b""))
        # A file at its size limit fails its writes as a full disk does,
        # or (a write that starts past the limit) as a failed write.
        self.assertRegex(err.decode(), r"^pelmora-info: cannot log to %s: (the disk is full|writing it failed) \(.*\)\n$"
                         % re.escape(self.db))
        self.assertEqual(integrity(self.db), "ok")
        times, broken = sample_times(self.db)
        self.assertEqual(broken, [])
        self.assertGreater(len(times), before, "the samples before the disk filled are kept")
        added = [t for t in times if t >= START + DAY]
        self.assertEqual(added, [START + DAY + k * LOG_STEP for k in range(len(added))])

    def test_busy_database_waits_then_fails(self):
        log_samples(self.db, START, 20)
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            began = time.monotonic()
            self.check_refused(["--root", TWO_BATTERIES, "--log", self.db],
                               "pelmora-info: cannot log to %s: another program is writing to it (waited 2 s)" % self.db)
            self.assertGreaterEqual(time.monotonic() - began, 1.9, "it waited before giving up")
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        log_samples(self.db, START + DAY, 1)
        self.assertEqual(count(self.db, "system_sample"), 21, "once free, it logs")

    def test_monitor_drives_the_logger(self):
        tree = Tree(os.path.join(self.work, "tree"))
        sample = {"serial": "3412", "status": DISCHARGING, "remaining": 38475, "full": 51300, "design": 57000,
                  "cycles": 187, "ac": False}
        tree.set(sample)
        # The real clock: a sample on start, then one on the change.
        logger = subprocess.Popen([TOOL, "--root", tree.root, "--log", self.db, "--monitor", "--count", "2"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(600):
                if os.path.exists(self.db) and count(self.db) == 1:
                    break
                time.sleep(0.05)
            time.sleep(1.1)  # a sample a second at most
            # One entry changed: one change to report.
            tree.set(dict(sample, status=CHARGING, remaining=38500))
            out, err = logger.communicate(timeout=60)
        finally:
            if logger.poll() is None:
                logger.kill()
                logger.communicate()
        self.assertEqual((logger.returncode, out, err), (0, b"", b""))
        connection = sqlite3.connect(self.db)
        self.assertEqual(connection.execute("SELECT state, remaining FROM sample ORDER BY time").fetchall(),
                         [(STATE_CODE[DISCHARGING], 38475), (STATE_CODE[CHARGING], 38500)])
        self.assertEqual(count(self.db, "system_sample"), 2)
        # The real clocks: the machine did not sleep between the two (the
        # first of a run has no time slept to tell).
        self.assertEqual(connection.execute("SELECT slept FROM system_sample ORDER BY time").fetchall(), [(None,), (0,)])
        connection.close()

    def test_missing_history_is_not_made(self):
        result = subprocess.run([TOOL, "--history", self.db], capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "pelmora-info: cannot read the history in %s: it cannot be opened (No such file or directory)\n"
                          % self.db))
        self.assertFalse(os.path.exists(self.db))


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))


def remove_attribute(root, entry, name):
    """The attribute gone, as from a driver that has none: its file and its
    uevent line."""
    path = os.path.join(root, entry)
    with open(os.path.join(path, "uevent"), encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("POWER_SUPPLY_%s=" % name.upper())]
    with open(os.path.join(path, "uevent"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.remove(os.path.join(path, name))


def history_json(db, **kwargs):
    result = subprocess.run([TOOL, "--history", db, "--json"], capture_output=True, text=True, timeout=60, **kwargs)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def history_text(db, **kwargs):
    result = subprocess.run([TOOL, "--history", db], capture_output=True, text=True, timeout=60, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout


def history_page(db, page):
    result = subprocess.run([TOOL, "--history", db, "--html", page], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    with open(page, encoding="utf-8") as f:
        return f.read()


class HeldLogger:
    """A logger of two samples on the test clock, held after its first
    until finish() lets it take the second and end."""

    def __init__(self, root, db, clock):
        go_read, self.go = os.pipe()
        self.done, done_write = os.pipe()
        self.process = subprocess.Popen([TOOL, "--root", root, "--log", db, "--watch", str(LOG_STEP), "--count", "2"],
                                        env=dict(os.environ, PELMORA_TEST_CLOCK=str(clock),
                                                 PELMORA_TEST_CLOCK_FDS="%d,%d" % (go_read, done_write)),
                                        pass_fds=(go_read, done_write), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(go_read)
        os.close(done_write)

    def __enter__(self):
        assert os.read(self.done, 1) == b"x", "the first sample"
        return self

    def finish(self):
        """Its status, output and errors."""
        os.write(self.go, b"x")
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out, err

    def __exit__(self, *_):
        os.close(self.go)
        os.close(self.done)
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class Faults(unittest.TestCase):
    """Faults met in use: clocks, a second logger, files that are not
    databases, and figures a battery does not report."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelmora-history-")
        self.db = os.path.join(self.work, "history.db")

    def tearDown(self):
        os.chmod(self.work, 0o700)
        shutil.rmtree(self.work)

    def log_once(self, root, clock):
        result = subprocess.run([TOOL, "--root", root, "--log", self.db], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, PELMORA_TEST_CLOCK=str(clock)))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_clock_set_back_keeps_logging(self):
        ahead = START + 5 * 365 * DAY
        log_samples(self.db, ahead, 3)
        for run_start, samples in ((START, 100), (START + 100 * LOG_STEP, 5)):
            logger = start_logger(self.db, run_start, "--count", str(samples))
            out, err = logger.communicate(timeout=120)
            self.assertEqual((logger.returncode, out), (0, b""))
            # Once a run, however many samples it takes behind the record.
            self.assertEqual(err.decode(), "pelmora-info: %s: the clock went back: the database has samples up to %s; "
                             "logging goes on from %s\n" % (self.db, iso(ahead + 2 * LOG_STEP), iso(run_start)))
        times, broken = sample_times(self.db)
        self.assertEqual(broken, [])
        self.assertEqual(times, [START + k * LOG_STEP for k in range(105)] + [ahead + k * LOG_STEP for k in range(3)])
        # The first sample behind the record starts a series: no time across
        # the jump. The second run goes on from the first's last sample.
        for battery in history_json(self.db)["batteries"]:
            self.assertEqual(battery["estimates"]["on_battery_s"], (104 + 2) * LOG_STEP, battery["serial_number"])

    def test_a_second_logger_stops_at_once_and_readers_read(self):
        log_samples(self.db, START, 20)
        with HeldLogger(TWO_BATTERIES, self.db, START + DAY) as first:
            # The first has taken its first sample and waits for the next.
            before = [digest(name) for name in (self.db, self.db + "-wal")]
            second = subprocess.run([TOOL, "--root", TWO_BATTERIES, "--log", self.db, "--watch", str(LOG_STEP),
                                     "--count", "3"], capture_output=True, text=True, timeout=60,
                                    env=dict(os.environ, PELMORA_TEST_CLOCK=str(START + 2 * DAY)))
            self.assertEqual((second.returncode, second.stdout, second.stderr),
                             (1, "", "pelmora-info: cannot log to %s: another logger is writing to it\n" % self.db))
            self.assertEqual([digest(name) for name in (self.db, self.db + "-wal")], before)
            self.assertEqual(history_json(self.db)["batteries"][0]["samples"], 21)
            self.assertEqual(first.finish(), (0, b"", b""))
        # Once the first has gone, the next logger logs.
        log_samples(self.db, START + 3 * DAY, 1)
        self.assertEqual(count(self.db, "system_sample"), 23)

    def test_paths_that_are_not_regular_files_are_refused_at_once(self):
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        log_samples(self.db, START, 5)
        beside = os.path.join(self.work, "beside.db")
        shutil.copy(self.db, beside)
        os.mkfifo(beside + "-wal")
        page = os.path.join(self.work, "page.html")
        rows = [
            ("a FIFO", fifo, "it is not a regular file"),
            ("a directory", self.work, "it is not a regular file"),
            ("a FIFO for its log", beside, "its wal file, %s-wal, is not a regular file" % beside),
        ]
        for case, path, message in rows:
            for doing, args in (("cannot read the history in", ["--history", path]),
                                ("cannot read the history in", ["--history", path, "--html", page]),
                                ("cannot log to", ["--root", TWO_BATTERIES, "--log", path])):
                with self.subTest(case=case, args=args[-2]):
                    # An open that waited for a writer would pass the timeout.
                    result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
                    self.assertEqual((result.returncode, result.stderr),
                                     (1, "pelmora-info: %s %s: %s\n" % (doing, path, message)))
        self.assertFalse(os.path.exists(page))
        self.assertEqual(stat.S_IFMT(os.stat(beside + "-wal").st_mode), stat.S_IFIFO)

    def as_other_user(self):
        """Root writes to any directory: such cases run as nobody, who owns
        the database and not the directory. Another user runs them as itself
        with the directory made read-only."""
        if os.getuid() == 0:
            os.chmod(self.work, 0o755)
            for name in os.listdir(self.work):
                os.chown(os.path.join(self.work, name), 65534, 65534)
            return {"user": 65534, "group": 65534, "extra_groups": []}
        os.chmod(self.work, 0o555)
        return {}

    def test_a_writable_database_in_a_directory_that_is_not(self):
        log_samples(self.db, START, 20)
        # A working directory the user may write to, which is not the
        # database's.
        elsewhere = os.path.join(self.work, "elsewhere")
        os.mkdir(elsewhere)
        as_user = self.as_other_user()
        unwritable = "the file may be written, but not its directory, so SQLite cannot make its journal beside it"

        def journal_delete(_):
            os.remove(self.db + "-wal")
            os.remove(self.db + "-shm")
            connection = sqlite3.connect(self.db)
            connection.execute("PRAGMA journal_mode = delete")
            connection.close()

        def log_of_another_user(_):
            # Its write-ahead log left by a run as another user (root's,
            # before the service's).
            connection = sqlite3.connect(self.db)
            connection.execute("PRAGMA wal_autocheckpoint = 0")
            connection.execute("INSERT INTO system_sample (time, ac_line) VALUES (?, 1)", (START + 2 * DAY,))
            connection.commit()
            shutil.copy(self.db + "-wal", self.db + "-kept")
            connection.close()
            os.rename(self.db + "-kept", self.db + "-wal")
            os.chmod(self.db + "-wal", 0o444)

        def shared_memory_of_another_user(_):
            # Its log may be written, its shared memory not.
            os.chmod(self.db + "-wal", 0o666)
            with open(self.db + "-shm", "wb") as f:
                f.write(b"\0" * 32768)
            os.chmod(self.db + "-shm", 0o444)

        rows = [
            # (case, what is done first, whether the directory may be
            # written, the path as given, the working directory, the message)
            ("write-ahead log", None, False, self.db, elsewhere, unwritable),
            ("a path relative to it", None, False, "history.db", self.work, unwritable),
            ("a log it may not write", log_of_another_user, True, self.db, elsewhere,
             "the file may be written, but not its wal file, %s-wal" % self.db),
            ("shared memory it may not write", shared_memory_of_another_user, True, self.db, elsewhere,
             "the file may be written, but not its shm file, %s-shm" % self.db),
            ("rollback journal", journal_delete, False, self.db, elsewhere, unwritable),
            ("newer", Reliability.newer, False, self.db, elsewhere,
             "it was written by a newer pelmora-info (schema 7, this one knows 2)"),
        ]
        for case, change, writable, path, cwd, message in rows:
            with self.subTest(case=case):
                if change is not None:
                    os.chmod(self.work, 0o755)
                    change(self)
                os.chmod(self.work, 0o777 if writable else 0o755 if as_user else 0o555)
                before = digest(self.db)
                result = subprocess.run([TOOL, "--root", TWO_BATTERIES, "--log", path], capture_output=True, text=True,
                                        timeout=60, cwd=cwd, env=dict(os.environ, PELMORA_TEST_CLOCK=str(START + DAY)),
                                        **as_user)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "pelmora-info: cannot log to %s: %s\n" % (path, message)))
                self.assertEqual(digest(self.db), before)
                if change is None or change is journal_delete:
                    self.assertEqual(history_json(self.db, **as_user)["batteries"][0]["samples"], 20)

    def test_a_log_beside_a_database_it_cannot_share_is_not_passed_over(self):
        # A reader that may not make the shared-memory file reads the file as
        # it stands only when no log lies beside it: samples in the log would
        # be missed, and a logger may be writing.
        log_samples(self.db, START, 20)
        connection = sqlite3.connect(self.db)
        connection.execute("PRAGMA wal_autocheckpoint = 0")
        connection.execute("INSERT INTO system_sample (time, ac_line) VALUES (?, 1)", (START + DAY,))
        connection.commit()
        shutil.copy(self.db + "-wal", self.db + "-kept")
        connection.close()
        os.rename(self.db + "-kept", self.db + "-wal")
        if os.path.exists(self.db + "-shm"):
            os.remove(self.db + "-shm")
        as_user = self.as_other_user()
        result = subprocess.run([TOOL, "--history", self.db], capture_output=True, text=True, timeout=60, **as_user)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertTrue(result.stderr.startswith("pelmora-info: cannot read the history in %s: " % self.db), result.stderr)
        os.remove(self.db + "-wal")
        self.assertEqual(history_json(self.db, **as_user)["batteries"][0]["samples"], 20)

    def test_an_unreadable_database(self):
        log_samples(self.db, START, 2)
        as_user = self.as_other_user()
        os.chmod(self.db, 0)
        for doing, args in (("cannot read the history in", ["--history", self.db]),
                            ("cannot log to", ["--root", TWO_BATTERIES, "--log", self.db])):
            result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60, **as_user)
            self.assertEqual((result.returncode, result.stderr),
                             (1, "pelmora-info: %s %s: access is denied (Permission denied)\n" % (doing, self.db)))

    def test_with_standard_input_closed(self):
        # A service may start with descriptor 0 closed: the database's own
        # descriptor may then be 0.
        closed = {"preexec_fn": lambda: os.close(0)}
        result = subprocess.run([TOOL, "--root", TWO_BATTERIES, "--log", self.db], capture_output=True, text=True,
                                timeout=60, env=dict(os.environ, PELMORA_TEST_CLOCK=str(START)), **closed)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(history_json(self.db, **closed)["batteries"][0]["samples"], 1)

    def test_samples_within_one_second_write_one(self):
        logger = start_logger(self.db, START, "--watch", "0.1", "--count", "25")
        out, err = logger.communicate(timeout=60)
        self.assertEqual((logger.returncode, out, err), (0, b"", b""))
        self.assertEqual(sample_times(self.db), ([START, START + 1, START + 2], []))

    def test_a_series_breaks_after_its_limit(self):
        # Samples one at a time: a series goes on across 300 s, not 301.
        for clock in (START, START + 300, START + 601):
            self.log_once(TWO_BATTERIES, clock)
        for battery in history_json(self.db)["batteries"]:
            self.assertEqual(battery["estimates"]["on_battery_s"], 300)

    def test_charge_that_rose_before_a_discharging_sample_is_no_use(self):
        tree = Tree(os.path.join(self.work, "tree"))
        sample = {"serial": "3412", "full": 51300, "design": 57000, "cycles": 187}
        # Charging, then unplugged: the second sample discharges with more
        # charge than the first had. Only the two intervals after it count.
        # The last sample a second after the one before: its energy counts.
        for clock, status, remaining in ((0, CHARGING, 30000), (60, DISCHARGING, 30500), (120, DISCHARGING, 29500),
                                         (180, DISCHARGING, 28500), (181, DISCHARGING, 28400)):
            tree.set(dict(sample, status=status, remaining=remaining, ac=status != DISCHARGING))
            self.log_once(tree.root, START + clock)
        (battery,) = history_json(self.db)["batteries"]
        self.assertEqual((battery["estimates"]["on_battery_s"], battery["estimates"]["energy_drawn_mwh"]), (121, 2100))
        self.assertEqual(battery["estimates"]["average_discharge_mw"], 2100 * 3600 // 121)
        self.assertEqual(battery["days"][0]["average_discharge_mw"], 2100 * 3600 // 121)

    def check_no_health(self, db, case):
        report = history_json(db)
        for battery in report["batteries"]:
            self.assertIsNone(battery["health_percent"], case)
            self.assertEqual([day["health_percent"] for day in battery["days"]], [None] * len(battery["days"]), case)
            self.assertEqual(battery["trend"]["days"], 0, case)
        text = history_text(db)
        self.assertNotIn("(health", text, case)
        self.assertRegex(text, r"\n  \d{4}-\d\d-\d\d +(unknown|[\d.]+ (%|Wh))  unknown ", case)
        page = history_page(db, os.path.join(self.work, "page.html"))
        self.assertIn('<div class="card "><span>Health</span><b>unknown</b></div>', page, case)
        self.assertNotRegex(page, r'class="card (good|fair|poor)"', case)
        return report

    def test_a_battery_that_reports_a_percentage_has_no_health_nor_energy(self):
        root = os.path.join(self.work, "tree")
        shutil.copytree(os.path.join(FIXTURES, "percent-only"), root)
        for k, capacity in enumerate((75, 74, 73, 72)):
            set_attributes(root, "BAT0", {"capacity": capacity})
            self.log_once(root, START + k * LOG_STEP)
        (battery,) = self.check_no_health(self.db, "as logged")["batteries"]
        self.assertEqual((battery["capacity_unit"], battery["design_capacity_mwh"], battery["design_capacity_percent"]),
                         ("percent", None, 100))
        day = battery["days"][0]
        self.assertEqual((day["on_battery_s"], day["energy_drawn_mwh"], day["drawn_percent"], day["average_discharge_mw"]),
                         (3 * LOG_STEP, None, 3, None))
        self.assertEqual((battery["estimates"]["energy_drawn_mwh"], battery["estimates"]["drawn_percent"],
                          battery["estimates"]["average_discharge_mw"]), (None, 3, None))
        text = history_text(self.db)
        self.assertIn("  time on battery:      0:03, 3 % drawn\n", text)
        self.assertIn("  battery life:         unknown (the battery reports a percentage, not its energy)\n", text)
        self.assertIn("  %s       unknown  unknown       -        0:03         3 %%          -       0:00        0:00\n"
                      % time.strftime("%Y-%m-%d", time.gmtime(START)), text)
        # A database of an earlier logger, which kept the layer's 100 % as
        # the full charge: still no health.
        connection = sqlite3.connect(self.db)
        connection.execute("UPDATE capacity SET full = 100")
        connection.commit()
        connection.close()
        self.check_no_health(self.db, "with a full charge of 100 %")

    def test_a_battery_without_a_full_charge_has_no_health(self):
        tree = Tree(os.path.join(self.work, "tree"))
        remove_attribute(tree.root, "BAT0", "energy_full")
        for k in range(3):
            self.log_once(tree.root, START + k * LOG_STEP)
        (battery,) = self.check_no_health(self.db, "no energy_full")["batteries"]
        self.assertEqual((battery["design_capacity_mwh"], battery["full_charge_capacity_mwh"]), (57000, None))
        text = history_text(self.db)
        self.assertIn("  full-charge capacity: unknown\n", text)
        self.assertIn("  battery life:         unknown (no energy drawn was measured)\n", text)
        # Energy drawn now, and still no battery life at full charge.
        for k, energy in enumerate((38000, 37000), start=3):
            set_attributes(tree.root, "BAT0", {"energy_now": energy * 1000})
            self.log_once(tree.root, START + k * LOG_STEP)
        self.assertIn("  battery life:         unknown (the full-charge capacity is unknown)\n", history_text(self.db))
        # The driver reports it again (in its place in the record) while a
        # logger runs: kept, whatever the reads before it lacked.
        with HeldLogger(tree.root, self.db, START + 5 * LOG_STEP) as logger:
            uevent = os.path.join(tree.root, "BAT0", "uevent")
            with open(uevent, encoding="utf-8") as f:
                record = f.read().replace("POWER_SUPPLY_ENERGY_NOW=",
                                          "POWER_SUPPLY_ENERGY_FULL=51300000\nPOWER_SUPPLY_ENERGY_NOW=")
            with open(uevent + ".new", "w", encoding="utf-8") as f:
                f.write(record)
            os.replace(uevent + ".new", uevent)
            with open(os.path.join(tree.root, "BAT0", "energy_full"), "w", encoding="utf-8") as f:
                f.write("51300000\n")
            self.assertEqual(logger.finish(), (0, b"", b""))
        (battery,) = history_json(self.db)["batteries"]
        self.assertEqual((battery["full_charge_capacity_mwh"], battery["health_percent"]), (51300, 90.0))

    def test_no_health_without_a_design_capacity(self):
        log_samples(self.db, START, 3)
        for design in (0, None):
            connection = sqlite3.connect(self.db)
            connection.execute("UPDATE capacity SET design = ?", (design,))
            connection.commit()
            connection.close()
            self.check_no_health(self.db, "design %s" % design)

    def test_figures_a_hand_made_database_holds_never_show_as_negative_times(self):
        log_samples(self.db, START, 4)
        huge, most = 4 * 10 ** 18, 2 ** 63 - 1
        rows = [
            # (case, the span and energy of the 3 samples after the first of
            # each battery, the time on battery and energy drawn it gives,
            # why the battery life is unknown)
            ("huge", [(huge, huge)] * 3, most, most, None),
            ("negative", [(-3600, -5000)] * 3, 0, 0, "no time on battery yet"),
            ("huge span", [(huge, 1)] * 3, most, 3, "the rate is too small for an estimate"),
            ("a second and a mWh", [(1, 1), (0, 0), (0, 0)], 1, 1, None),
        ]
        for case, figures, on_battery, drawn, why in rows:
            with self.subTest(case=case):
                connection = sqlite3.connect(self.db)
                for k, (span, energy) in enumerate(figures):
                    connection.execute("UPDATE sample SET span = ?, drawn = ? WHERE time = ?",
                                       (span, energy, START + (k + 1) * LOG_STEP))
                connection.commit()
                connection.close()
                for battery in history_json(self.db)["batteries"]:
                    estimates = battery["estimates"]
                    self.assertEqual((estimates["on_battery_s"], estimates["energy_drawn_mwh"]), (on_battery, drawn))
                    for key in ("at_full_charge_s", "at_design_capacity_s", "average_discharge_mw"):
                        self.assertTrue(estimates[key] is None or estimates[key] >= 0, key)
                    for day in battery["days"]:
                        self.assertEqual((day["on_battery_s"], day["energy_drawn_mwh"]), (on_battery, drawn))
                        self.assertTrue(day["average_discharge_mw"] is None or day["average_discharge_mw"] >= 0)
                text = history_text(self.db)
                shown = text + history_page(self.db, os.path.join(self.work, "page.html"))
                self.assertNotRegex(shown, r"-\d+:\d\d|-\d+\.\d+ W", case)
                if why is not None:
                    self.assertIn("  battery life:         unknown (%s)\n" % why, text)

    V1_SCHEMA = """
        CREATE TABLE battery (id INTEGER PRIMARY KEY, manufacturer TEXT NOT NULL, model TEXT NOT NULL,
            serial_number TEXT NOT NULL, chemistry TEXT NOT NULL, percent_unit INTEGER NOT NULL,
            UNIQUE (manufacturer, model, serial_number));
        CREATE TABLE capacity (battery INTEGER NOT NULL REFERENCES battery (id), time INTEGER NOT NULL, design INTEGER,
            full INTEGER, cycles INTEGER, PRIMARY KEY (battery, time)) WITHOUT ROWID;
        CREATE TABLE sample (battery INTEGER NOT NULL REFERENCES battery (id), time INTEGER NOT NULL,
            span INTEGER NOT NULL, state INTEGER NOT NULL, remaining INTEGER, drawn INTEGER NOT NULL,
            PRIMARY KEY (battery, time)) WITHOUT ROWID;
        CREATE TABLE system_sample (time INTEGER PRIMARY KEY, ac_line INTEGER);
        PRAGMA user_version = 1;"""

    def make_v1(self, samples):
        """A database of the first schema, as the logger of before wrote it
        (4 KiB pages, the log), a battery discharging a sample a minute."""
        connection = sqlite3.connect(self.db, isolation_level=None)
        connection.execute("PRAGMA journal_mode = wal")
        connection.executescript(self.V1_SCHEMA)
        connection.execute("INSERT INTO battery VALUES (1, 'SMP', '5B10W13930', '3412', 'LION', 0)")
        connection.execute("INSERT INTO capacity VALUES (1, ?, 57000, 51300, 187)", (START,))
        for k in range(samples):
            connection.execute("INSERT INTO sample VALUES (1, ?, ?, 2, ?, ?)",
                               (START + k * LOG_STEP, LOG_STEP if k else 0, 40000 - 100 * k, 100 if k else 0))
            connection.execute("INSERT INTO system_sample VALUES (?, 0)", (START + k * LOG_STEP,))
        connection.close()

    def test_a_database_of_the_first_schema_is_upgraded_and_keeps_its_samples(self):
        for held in (False, True):
            with self.subTest(reader_holds_it=held):
                for name in (self.db, self.db + "-wal", self.db + "-shm"):
                    if os.path.exists(name):
                        os.remove(name)
                self.make_v1(30)
                # A reader in a read transaction keeps the log from being left:
                # the upgrade goes on with the pages as they are.
                reader = sqlite3.connect(self.db, isolation_level=None)
                if held:
                    reader.execute("BEGIN")
                    reader.execute("SELECT count(*) FROM sample").fetchone()
                try:
                    tree = Tree(os.path.join(self.work, "tree-%d" % held))
                    tree.set({"serial": "3412", "status": DISCHARGING, "remaining": 36000, "full": 51300,
                              "design": 57000, "cycles": 187, "ac": False})
                    self.log_once(tree.root, START + 30 * LOG_STEP)
                finally:
                    reader.close()
                connection = sqlite3.connect(self.db)
                self.assertEqual(connection.execute("PRAGMA user_version").fetchone()[0], 2)
                self.assertEqual(connection.execute("PRAGMA page_size").fetchone()[0], 4096 if held else 512)
                self.assertEqual(connection.execute("SELECT count(*) FROM sample").fetchone()[0], 31)
                self.assertEqual(connection.execute("SELECT count(*) FROM system_sample WHERE span = 60").fetchone()[0], 30)
                connection.close()
                self.assertEqual(integrity(self.db), "ok")
                (battery,) = history_json(self.db)["batteries"]
                self.assertEqual(battery["samples"], 31)
                # The old samples' figures (29 minutes, 100 mWh each), and
                # the new one's minute on battery.
                self.assertEqual(battery["estimates"]["on_battery_s"], 29 * LOG_STEP + LOG_STEP)
                self.assertEqual(battery["estimates"]["energy_drawn_mwh"], 29 * 100 + (40000 - 2900) - 36000)
                self.assertEqual(battery["days"][0]["external_power_s"], 0)

    def test_a_suspend_before_any_rate_splits_the_drop_by_time(self):
        # Asleep 50 minutes after the run's first sample: no rate yet to
        # price the 10 minutes awake, so the drop is split by time.
        tree = Tree(os.path.join(self.work, "tree"))
        base = {"serial": "3412", "status": DISCHARGING, "full": 51300, "design": 57000, "cycles": 187, "ac": False}
        samples = [dict(base, time=START, remaining=40000), dict(base, time=START + 600 + 3000, remaining=38800),
                   dict(base, time=START + 1200 + 3000, remaining=38200)]
        self.assertEqual(log_run(tree, self.db, samples, "%d:3000" % START), (0, b"", b""))
        (day,) = history_json(self.db)["batteries"][0]["days"]
        self.assertEqual((day["on_battery_s"], day["suspended_s"], day["energy_drawn_mwh"], day["suspended_drawn_mwh"]),
                         (1200, 3000, 1200 * 600 // 3600 + 600, 1200 - 1200 * 600 // 3600))

    def test_an_empty_record_has_no_last_sample(self):
        log_samples(self.db, START, 1)
        connection = sqlite3.connect(self.db)
        connection.execute("DELETE FROM sample")
        connection.execute("DELETE FROM system_sample")
        connection.commit()
        connection.close()
        report = history_json(self.db)
        self.assertEqual((report["record_last_sample"], report["batteries"]), (None, []))

    def test_keep_is_400_days_unless_told(self):
        tree = Tree(os.path.join(self.work, "tree"))
        # The third run's start keeps the 400 days before it: the second
        # day's sample, not the first's.
        for clock in (START, START + DAY, START + 401 * DAY):
            self.log_once(tree.root, clock)
        connection = sqlite3.connect(self.db)
        self.assertEqual(connection.execute("SELECT time FROM sample ORDER BY time").fetchall(),
                         [(START + DAY,), (START + 401 * DAY,)])
        self.assertEqual(connection.execute("SELECT date, samples FROM day").fetchall(), [("2026-03-02", 1)])
        connection.close()
        self.assertEqual(history_json(self.db)["batteries"][0]["samples"], 3)

    def test_a_trend_needs_its_samples_too(self):
        # 14 days, a sample each: days enough, samples not.
        tree = Tree(os.path.join(self.work, "tree"))
        for day in range(14):
            tree.set({"serial": "3412", "status": DISCHARGING, "remaining": 30000, "full": 51300 - 40 * day,
                      "design": 57000, "cycles": 187 + day, "ac": False})
            self.log_once(tree.root, START + day * DAY)
        (battery,) = history_json(self.db)["batteries"]
        self.assertEqual((battery["trend"]["days"], battery["trend"]["needs_days"], battery["trend"]["reaches_80_percent"],
                          battery["trend"]["wear_per_month_percent"]), (14, 1, None, None))
        self.assertIn("  80 % of design:       unknown: the trend needs 1 more day of readings (a fit needs 14 days and "
                      "100 samples)\n", history_text(self.db))

    def test_keep_folds_old_days_and_reports_them_alike(self):
        # Five days of samples every 10 minutes; kept for 2 days, the older
        # ones are a row a day, and the report over them is the same.
        kept = os.path.join(self.work, "kept.db")
        for db, extra in ((self.db, []), (kept, ["--keep", "2"])):
            logger = start_logger(db, START, "--watch", "600", "--count", str(5 * 144), *extra)
            self.assertEqual(logger.communicate(timeout=120), (b"", b""))
        self.assertEqual(history_json(kept)["batteries"], history_json(self.db)["batteries"])
        connection = sqlite3.connect(kept)
        oldest = connection.execute("SELECT min(time) FROM sample").fetchone()[0]
        self.assertEqual(oldest, START + 2 * DAY, "the samples of the last 2 days before the run's first sample's day")
        self.assertEqual(connection.execute("SELECT count(*) FROM day").fetchone()[0], 2 * 2)
        self.assertEqual(connection.execute("SELECT count(*) FROM system_sample WHERE time < ?", (oldest,)).fetchone()[0], 0)
        connection.close()
        for args, message in ((["--history", kept, "--keep", "3"], "--keep goes with --log"),
                              (["--log", kept, "--keep", "0"], "--keep needs a whole number of days from 1 to 36500, not '0'"),
                              (["--log", kept, "--dmi", self.work], "--dmi goes with --history")):
            result = subprocess.run([TOOL, *args], capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stderr), (2, "pelmora-info: %s (try --help)\n" % message))

    def test_the_day_summer_time_ends_is_one_day(self):
        berlin = dict(os.environ, TZ="Europe/Berlin")
        # Samples every 10 minutes from 24 to 26 October 2026, local time;
        # the 25th has 25 hours.
        first = calendar.timegm((2026, 10, 23, 22, 0, 0))
        logger = start_logger(self.db, first, "--watch", "600", "--count", str(3 * 24 * 6 + 6))
        self.assertEqual(logger.communicate(timeout=60), (b"", b""))
        report = history_json(self.db, env=berlin)
        for battery in report["batteries"]:
            days = [(day["date"], day["samples"]) for day in battery["days"]]
            self.assertEqual(days, [("2026-10-24", 144), ("2026-10-25", 150), ("2026-10-26", 144)])
        text = history_text(self.db, env=berlin)
        self.assertEqual(len(re.findall(r"^  2026-10-25 ", text, re.M)), 2, "once per battery")
        result = subprocess.run([TOOL, "--history", self.db, "--html", os.path.join(self.work, "page.html")],
                                capture_output=True, text=True, timeout=60, env=berlin)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.work, "page.html"), encoding="utf-8") as f:
            self.assertEqual(f.read().count("<tr><td>2026-10-25</td>"), 2)

    def charge_paths(self):
        """Per battery, the charge chart's lines, each a list of its points'
        percentages."""
        page = history_page(self.db, os.path.join(self.work, "page.html"))
        batteries = []
        for section in page.split('<section class="battery">')[1:]:
            lines = []
            for d in re.findall(r'<path class="charge" d="([^"]*)"', section):
                ys = [float(point.split()[1]) for point in re.split(r"[ML] ?", d) if point.strip()]
                # The chart's y for a percentage, from its frame: 0 % at 206, 100 % at 14.
                lines.append([round((206 - y) / 1.92, 1) for y in ys])
            batteries.append(lines)
        return batteries

    def test_the_charge_line_breaks_where_the_series_does(self):
        rows = [
            # (case, the runs: their start, interval and count, the lines'
            # number of points per battery)
            # 90 minutes apart: one line while the gaps are within twice that,
            # a second after a gap of four intervals.
            ("90 minutes", [(START, 5400, 8), (START + 12 * 5400, 5400, 8)], [8, 8]),
            # A second apart: one line over quarters whose first sample's
            # series goes on a second after the last.
            ("a second", [(START, 1, 2000)], [3]),
        ]
        for case, runs, points in rows:
            with self.subTest(case=case):
                for name in (self.db, self.db + "-wal", self.db + "-shm"):
                    if os.path.exists(name):
                        os.remove(name)
                for clock, interval, samples in runs:
                    logger = start_logger(self.db, clock, "--watch", str(interval), "--count", str(samples))
                    self.assertEqual(logger.communicate(timeout=60), (b"", b""))
                for lines in self.charge_paths():
                    self.assertEqual([len(line) for line in lines], points)

    def test_the_charge_is_of_the_full_charge_in_effect(self):
        tree = Tree(os.path.join(self.work, "tree"))
        # A sample a quarter hour, at its first or last second, with 20 Wh
        # left; the full charge in effect at the quarter's end counts, the
        # one after it does not.
        for quarter, second, full in ((0, 0, 50000), (1, 899, 50000), (2, 0, 40000), (3, 899, 30000)):
            tree.set({"serial": "3412", "status": DISCHARGING, "remaining": 20000, "full": full, "design": 57000,
                      "cycles": 187, "ac": False})
            self.log_once(tree.root, START + quarter * 900 + second)
        (lines,) = self.charge_paths()
        # Gaps over 5 minutes break a series of samples taken one at a time,
        # the second's end and the third's start a second apart do not; the
        # last point is drawn across its quarter.
        self.assertEqual(lines, [[40.0], [40.0, 50.0], [66.7, 66.7]])


BERLIN_TZ = "Europe/Berlin"
BERLIN = zoneinfo.ZoneInfo(BERLIN_TZ)
SUSPEND = 7200      # seconds slept, on battery
SUSPEND_MW = 300    # what the battery gives while asleep
RECENT = 3 * DAY


def local_midnight(date):
    return int(datetime.datetime(date.year, date.month, date.day, tzinfo=BERLIN).timestamp())


def laptop_record():
    """A laptop's 18 local days in Berlin, across the start of summer time
    (29 March 2026): on the charger to 08:00, on battery to 14:00, charging
    back to full, on the charger again. The battery is swapped for another
    after 15 days, and on the 17th day the machine sleeps 2 hours on battery
    from 10:00 and an hour on the charger from 20:00. Samples every 10
    minutes of time awake."""
    first_day = datetime.date(2026, 3, 20)
    t, end = local_midnight(first_day), local_midnight(first_day + datetime.timedelta(days=18))
    samples, sleeps, remaining, serial = [], [], None, None
    while t < end:
        local = datetime.datetime.fromtimestamp(t, BERLIN)
        index = (local.date() - first_day).days
        minute = local.hour * 60 + local.minute
        if index < 15:
            battery = ("3412", 51300 - 40 * index, 187 + index, 6000 + 600 * (index % 3))
        else:
            battery = ("SWAP-0001", 56500 - 10 * (index - 15), 3 + (index - 15), 7200)
        if battery[0] != serial:
            serial, remaining = battery[0], battery[1]
        full, rate = battery[1], battery[3]
        slept = samples[-1].get("suspend_after", 0) if samples else 0
        if slept and not samples[-1]["ac"]:
            remaining -= SUSPEND_MW * slept // 3600
        status, remaining = laptop_minute(minute, remaining, full, rate)
        sample = {"time": t, "serial": serial, "status": status, "remaining": remaining, "full": full, "design": 57000,
                  "cycles": battery[2], "ac": status != DISCHARGING, "slept": slept,
                  "date": local.strftime("%Y-%m-%d")}
        samples.append(sample)
        # Asleep 2 hours on battery from 10:00, and an hour on the charger
        # from 20:00.
        asleep = {(16, 10 * 60): SUSPEND, (16, 20 * 60): 3600}.get((index, minute), 0)
        if asleep:
            sample["suspend_after"] = asleep
            sleeps.append("%d:%d" % (t, asleep))
            t += asleep
        t += STEP
    return samples, ",".join(sleeps)


def laptop_expected(samples):
    """What the report must say, by the logger's rules, in Berlin's days:
    per battery and day the samples, time on battery awake and asleep, what
    each drew (the awake part of an interval with a suspend at the rate of
    the interval before), time on external power; and the changes of state
    of the battery's last 3 days."""
    break_after = max(300, 2 * STEP + 1)
    batteries, previous_system = {}, None
    for s in samples:
        gap = s["time"] - previous_system["time"] - s["slept"] if previous_system else 0
        system_span = gap if 0 < gap <= break_after else 0
        previous_system = s
        b = batteries.setdefault(s["serial"], {"samples": [], "days": {}, "rate": None})
        previous = b["samples"][-1] if b["samples"] else None
        b["samples"].append(s)
        day = b["days"].setdefault(s["date"], {"samples": 0, "on_battery_s": 0, "energy_drawn_mwh": 0,
                                                "suspended_s": 0, "suspended_drawn_mwh": 0, "external_power_s": 0})
        day.update(samples=day["samples"] + 1, full=s["full"], design=s["design"], cycles=s["cycles"],
                   end=local_midnight(datetime.date.fromisoformat(s["date"]) + datetime.timedelta(days=1)) - 1)
        if s["ac"]:
            day["external_power_s"] += system_span + (s["slept"] if system_span else 0)
        if not previous:
            continue
        awake = s["time"] - previous["time"] - s["slept"]
        if s["status"] != DISCHARGING or not 0 < awake <= break_after or s["remaining"] > previous["remaining"]:
            continue
        drawn = previous["remaining"] - s["remaining"]
        day["on_battery_s"] += awake
        if s["slept"]:
            awake_drawn = min(drawn, round(b["rate"] * awake / 3600))
            day["energy_drawn_mwh"] += awake_drawn
            day["suspended_s"] += s["slept"]
            day["suspended_drawn_mwh"] += drawn - awake_drawn
        else:
            day["energy_drawn_mwh"] += drawn
            b["rate"] = drawn * 3600 / awake
    for serial, b in batteries.items():
        last = b["samples"][-1]["time"]
        since = max(b["samples"][0]["time"], last - RECENT)
        events, before = [], None
        for s in b["samples"]:
            if s["time"] < since:
                continue
            if before is not None:
                if s["slept"]:
                    events += [(before["time"], "suspended", before), (s["time"], "resumed", s)]
                if s["ac"] != before["ac"]:
                    events.append((s["time"], "plugged in" if s["ac"] else "unplugged", s))
                if s["status"] == FULL and before["status"] != FULL:
                    events.append((s["time"], "charge full", s))
            before = s
        b["events"] = [{"time": iso(t), "event": what, "remaining_mwh": at["remaining"],
                        "percent": round(100 * at["remaining"] / at["full"], 1)} for t, what, at in events]
        days = list(b["days"].values())
        b["on_battery_s"] = sum(d["on_battery_s"] for d in days)
        b["drawn"] = sum(d["energy_drawn_mwh"] for d in days)
        b["suspended_s"] = sum(d["suspended_s"] for d in days)
        b["suspended_drawn"] = sum(d["suspended_drawn_mwh"] for d in days)
        b["needs_days"] = max(0, 14 - len(days))
        if not b["needs_days"]:
            xs, ys = [d["end"] / DAY for d in days], [100 * d["full"] / d["design"] for d in days]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
            b["reaches_80"] = (80 - (my - slope * mx)) / slope * DAY
    return batteries


def hm(seconds):
    return "%d:%02d" % (seconds // 3600, seconds // 60 % 60)


def wh(mwh):
    return "%d.%03d Wh" % (mwh // 1000, mwh % 1000)


def label_value(label):
    """A gridline's label as the value it reads: percent, Wh, or hours."""
    number, unit = re.fullmatch(r"(-?[\d.]+) (%|Wh|min|h)", label).groups()
    return float(number) / 60 if unit == "min" else float(number)


def chart_scale(test, svg):
    """The gridlines' positions and labels of one chart, checked to read the
    values they stand at (one straight scale through all of them, each label
    distinct); the scale, as value = a + b * y."""
    grid = [(float(y), label_value(text)) for y, text in
            re.findall(r'<line class="grid"[^>]* y1="([\d.]+)"[^>]*/><text class="y"[^>]*>([^<]*)</text>', svg)]
    test.assertGreaterEqual(len(grid), 3, svg[:200])
    (y0, v0), (y1, v1) = grid[0], grid[-1]
    slope = (v1 - v0) / (y1 - y0)
    for y, value in grid:
        # Positions are written to 0.1 unit.
        test.assertAlmostEqual(v0 + slope * (y - y0), value, delta=abs(slope) * 0.11, msg=(grid, y, value))
    test.assertEqual(len({v for _, v in grid}), len(grid), grid)
    return lambda y: v0 + slope * (y - y0)


def path_points(svg, css):
    d = re.search(r'<path class="%s" d="([^"]*)"' % css, svg).group(1)
    return [tuple(map(float, p.split())) for p in re.split(r"[ML]", d) if p.strip()]


class Report(unittest.TestCase):
    """The report of a laptop's record made on the test clock: plugged in and
    unplugged each day, a suspend, the start of summer time, a swapped
    battery. Each section's figures against the record's own numbers, each
    chart's labels against its gridlines, and the page drawn at 1280 and 390
    pixels."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pelmora-report-")
        cls.db = os.path.join(cls.work, "history.db")
        cls.samples, sleeps = laptop_record()
        cls.result = log_run(Tree(os.path.join(cls.work, "tree")), cls.db, cls.samples, sleeps)
        cls.expected = laptop_expected(cls.samples)
        cls.end = cls.samples[-1]["time"]
        cls.dmi = os.path.join(cls.work, "dmi")
        os.mkdir(cls.dmi)
        for name, value in (("sys_vendor", "Testa Computers"), ("product_name", "Voyager 14 G3"),
                            ("product_version", "Not Specified"), ("bios_version", "N3KET41W (1.22 )"),
                            ("bios_date", "05/14/2026"), ("product_serial", "PF-SECRET-0042"),
                            ("board_serial", "BOARD-SECRET-7"), ("product_uuid", "4c4c4544-secret")):
            with open(os.path.join(cls.dmi, name), "w", encoding="utf-8") as f:
                f.write(value + "\n")
        cls.env = dict(os.environ, TZ=BERLIN_TZ, PELMORA_TEST_CLOCK=str(cls.end + 3600))
        cls.page = os.path.join(cls.work, "report.html")
        result = subprocess.run([TOOL, "--history", cls.db, "--html", cls.page, "--dmi", cls.dmi], capture_output=True,
                                text=True, timeout=60, env=cls.env)
        assert result.returncode == 0, result.stderr
        with open(cls.page, encoding="utf-8") as f:
            cls.html = f.read()
        cls.sections = {re.search(r"serial ([\w-]+)</h2>", part).group(1): part
                        for part in cls.html.split('<section class="battery">')[1:]}
        result = subprocess.run([TOOL, "--history", cls.db, "--json"], capture_output=True, text=True, timeout=60,
                                env=cls.env)
        assert result.returncode == 0, result.stderr
        cls.json = {b["serial_number"]: b for b in json.loads(result.stdout)["batteries"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def charts(self, serial):
        return re.findall(r"<svg class=\"chart\".*?</svg>", self.sections[serial], re.S)

    def test_the_record_holds_what_the_test_needs(self):
        self.assertEqual(self.result, (0, b"", b""))
        self.assertEqual(list(self.expected), ["3412", "SWAP-0001"])
        dates = [d for d in self.expected["3412"]["days"]]
        self.assertIn("2026-03-29", dates)
        self.assertEqual(self.expected["3412"]["days"]["2026-03-29"]["samples"], 23 * 6, "a day of 23 hours")
        self.assertEqual(self.expected["SWAP-0001"]["suspended_s"], SUSPEND)
        self.assertEqual(self.expected["SWAP-0001"]["days"]["2026-04-05"]["external_power_s"], 18 * 3600, "the hour asleep on the charger counts")
        connection = sqlite3.connect(self.db)
        self.assertEqual(connection.execute("SELECT sum(slept) FROM system_sample").fetchone()[0], SUSPEND + 3600)
        connection.close()

    def test_json_days_estimates_and_recent_usage_agree_with_the_record(self):
        for serial, want in self.expected.items():
            got = self.json[serial]
            with self.subTest(battery=serial):
                days = [{k: d[k] for k in ("date", "samples", "on_battery_s", "energy_drawn_mwh", "suspended_s",
                                           "suspended_drawn_mwh", "external_power_s")} for d in got["days"]]
                self.assertEqual(days, [dict(date=date, **{k: d[k] for k in days[0] if k != "date"})
                                        for date, d in want["days"].items()])
                e = got["estimates"]
                self.assertEqual((e["on_battery_s"], e["energy_drawn_mwh"], e["suspended_s"], e["suspended_drawn_mwh"]),
                                 (want["on_battery_s"], want["drawn"], want["suspended_s"], want["suspended_drawn"]))
                full = got["full_charge_capacity_mwh"]
                if want["suspended_s"]:
                    rate = want["suspended_drawn"] * 3600 / want["suspended_s"]
                    self.assertEqual(e["average_suspended_mw"], round(rate))
                    self.assertLessEqual(abs(e["suspended_at_full_charge_s"] - full * 3600 / rate), 1)
                else:
                    self.assertIsNone(e["suspended_at_full_charge_s"])
                self.assertEqual([dict(e, time=datetime.datetime.fromisoformat(e["time"]).timestamp())
                                  for e in got["recent_usage"]],
                                 [dict(e, time=datetime.datetime.fromisoformat(e["time"]).timestamp())
                                  for e in want["events"]])
                self.assertEqual(got["trend"]["needs_days"], want["needs_days"])
        kinds = {e["event"] for e in self.json["SWAP-0001"]["recent_usage"]}
        self.assertEqual(kinds, {"plugged in", "unplugged", "suspended", "resumed", "charge full"})

    def test_day_tables_hold_every_column_and_the_record_s_figures(self):
        for serial, want in self.expected.items():
            rows = re.findall(r"<tr><td>(\d{4}-\d\d-\d\d)</td>((?:<td>[^<]*</td>){9})</tr>", self.sections[serial])
            self.assertEqual([date for date, _ in rows], list(want["days"]), serial)
            for date, cells in rows:
                d = want["days"][date]
                rate = wh(d["energy_drawn_mwh"] * 3600 // d["on_battery_s"])[:-2] + "W" if d["on_battery_s"] else "–"
                self.assertEqual(re.findall(r"<td>([^<]*)</td>", cells),
                                 [hm(d["on_battery_s"]), hm(d["suspended_s"]), hm(d["external_power_s"]),
                                  wh(d["energy_drawn_mwh"]), wh(d["suspended_drawn_mwh"]), rate, wh(d["full"]),
                                  "%.1f %%" % (100 * d["full"] / d["design"]), str(d["cycles"])], (serial, date))
        # On a phone too: nothing in the narrow style hides a cell.
        narrow = re.search(r"@media \(max-width: 640px\) \{(.*?)\n\}", self.html, re.S).group(1)
        self.assertNotIn("display: none", narrow.replace("svg.chart .odd, svg.chart .unit { display: none; }", ""))

    def test_recent_usage_table(self):
        for serial, want in self.expected.items():
            rows = re.findall(r"<tr><td>(\d\d \w{3} \d\d:\d\d)</td><td>([a-z ]+)</td><td>([^<]*)</td><td>([^<]*)</td></tr>",
                              self.sections[serial])
            expected = [(time.strftime("%d %b %H:%M", time.gmtime(int(datetime.datetime.fromisoformat(e["time"])
                                                                      .astimezone(BERLIN).replace(tzinfo=datetime.timezone.utc)
                                                                      .timestamp()))),
                         e["event"], wh(e["remaining_mwh"]), "%.0f %%" % e["percent"]) for e in reversed(want["events"])]
            self.assertEqual(rows, expected, serial)

    def test_system_section_without_serial_numbers(self):
        system = re.search(r'<section class="battery system">(.*?)</section>', self.html, re.S).group(1)
        items = dict(re.findall(r"<dt>([^<]*)</dt><dd>([^<]*)</dd>", system))
        self.assertEqual({k: items[k] for k in ("Maker", "Model", "BIOS version", "BIOS date", "Kernel")},
                         {"Maker": "Testa Computers", "Model": "Voyager 14 G3", "BIOS version": "N3KET41W (1.22 )",
                          "BIOS date": "05/14/2026", "Kernel": os.uname().release})
        self.assertRegex(items["Report made"], r"^\d\d \w{3} 2026 \d\d:\d\d:\d\d CEST$")
        for secret in ("PF-SECRET", "BOARD-SECRET", "secret"):
            self.assertNotIn(secret, self.html)

    def test_the_model_from_the_firmware_s_name_and_version(self):
        # Some makers give a type number as the name and the model as the
        # version; a bare number or a placeholder in the version says nothing.
        dmi = os.path.join(self.work, "dmi-versions")
        os.makedirs(dmi, exist_ok=True)
        for version, model in (("ThinkPad X1 Carbon 6th", "20KHCTO1WW (ThinkPad X1 Carbon 6th)"), ("1.0", "20KHCTO1WW"),
                               ("None", "20KHCTO1WW"), ("20KHCTO1WW", "20KHCTO1WW"), ("", "20KHCTO1WW")):
            for name, value in (("sys_vendor", "LENOVO"), ("product_name", "20KHCTO1WW"), ("product_version", version)):
                with open(os.path.join(dmi, name), "w", encoding="utf-8") as f:
                    f.write(value + "\n")
            result = subprocess.run([TOOL, "--history", self.db, "--json", "--dmi", dmi], capture_output=True, text=True,
                                    timeout=60, env=self.env)
            self.assertEqual(result.returncode, 0, result.stderr)
            system = json.loads(result.stdout)["system"]
            self.assertEqual((system["vendor"], system["model"], system["bios_version"]), ("LENOVO", model, None), version)

    def test_estimates_and_trend_say_what_they_know(self):
        swap = self.sections["SWAP-0001"]
        self.assertIn("unknown: the trend needs %d more days of readings" % self.expected["SWAP-0001"]["needs_days"], swap)
        self.assertIn("No trend yet: %d more days of readings needed" % self.expected["SWAP-0001"]["needs_days"], swap)
        self.assertNotIn("not in sight", self.html)
        want = self.expected["SWAP-0001"]
        rate = want["suspended_drawn"] * 3600 / want["suspended_s"]
        life = round(self.json["SWAP-0001"]["full_charge_capacity_mwh"] * 3600 / rate)
        self.assertIn("<tr><td>Battery life suspended, at full charge</td><td>%s h</td></tr>" % hm(life), swap)
        self.assertIn("<tr><td>Time on battery suspended</td><td>%s h</td></tr>" % hm(SUSPEND), swap)
        reach = time.strftime("%d %b %Y", time.gmtime(self.expected["3412"]["reaches_80"] + 7200))
        self.assertIn("<tr><td>Reaches 80 % of design</td><td>" + reach + " (a fit over 15 days)</td></tr>",
                      self.sections["3412"])

    def test_axis_labels_read_the_values_at_their_gridlines(self):
        for serial, want in self.expected.items():
            charge, capacity, usage, trend = self.charts(serial)
            for chart in (charge, capacity, usage, trend):
                # Every label within the chart's frame.
                for x in re.findall(r'<text(?: class="\w+")? x="(-?[\d.]+)"', chart):
                    self.assertTrue(0 <= float(x) <= 720, (serial, x))
            with self.subTest(battery=serial, chart="charge"):
                scale = chart_scale(self, charge)
                self.assertAlmostEqual(scale(206), 0, delta=0.1)
                # The chart spans what the record holds: its line starts at
                # the left edge for a battery with less than 3 days.
                points = path_points(charge, "charge")
                self.assertLess(points[0][0], 96 + 5, serial)
            with self.subTest(battery=serial, chart="capacity"):
                scale = chart_scale(self, capacity)
                design = path_points(capacity, "design")
                self.assertAlmostEqual(scale(design[0][1]), 57.0, delta=0.02)
                fulls = [d["full"] / 1000 for d in want["days"].values()]
                line = [scale(y) for _, y in path_points(capacity, "full")]
                self.assertAlmostEqual(min(line), min(fulls), delta=0.02)
                self.assertAlmostEqual(max(line), max(fulls), delta=0.02)
                # Scaled to the data, the design in view: not from 0.
                self.assertGreater(scale(206), min(fulls) - 3)
                self.assertLessEqual(scale(206), min(fulls))
                self.assertGreaterEqual(scale(14), 57.0)
            with self.subTest(battery=serial, chart="usage"):
                scale = chart_scale(self, usage)
                bars = re.findall(r'<rect class="(bar|sleep)" x="[\d.]+" y="([\d.]+)" width="[\d.]+" height="([\d.]+)">'
                                  r'<title>([\d-]+):', usage)
                shown = {}
                # A bar for what there is, none of nothing.
                self.assertEqual([b for b in bars if float(b[2]) <= 0], [])
                for css, y, height, date in bars:
                    shown[(css, date)] = scale(float(y)) - scale(float(y) + float(height))
                # Each day's bar starts at its local midnight, where the
                # axis ticks stand (a gap of at most 3 units before it).
                ticks = {label: float(x) for x, label in
                         re.findall(r'<text(?: class="odd")? x="([\d.]+)" y="[\d.]+" dy="1em" text-anchor="middle">'
                                    r'([^<]*)</text>', usage)}
                lefts = {date: float(x) for x, date in
                         re.findall(r'<rect class="bar" x="([\d.]+)"[^>]*><title>([\d-]+):', usage)}
                matched = 0
                for date, left in lefts.items():
                    label = time.strftime("%d %b", time.strptime(date, "%Y-%m-%d"))
                    if label in ticks:
                        self.assertTrue(0 <= left - ticks[label] <= 3.05, (date, left, ticks[label]))
                        matched += 1
                self.assertGreaterEqual(matched, 2)
                for date, d in want["days"].items():
                    self.assertAlmostEqual(shown.get(("bar", date), 0), d["on_battery_s"] / 3600, delta=0.02, msg=date)
                    self.assertAlmostEqual(shown.get(("sleep", date), 0), d["suspended_s"] / 3600, delta=0.02, msg=date)
            with self.subTest(battery=serial, chart="trend"):
                scale = chart_scale(self, trend)
                healths = [100 * d["full"] / d["design"] for d in want["days"].values()]
                dots = [scale(float(y)) for y in re.findall(r'<circle class="dot" cx="[\d.]+" cy="([\d.]+)"', trend)]
                self.assertEqual(len(dots), len(healths))
                for dot, health in zip(dots, healths):
                    self.assertAlmostEqual(dot, health, delta=0.05)
                if "reaches_80" in want:
                    # The line runs to the date it predicts, at 80 %.
                    x, y = path_points(trend, "fit")[-1]
                    cx, cy = map(float, re.search(r'<circle class="reach" cx="([\d.]+)" cy="([\d.]+)"', trend).groups())
                    self.assertAlmostEqual(scale(cy), 80, delta=0.05)
                    self.assertLessEqual(abs(x - cx), 1.5)
                    self.assertAlmostEqual(scale(y), 80, delta=0.3)

    def test_minutes_under_an_hour(self):
        # A day of 40 minutes on battery: its axis in minutes, each label at
        # its own value.
        db = os.path.join(self.work, "short.db")
        tree = Tree(os.path.join(self.work, "short-tree"))
        sample = {"serial": "3412", "full": 51300, "design": 57000, "cycles": 187, "ac": False, "status": DISCHARGING}
        samples = [dict(sample, time=START + k * STEP, remaining=40000 - 50 * k, slept=0) for k in range(5)]
        self.assertEqual(log_run(tree, db, samples)[0], 0)
        page = os.path.join(self.work, "short.html")
        subprocess.run([TOOL, "--history", db, "--html", page], check=True, timeout=60)
        with open(page, encoding="utf-8") as f:
            usage = re.findall(r"<svg class=\"chart\".*?</svg>", f.read(), re.S)[2]
        labels = re.findall(r'<line class="grid"[^>]*/><text[^>]*>([^<]*)</text>', usage)
        self.assertEqual(labels, ["0 min", "10 min", "20 min", "30 min", "40 min", "50 min"])
        chart_scale(self, usage)

    def test_since_counts_from_the_record_s_last_sample(self):
        env = dict(self.env, PELMORA_TEST_CLOCK=str(self.end + 200 * DAY))
        result = subprocess.run([TOOL, "--history", self.db, "--since", "3"], capture_output=True, text=True,
                                timeout=60, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        last = datetime.datetime.fromtimestamp(self.end, BERLIN).strftime("%Y-%m-%d %H:%M")
        self.assertTrue(result.stdout.startswith("The last 3 days of the record, counted back from its last sample "
                                                 "(%s)\n" % last), result.stdout[:200])
        self.assertIn("Battery SMP 5B10W13930, serial SWAP-0001", result.stdout)
        self.assertNotIn("serial 3412", result.stdout)

    def test_every_section_is_drawn_at_both_widths(self):
        blank = os.path.join(self.work, "blank.html")
        with open(blank, "w", encoding="utf-8") as f:
            f.write(MARKS.sub("", self.html))
        shots, blanks = render_page(self.page, self.work), render_page(blank, self.work)
        for name, pixels in shots.items():
            for colour, what in list(CHART_COLOURS.items()) + [((0xc4, 0xb5, 0xfd), "the suspended bars")]:
                with self.subTest(width=name, mark=what):
                    self.assertGreater(pixels.get(colour, 0) - blanks[name].get(colour, 0), 20 if colour[0] == 0xc4 else
                                       LEAST_PIXELS)


class Structure(html.parser.HTMLParser):
    """A page as its elements and attributes, in order, and its text."""

    def __init__(self, page):
        super().__init__()
        self.elements, self.text = [], ""
        self.feed(page)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, attrs))

    def handle_endtag(self, tag):
        self.elements.append(("/" + tag, []))

    def handle_data(self, data):
        self.text += data

    def handle_comment(self, data):
        self.elements.append(("<!--", [("", data)]))


class HostileTexts(unittest.TestCase):
    """What a battery (or a hand-made database) reports never becomes
    markup: the page of hostile texts has the elements and attributes of the
    page of plain ones, and shows each text whole."""

    HOSTILE = {
        "manufacturer": '<meta http-equiv="refresh" content="0;url=https://example.invalid/">',
        "model": "<b>bold</b></svg><svg onload=x>&amp; &lt;",
        "serial_number": "\"' onmouseover=\"x\" a='b <!-- -->",
        "chemistry": "</dd></dl><form action=x><input></form>&",
    }

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelmora-hostile-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def page(self, db):
        page = db + ".html"
        result = run("--history", db, "--html", page, clock=START + 2 * DAY)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page, encoding="utf-8") as f:
            return f.read()

    def test_identity_texts_are_never_markup(self):
        plain = os.path.join(self.work, "history.db")
        log_samples(plain, START, 3)
        # The file's name is a text of the page too.
        hostile = os.path.join(self.work, "<b>&amp;\"'.db")
        shutil.copy(plain, hostile)
        connection = sqlite3.connect(hostile)
        # (Each of the two batteries a serial number of its own.)
        connection.execute("UPDATE battery SET manufacturer = ?, model = ?, serial_number = ? || id, chemistry = ?",
                           [self.HOSTILE[k] for k in ("manufacturer", "model", "serial_number", "chemistry")])
        connection.commit()
        connection.close()
        plain_page, hostile_page = Structure(self.page(plain)), Structure(self.page(hostile))
        self.assertEqual(hostile_page.elements, [
            (tag, [(name, value.replace(plain, hostile) if value else value) for name, value in attrs])
            for tag, attrs in plain_page.elements])
        for name, text in list(self.HOSTILE.items()) + [("file", hostile)]:
            self.assertIn(text, hostile_page.text, name)

    def test_the_page_may_load_navigate_and_submit_nothing(self):
        db = os.path.join(self.work, "history.db")
        log_samples(db, START, 1)
        policies = [dict(attrs).get("content", "") for tag, attrs in Structure(self.page(db)).elements
                    if tag == "meta" and dict(attrs).get("http-equiv", "").lower() == "content-security-policy"]
        self.assertEqual(len(policies), 1)
        directives = {part.split()[0]: part.split()[1:] for part in policies[0].split(";") if part.strip()}
        for directive in ("default-src", "form-action", "base-uri"):
            self.assertEqual(directives.get(directive), ["'none'"], directive)
        self.assertNotIn("script-src", directives, "scripts fall under default-src 'none'")


class PageParser(html.parser.HTMLParser):
    """Collects the charts and everything that would load from elsewhere or
    need a script."""
    VOID = {"meta", "br", "img", "link", "input", "hr", "path", "line", "rect", "circle"}

    def __init__(self):
        super().__init__()
        self.open, self.charts, self.problems, self.text = [], [], [], ""

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag in ("script", "link", "img", "iframe", "object", "embed"):
            self.problems.append("element " + tag)
        for name, value in attrs:
            if name.startswith("on") or (name in ("src", "href", "xlink:href") and value):
                self.problems.append("attribute %s=%s" % (name, value))
            if value and ("url(" in value or "://" in value):
                self.problems.append("reference in %s" % name)
        if tag == "svg":
            if "viewBox" not in [a for a, _ in attrs] and "viewbox" not in attributes:
                self.problems.append("an svg without a viewBox")
            self.charts.append({"label": attributes.get("aria-label", ""), "marks": 0, "texts": []})
        if tag in ("path", "rect", "circle") and self.charts and "svg" in self.open:
            if attributes.get("class") in ("charge", "full", "bar", "dot", "fit", "power"):
                self.charts[-1]["marks"] += 1
        if tag not in self.VOID:
            self.open.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.open.pop()

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        if not self.open or self.open[-1] != tag:
            self.problems.append("</%s> closes %s" % (tag, self.open[-1:] or "nothing"))
            return
        self.open.pop()

    def handle_data(self, data):
        self.text += data
        if "style" in self.open and ("url(" in data or "@import" in data):
            self.problems.append("a style that loads something")
        if self.charts and "svg" in self.open and "text" in self.open:
            self.charts[-1]["texts"].append(data)


# The charts' own colours (from the page's style). The legend shows some of
# them too, so the page is drawn once more with the charts' marks taken out:
# each colour must cover more of the real page than of that one.
CHART_COLOURS = {
    (0x15, 0x80, 0x3d): "the charge line",
    (0xfe, 0xf3, 0xc7): "the periods on external power",
    (0x25, 0x63, 0xeb): "the capacity line",
    (0x60, 0xa5, 0xfa): "the usage bars",
    (0xf5, 0x9e, 0x0b): "the fitted trend",
}
LEAST_PIXELS = 100
MARKS = re.compile(r'<(path|circle) class="(charge|full|dot|fit)"[^>]*>|<rect class="(power|bar|sleep)".*?</rect>')


def decode_png(data):
    """Pixels of an 8-bit RGB or RGBA PNG, counted by colour."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and colour_type in (2, 6) and interlace == 0, header
    channels = 3 if colour_type == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous = bytearray(stride)
    counts = {}
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        for i in range(0, stride, channels):
            pixel = (line[i], line[i + 1], line[i + 2])
            counts[pixel] = counts.get(pixel, 0) + 1
        previous = line
    return counts, (width, height)


def render_page(page, work):
    """Screenshots of the page by headless Chromium at a desktop's and a
    phone's width, as pixel counts by colour."""
    shots = {}
    for name, size in (("desktop", "1280,7000"), ("phone", "390,9000")):
        shot = os.path.join(work, "%s-%s.png" % (os.path.basename(page)[:-5], name))
        profile = tempfile.mkdtemp(prefix="pelmora-chromium-")
        command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--hide-scrollbars", "--user-data-dir=" + profile, "--screenshot=" + shot,
                   "--window-size=" + size]
        if os.getuid() == 0:
            command.append("--no-sandbox")
        try:
            subprocess.run(command + ["file://" + page], capture_output=True, timeout=120, check=True)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        with open(shot, "rb") as f:
            shots[name], _ = decode_png(f.read())
        kept = os.environ.get("PELMORA_KEEP_SCREENSHOTS")  # a directory
        if kept:
            shutil.copy(shot, kept)
    return shots


if __name__ == "__main__":
    unittest.main(verbosity=2)
