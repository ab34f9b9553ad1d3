#!/usr/bin/env python3
"""The history at scale: a year of one-minute samples of a laptop that
discharges and charges each day (its tree changed under the logger as the
kernel changes it, on the test build's clock, so the year takes minutes, not
a year), then --history and --html over it.
Budgets, in things that do not depend on the machine's speed: what the
logger writes for each sample (the bytes it hands the kernel, log and
checkpoints included, read from /proc/PID/io) at most 2 KB; the database at
most 40 MB; and --history's peak memory at most 32 MB whatever the
database's size (the aggregation runs in SQLite; no row list is kept),
measured by GNU time (a child's own peak: a child of this interpreter would
count the interpreter's pages it was forked with).
The CPU time of the logger and of --history is reported beside them, not
budgeted.
Usage: history_bench.py PELMORA_INFO_CLOCKED FIXTURES"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from power_supply_tree import set_attributes  # noqa: E402

WRITE_BUDGET = 2000  # bytes a sample
SIZE_BUDGET = 40 * 1000 * 1000
MEMORY_BUDGET_KIB = 32 * 1024
YEAR_MINUTES = 365 * 24 * 60
START = 1767225600  # 2026-01-01 00:00 UTC
DAY_MINUTES = 24 * 60

tool, fixtures = sys.argv[1], sys.argv[2]
problems = []


def child_usage(command, env=None):
    """Runs `command`; its CPU seconds and peak resident memory (KiB)."""
    with tempfile.NamedTemporaryFile("r") as figures:
        result = subprocess.run(["/usr/bin/time", "-o", figures.name, "-f", "%U %S %M", *command], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(command), result.stderr))
        user, system, memory = figures.read().split()
    return float(user) + float(system), int(memory)


def laptop(minute, remaining, full):
    """A working day's state at `minute` of the year: on the charger to
    08:00, on battery at 7.2 W to 14:00 (after lunch on battery again, 15:00
    to 17:00), charging at 30 W, full on the charger; weekends on the
    charger. The charge and state change each minute, as a laptop's do."""
    day, at = divmod(minute, DAY_MINUTES)
    working = day % 7 < 5
    on_battery = working and (8 * 60 <= at < 14 * 60 or 15 * 60 <= at < 17 * 60)
    if on_battery:
        return "Discharging", max(0, remaining - 120), False
    if remaining < full:
        return "Charging", min(full, remaining + 500), True
    return "Full", remaining, True


def io_written(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])


work = tempfile.mkdtemp(prefix="pelmora-history-bench-")
try:
    db = os.path.join(work, "year.db")
    root = os.path.join(work, "tree")
    shutil.copytree(os.path.join(fixtures, "energy-laptop"), root)
    full, remaining, written = 51300, 51300, {}

    def set_tree(minute):
        global remaining
        status, remaining, ac = laptop(minute, remaining, full)
        for entry, values in (("BAT0", {"status": status, "energy_now": remaining * 1000,
                                        "capacity": remaining * 100 // full}),
                              ("AC", {"online": 1 if ac else 0})):
            changed = {k: v for k, v in values.items() if written.get((entry, k)) != v}
            if changed:
                written.update({(entry, k): v for k, v in changed.items()})
                set_attributes(root, entry, changed)

    go_read, go_write = os.pipe()
    done_read, done_write = os.pipe()
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(START), TZ="UTC",
               PELMORA_TEST_CLOCK_FDS="%d,%d" % (go_read, done_write))
    set_tree(0)
    began = time.monotonic()
    logger = subprocess.Popen([tool, "--root", root, "--log", db, "--watch", "60", "--count", str(YEAR_MINUTES)],
                              env=env, pass_fds=(go_read, done_write))
    os.close(go_read)
    os.close(done_write)
    first = last = None
    for minute in range(1, YEAR_MINUTES):
        if os.read(done_read, 1) != b"x":
            sys.exit("the logger stopped at sample %d" % minute)
        # From the end of the first day (the schema made, the log warm) to
        # the year's last sample.
        if minute == DAY_MINUTES:
            first = io_written(logger.pid)
        if minute == YEAR_MINUTES - 1:
            last = io_written(logger.pid)
        set_tree(minute)
        os.write(go_write, b"x")
    os.close(go_write)
    os.close(done_read)
    if logger.wait() != 0:
        sys.exit("the logger failed")
    took = time.monotonic() - began
    per_sample = (last - first) / (YEAR_MINUTES - 1 - DAY_MINUTES)
    size = os.path.getsize(db)
    print("A laptop's year of one-minute samples, one battery: %d samples written in %.0f s" % (YEAR_MINUTES, took))
    print("  written: %.0f bytes a sample (the log's pages and the checkpoints'); budget %d"
          % (per_sample, WRITE_BUDGET))
    print("  database: %d bytes (%.1f MB), %.1f bytes a sample; budget %d bytes"
          % (size, size / 1e6, size / YEAR_MINUTES, SIZE_BUDGET))
    if per_sample > WRITE_BUDGET:
        problems.append("a sample writes %.0f bytes, over %d" % (per_sample, WRITE_BUDGET))
    if size > SIZE_BUDGET:
        problems.append("a year takes %d bytes, over %d" % (size, SIZE_BUDGET))
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(START + YEAR_MINUTES * 60), TZ="UTC")
    for name, extra in (("--history", []), ("--history --json", ["--json"]),
                        ("--history --html", ["--html", os.path.join(work, "year.html")]),
                        ("--history --since 30", ["--since", "30"])):
        runs = [child_usage([tool, "--history", db, *extra], env) for _ in range(3)]
        cpu = min(r[0] for r in runs)
        memory = max(r[1] for r in runs)
        print("  %-22s %.3f s of CPU (best of 3), peak memory %d KiB" % (name, cpu, memory))
        if memory > MEMORY_BUDGET_KIB:
            problems.append("%s holds %d KiB, over %d" % (name, memory, MEMORY_BUDGET_KIB))
finally:
    shutil.rmtree(work)

for problem in problems:
    print("OVER BUDGET: " + problem)
sys.exit(1 if problems else 0)
