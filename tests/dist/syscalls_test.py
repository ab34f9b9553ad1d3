#!/usr/bin/env python3
"""Each unit's command, traced by strace on a captured tree (as an
unprivileged user, as the service's dynamic user is), calls only what the
unit's SystemCallFilter lets through: its watch, a change, a recheck and
the file it writes.
Usage: syscalls_test.py PELMORA-INFO FIXTURE UNIT..."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from power_supply_tree import eventually, set_attributes  # noqa: E402

TOOL, FIXTURE, *UNITS = sys.argv[1:]
del sys.argv[1:]
CI = os.environ.get("CI", "") not in ("", "0")


def filter_groups():
    """Each system-call group of systemd-analyze, its members expanded."""
    text = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(name):
        return set().union(*[expand(m) if m.startswith("@") else {m} for m in groups.get(name, [])])
    return expand


def allowed_calls(unit):
    """What the unit's SystemCallFilter= lines let through."""
    expand = filter_groups()
    allowed, denied = None, set()
    with open(unit, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("SystemCallFilter="):
                continue
            value = line.split("=", 1)[1].strip()
            names = set().union(*[expand(n) if n.startswith("@") else {n} for n in value.lstrip("~").split()])
            if value.startswith("~"):
                denied |= names
            else:
                allowed = names if allowed is None else allowed | names
    return allowed - denied


def command_of(unit, work):
    """The unit's ExecStart arguments, its files moved into `work`."""
    with open(unit, encoding="utf-8") as f:
        line = next(l for l in f if l.startswith("ExecStart="))
    arguments = line.split("=", 1)[1].split()[1:]
    return [os.path.join(work, os.path.basename(a)) if a.startswith("/") or a.startswith("${") else a
            for a in arguments]


def last_written(path):
    """When the file, or the write-ahead log beside a database, was last written."""
    return max(os.stat(p).st_mtime_ns for p in (path, path + "-wal") if os.path.exists(p))


class Filter(unittest.TestCase):
    def test_each_unit_calls_only_what_its_filter_allows(self):
        if shutil.which("strace") is None and not CI:
            self.skipTest("NOTICE: strace not found: the units' system calls not traced")
        for unit in UNITS:
            with self.subTest(unit=os.path.basename(unit)), tempfile.TemporaryDirectory() as work:
                os.chmod(work, 0o777)
                tree = os.path.join(work, "tree")
                shutil.copytree(FIXTURE, tree)
                arguments = command_of(unit, work)
                written = next(a for a in arguments if a.startswith(work))
                trace = os.path.join(work, "trace")
                # Not root, as the service is not (SQLite changes owners as root alone).
                user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.getuid() == 0 else []
                process = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, *user, TOOL, *arguments, "--root",
                                            tree, "--recheck", "0.2", "--count", "2"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                           start_new_session=True)
                try:
                    self.assertTrue(eventually(lambda: os.path.exists(written)), "nothing written")
                    # A recheck writes it again (a database its write-ahead log,
                    # which only a checkpoint copies back); then a change ends the run.
                    first = last_written(written)
                    self.assertTrue(eventually(lambda: last_written(written) != first), "no recheck")
                    set_attributes(tree, "AC", {"online": "1"})
                    _, stderr = process.communicate(timeout=60)
                finally:
                    if process.poll() is None:
                        # The tool too, which strace's end would leave running
                        # with standard error open.
                        os.killpg(process.pid, signal.SIGKILL)
                        process.communicate()
                self.assertEqual((process.returncode, stderr), (0, ""))
                with open(trace, encoding="utf-8") as f:
                    text = f.read()
                # From the tool's start on: what setpriv does before is not the tool's.
                start = text.index('execve("%s"' % TOOL)
                used = {m.group(1) for m in re.finditer(r"^\d+\s+([a-z0-9_]+)\(", text[start:], re.M)}
                self.assertIn("poll", used)  # the change watch ran
                self.assertEqual(sorted(used - allowed_calls(unit)), [])


if __name__ == "__main__":
    unittest.main()
