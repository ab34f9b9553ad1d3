"""The binding's copy of Pelmora.h's constants (figure bits, states,
units, the kernel's levels, healths and behaviours, the version) and of
PelmoraLinux.h's (the charge limit's and the figure failures' codes)
against the headers themselves: one changed, added or taken away in either
fails here."""
import re

import pytest

from conftest import SOURCE

import pelmora
from pelmora import _library

HEADER = SOURCE / "include" / "Pelmora.h"
LINUX_HEADER = SOURCE / "include" / "PelmoraLinux.h"
GROUPS = {"FIGURE": _library.FIGURE, "UNIT": _library.UNIT, "STATE": _library.STATE, "LEVEL": _library.LEVEL,
          "HEALTH": _library.HEALTH, "BEHAVIOUR": _library.BEHAVIOUR, "REPORTED": _library.REPORTED,
          "VERSION": _library.VERSION, "KIND": _library.KIND, "USB": _library.USB, "SCOPE": _library.SCOPE,
          "SUPPLY": _library.SUPPLY, "CONTROL": _library.CONTROL, "FAILURE": _library.FAILURE}


def header_constants(text):
    """{group: {name: value}} of the header's #define PELMORA_<GROUP>_<NAME> <number>."""
    out = {group: {} for group in GROUPS}
    pattern = r"^#define PELMORA_(%s)_(\w+)\s+(0x[0-9A-Fa-f]+|\d+)u?\b" % "|".join(GROUPS)
    for group, name, value in re.findall(pattern, text, flags=re.M):
        out[group][name] = int(value, 0)
    return out


def headers_text():
    return HEADER.read_text(encoding="utf-8") + LINUX_HEADER.read_text(encoding="utf-8")


def test_the_bindings_constants_are_the_headers():
    constants = header_constants(headers_text())
    for group, ours in GROUPS.items():
        assert ours == constants[group], group


def test_a_changed_header_is_told_apart():
    # The check itself: a bit moved, or one added, in the header's text.
    text = headers_text()
    moved = text.replace("PELMORA_FIGURE_CHARGE_END           0x02000000u", "PELMORA_FIGURE_CHARGE_END           0x10000000u")
    added = text.replace("#define PELMORA_STATE_UNKNOWN", "#define PELMORA_STATE_HELD 5\n#define PELMORA_STATE_UNKNOWN")
    linux = text.replace("#define PELMORA_CONTROL_DENIED       5", "#define PELMORA_CONTROL_DENIED       7")
    for changed in (moved, added, linux):
        assert changed != text
        assert header_constants(changed) != header_constants(text)


def test_every_value_has_its_name_and_every_figure_a_field():
    assert {s.name for s in pelmora.State} == set(_library.STATE)
    assert set(pelmora._LEVELS) == set(_library.LEVEL.values())
    assert set(pelmora._HEALTHS) == set(_library.HEALTH.values())
    assert set(pelmora._BEHAVIOURS) == set(_library.BEHAVIOUR.values())
    shown = {bit for bit, _, _ in pelmora._BATTERY_FIGURES + pelmora._SYSTEM_FIGURES}
    # Bits that qualify another field rather than fill one of their own.
    qualifying = {_library.FIGURE["STATE"], _library.FIGURE["MEASURED_CURRENT"], _library.FIGURE["REPORTED_CHARGE"]}
    assert shown | qualifying == set(_library.FIGURE.values())
    assert {bit for bit, _, _ in pelmora._SUPPLY_FIGURES} == set(_library.SUPPLY.values())
    assert set(pelmora._KINDS) == set(_library.KIND.values())
    assert set(pelmora._USB_TYPES) == set(_library.USB.values())
    assert set(pelmora._SCOPES) == set(_library.SCOPE.values())
    # Every code of a charge limit not set has its exception.
    unset = set(_library.CONTROL.values()) - {_library.CONTROL["DONE"], _library.CONTROL["BAD_ARGUMENT"]}
    assert set(pelmora._control._CONTROL_ERRORS) == unset


@pytest.mark.parametrize("tree", ["charge-limit", "fuel-gauge"])
def test_the_kernels_figures_read(tree):
    battery = pelmora.batteries(SOURCE / "tests" / "fixtures" / tree)[0]
    if tree == "charge-limit":
        assert (battery.charge_start_threshold_percent, battery.charge_end_threshold_percent,
                battery.charge_behaviour, battery.capacity_level, battery.kernel_health) == (75, 80, "auto", "normal",
                                                                                             None)
        assert battery.current_measured is False
    else:
        assert (battery.kernel_health, battery.current_a, battery.current_measured, battery.charge_percent) == \
            ("good", 0.42, True, 64)
