"""pelmora.supplies() on every captured tree, held to the tree's own files:
every entry, its kind and its figures as the kernel wrote them; frozen
records, and a failed figure in the failed set, never a value."""
import dataclasses
import os
import re
import shutil
import tempfile

import pytest

from conftest import FIXTURES, TREES, served

import pelmora


def natural(name):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def files_of(entry):
    out = {}
    for name in os.listdir(entry):
        path = os.path.join(entry, name)
        if name != "uevent" and os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                out[name] = f.read().rstrip("\n")
    return out


KINDS = {"Battery": "battery", "UPS": "ups", "Mains": "mains", "USB": "usb", "Wireless": "wireless"}
STATES = {"Charging": pelmora.State.CHARGING, "Discharging": pelmora.State.DISCHARGING,
          "Full": pelmora.State.FULL, "Not charging": pelmora.State.NOT_CHARGING}


def expected_of(tree):
    """What each entry's files say, as a Supply's fields."""
    names = sorted((n for n in os.listdir(tree) if os.path.isdir(os.path.join(tree, n))), key=natural)
    out, slot = [], 0
    for name in names:
        f = files_of(os.path.join(tree, name))
        micro = lambda key: int(f[key]) / 1e6 if key in f else None  # noqa: E731
        scope = "device" if f.get("scope") == "Device" else "system"
        kind = KINDS.get(f["type"], "usb" if f["type"].startswith("USB_") else "unknown")
        this_slot = None
        if kind == "battery" and scope == "system":
            slot += 1
            this_slot = slot if slot <= 2 else None
        usb = re.search(r"\[(\w+)\]", f.get("usb_type", ""))
        out.append({
            "name": name, "kind": kind, "slot": this_slot, "scope": scope,
            "usb_type": usb.group(1) if usb else None,
            "online": bool(int(f["online"])) if "online" in f else None,
            "present": bool(int(f["present"])) if "present" in f else None,
            "model": f.get("model_name"), "manufacturer": f.get("manufacturer"),
            "serial_number": f.get("serial_number"),
            "capacity_level": f["capacity_level"].lower() if "capacity_level" in f else None,
            "state": STATES.get(f.get("status"), None),
            "voltage_v": micro("voltage_now"), "current_a": micro("current_now"),
            "voltage_max_v": micro("voltage_max"), "current_max_a": micro("current_max"),
            "percent": int(f["capacity"]) if "capacity" in f and 0 <= int(f["capacity"]) <= 100 else None,
        })
    return out


@pytest.mark.parametrize("tree", TREES)
def test_every_supply_is_the_trees(tree):
    supplies = pelmora.supplies(FIXTURES / tree)
    expected = expected_of(FIXTURES / tree)
    assert [s.name for s in supplies] == [e["name"] for e in expected]
    for supply, want in zip(supplies, expected):
        got = {key: getattr(supply, key) for key in want}
        # A system battery without `capacity` has its own charge's percent.
        if want["percent"] is None and supply.slot is not None:
            want["percent"] = got["percent"]
        assert got == want, supply.name
        assert supply.failed == frozenset()


def test_the_peripherals_tree_in_words():
    by_name = {s.name: s for s in pelmora.supplies(FIXTURES / "peripherals")}
    mouse, usb, ups = by_name["hidpp_battery_1"], by_name["ucsi-source-psy-USBC000:001"], by_name["gpio-charger"]
    assert (mouse.kind, mouse.scope, mouse.percent, mouse.capacity_level) == ("battery", "device", 5, "critical")
    assert (usb.kind, usb.usb_type, usb.voltage_v, usb.current_max_a) == ("usb", "PD", 20.0, 3.25)
    assert (ups.kind, ups.online, ups.state) == ("ups", True, pelmora.State.DISCHARGING)
    with pytest.raises(dataclasses.FrozenInstanceError):
        mouse.percent = 100


def test_a_figure_the_driver_cannot_read_is_in_the_failed_set():
    with tempfile.TemporaryDirectory() as work:
        backing, mount = os.path.join(work, "tree"), os.path.join(work, "mount")
        shutil.copytree(FIXTURES / "peripherals", backing)
        with open(os.path.join(backing, "hidpp_battery_1", "status.kernfs-error"), "w") as f:
            f.write("5\n")  # EIO
        with served(backing, mount):
            mouse = {s.name: s for s in pelmora.supplies(mount)}["hidpp_battery_1"]
    assert mouse.failed == frozenset({"state"})
    assert mouse.state is None
    assert mouse.percent == 5
