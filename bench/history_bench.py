#!/usr/bin/env python3
"""The history at scale: a year of one-minute samples of two batteries,
written by the logger itself (the test build's clock, so the year takes
minutes, not a year), then --history and --html over it.
Budgets, in things that do not depend on the machine's speed: the database
at most 40 MB, and --history's peak memory at most 64 MB whatever the
database's size (the aggregation runs in SQLite; no row list is kept),
measured by GNU time (a child's own peak: a child of this interpreter
would count the interpreter's pages it was forked with).
The CPU time of --history (at most 1 s on the machine this was built for)
is reported beside them, not budgeted.
Usage: history_bench.py PELMORA_INFO_CLOCKED FIXTURES"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SIZE_BUDGET = 40 * 1000 * 1000
MEMORY_BUDGET_KIB = 32 * 1024
YEAR_MINUTES = 365 * 24 * 60
START = 1767225600  # 2026-01-01 00:00 UTC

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


work = tempfile.mkdtemp(prefix="pelmora-history-bench-")
try:
    db = os.path.join(work, "year.db")
    env = dict(os.environ, PELMORA_TEST_CLOCK=str(START), TZ="UTC")
    began = time.monotonic()
    cpu, _ = child_usage([tool, "--root", os.path.join(fixtures, "two-batteries"), "--log", db, "--watch", "60",
                          "--count", str(YEAR_MINUTES)], env)
    took = time.monotonic() - began
    size = os.path.getsize(db)
    print("A year of one-minute samples, two batteries: %d samples written in %.0f s (%.0f us of CPU each)"
          % (YEAR_MINUTES, took, cpu / YEAR_MINUTES * 1e6))
    print("  database: %d bytes (%.1f MB), %.1f bytes a sample; budget %d bytes"
          % (size, size / 1e6, size / YEAR_MINUTES, SIZE_BUDGET))
    if size > SIZE_BUDGET:
        problems.append("a year takes %d bytes, over %d" % (size, SIZE_BUDGET))
    env["PELMORA_TEST_CLOCK"] = str(START + YEAR_MINUTES * 60)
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
