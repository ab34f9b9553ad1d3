"""pelmora.batteries() and pelmora.system() against the C readings of the
same trees: every figure, its unit, and which figures are unknown or
failed; the records' layout against the C compiler's."""
import ctypes
import dataclasses
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import types

import pytest

from conftest import FIXTURES, PACKAGE, TREES, run_python

import pelmora
from pelmora import _library

# The header's bits, with the Battery field each one fills, the C field it
# comes from and the divisor of its unit (None: taken as it is).
BATTERY_FIGURES = {
    0x00000001: ("device_name", "device_name", None),
    0x00000002: ("manufacturer", "manufacturer", None),
    0x00000004: ("serial_number", "serial_number", None),
    0x00000008: ("chemistry", "chemistry", None),
    0x00000010: ("manufacture_date", None, None),
    0x00000020: ("design_capacity", "design_capacity", "capacity"),
    0x00000040: ("full_charge_capacity", "full_charge_capacity", "capacity"),
    0x00000080: ("remaining_capacity", "remaining_capacity", "capacity"),
    0x00000100: ("voltage_v", "voltage_mv", 1000),
    0x00000200: ("rate_w", "rate_mw", 1000),
    0x00000400: ("current_a", "current_ma", 1000),
    0x00000800: ("cycle_count", "cycle_count", None),
    0x00001000: ("temperature_c", "temperature_dc", 10),
    0x00002000: ("health_percent", "health_percent", None),
    0x00004000: ("charge_percent", "charge_percent", None),
    0x00008000: ("time_to_empty_s", "time_to_empty_s", None),
    0x00010000: ("time_to_full_s", "time_to_full_s", None),
    0x00400000: ("capacity_level", None, None),
    0x00800000: ("kernel_health", None, None),
    0x01000000: ("charge_start_threshold_percent", "charge_start_percent", None),
    0x02000000: ("charge_end_threshold_percent", "charge_end_percent", None),
    0x04000000: ("charge_behaviour", None, None),
}
# The kernel's texts of its figures, by the header's values.
LEVELS = ["unknown", "critical", "low", "normal", "high", "full"]
HEALTHS = ["unknown", "good", "overheat", "dead", "over voltage", "unspecified failure", "cold",
           "watchdog timer expire", "safety timer expire", "over current", "calibration required", "warm", "cool",
           "hot", "no battery"]
BEHAVIOURS = ["unknown", "auto", "inhibit-charge", "force-discharge"]
SYSTEM_FIGURES = {
    0x00020000: ("ac_online", "ac_line", None),
    0x00040000: ("remaining_percent", "remaining_percent", None),
    0x00008000: ("time_to_empty_s", "time_to_empty_s", None),
    0x00010000: ("time_to_full_s", "time_to_full_s", None),
    0x00000080: ("remaining_capacity_wh", "remaining_capacity_mwh", 1000),
    0x00080000: ("full_capacity_wh", "full_capacity_mwh", 1000),
    0x00000200: ("rate_w", "rate_mw", 1000),
}
STATES = ["unknown", "charging", "discharging", "full", "not charging"]
# The figures of the information and the status query: all failed, the
# query failed, and with it the capacity unit or the state.
INFORMATION = 0x00000008 | 0x00000020 | 0x00000040 | 0x00000800
STATUS = 0x00000080 | 0x00000100 | 0x00000200 | 0x00000400


def expected_value(c, field, source, unit):
    if field == "manufacture_date":
        return datetime.date(c["manufacture_year"], c["manufacture_month"], c["manufacture_day"])
    if field == "ac_online":
        return c["ac_line"] == 1
    if field == "capacity_level":
        return LEVELS[c["capacity_level"]]
    if field == "kernel_health":
        return HEALTHS[c["kernel_health"]]
    if field == "charge_behaviour":
        return BEHAVIOURS[c["charge_behaviour"]]
    if unit == "capacity":
        unit = 1000 if c["capacity_unit"] == 0 else 1
    return c[source] if unit is None else c[source] / unit


def check_figures(record, c, table):
    for bit, (field, source, unit) in table.items():
        value = getattr(record, field)
        if c["failed"] & bit:
            assert value is None and field in record.failed, field
        elif c["known"] & bit:
            want = expected_value(c, field, source, unit)
            assert value == want and type(value) is type(want), (field, value, want)
            assert field not in record.failed, field
        else:
            assert value is None and field not in record.failed, field


def check_battery(battery, c):
    assert (battery.slot, battery.name) == (c["slot"], c["name"])
    if c["failed"] & INFORMATION == INFORMATION:
        assert battery.capacity_unit is None and "capacity_unit" in battery.failed
    else:
        assert battery.capacity_unit == ("Wh" if c["capacity_unit"] == 0 else "%")
    if c["failed"] & STATUS == STATUS:
        assert battery.state is None and "state" in battery.failed
    else:
        assert battery.state.value == STATES[c["state"]]
    check_figures(battery, c, BATTERY_FIGURES)
    if c["failed"] & 0x00200000:
        assert battery.current_measured is None and "current_measured" in battery.failed
    elif c["known"] & 0x00000400:
        assert battery.current_measured is bool(c["known"] & 0x00200000)
    else:
        assert battery.current_measured is None


