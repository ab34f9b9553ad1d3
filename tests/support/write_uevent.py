#!/usr/bin/env python3
"""Writes each entry's uevent of a hand-made power-supply tree from its
attribute files, as the kernel shows it: POWER_SUPPLY_NAME first, then
POWER_SUPPLY_TYPE, then one POWER_SUPPLY_<NAME>=value line per attribute.
Captured trees come with their own; this is for trees written by hand.
Usage: write_uevent.py TREE..."""
import os
import sys

SKIP = {"uevent", "type", "power", "device", "subsystem", "hwmon", "wakeup"}


def uevent_of(entry):
    lines = ["POWER_SUPPLY_NAME=" + os.path.basename(entry)]
    attributes = sorted(name for name in os.listdir(entry) if os.path.isfile(os.path.join(entry, name)))
    for name in ["type"] + [a for a in attributes if a not in SKIP]:
        path = os.path.join(entry, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines.append("POWER_SUPPLY_%s=%s" % (name.upper(), f.read().rstrip("\n")))
    return "\n".join(lines) + "\n"


for tree in sys.argv[1:]:
    for name in sorted(os.listdir(tree)):
        entry = os.path.join(tree, name)
        if os.path.isdir(entry):
            with open(os.path.join(entry, "uevent"), "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(uevent_of(entry))
