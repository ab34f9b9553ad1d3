#!/usr/bin/env python3
"""The budgets, from counts that do not depend on the machine's speed:
no heap allocation in any per-battery or system query or request; no
request opens more attribute files than its floor, which reads each one
its answer needs once; and the system calls strace counts: a request on an
open handle makes one read, a member call at most 4 system calls, a system
request at most 2 plus one per battery and supply, and the whole report of
two batteries and the system at most 1.5 times the system calls of reading
every attribute once. The captured trees are not sysfs, so each read of a
held descriptor may add the one fstat that sees a replaced file; those are
counted apart. A quiet watch makes no system call but its one poll (and,
on a captured tree, one stat of the root's path), and its heap stays fixed
over changes. Instructions per request (callgrind) and
the time from a change to its report are reported, not budgeted.
The reading calls, on the scaling trees of 1 to 128 batteries: each record
read once per call (one pread) and, on the trees of up to 8 batteries, no
system call but the listing's checks (a stat of the root, one of each held
entry, an lseek and a getdents64), per record its stat and its pread, and
one look for each battery read for its charge limit's file; no heap
allocation, readings and system at
most 2.1 times the instructions of the raw floor (each record read and parsed
once, in C, for the figures it reports; about 1.98 and 1.81 times now on one
and two batteries, the layer also checking each held entry's path at each
listing and handing out the kernel's own figures), instructions per entry of a system reading at 128 batteries at
most 1.25 times those at 8; and `pelmora-info --prometheus=all` and the
default `--prometheus` each at most 2.4 times the system calls of a static C
program printing the same bytes.
Usage: budgets.py BUILD_BENCH_DIR FIXTURES_DIR TREES_DIR"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ITERATIONS = 200
MEMBER_BUDGET = 4
REPORT_BUDGET = 1.5
STAT_CALLS = {"newfstatat", "fstat", "statx", "fstatat64"}
TREES = ("energy-laptop", "charge-laptop")

# The layer does more per call than the floor: it checks each held entry's
# path at each listing and hands out the kernel's capacity level, health and
# charge limit, which the floor neither reads nor parses. The readings fill
# each battery from its record directly (no handle, no device request):
# 1.98 and 1.81 times now on one and two batteries (17,411 and 34,255
# instructions against 8,799 and 18,941, where handles and requests took
# 20,795 and 39,387). Callgrind's counts repeat to the instruction, yet a change
# to the layer's steps moves them by a percent or two (splitting it into
# files of one job each added 231 on one battery), so 2.1 leaves 6 %; one
# more read and parse of each battery's record (2.21 on one battery) goes
# over it, and a read alone goes over the count of reads above.
READINGS_BUDGET = 2.1
SCALING_BUDGET = 1.25
# The tool lists the tree once for the batteries, once for the system and
# once for every supply (pelmora_supply_info), where the floor lists it once:
# about 2.3 times its calls for =all, 2.05 for the default. Reading the
# supplies from the batteries' own listing would bring it back under 2.
PROCESS_BUDGET = 2.4

bench_dir, fixtures, trees = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
problems = []
# Goals the layer does not meet yet: printed, not failed.
PENDING = set()
pending = []


def over(goal, text):
    (pending if goal in PENDING else problems).append(text)

counts = [json.loads(line) for line in subprocess.run(
    [os.path.join(bench_dir, "request_counts")], check=True, capture_output=True, text=True).stdout.splitlines()]
print("Files opened and heap allocations per request (layer / floor):")
for row in counts:
    if row["kind"] == "request":
        print(f"  {row['tree']:15} {row['name']:22} attribute files {row['attribute_opens']:3} / "
              f"{row['floor_attribute_opens']:3}   directories {row['directory_opens']} / {row['floor_directory_opens']}"
              f"   allocations {row['allocations']}")
        if row["attribute_opens"] > row["floor_attribute_opens"]:
            problems.append(f"{row['tree']} {row['name']}: opens more files than it needs")
        if row["allocations"] != 0:
            problems.append(f"{row['tree']} {row['name']}: {row['allocations']} heap allocations")
    elif row["name"] == "EnumBattery":
        if row["allocations"] == 0:
            problems.append("the allocation counter saw nothing where enumeration allocates: it is not counting")
    elif row["kind"] == "query" and row["allocations"] != 0:
        problems.append(f"{row['tree']} {row['name']}: {row['allocations']} heap allocations per query")
queries = [r for r in counts if r["kind"] == "query" and r["name"] != "EnumBattery"]
print(f"Queries without a heap allocation: {sum(1 for r in queries if r['allocations'] == 0)} of {len(queries)}")


def instructions(tree, request, side, root=None):
    with tempfile.NamedTemporaryFile(prefix="callgrind.", delete=False) as out:
        path = out.name
    try:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}", "--toggle-collect=*measure*",
                        os.path.join(bench_dir, "request_driver"), root or os.path.join(fixtures, tree), request, side,
                        str(ITERATIONS)], check=True, capture_output=True, text=True)
        totals = re.search(r"^(?:summary|totals):\s*(\d+)", open(path).read(), re.M)
        return int(totals.group(1)) / (ITERATIONS + 1)
    finally:
        os.unlink(path)


def strace_counts(command):
    """System calls by name over the whole of `command`, from strace -c."""
    with tempfile.NamedTemporaryFile(prefix="strace.", delete=False) as out:
        path = out.name
    try:
        subprocess.run(["strace", "-f", "-c", "-o", path, *command], check=True, capture_output=True)
        calls = {}
        for line in open(path):
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = calls.get(fields[-1], 0) + int(fields[3])
        return calls
    finally:
        os.unlink(path)


def per_call(tree, name, side):
    """(stat calls, other calls) one request or member makes: two runs of
    different lengths, so that the program's own calls cancel out."""
    driver = os.path.join(bench_dir, "request_driver")
    runs = [strace_counts([driver, os.path.join(fixtures, tree), name, side, str(n)]) for n in (10, 110)]
    diff = {k: (runs[1].get(k, 0) - runs[0].get(k, 0)) / 100 for k in set(runs[0]) | set(runs[1])}
    stats = sum(v for k, v in diff.items() if k in STAT_CALLS)
    return stats, sum(v for k, v in diff.items() if k not in STAT_CALLS)