@pytest.mark.parametrize("tree", TREES)
def test_every_tree_reads_as_the_c_library_reads_it(tree, dump):
    c = dump(FIXTURES / tree)
    batteries = pelmora.batteries(FIXTURES / tree)
    assert len(batteries) == len(c["batteries"])
    for battery, c_battery in zip(batteries, c["batteries"]):
        check_battery(battery, c_battery)
    system = pelmora.system(FIXTURES / tree)
    check_figures(system, c["system"], SYSTEM_FIGURES)
    assert system.battery_present is bool(c["system"]["battery_present"])
    assert system.failed == frozenset()


def test_the_records_are_laid_out_as_the_c_compiler_lays_them(dump):
    c = dump(FIXTURES / "two-batteries")
    for record, layout in ((_library.BatteryReading, c["battery_layout"]),
                           (_library.SystemReading, c["system_layout"]),
                           (_library.WatchOptions, c["watch_options_layout"]),
                           (_library.ChargeControl, c["charge_control_layout"]),
                           (_library.FigureFailure, c["figure_failure_layout"])):
        assert ctypes.sizeof(record) == layout.pop("sizeof")[1], record.__name__
        ours = {name: [getattr(record, name).offset, getattr(record, name).size] for name, _ in record._fields_}
        assert ours == layout, record.__name__
    # The binding knows the records of the version it was built with.
    version = _library.split_version(c["version"])
    assert pelmora.library_version() == version
    assert _library.LAYOUTS[version[:2]] == (_library.BatteryReading, _library.SystemReading)


def test_the_system_time_to_full_is_the_charging_batteries():
    # charge-laptop's one battery charges: the system's time to full is its own.
    summary = pelmora.system(FIXTURES / "charge-laptop")
    assert summary.time_to_full_s == pelmora.batteries(FIXTURES / "charge-laptop")[0].time_to_full_s == 4800
    assert summary.time_to_empty_s is None
    assert pelmora.system(FIXTURES / "two-batteries").time_to_full_s is None, "discharging"


def test_a_1_1_record_is_filled_as_far_as_it_reaches():
    # What the binding reads from a 1.1 library, here read from this one:
    # every figure as in this version's record but the time to full.
    lib = _library.library()
    old = _library.SystemReading11()
    old.size = ctypes.sizeof(old)
    with _library.lock, pelmora._tree(lib, FIXTURES / "charge-laptop"):
        assert lib.read_system(ctypes.cast(ctypes.pointer(old), ctypes.POINTER(_library.SystemReading)))
    earlier = pelmora._system(old)
    assert earlier.time_to_full_s is None and "time_to_full_s" not in earlier.failed
    current = pelmora.system(FIXTURES / "charge-laptop")
    assert current.time_to_full_s is not None
    assert dataclasses.replace(current, time_to_full_s=None) == earlier


def test_a_1_2_battery_record_is_filled_as_far_as_it_reaches():
    # What the binding reads from a 1.0 to 1.2 library, here read from this
    # one: every figure as in this version's record but the kernel's.
    lib = _library.library()
    old = (_library.BatteryReading10 * 2)()
    for record in old:
        record.size = ctypes.sizeof(_library.BatteryReading10)
    with _library.lock, pelmora._tree(lib, FIXTURES / "charge-limit"):
        assert lib.read_batteries(ctypes.cast(old, ctypes.POINTER(_library.BatteryReading)), 2) == 1
    earlier = pelmora._battery(old[0])
    current = pelmora.batteries(FIXTURES / "charge-limit")[0]
    assert current.charge_end_threshold_percent == 80
    kernel = {"current_measured": False, "capacity_level": None, "kernel_health": None,
              "charge_start_threshold_percent": None, "charge_end_threshold_percent": None,
              "charge_behaviour": None}
    assert dataclasses.replace(current, **kernel) == earlier
    assert old[1].size == ctypes.sizeof(_library.BatteryReading10) and old[1].known == 0, "the second left alone"


def test_the_records_are_frozen():
    battery = pelmora.batteries(FIXTURES / "energy-laptop")[0]
    with pytest.raises(AttributeError):
        battery.voltage_v = 0.0
    with pytest.raises(AttributeError):
        pelmora.system(FIXTURES / "energy-laptop").ac_online = True


