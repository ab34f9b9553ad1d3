#!/usr/bin/env python3
"""What `pelmora-info --prometheus=all` (every series) costs as a whole
process against the static C program that prints the same bytes: CPU time
(user and system, over many runs of each, interleaved, in one run of this
script) and system calls (strace). Also `pelmora-info --version`, start-up
alone, and the default --prometheus, which reads the attribute files to
leave out what node_exporter's own collector exports.
Usage: process_cost.py PELMORA_INFO STATIC_REPORT TREES_DIR [RUNS]"""
import os
import shutil
import subprocess
import sys


def cpu(command, runs):
    """Mean CPU time of one run, each started with posix_spawn (no copy of
    this interpreter to pay for) and measured by wait4."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        total = 0.0
        for _ in range(runs):
            pid = os.posix_spawn(command[0], command, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
            _, status, usage = os.wait4(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(f"{command} failed")
            total += usage.ru_utime + usage.ru_stime
        return total / runs
    finally:
        os.close(devnull)


def calls(command):
    if shutil.which("strace") is None:
        return None
    out = subprocess.run(["strace", "-f", "-c", "-o", "/dev/stdout", *command], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[2] if len(fields) == 4 else fields[3])
    return None


def main():
    info, floor, trees = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    for tree in ("batteries-2", "batteries-32"):
        root = os.path.join(trees, tree)
        ours, theirs = [info, "--root", root, "--prometheus=all"], [floor, root]
        version, default = [info, "--version"], [info, "--root", root, "--prometheus"]
        totals = {"ours": 0.0, "floor": 0.0, "version": 0.0, "default": 0.0}
        for _ in range(5):  # interleaved, so a busy moment weighs on all
            totals["ours"] += cpu(ours, runs // 5)
            totals["floor"] += cpu(theirs, runs // 5)
            totals["version"] += cpu(version, runs // 5)
            totals["default"] += cpu(default, runs // 5)
        print(f"{tree}: pelmora-info --prometheus=all {totals['ours'] / 5 * 1e6:7.0f} us CPU, static C report "
              f"{totals['floor'] / 5 * 1e6:7.0f} us: {totals['ours'] / totals['floor']:5.2f} times "
              f"(--version alone {totals['version'] / totals['floor']:4.2f}, the default --prometheus "
              f"{totals['default'] / totals['floor']:4.2f}); system calls {calls(ours)} / {calls(theirs)} "
              f"(the default {calls(default)})")


if __name__ == "__main__":
    main()