def entries_of(tree):
    """Attribute files, batteries and supplies of a captured tree (the
    computer's own: not of Device scope)."""
    files, batteries, supplies = 0, 0, 0
    root = os.path.join(fixtures, tree)
    for entry in os.listdir(root):
        directory = os.path.join(root, entry)
        names = [n for n in os.listdir(directory) if n != "uevent"]
        files += len(names)
        read = lambda n: open(os.path.join(directory, n)).read().strip() if n in names else ""
        kind, scope = read("type"), read("scope")
        if scope == "Device":
            continue
        batteries += kind == "Battery"
        supplies += kind in ("Mains", "USB", "Wireless") or kind.startswith("USB_")
    return files, batteries, supplies


HANDLE_REQUESTS = ("tag", "information", "temperature", "manufacture_date", "manufacturer")
SYSTEM_REQUESTS = ("system_power_status", "system_battery_state")
MEMBERS = ("GetDesignCapacity", "GetMaximunCapacity", "GetCycleCount", "GetChemistry", "GetTemperature",
           "GetManufactureDate", "GetManufactureName", "GetSerialNumber", "GetDeviceName", "GetRemainingCapacity",
           "GetVoltage", "GetRate", "GetCurrent", "IsCharing", "GetPowerStatus", "GetTotalRemaingPercentage",
           "GetRemaningTime", "GetTotalRemainingCapacity")

