#!/usr/bin/env python3
"""Writes the scaling trees: batteries-N for N = 1, 2, 8, 32 and 128, each
with N batteries (energy- and charge-reporting in turn, as two-batteries
has them) and the supplies beside them (a mains entry and USB ports, one
supply for every four batteries, at least one), all off line, so a status
request that asks supplies until one is on line asks every one. Each entry
has its attribute files and a uevent with the kernel's lines; the values
differ from battery to battery.
Usage: make_trees.py OUT_DIR"""
import os
import sys

SIZES = (1, 2, 8, 32, 128)


def energy_battery(i):
    return [("TYPE", "Battery"), ("STATUS", "Discharging"), ("PRESENT", "1"), ("TECHNOLOGY", "Li-ion"),
            ("CYCLE_COUNT", str(100 + i)), ("VOLTAGE_MIN_DESIGN", "11520000"), ("VOLTAGE_NOW", str(11820000 + i * 1000)),
            ("POWER_NOW", str(8550000 + i * 10000)), ("ENERGY_FULL_DESIGN", "57000000"),
            ("ENERGY_FULL", str(51300000 - i * 1000)), ("ENERGY_NOW", str(38475000 - i * 2000)),
            ("CAPACITY", "75"), ("CAPACITY_LEVEL", "Normal"), ("MODEL_NAME", "5B10W13930"), ("MANUFACTURER", "SMP"),
            ("SERIAL_NUMBER", str(3412 + i))]


def charge_battery(i):
    return [("TYPE", "Battery"), ("STATUS", "Discharging"), ("PRESENT", "1"), ("TECHNOLOGY", "Li-poly"),
            ("CYCLE_COUNT", "0"), ("VOLTAGE_MIN_DESIGN", "11100000"), ("VOLTAGE_NOW", str(12300000 - i * 1000)),
            ("CURRENT_NOW", str(1500000 + i * 1000)), ("CHARGE_FULL_DESIGN", "4400000"),
            ("CHARGE_FULL", str(4000000 - i * 100)), ("CHARGE_NOW", str(2000000 + i * 100)), ("CAPACITY", "50"),
            ("CAPACITY_LEVEL", "Normal"), ("TEMP", str(312 + i % 20)), ("MODEL_NAME", "DELL 7FHHV"),
            ("MANUFACTURER", "Celxpert"), ("SERIAL_NUMBER", "A%05d" % (42 + i)), ("MANUFACTURE_YEAR", "2021"),
            ("MANUFACTURE_MONTH", "3"), ("MANUFACTURE_DAY", str(1 + i % 28))]


def write_entry(tree, name, properties):
    entry = os.path.join(tree, name)
    os.makedirs(entry, exist_ok=True)
    lines = ["POWER_SUPPLY_NAME=" + name] + ["POWER_SUPPLY_%s=%s" % p for p in properties]
    with open(os.path.join(entry, "uevent"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for key, value in properties:
        with open(os.path.join(entry, key.lower()), "w") as f:
            f.write(value + "\n")


def write_tree(out, batteries):
    tree = os.path.join(out, "batteries-%d" % batteries)
    for i in range(batteries):
        write_entry(tree, "BAT%d" % i, energy_battery(i) if i % 2 == 0 else charge_battery(i))
    write_entry(tree, "AC", [("TYPE", "Mains"), ("ONLINE", "0")])
    for port in range(max(1, batteries // 4) - 1):
        write_entry(tree, "ucsi-source-psy-USBC000:%03d" % (port + 1),
                    [("TYPE", "USB"), ("USB_TYPE", "[C] PD PD_PPS"), ("ONLINE", "0"), ("SCOPE", "System")])
    return tree


if __name__ == "__main__":
    for n in SIZES:
        write_tree(sys.argv[1], n)
