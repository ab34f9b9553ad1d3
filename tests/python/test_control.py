"""The Linux-only calls from Python: the charge limit set on a copy of a
captured tree (each of the library's answers as the value or the exception
it is, nothing written on a refusal), why a figure has no value, and
whether a watch only polls."""
import dataclasses
import errno
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import FIXTURES, SOURCE, SYSFS, run_python, served

import pelmora

START, END, BEHAVIOUR = "charge_control_start_threshold", "charge_control_end_threshold", "charge_behaviour"


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(FIXTURES / "charge-limit", tmp_path / "tree")
    return tmp_path / "tree"


def limit_files(tree):
    """The battery's control files' texts; None for one that is not a file."""
    battery = tree / "BAT0"
    return tuple((battery / name).read_text() if (battery / name).is_file() else None
                 for name in (START, END, BEHAVIOUR))


def remove(name):
    return lambda tree: (tree / "BAT0" / name).unlink()


def directory_for(name):
    # Neither a file to write nor one to read back.
    def plant(tree):
        (tree / "BAT0" / name).unlink()
        (tree / "BAT0" / name).mkdir()
    return plant


def read_only(name):
    return lambda tree: (tree / "BAT0" / name).chmod(0o444)


def call_on(battery, call):
    call.battery = battery
    return call


def limit(start, end, battery="BAT0"):
    return call_on(battery, lambda root: pelmora.set_charge_limit(battery, start, end, root=root))


def behaviour(value, battery="BAT0"):
    return call_on(battery, lambda root: pelmora.set_charge_behaviour(battery, value, root=root))


HELD = pelmora.ChargeLimit(75, 80, "auto")
ROOT = os.geteuid() == 0

# name, plant, call, then what it returns or raises: a ChargeLimit, or
# (exception, errno, attribute, what the battery holds after the call).
CASES = [
    ("raised past the old end", None, limit(85, 95), pelmora.ChargeLimit(85, 95, "auto")),
    ("lowered below the old start", None, limit(20, 30), pelmora.ChargeLimit(20, 30, "auto")),
    ("a start equal to the end", None, limit(60, 60), pelmora.ChargeLimit(60, 60, "auto")),
    ("charging held", None, behaviour("inhibit-charge"), pelmora.ChargeLimit(75, 80, "inhibit-charge")),
    ("a start above the end", None, limit(81, 80), (ValueError,)),
    ("a negative start", None, limit(-1, 80), (ValueError,)),
    ("an end above 100", None, limit(50, 101), (ValueError,)),
    # ctypes would pass 2**32 + 90 to the library as 90.
    ("an end beyond an int", None, limit(50, 2**32 + 90), (ValueError,)),
    ("a percent not whole", None, limit(50.0, 80), (TypeError,)),
    ("a behaviour of no such name", None, behaviour("unknown"), (ValueError,)),
    ("a behaviour as the header's number", None, behaviour(1), (TypeError,)),
    ("a name with a null byte", None, limit(50, 80, "BAT0\0"), (ValueError,)),
    ("a name not a str", None, limit(50, 80, b"BAT0"), (TypeError,)),
    ("no such entry", None, limit(50, 80, "BAT9"), (pelmora.NoBatteryError, errno.ENODEV, None, None)),
    ("not a battery", None, limit(50, 80, "AC"), (pelmora.NoBatteryError, errno.ENODEV, None, None)),
    ("a path, not a name", None, limit(50, 80, "../tree/BAT0"), (pelmora.NoBatteryError, errno.ENODEV, None, None)),
    ("no start threshold", remove(START), limit(50, 90),
     (pelmora.NoChargeControlError, errno.ENOENT, START, pelmora.ChargeLimit(None, 80, "auto"))),
    ("no end threshold", remove(END), limit(50, 90),
     (pelmora.NoChargeControlError, errno.ENOENT, END, pelmora.ChargeLimit(75, None, "auto"))),
    ("a directory where the behaviour belongs", directory_for(BEHAVIOUR), behaviour("auto"),
     (pelmora.NoChargeControlError, errno.ENOENT, BEHAVIOUR, pelmora.ChargeLimit(75, 80, None))),
    pytest.param("a read-only end", read_only(END), limit(20, 40),
                 (pelmora.ChargeDeniedError, errno.EACCES, END, HELD),
                 marks=pytest.mark.skipif(ROOT, reason="root writes a read-only file: served kernfs-like below")),
]


@pytest.mark.parametrize("name, plant, call, expected", CASES, ids=[
    c.values[0] if hasattr(c, "marks") else c[0] for c in CASES])