print("\nSystem calls per request and per member call (strace; fstat apart), against the budget:")
for tree in TREES:
    _, batteries, supplies = entries_of(tree)
    for name in HANDLE_REQUESTS + ("status",) + SYSTEM_REQUESTS:
        stats, others = per_call(tree, name, "layer")
        budget = 1 if name in HANDLE_REQUESTS else 1 + supplies if name == "status" else 2 + batteries + supplies
        # A held descriptor is checked once per read; a system request also
        # checks the root it holds.
        stat_budget = others + (1 if name in SYSTEM_REQUESTS else 0)
        print(f"  {tree:15} {name:26} {others:5.1f} (+{stats:.1f} fstat)   budget {budget}")
        if others > budget or stats > stat_budget:
            problems.append(f"{tree} {name}: {others:.1f} system calls (+{stats:.1f} fstat), budget {budget}")
    for name in MEMBERS:
        stats, others = per_call(tree, name, "member")
        print(f"  {tree:15} {name:26} {others:5.1f} (+{stats:.1f} fstat)   budget {MEMBER_BUDGET}")
        system = name in ("GetPowerStatus", "GetTotalRemaingPercentage", "GetRemaningTime", "GetTotalRemainingCapacity")
        budget = 2 + batteries + supplies if system else MEMBER_BUDGET
        if others > budget or stats > others + (1 if system else 0):
            problems.append(f"{tree} {name}: {others:.1f} system calls (+{stats:.1f} fstat), budget {budget}")

# The whole report, process and all, against reading every attribute once
# (open, read and close each file, and list the root: open, two getdents,
# close).
tool = os.path.join(bench_dir, "..", "tools", "pelmora-info", "pelmora-info")
files, _, _ = entries_of("two-batteries")
floor = 3 * files + 4
report = strace_counts([tool, "--root", os.path.join(fixtures, "two-batteries")])
total = sum(report.values())
stats = sum(v for k, v in report.items() if k in STAT_CALLS)
print(f"\nThe whole report of two-batteries: {total} system calls ({stats} fstat), whole process; "
      f"reading every attribute once: {floor}; ratio {total / floor:.2f}, budget {REPORT_BUDGET}")
if total > REPORT_BUDGET * floor:
    problems.append(f"the report makes {total} system calls, over {REPORT_BUDGET} x {floor}")



def poll_timeout_ms(call):
    """The timeout a traced poll or ppoll was given, in milliseconds."""
    if call.startswith("ppoll("):
        found = re.search(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}", call)
        return int(found.group(1)) * 1000 + int(found.group(2)) // 1000000 if found else float("inf")
    found = re.search(r"\], \d+, (-?\d+)\)", call)
    return int(found.group(1)) if found else float("inf")


def quiet_wait_calls(root):
    """System calls of one quiet two-second wait (the safety net at its
    default 30 s), between the driver's two markers."""
    with tempfile.NamedTemporaryFile(prefix="strace.", delete=False) as out:
        path = out.name
    try:
        subprocess.run(["strace", "-f", "-o", path, os.path.join(bench_dir, "watch_driver"), "quiet", root, "2000"],
                       check=True, capture_output=True)
        lines = open(path).read().splitlines()
    finally:
        os.unlink(path)
    begin = next(i for i, line in enumerate(lines) if "quiet wait begins" in line)
    end = next(i for i, line in enumerate(lines) if "quiet wait ends" in line)
    return [line.split(None, 1)[1] for line in lines[begin + 1:end]]


print("\nThe watch (budget: a quiet wait is its one poll, on a captured tree after one stat of the root's path;"
      " no other system call; a watch's heap is fixed):")
