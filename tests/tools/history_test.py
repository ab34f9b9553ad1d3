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
import hashlib
import html.parser
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from power_supply_tree import set_attributes

TOOL = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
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


def day_of(sample_time, design, full, cycles, serial, rate):
    """A day's samples from midnight: on the charger until 08:00, on battery
    until 14:00 at `rate` mW, charging back until full, then on the charger."""
    samples, remaining = [], full
    for k in range(DAY // STEP):
        minute = k * STEP // 60
        if minute < 8 * 60:
            status = FULL
        elif minute < 14 * 60:
            status = DISCHARGING
            remaining -= rate * STEP // 3600
        elif remaining < full:
            status = CHARGING
            remaining = min(full, remaining + 1500)
        else:
            status = FULL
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


def log_run(tree, db, samples):
    """One logger run, the tree set before each of its samples."""
    go_read, go_write = os.pipe()
    done_read, done_write = os.pipe()
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(samples[0]["time"]),
               PELMORA_TEST_CLOCK_FDS="%d,%d" % (go_read, done_write))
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
        by_day = fit([d["end"] / DAY for d in days], healths)
        by_cycle = fit([d["cycle_count"] for d in days], healths)
        eighty = None
        if by_day and by_day[0] < 0:
            eighty = time.strftime("%Y-%m-%d", time.gmtime((80 - by_day[1]) / by_day[0] * DAY))
        result[serial] = {
            "days": days, "samples": sum(d["samples"] for d in days),
            "full_charge_capacity_mwh": last["full_charge_capacity_mwh"], "cycle_count": last["cycle_count"],
            "estimates": {"on_battery_s": on_battery, "energy_drawn_mwh": drawn,
                          "at_full_charge_s": round(last["full_charge_capacity_mwh"] * 3600 / rate) if rate else None,
                          "at_design_capacity_s": round(last["design_capacity_mwh"] * 3600 / rate) if rate else None},
            "trend": {"days": len(days), "wear_per_month_percent": -by_day[0] * 365.2425 / 12 if by_day else None,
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
        self.assertEqual(connection.execute("PRAGMA user_version").fetchone()[0], 1)
        connection.close()

    def check_history(self, since_days):
        args = ["--history", self.db, "--json"] + (["--since", str(since_days)] if since_days else [])
        result = run(*args, clock=self.end)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        expected = expected_history(self.runs, self.end - since_days * DAY if since_days else -1)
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
                self.assertEqual((trend["days"], trend["reaches_80_percent"]),
                                 (want["trend"]["days"], want["trend"]["reaches_80_percent"]))
                for key in ("wear_per_month_percent", "wear_per_100_cycles_percent"):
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
        # The second run began after a break: its first sample adds no time.
        last_day = report["batteries"][1]["days"][-1]
        self.assertEqual(last_day["on_battery_s"], 35 * STEP)

    def test_since_keeps_the_last_days(self):
        report, _ = self.check_history(3)
        self.assertEqual([b["serial_number"] for b in report["batteries"]], ["SWAP-0001"])
        self.assertEqual(report["since_days"], 3)

    def test_text_report(self):
        result = run("--history", self.db, clock=self.end)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Battery SMP 5B10W13930, serial 3412\n", result.stdout)
        self.assertIn("Battery SMP 5B10W13930, serial SWAP-0001\n", result.stdout)
        self.assertIn("  2026-03-02     51.300 Wh  90.0 %     187        6:00   36.000 Wh    6.000 W\n", result.stdout)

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
            self.assertTrue(any(u in chart["texts"] for u in ("charge (%)", "capacity (Wh)", "on battery (hours)",
                                                              "health (% of design)")), chart["label"])
        self.assertIn("SWAP-0001", parser.text)
        self.assertIn("on external power", parser.text)
        self.assertIn("Reaches 80 % of design", parser.text)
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
        connection.close()
        with open(self.db, "r+b") as f:
            f.seek((root - 1) * 4096)
            f.write(b"\xff" * 4096)

    def foreign(self):
        connection = sqlite3.connect(self.db)
        connection.execute("CREATE TABLE notes (text TEXT)")
        connection.close()

    def newer(self):
        connection = sqlite3.connect(self.db)
        connection.execute("PRAGMA user_version = 7")
        connection.close()

    BAD = [
        # (case, made from a history, what is done to it, the message)
        ("corrupt", False, corrupt, "it is not a history database, or it is damaged"),
        ("damaged", True, damage, "it is not a history database, or it is damaged"),
        ("another program's", False, foreign, "it holds tables of another program"),
        ("newer", True, newer, "it was written by a newer pelmora-info (schema 7, this one knows 1)"),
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
        connection.close()

    def test_missing_history_is_not_made(self):
        result = subprocess.run([TOOL, "--history", self.db], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("pelmora-info: cannot read the history in %s: it cannot be opened" % self.db, result.stderr)
        self.assertFalse(os.path.exists(self.db))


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
MARKS = re.compile(r'<(path|circle) class="(charge|full|dot|fit)"[^>]*>|<rect class="(power|bar)".*?</rect>')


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
    for name, size in (("desktop", "1280,5200"), ("phone", "390,9000")):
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
        kept = os.environ.get("PELMORA_KEEP_SCREENSHOTS")
        if kept:
            shutil.copy(shot, kept)
    return shots


if __name__ == "__main__":
    unittest.main(verbosity=2)
