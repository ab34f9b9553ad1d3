#!/usr/bin/env python3
"""What users would pick instead: in-process psutil.sensors_battery() against
Pelmora's answers to the same three questions (percentage, time left, AC
line), and `acpi -b -i` against `pelmora-info`, whole process against whole
process; each cost as a ratio to Pelmora's, measured in one run, on captured
trees mounted over /sys/class/power_supply in a private mount namespace.
Also says where their answers differ from Pelmora's, and why.
Usage: compare_tools.py LIBPELMORA PELMORA_INFO FIXTURES   (as root)"""
import ctypes
import os
import shutil
import subprocess
import sys
import time

TREES = ("energy-laptop", "charge-laptop", "two-batteries")
SYS = "/sys/class/power_supply"


def strace_total(command):
    """All system calls of `command`, from strace -c (None without strace)."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    out = subprocess.run([strace, "-f", "-c", "-o", "/dev/stdout", *command], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[2] if len(fields) == 4 else fields[3])
    return None


def in_process_calls(code, rounds=(10, 110)):
    """System calls one round of `code` makes inside a Python process: two
    runs of different lengths, so that the interpreter's own cancel out."""
    counts = [strace_total([sys.executable, "-c", code % n]) for n in rounds]
    if None in counts:
        return None
    return (counts[1] - counts[0]) / (rounds[1] - rounds[0])


def timed(call, rounds):
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(rounds):
            call()
        elapsed = (time.perf_counter() - start) / rounds
        best = elapsed if best is None else min(best, elapsed)
    return best


class Pelmora:
    """The three system answers through libpelmora.so's exported members."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.object = ctypes.create_string_buffer(64)
        self.lib._ZN8CPelmoraC1Ev(self.object)
        for name in ("_ZN8CPelmora25GetTotalRemaingPercentageEv", "_ZN8CPelmora15GetRemaningTimeEv",
                     "_ZN8CPelmora14GetPowerStatusEv"):
            getattr(self.lib, name).restype = ctypes.c_uint

    def release(self):
        """Drops the descriptors the system reports keep, so the tree can go."""
        self.lib.PelmoraSetPowerSupplyRoot(None)

    def answers(self):
        return (self.lib._ZN8CPelmora25GetTotalRemaingPercentageEv(self.object),
                self.lib._ZN8CPelmora15GetRemaningTimeEv(self.object),
                self.lib._ZN8CPelmora14GetPowerStatusEv(self.object))


def describe(pelmora, psutil_answer):
    percent, seconds, line = pelmora
    notes = []
    if psutil_answer is None:
        return ["psutil sees no battery"]
    if round(psutil_answer.percent) != percent:
        notes.append(f"percentage {psutil_answer.percent:.1f} against {percent}: psutil answers from the first "
                     "battery entry alone, Pelmora sums the energy of every present battery")
    unknown_time = seconds == 0xFFFFFFFF
    psutil_unknown = psutil_answer.secsleft < 0
    if unknown_time != psutil_unknown or (not unknown_time and abs(psutil_answer.secsleft - seconds) > 60):
        notes.append(f"time left {psutil_answer.secsleft} against {'unknown' if unknown_time else seconds}: psutil "
                     "divides the first battery's energy by its own power_now, Pelmora divides the summed "
                     "remaining energy by the summed rate, and reports no time unless discharging")
    plugged = {0: False, 1: True}.get(line)
    if psutil_answer.power_plugged != plugged:
        notes.append(f"AC line {psutil_answer.power_plugged} against {line}: psutil reads the battery's status when "
                     "no AC entry says otherwise; Pelmora asks the supply entries first")
    return notes or ["all three agree"]


def inside(lib, info, fixtures):
    import psutil  # Debian's python3-psutil
    pelmora = Pelmora(lib)
    acpi = shutil.which("acpi")
    for tree in TREES:
        subprocess.run(["mount", "--bind", os.path.join(fixtures, tree), SYS], check=True)
        try:
            ours = pelmora.answers()
            theirs = psutil.sensors_battery()
            ours_cost = timed(pelmora.answers, 2000)
            theirs_cost = timed(psutil.sensors_battery, 2000)
            print(f"\n{tree}")
            print(f"  psutil.sensors_battery() / Pelmora's three answers, in process: "
                  f"{theirs_cost * 1e6:8.1f} / {ours_cost * 1e6:8.1f} us = {theirs_cost / ours_cost:5.2f}")
            psutil_calls = in_process_calls("import psutil\nfor _ in range(%d): psutil.sensors_battery()")
            ours_calls = in_process_calls(
                "import sys\nsys.path.insert(0, %r)\nimport compare_tools\np = compare_tools.Pelmora(%r)\n"
                % (os.path.dirname(os.path.abspath(__file__)), lib) + "for _ in range(%d): p.answers()")
            if psutil_calls is not None and ours_calls is not None:
                print(f"  system calls, psutil / Pelmora:                                 "
                      f"{psutil_calls:8.1f} / {ours_calls:8.1f}")
            if acpi:
                run_acpi = lambda: subprocess.run([acpi, "-b", "-i"], capture_output=True, check=False)
                run_info = lambda: subprocess.run([info], capture_output=True, check=False)
                acpi_cost, info_cost = timed(run_acpi, 20), timed(run_info, 20)
                # pelmora-info prints the whole report (every figure of every
                # battery, and the system's); acpi -b -i prints less.
                print(f"  acpi -b -i / pelmora-info, whole processes:                  "
                      f"{acpi_cost * 1e3:8.2f} / {info_cost * 1e3:8.2f} ms = {acpi_cost / info_cost:5.2f}")
                acpi_calls, info_calls = strace_total([acpi, "-b", "-i"]), strace_total([info])
                if acpi_calls is not None:
                    print(f"  system calls, acpi -b -i / pelmora-info:                        "
                          f"{acpi_calls:8d} / {info_calls:8d}")
            else:
                print("  acpi is not installed (Debian's acpi): its comparison is skipped")
            for note in describe(ours, theirs):
                print("  " + note)
        finally:
            pelmora.release()
            subprocess.run(["umount", SYS], check=True)


def main():
    lib, info, fixtures = (os.path.abspath(a) for a in sys.argv[1:4])
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        inside(lib, info, fixtures)
        return 0
    if os.geteuid() != 0:
        print("compare_tools: skipped: mounting a tree over /sys/class/power_supply needs root")
        return 0
    try:
        import psutil  # noqa: F401
    except ImportError:
        print("compare_tools: skipped: psutil is not installed (Debian's python3-psutil)")
        return 0
    # A private mount namespace: the machine's own tree is never touched.
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                           lib, info, fixtures, "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