with tempfile.TemporaryDirectory(prefix="pelmora-watch-") as work:
    captured = os.path.join(work, "tree")
    shutil.copytree(os.path.join(fixtures, "energy-laptop"), captured)
    # A captured tree gets inotify; the machine's own (sysfs) the kernel's uevents.
    for name, root in (("captured tree (inotify)", captured), ("sysfs (uevents)", "-")):
        calls = quiet_wait_calls(root)
        print(f"  {name:26} a quiet 2 s wait: {len(calls)} system call(s): {'; '.join(c.split('(')[0] for c in calls)}")
        # Every uevent the machine sends, of any subsystem, reaches the watch's
        # socket, so on sysfs another device's event costs a wake-up: its poll
        # and the receives that find it foreign. Nothing else may run then.
        woken = [c for c in calls if root == "-" and (c.startswith("recvmsg(") or
                                                      (c.startswith(("poll(", "ppoll(")) and "Timeout" not in c))]
        if woken:
            print(f"  {'':26} ({len(woken)} of them for the machine's other uevents)")
        rest = [c for c in calls if c not in woken]
        # A captured tree's root is looked up once per wait: it may lead elsewhere.
        if root != "-" and rest and rest[0].startswith(("newfstatat(", "stat(", "statx(")) and root in rest[0]:
            rest = rest[1:]
        # Such an event that comes as the deadline falls ends the wait with
        # its receives, so no poll times out; the poll it woke was the last
        # slice, begun with less than half the wait left.
        polls = [c for c in calls if c.startswith(("poll(", "ppoll("))]
        ended_by_foreign = not rest and woken and calls[-1] in woken and polls and poll_timeout_ms(polls[-1]) < 1000
        if not ended_by_foreign and (len(rest) != 1 or not rest[0].startswith(("poll(", "ppoll(")) or
                                     "Timeout" not in rest[0]):
            problems.append(f"{name}: a quiet wait made {calls}, not one poll that timed out")
    memory = json.loads(subprocess.run([os.path.join(bench_dir, "watch_driver"), "memory", captured, "200"], check=True,
                                       capture_output=True, text=True).stdout)
    print(f"  heap in use after 1 change {memory['heap_before']} bytes, after 200 more {memory['heap_after']}; "
          f"the watch itself {memory['watch_bytes']} bytes")
    if memory["heap_after"] != memory["heap_before"]:
        problems.append(f"the heap grew by {memory['heap_after'] - memory['heap_before']} bytes over 200 changes")
    latency = json.loads(subprocess.run([os.path.join(bench_dir, "watch_driver"), "latency", captured, "200"],
                                        check=True, capture_output=True, text=True).stdout)
    print(f"  from a file's change to its report (reported, not budgeted; the goal is 50 ms): median "
          f"{latency['median_ms']:.2f} ms, slowest {latency['max_ms']:.2f} ms of {latency['rounds']}")

names = sorted({r["name"] for r in counts if r["kind"] == "request"})
print("\nInstructions per request (callgrind), layer / floor (reported, not budgeted: parsing a uevent record")
print("in user space replaces the kernel's path walks):")
for tree in TREES:
    for name in names:
        layer, floor = instructions(tree, name, "layer"), instructions(tree, name, "floor")
        print(f"  {tree:15} {name:22} {layer:10.0f} / {floor:10.0f}   {layer / floor:5.2f}")


def tree_entries(tree):
    """Batteries and supplies of a scaling tree."""
    names = os.listdir(os.path.join(trees, tree))
    batteries = sum(1 for n in names if n.startswith("BAT"))
    return batteries, len(names) - batteries


print("\nReading calls on the scaling trees: uevent reads and heap allocations per call, against the budget")
for row in (r for r in counts if r["kind"] == "reading"):
    batteries, supplies = tree_entries(row["tree"])
    # Each record once: the batteries read (two at most) and the supplies
    # that tell the line, or every entry for the system.
    shown = min(batteries, 2)
    budget = {"batteries": shown + supplies, "system": batteries + supplies,
              "readings+system": shown + batteries + 2 * supplies}[row["name"]]
    print(f"  {row['tree']:14} {row['name']:16} reads {row['record_reads']:4} (budget {budget:4})   "
          f"allocations {row['allocations']} (budget 0)")
    if row["record_reads"] > budget:
        over("record reads", f"{row['tree']} {row['name']}: {row['record_reads']} record reads, budget {budget}")
    if row["allocations"] != 0:
        over("reading allocations", f"{row['tree']} {row['name']}: {row['allocations']} heap allocations per reading call")