def test_the_charge_limit_set_or_refused(tree, name, plant, call, expected):
    if plant is not None:
        plant(tree)
    before = limit_files(tree)
    if isinstance(expected, pelmora.ChargeLimit):
        now = call(tree)
        assert now == expected
        with pytest.raises(dataclasses.FrozenInstanceError):
            now.charge_behaviour = "auto"
        battery = pelmora.batteries(tree)[0]
        assert (battery.charge_start_threshold_percent, battery.charge_end_threshold_percent,
                battery.charge_behaviour) == (expected.charge_start_threshold_percent,
                                              expected.charge_end_threshold_percent, expected.charge_behaviour)
        return
    with pytest.raises(expected[0]) as raised:
        call(tree)
    assert limit_files(tree) == before, "nothing written"
    if len(expected) > 1:
        kind, code, attribute, now = expected
        error = raised.value
        assert isinstance(error, pelmora.ChargeControlError) and isinstance(error, OSError)
        assert (error.errno, error.attribute, error.now, error.battery) == (code, attribute, now, call.battery)
        assert error.filename == (attribute or call.battery)


# What only a driver refuses, served as a laptop's platform driver stores
# the limit (tests/support/kernfs.py): the battery keeps the limit it had.
DRIVER_CASES = [
    ("a start of 100, after the end was taken", None, limit(100, 100), pelmora.ChargeRefusedError, errno.EINVAL, START),
    ("an end of 0, after the start was taken", None, limit(0, 0), pelmora.ChargeRefusedError, errno.EINVAL, END),
    ("a behaviour the charger lacks", lambda backing: (backing / "BAT0" / BEHAVIOUR).write_text(
        "[auto] inhibit-charge\n"), behaviour("force-discharge"), pelmora.ChargeRefusedError, errno.EINVAL, BEHAVIOUR),
    ("a read-only end", read_only(END), limit(20, 40), pelmora.ChargeDeniedError, errno.EACCES, END),
]


@pytest.mark.parametrize("name, plant, call, kind, code, attribute", DRIVER_CASES, ids=[c[0] for c in DRIVER_CASES])
def test_what_the_driver_refuses_is_named(tree, tmp_path, name, plant, call, kind, code, attribute):
    if plant is not None:
        plant(tree)
    before = limit_files(tree)
    with served(tree, tmp_path / "mount"):
        with pytest.raises(kind) as raised:
            call(tmp_path / "mount")
    assert (raised.value.errno, raised.value.attribute, raised.value.battery) == (code, attribute, call.battery)
    assert raised.value.now == pelmora.ChargeLimit(75, 80, "auto")
    assert limit_files(tree) == before
    if kind is pelmora.ChargeDeniedError:
        assert isinstance(raised.value, PermissionError)


