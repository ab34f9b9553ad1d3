#!/usr/bin/env python3
"""The budgets, from counts that do not depend on the machine's speed:
no heap allocation in any per-battery or system query or request; no
request opens more attribute files than its floor, which reads each one
its answer needs once; and each request within 1.5 times its floor's
instructions, counted by callgrind.
Usage: budgets.py BUILD_BENCH_DIR FIXTURES_DIR"""
import json
import os
import re
import subprocess
import sys
import tempfile

RATIO_BUDGET = 1.5
ITERATIONS = 200
TREES = ("energy-laptop", "charge-laptop")

bench_dir, fixtures = sys.argv[1], sys.argv[2]
problems = []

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
    elif row["allocations"] != 0:
        problems.append(f"{row['tree']} {row['name']}: {row['allocations']} heap allocations per query")
queries = [r for r in counts if r["kind"] == "query" and r["name"] != "EnumBattery"]
print(f"Queries without a heap allocation: {sum(1 for r in queries if r['allocations'] == 0)} of {len(queries)}")


def instructions(tree, request, side):
    with tempfile.NamedTemporaryFile(prefix="callgrind.", delete=False) as out:
        path = out.name
    try:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}", "--toggle-collect=*measure*",
                        os.path.join(bench_dir, "request_driver"), os.path.join(fixtures, tree), request, side,
                        str(ITERATIONS)], check=True, capture_output=True, text=True)
        totals = re.search(r"^(?:summary|totals):\s*(\d+)", open(path).read(), re.M)
        return int(totals.group(1)) / (ITERATIONS + 1)
    finally:
        os.unlink(path)


names = sorted({r["name"] for r in counts if r["kind"] == "request"})
print(f"\nInstructions per request (callgrind), layer / floor, budget {RATIO_BUDGET}:")
for tree in TREES:
    for name in names:
        layer, floor = instructions(tree, name, "layer"), instructions(tree, name, "floor")
        ratio = layer / floor
        print(f"  {tree:15} {name:22} {layer:10.0f} / {floor:10.0f}   {ratio:5.2f}")
        if ratio > RATIO_BUDGET:
            problems.append(f"{tree} {name}: {ratio:.2f} times its floor's instructions")

print("\n" + ("\n".join(problems) if problems else "every budget holds"))
sys.exit(1 if problems else 0)