# A captured tree is checked at each listing: the root by its path and each
# held entry by its name, then the root listed again (an lseek and one
# getdents64); each record read is its uevent's stat and one pread. Nothing
# else: the count is what the calls themselves make, whatever other
# processes do on the machine. On the trees whose entries are all held (no
# more than 8 of each kind, the least the layer holds). The counts are over
# 100 calls, whole numbers, so a figure over its budget never shows as equal.
CALLS_MEASURED = 100
print("\nSystem calls per reading call (strace), against the budget: per listing a stat of the root, one of")
print("each held entry, an lseek and a getdents64; per record its stat and its pread; per battery read")
print("one look for its charge limit's file")
for tree in ("batteries-1", "batteries-2", "batteries-8"):
    batteries, supplies = tree_entries(tree)
    driver, root = os.path.join(bench_dir, "request_driver"), os.path.join(trees, tree)
    for name, calls in (("readings+system", 2), ("system", 1)):
        runs = [strace_counts([driver, root, name, "reading", str(n)]) for n in (10, 10 + CALLS_MEASURED)]
        per = {k: runs[1].get(k, 0) - runs[0].get(k, 0) for k in set(runs[0]) | set(runs[1])}
        reads = {"readings+system": min(batteries, 2) + batteries + 2 * supplies, "system": batteries + supplies}[name]
        # And for each battery read, the look for its charge limit's end
        # threshold, a file a laptop's platform driver adds that no record
        # holds (none of these trees has it: one failed open).
        limits = {"readings+system": min(batteries, 2), "system": 0}[name]
        budget = calls * (3 + batteries + supplies) + 2 * reads + limits
        total = sum(per.values())
        shown = ", ".join(f"{k} {v / CALLS_MEASURED:g}" for k, v in sorted(per.items()) if v)
        print(f"  {tree:14} {name:16} {total / CALLS_MEASURED:6.2f} (budget {budget}): {shown}")
        if total > budget * CALLS_MEASURED:
            over("reading calls", f"{tree} {name}: {total} system calls in {CALLS_MEASURED} calls, "
                                  f"budget {budget * CALLS_MEASURED}")

print("\nInstructions of the reading calls (callgrind) against the raw floor:")
for tree in ("batteries-1", "batteries-2"):
    root = os.path.join(trees, tree)
    ours = instructions(tree, "readings+system", "reading", root)
    floor = instructions(tree, "raw", "reading", root)
    print(f"  {tree:14} readings+system {ours:10.0f} / raw floor {floor:8.0f} = {ours / floor:6.2f}   "
          f"budget {READINGS_BUDGET}")
    if ours > READINGS_BUDGET * floor:
        over("reading instructions", f"{tree}: readings and system take {ours / floor:.2f} times the raw floor's instructions")
per_entry = {}
for tree in ("batteries-8", "batteries-128"):
    batteries, supplies = tree_entries(tree)
    per_entry[tree] = instructions(tree, "system", "reading", os.path.join(trees, tree)) / (batteries + supplies)
growth = per_entry["batteries-128"] / per_entry["batteries-8"]
print(f"  PelmoraReadSystem per entry: {per_entry['batteries-8']:.0f} at 8 batteries, "
      f"{per_entry['batteries-128']:.0f} at 128: {growth:.2f} times, budget {SCALING_BUDGET}")
if growth > SCALING_BUDGET:
    over("scaling", f"PelmoraReadSystem costs {growth:.2f} times as much per entry at 128 batteries as at 8")

# The exposition, process and all, against the static C program that
# prints the same bytes: every series (=all), and the default, which leaves
# out what node_exporter's own collector exports and so lists each
# battery's directory (the floor too).
root = os.path.join(trees, "batteries-2")
print("\npelmora-info on batteries-2 against the static C report, system calls of the whole process:")
for option, floor_arguments in (("--prometheus=all", []), ("--prometheus", ["collector"])):
    exposition = [tool, "--root", root, option]
    floor_report = [os.path.join(bench_dir, "static_report"), root, *floor_arguments]
    same = subprocess.run(exposition, capture_output=True).stdout == subprocess.run(floor_report, capture_output=True).stdout
    ours, floor = sum(strace_counts(exposition).values()), sum(strace_counts(floor_report).values())
    print(f"  {option:18} {ours:4} / {floor:4}: {ours / floor:.2f} times, budget {PROCESS_BUDGET}")
    if not same:
        problems.append(f"the static C report no longer prints what pelmora-info {option} prints: mend the floor")
    if ours > PROCESS_BUDGET * floor:
        over("process calls", f"pelmora-info {option} makes {ours / floor:.2f} times the static report's system calls")

if pending:
    print("\nGoals not held yet:\n" + "\n".join(pending))
print("\n" + ("\n".join(problems) if problems else "every budget holds"))
sys.exit(1 if problems else 0)
