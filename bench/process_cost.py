#!/usr/bin/env python3
"""What `pelmora-info --prometheus=all` (every series) costs as a whole
process against the static C program that prints the same bytes: CPU time
(user and system, over many runs of each, interleaved, in one run of this
script) and system calls (strace). Also `pelmora-info --version`, start-up
alone, and the default --prometheus, which lists each battery's directory to
leave out what node_exporter's own collector exports, against the static
report that lists them too.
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
        commands = {"ours": [info, "--root", root, "--prometheus=all"], "floor": [floor, root],
                    "version": [info, "--version"], "default": [info, "--root", root, "--prometheus"],
                    "default floor": [floor, root, "collector"]}
        totals = dict.fromkeys(commands, 0.0)
        for _ in range(5):  # interleaved, so a busy moment weighs on all
            for name, command in commands.items():
                totals[name] += cpu(command, runs // 5)
        print(f"{tree}: pelmora-info --prometheus=all {totals['ours'] / 5 * 1e6:7.0f} us CPU, static C report "
              f"{totals['floor'] / 5 * 1e6:7.0f} us: {totals['ours'] / totals['floor']:5.2f} times "
              f"(--version alone {totals['version'] / totals['floor']:4.2f}); the default --prometheus against "
              f"its static report {totals['default'] / totals['default floor']:5.2f} times; system calls "
              f"{calls(commands['ours'])} / {calls(commands['floor'])} (the default "
              f"{calls(commands['default'])} / {calls(commands['default floor'])})")


if __name__ == "__main__":
    main()