def test_any_other_error_is_failed_with_its_errno(tree):
    # A file that cannot grow: the write fails with EFBIG, whoever runs it.
    code = f"""
import json, resource, signal, pelmora
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    pelmora.set_charge_limit("BAT0", 85, 95, root={str(tree)!r})
except pelmora.ChargeFailedError as error:
    print(json.dumps([error.errno, error.attribute, error.filename]))
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    # The end goes first when the limit rises.
    assert json.loads(out.stdout) == [errno.EFBIG, END, END]


def failures(figure, battery="BAT0"):
    return [(f.attribute, f.file, f.reason) for f in pelmora.figure_failures(battery, figure)]


UEVENT = str(FIXTURES / "charge-limit" / "BAT0" / "uevent")
# The figure by either name, and each of its attributes in the order the
# library tries them, with its failure on charge-limit (no temp, no
# current_now, no manufacture date).
FIGURES = [
    ("temperature_c", [("temp", UEVENT, "no POWER_SUPPLY_TEMP line")]),
    ("TEMPERATURE", [("temp", UEVENT, "no POWER_SUPPLY_TEMP line")]),
    ("current_measured", [("current_now", UEVENT, "no POWER_SUPPLY_CURRENT_NOW line")]),
    ("manufacture_date", [("manufacture_year", UEVENT, "no POWER_SUPPLY_MANUFACTURE_YEAR line"),
                          ("manufacture_month", UEVENT, "no POWER_SUPPLY_MANUFACTURE_MONTH line"),
                          ("manufacture_day", UEVENT, "no POWER_SUPPLY_MANUFACTURE_DAY line")]),
    ("voltage_v", [("voltage_now", None, None)]),
    ("design_capacity", [("energy_full_design", None, None), ("charge_full_design", None, None),
                         ("voltage_min_design", None, None), ("voltage_max_design", None, None)]),
]


@pytest.mark.parametrize("figure, expected", FIGURES, ids=[f[0] for f in FIGURES])
def test_why_a_figure_is_not_a_value(figure, expected):
    with pelmora.recording_failures():
        pelmora.batteries(FIXTURES / "charge-limit")
        assert failures(figure) == expected
        # A name with no entry has no failures.
        assert failures(figure, "BAT9") == [(a, None, None) for a, _, _ in expected]
    pelmora.batteries(FIXTURES / "charge-limit")
    assert failures(figure) == [(a, None, None) for a, _, _ in expected], "recorded after the block ended"


def test_recording_lasts_until_the_last_block_ends():
    temperature = [("temp", UEVENT, "no POWER_SUPPLY_TEMP line")]
    with pelmora.recording_failures():
        with pelmora.recording_failures():
            pelmora.batteries(FIXTURES / "charge-limit")
        assert failures("temperature_c") == temperature
        with pytest.raises(dataclasses.FrozenInstanceError):
            pelmora.figure_failures("BAT0", "temperature_c")[0].reason = None
        with pelmora.recording_failures():
            assert failures("temperature_c") == temperature, "a block begun within another forgets nothing"
    assert failures("temperature_c") == [("temp", None, None)]


@pytest.mark.parametrize("figure, kind", [("charge_percent", ValueError), ("state", ValueError),
                                          ("no_such_figure", ValueError), (0x1000, TypeError)])
def test_a_figure_not_read_from_attributes_is_refused(figure, kind):
    with pytest.raises(kind):
        pelmora.figure_failures("BAT0", figure)


def test_a_watch_says_whether_it_only_polls():
    with pelmora.watch(root=FIXTURES / "charge-limit") as watch:
        assert watch.is_polling is False, "a captured tree's files tell of every change"
    watch.close()
    with pytest.raises(ValueError):
        watch.is_polling
    if not os.path.isdir(SYSFS) or subprocess.run(["unshare", "-Urn", "true"], capture_output=True).returncode != 0:
        pytest.skip(f"NOTICE: no {SYSFS}, or no user namespace of our own here")
    code = "import pelmora\nwith pelmora.watch() as w: print(w.is_polling)"
    # The kernel's uevents reach this namespace, and none a user namespace of its own made.
    for prefix, polling in (((), "False"), (("unshare", "-Urn"), "True")):
        out = run_python(code, prefix=prefix)
        assert (out.returncode, out.stdout.strip()) == (0, polling), (prefix, out.stderr)


def test_the_readmes_example_prints_what_it_shows(mount, tmp_path):
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    found = re.search(r"^```python\n(import pelmora\n\nprint\(pelmora\.set_charge_limit.*?)^```\n\n"
                      r"On `([\w-]+)`, as root:\n\n```text\n(.*?)^```\n", readme, re.S | re.M)
    assert found, "no example of the charge limit with its output in README.md"
    program, name, shown = found.groups()
    # A copy: the example writes the limit.
    shutil.copytree(FIXTURES / name, tmp_path / name)
    done = mount(tmp_path / name, program)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown


@pytest.mark.parametrize("missing, call", [
    ("set_charge_limit", lambda: pelmora.set_charge_limit("BAT0", 40, 80)),
    ("set_charge_behaviour", lambda: pelmora.set_charge_behaviour("BAT0", "auto")),
    ("record_failures", lambda: pelmora.recording_failures().__enter__()),
    ("get_figure_failure", lambda: pelmora.figure_failures("BAT0", "voltage_v")),
])
def test_a_library_without_the_call_is_told(monkeypatch, missing, call):
    # As the Windows library, or one before 1.3, is loaded.
    monkeypatch.setattr(pelmora._library.library(), missing, None)
    with pytest.raises(pelmora.LibraryError):
        call()


def test_a_watch_of_a_library_that_cannot_tell_polling_says_none(monkeypatch):
    with pelmora.watch(root=FIXTURES / "charge-limit") as watch:
        monkeypatch.setattr(watch._lib, "watch_is_polling", None)
        assert watch.is_polling is None


def test_what_the_library_refuses_as_an_argument_is_a_value_error(tree, monkeypatch):
    # A behaviour the binding would pass, but the library has none of to set.
    monkeypatch.setitem(pelmora._control._SETTABLE, "unknown", 0)
    before = limit_files(tree)
    with pytest.raises(ValueError):
        pelmora.set_charge_behaviour("BAT0", "unknown", root=tree)
    assert limit_files(tree) == before