@pytest.fixture
def readable_copy():
    """A directory an unprivileged user can read, with a copy of the package
    and the library, and a copy of charge-laptop as `tree`."""
    work = tempfile.mkdtemp(prefix="pelmora-python-")
    try:
        os.chmod(work, 0o755)
        shutil.copytree(FIXTURES / "charge-laptop", os.path.join(work, "tree"))
        shutil.copytree(PACKAGE / "pelmora", os.path.join(work, "pelmora"))
        shutil.copy(os.environ["PELMORA_LIBRARY"], os.path.join(work, "pelmora", _library.LIBRARY_NAME))
        for path, dirs, files in os.walk(work):
            for name in dirs + files:
                os.chmod(os.path.join(path, name), 0o755)
        yield work
    finally:
        shutil.rmtree(work)


AS_FIELDS = """
import dataclasses, json, pelmora
b = pelmora.batteries('tree')[0]
fields = {f.name: getattr(b, f.name) for f in dataclasses.fields(b)}
fields["failed"] = sorted(b.failed)
fields["state"] = b.state and b.state.value
fields["manufacture_date"] = b.manufacture_date and b.manufacture_date.isoformat()
print(json.dumps(fields))
"""


# An attribute unreadable (with the record that also holds it): the query
# that reads it fails, its figures are None and named in failed, the
# others stand.
@pytest.mark.parametrize("attribute, failed", [
    ("temp", {"temperature_c"}),
    # What is worked out from a failed figure is failed too.
    ("voltage_now", {"remaining_capacity", "voltage_v", "rate_w", "current_a", "current_measured", "state",
                     "charge_percent", "time_to_empty_s", "time_to_full_s"}),
    # The kernel's figures come with the charge in its own unit, in one request.
    ("charge_full", {"chemistry", "design_capacity", "full_charge_capacity", "cycle_count", "capacity_unit",
                     "health_percent", "charge_percent", "time_to_full_s", "current_measured", "capacity_level",
                     "kernel_health", "charge_start_threshold_percent", "charge_end_threshold_percent",
                     "charge_behaviour"}),
])
def test_a_failed_query_is_named_in_failed_and_the_others_stand(attribute, failed, readable_copy):
    if os.geteuid() != 0:
        pytest.skip("needs root, to read the tree as another user")
    work = readable_copy
    for name in (attribute, "uevent"):
        os.chmod(os.path.join(work, "tree", "BAT0", name), 0)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONDONTWRITEBYTECODE": "1"}
    done = run_python(AS_FIELDS, env=env, prefix=nobody, cwd=work)
    assert done.returncode == 0, done.stderr
    fields = json.loads(done.stdout)
    assert set(fields["failed"]) == failed
    c = json.loads(subprocess.run([*nobody, os.environ["PELMORA_TEST_DUMP"], "tree"], cwd=work, check=True,
                                  capture_output=True, text=True).stdout)["batteries"][0]
    assert c["failed"] != 0
    date = fields["manufacture_date"]
    battery = types.SimpleNamespace(**dict(
        fields, failed=frozenset(fields["failed"]),
        state=fields["state"] and pelmora.State(fields["state"]),
        manufacture_date=date and datetime.date.fromisoformat(date)))
    check_battery(battery, c)


@pytest.fixture(scope="module")
def system_tree_names():
    """The names of this machine's own batteries, as a fresh process that
    never set a root reads them."""
    done = run_python("import pelmora; print([b.name for b in pelmora.batteries()])")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("root", [FIXTURES / "two-batteries", str(FIXTURES / "two-batteries"),
                                  os.fsencode(FIXTURES / "two-batteries")])
def test_root_takes_any_path_and_none_is_the_system_tree_again(root, system_tree_names):
    assert [b.name for b in pelmora.batteries(root)] == ["BAT0", "BAT1"]
    assert str([b.name for b in pelmora.batteries()]) == system_tree_names
    assert pelmora.sensors_battery(root) == pelmora.sensors_battery(root=root)


@pytest.mark.parametrize("root, error", [
    (FIXTURES / "two-batteries" / "AC" / "online", pelmora.PelmoraError),
    (FIXTURES / "no-such-tree", pelmora.PelmoraError),
    (str(FIXTURES / "two-batteries") + "\0/x", ValueError),
])
def test_a_bad_root_is_refused_and_the_tree_stays_the_systems(root, error, system_tree_names):
    pelmora.batteries(FIXTURES / "charge-laptop")
    for call in (pelmora.batteries, pelmora.system, pelmora.sensors_battery):
        with pytest.raises(error):
            call(root)
        assert str([b.name for b in pelmora.batteries()]) == system_tree_names


def test_threads_each_read_the_tree_they_asked_for(system_tree_names):
    # A root holds for its own call only, even while other threads read
    # other trees or the system's.
    import threading
    trees = {FIXTURES / "two-batteries": "['BAT0', 'BAT1']", FIXTURES / "second-slot-only": "['BAT1']",
             None: system_tree_names}
    wrong = []

    def read(root):
        for _ in range(200):
            names = str([b.name for b in pelmora.batteries(root)])
            if names != trees[root]:
                wrong.append((root, names))

    threads = [threading.Thread(target=read, args=(root,)) for root in trees for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []
