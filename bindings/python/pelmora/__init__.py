"""Battery information for portable computers, from the Pelmora library.

    import pelmora

    for battery in pelmora.batteries():
        print(battery.name, battery.charge_percent, battery.state)
    print(pelmora.sensors_battery())   # as psutil.sensors_battery(), from all batteries
    for batteries, system in pelmora.watch():   # on each change
        print(system.remaining_percent)

Every figure is in plain units (Wh, V, W, A, degrees Celsius, seconds) and is
None when the battery or the system does not know it; a figure whose query
failed is None too, and its name is in the record's `failed` set.

On Linux, set_charge_limit() and set_charge_behaviour() set a battery's
charge limit, and figure_failures() (within recording_failures()) says why
a figure has no value.

The library is found through PELMORA_LIBRARY (a path), else beside this
package, else as the system's libpelmora.so.1 or Pelmora.dll; it is loaded on
first use. A library of a version whose records this binding does not know
is refused with LibraryError.
"""
from __future__ import annotations

import collections
import contextlib
import ctypes
import datetime
import enum
import errno
import os
from dataclasses import dataclass
from typing import Any, Callable, FrozenSet, Iterator, List, Optional, Tuple, Union

from . import _library
from ._library import LibraryError, PelmoraError

__all__ = [
    "Battery", "System", "State", "BatteryTime", "POWER_TIME_UNKNOWN", "POWER_TIME_UNLIMITED",
    "PelmoraError", "LibraryError", "batteries", "system", "sensors_battery", "sbattery",
    "library_version", "library_path", "Watch", "watch", "Supply", "supplies",
    "ChargeLimit", "set_charge_limit", "set_charge_behaviour", "ChargeControlError", "NoBatteryError",
    "NoChargeControlError", "ChargeRefusedError", "ChargeDeniedError", "ChargeFailedError",
    "AttributeFailure", "recording_failures", "figure_failures",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class State(enum.Enum):
    """A battery's charging state."""

    UNKNOWN = "unknown"
    CHARGING = "charging"
    DISCHARGING = "discharging"
    #: On external power and fully charged.
    FULL = "full"
    #: On external power, held below full (a charge limit, say).
    NOT_CHARGING = "not charging"

    def __str__(self) -> str:
        return self.value


_STATES = {_library.STATE[s.name]: s for s in State}

# The kernel's texts of its figures, lower case, by the header's values.
_LEVELS = {value: name.lower() for name, value in _library.LEVEL.items()}
_HEALTHS = {value: name.lower().replace("_", " ") for name, value in _library.HEALTH.items()}
_BEHAVIOURS = {value: name.lower().replace("_", "-") for name, value in _library.BEHAVIOUR.items()}


class BatteryTime(enum.IntEnum):
    """psutil's markers for `sbattery.secsleft`, with psutil's values."""

    POWER_TIME_UNKNOWN = -1
    POWER_TIME_UNLIMITED = -2


POWER_TIME_UNKNOWN = BatteryTime.POWER_TIME_UNKNOWN
POWER_TIME_UNLIMITED = BatteryTime.POWER_TIME_UNLIMITED

#: psutil's record: percent (float from energies, else int), secsleft
#: (seconds, or a BatteryTime marker), power_plugged (bool or None).
sbattery = collections.namedtuple("sbattery", ["percent", "secsleft", "power_plugged"])


@dataclass(frozen=True)
class Battery:
    """One battery, read through one tag.

    Capacities are in `capacity_unit`: "Wh", or "%" for a battery that
    reports only a percentage. `rate_w` is negative while discharging;
    `current_a` is a magnitude: the battery's measured current where
    `current_measured`, else the rate over the voltage. `health_percent` is
    full-charge over design capacity, `charge_percent` remaining over
    full-charge capacity in the battery's own unit, truncated as the kernel
    does; the two times are estimates, unknown above a day.

    What the kernel reports beyond the battery class (Linux; None on
    Windows): `capacity_level` ("critical", "low", "normal", "high",
    "full"), `kernel_health` ("good", "overheat", "dead", "over voltage",
    ...), the charge limit (charging starts below
    `charge_start_threshold_percent` and stops at
    `charge_end_threshold_percent`) and `charge_behaviour` ("auto",
    "inhibit-charge", "force-discharge").
    """

    slot: int                           #: the battery number it answers to: 1 or 2
    name: str                           #: the entry's name on Linux (BAT0), "" when it takes 32 bytes or more; BAT0 or BAT1 by slot on Windows
    device_name: Optional[str]
    manufacturer: Optional[str]
    serial_number: Optional[str]
    chemistry: Optional[str]            #: the driver's code: "LION", "LiP"
    manufacture_date: Optional[datetime.date]
    capacity_unit: Optional[str]        #: "Wh" or "%"; None when the information query failed
    design_capacity: Optional[float]
    full_charge_capacity: Optional[float]
    remaining_capacity: Optional[float]
    voltage_v: Optional[float]
    rate_w: Optional[float]
    current_a: Optional[float]
    state: Optional[State]              #: None when the status query failed
    cycle_count: Optional[int]
    temperature_c: Optional[float]
    health_percent: Optional[int]
    charge_percent: Optional[int]
    time_to_empty_s: Optional[int]
    time_to_full_s: Optional[int]
    current_measured: Optional[bool]    #: None when the current is unknown
    capacity_level: Optional[str]
    kernel_health: Optional[str]
    charge_start_threshold_percent: Optional[int]
    charge_end_threshold_percent: Optional[int]
    charge_behaviour: Optional[str]
    #: Names of the fields whose query failed (each of them is None).
    failed: FrozenSet[str]


@dataclass(frozen=True)
class System:
    """The whole system's power summary, over all its batteries.

    `time_to_empty_s` is the platform's estimate while discharging, unknown
    above a day; `time_to_full_s` is the batteries' missing energy over the
    charge rate while charging, unknown above a day (and from a Pelmora 1.1
    library, which does not give it); `rate_w` is negative while discharging.
    """

    ac_online: Optional[bool]
    remaining_percent: Optional[int]
    time_to_empty_s: Optional[int]
    time_to_full_s: Optional[int]
    remaining_capacity_wh: Optional[float]     #: of the batteries that know theirs
    full_capacity_wh: Optional[float]
    rate_w: Optional[float]
    battery_present: Optional[bool]            #: None only when the battery-state report failed
    #: Names of the fields whose query failed (each of them is None).
    failed: FrozenSet[str]


@dataclass(frozen=True)
class Supply:
    """One power supply: a battery (the system's, or a device's own: a
    mouse's, a pen's), an adapter, a USB port, a UPS, a wireless charger.

    `kind` is "battery", "ups", "mains", "usb", "wireless" or "unknown";
    `usb_type` the kernel's name of a USB supply's type ("C", "PD", "DCP",
    ...); `scope` "system" or "device". Voltages and currents are as the
    kernel gives them (the current with its driver's sign). On Windows the
    batteries of the battery class and one "AC" adapter, with fewer figures.
    """

    name: str
    kind: str
    slot: Optional[int]                 #: a system battery's number in batteries() (1 or 2), else None
    usb_type: Optional[str]
    scope: Optional[str]
    online: Optional[bool]
    present: Optional[bool]
    model: Optional[str]
    manufacturer: Optional[str]
    serial_number: Optional[str]
    percent: Optional[int]
    capacity_level: Optional[str]
    state: Optional[State]
    voltage_v: Optional[float]
    current_a: Optional[float]
    voltage_max_v: Optional[float]
    current_max_a: Optional[float]
    #: Names of the fields whose query failed (each of them is None).
    failed: FrozenSet[str]


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def _thousandths(value: int) -> float:
    return value / 1000


def _capacity(r: Any) -> Callable[[int], float]:
    return _thousandths if r.capacity_unit == _library.UNIT["MWH"] else float


# One row per figure: its bit in known/failed, the Battery field, and how
# the field is made from the C record.
F = _library.FIGURE
_BATTERY_FIGURES: Tuple[Tuple[int, str, Callable[[Any], Any]], ...] = (
    (F["DEVICE_NAME"], "device_name", lambda r: _text(r.device_name)),
    (F["MANUFACTURER"], "manufacturer", lambda r: _text(r.manufacturer)),
    (F["SERIAL_NUMBER"], "serial_number", lambda r: _text(r.serial_number)),
    (F["CHEMISTRY"], "chemistry", lambda r: _text(r.chemistry)),
    (F["MANUFACTURE_DATE"], "manufacture_date",
     lambda r: datetime.date(r.manufacture_year, r.manufacture_month, r.manufacture_day)),
    (F["DESIGN_CAPACITY"], "design_capacity", lambda r: _capacity(r)(r.design_capacity)),
    (F["FULL_CHARGE_CAPACITY"], "full_charge_capacity", lambda r: _capacity(r)(r.full_charge_capacity)),
    (F["REMAINING_CAPACITY"], "remaining_capacity", lambda r: _capacity(r)(r.remaining_capacity)),
    (F["VOLTAGE"], "voltage_v", lambda r: _thousandths(r.voltage_mv)),
    (F["RATE"], "rate_w", lambda r: _thousandths(r.rate_mw)),
    (F["CURRENT"], "current_a", lambda r: _thousandths(r.current_ma)),
    (F["CURRENT"], "current_measured", lambda r: bool(r.known & F["MEASURED_CURRENT"])),
    (F["CYCLE_COUNT"], "cycle_count", lambda r: r.cycle_count),
    (F["TEMPERATURE"], "temperature_c", lambda r: r.temperature_dc / 10),
    (F["HEALTH"], "health_percent", lambda r: r.health_percent),
    (F["CHARGE"], "charge_percent", lambda r: r.charge_percent),
    (F["TIME_TO_EMPTY"], "time_to_empty_s", lambda r: r.time_to_empty_s),
    (F["TIME_TO_FULL"], "time_to_full_s", lambda r: r.time_to_full_s),
    # A record before 1.3 has no fields for these, and its library never
    # sets their bits.
    (F["CAPACITY_LEVEL"], "capacity_level", lambda r: _LEVELS[r.capacity_level]),
    (F["KERNEL_HEALTH"], "kernel_health", lambda r: _HEALTHS[r.kernel_health]),
    (F["CHARGE_START"], "charge_start_threshold_percent", lambda r: r.charge_start_percent),
    (F["CHARGE_END"], "charge_end_threshold_percent", lambda r: r.charge_end_percent),
    (F["CHARGE_BEHAVIOUR"], "charge_behaviour", lambda r: _BEHAVIOURS[r.charge_behaviour]),
)

_SYSTEM_FIGURES: Tuple[Tuple[int, str, Callable[[Any], Any]], ...] = (
    (F["AC_LINE"], "ac_online", lambda r: r.ac_line == 1),
    (F["REMAINING_PERCENT"], "remaining_percent", lambda r: r.remaining_percent),
    (F["TIME_TO_EMPTY"], "time_to_empty_s", lambda r: r.time_to_empty_s),
    # A 1.1 record has no field for it, and its library never sets the bit.
    (F["TIME_TO_FULL"], "time_to_full_s", lambda r: r.time_to_full_s),
    (F["REMAINING_CAPACITY"], "remaining_capacity_wh", lambda r: _thousandths(r.remaining_capacity_mwh)),
    (F["FULL_CAPACITY"], "full_capacity_wh", lambda r: _thousandths(r.full_capacity_mwh)),
    (F["RATE"], "rate_w", lambda r: _thousandths(r.rate_mw)),
)

_KINDS = {value: name.lower() for name, value in _library.KIND.items()}
# The kernel's own names of the USB types.
_USB_TYPES = {value: "BrickID" if name == "BRICK_ID" else name for name, value in _library.USB.items()}
_USB_TYPES[_library.USB["UNKNOWN"]] = "Unknown"
_SCOPES = {value: name.lower() for name, value in _library.SCOPE.items()}
S = _library.SUPPLY
_SUPPLY_FIGURES: Tuple[Tuple[int, str, Callable[[Any], Any]], ...] = (
    (S["USB_TYPE"], "usb_type", lambda r: _USB_TYPES.get(r.usb_type, "Unknown")),
    (S["SCOPE"], "scope", lambda r: _SCOPES.get(r.scope, "unknown")),
    (S["ONLINE"], "online", lambda r: bool(r.online)),
    (S["PRESENT"], "present", lambda r: bool(r.present)),
    (S["MODEL"], "model", lambda r: _text(r.model)),
    (S["MANUFACTURER"], "manufacturer", lambda r: _text(r.manufacturer)),
    (S["SERIAL_NUMBER"], "serial_number", lambda r: _text(r.serial_number)),
    (S["PERCENT"], "percent", lambda r: r.percent),
    (S["CAPACITY_LEVEL"], "capacity_level", lambda r: _LEVELS[r.capacity_level]),
    (S["STATE"], "state", lambda r: _STATES.get(r.state, State.UNKNOWN)),
    (S["VOLTAGE"], "voltage_v", lambda r: r.voltage_uv / 1e6),
    (S["CURRENT"], "current_a", lambda r: r.current_ua / 1e6),
    (S["VOLTAGE_MAX"], "voltage_max_v", lambda r: r.voltage_max_uv / 1e6),
    (S["CURRENT_MAX"], "current_max_a", lambda r: r.current_max_ua / 1e6),
)

# Fields with no bit of their own, and the figures of the query they come
# from: all of those failed means the query failed, and the field with it.
_INFORMATION_FIGURES = F["CHEMISTRY"] | F["DESIGN_CAPACITY"] | F["FULL_CHARGE_CAPACITY"] | F["CYCLE_COUNT"]
# The state has a bit of its own (PELMORA_FIGURE_STATE), failed with the status.
_STATE_FIGURE = F["STATE"]
_BATTERY_STATE_FIGURES = F["TIME_TO_EMPTY"] | F["REMAINING_CAPACITY"] | F["FULL_CAPACITY"] | F["RATE"]


def _query_failed(record: Any, figures: int) -> bool:
    return record.failed & figures == figures


def _figures(record: Any, table: Tuple[Tuple[int, str, Callable[[Any], Any]], ...]) -> Tuple[dict, set]:
    values, failed = {}, set()
    for bit, field, make in table:
        if record.failed & bit:
            values[field] = None
            failed.add(field)
        elif record.known & bit:
            values[field] = make(record)
        else:
            values[field] = None
    return values, failed


def _battery(record: Any) -> Battery:
    values, failed = _figures(record, _BATTERY_FIGURES)
    # Whether the current is measured is unknown when the query that tells failed.
    if record.failed & F["MEASURED_CURRENT"]:
        values["current_measured"] = None
        failed.add("current_measured")
    unit: Optional[str] = "Wh" if record.capacity_unit == _library.UNIT["MWH"] else "%"
    if _query_failed(record, _INFORMATION_FIGURES):
        unit = None
        failed.add("capacity_unit")
    state: Optional[State] = _STATES.get(record.state, State.UNKNOWN)
    if _query_failed(record, _STATE_FIGURE):
        state = None
        failed.add("state")
    return Battery(slot=record.slot, name=_text(record.name), capacity_unit=unit, state=state,
                   failed=frozenset(failed), **values)


def _system(record: Any) -> System:
    values, failed = _figures(record, _SYSTEM_FIGURES)
    present: Optional[bool] = bool(record.battery_present)
    if _query_failed(record, _BATTERY_STATE_FIGURES):
        present = None
        failed.add("battery_present")
    return System(battery_present=present, failed=frozenset(failed), **values)


@contextlib.contextmanager
def _tree(lib: _library.Library, root: Optional[PathArg]) -> Iterator[None]:
    """Reads from `root` for the length of the block, then the system's tree
    again; None is the system's tree. The caller holds the library's lock."""
    if root is None:
        yield
        return
    path = os.fsencode(root)
    # A C string would end at the zero and name another directory.
    if b"\0" in path:
        raise ValueError("root: embedded null byte")
    if lib.set_root is None:
        raise PelmoraError(errno.ENOTSUP, "root needs the Linux library, which reads a power-supply tree", root)
    if not lib.set_root(path):
        raise PelmoraError(errno.ENOTDIR, "not a readable power-supply directory", os.fsdecode(path))
    try:
        yield
    finally:
        lib.set_root(None)


def batteries(root: Optional[PathArg] = None) -> List[Battery]:
    """The machine's batteries (at most two), in slot order.

    root: a power-supply tree to read instead of /sys/class/power_supply
    (a captured one, say; Linux only). None reads the system's tree, whatever
    an earlier call read.

    Raises PelmoraError when the batteries cannot be listed or root cannot
    be read, LibraryError when the library cannot be used.
    """
    lib = _library.library()
    records = (lib.battery_record * _library.MAX_BATTERIES)()
    for record in records:
        record.size = ctypes.sizeof(lib.battery_record)
    with _library.lock, _tree(lib, root):
        count = lib.read_batteries(records, len(records))
    if count < 0:
        raise PelmoraError("the batteries cannot be listed")
    return [_battery(records[i]) for i in range(min(count, len(records)))]


def _supply(record: Any) -> Supply:
    values, failed = _figures(record, _SUPPLY_FIGURES)
    return Supply(name=_text(record.name), kind=_KINDS.get(record.kind, "unknown"), slot=record.slot or None,
                  failed=frozenset(failed), **values)


def supplies(root: Optional[PathArg] = None) -> List[Supply]:
    """Every power supply of the machine, in the tree's order (on Windows
    the batteries by slot, then the adapter).

    root: as for batteries(). Raises PelmoraError when the supplies cannot
    be listed, LibraryError when the library cannot be used or lacks the call.
    """
    lib = _library.library()
    if lib.read_supplies is None:
        raise LibraryError(f"{lib.path} is Pelmora {'.'.join(map(str, lib.version))}, which lists no supplies")
    room = 8
    with _library.lock, _tree(lib, root):
        # Room for as many as the last call said there are; one that came
        # in between is read with more room.
        for _ in range(3):
            records = (_library.SupplyReading * room)()
            for record in records:
                record.size = ctypes.sizeof(_library.SupplyReading)
            count = lib.read_supplies(records, room)
            if count < 0:
                raise PelmoraError("the power supplies cannot be listed")
            if count <= room:
                break
            room = count
    return [_supply(records[i]) for i in range(min(count, room))]


def _read_system(root: Optional[PathArg]) -> Any:
    lib = _library.library()
    record = lib.system_record()
    record.size = ctypes.sizeof(lib.system_record)
    with _library.lock, _tree(lib, root):
        answered = lib.read_system(ctypes.byref(record))
    if not answered:
        raise PelmoraError("the system's power reports failed")
    return record


def _read_system_and_own_charge(root: Optional[PathArg]) -> Tuple[Any, Optional[Tuple[int, int]]]:
    """The system's record, and with one battery its own remaining and full
    charge as the kernel gives them (None where it gives none, or with two
    batteries, whose own figures may be of two units), from one look at
    the tree."""
    lib = _library.library()
    records = (lib.battery_record * _library.MAX_BATTERIES)()
    for r in records:
        r.size = ctypes.sizeof(lib.battery_record)
    record = lib.system_record()
    record.size = ctypes.sizeof(lib.system_record)
    with _library.lock, _tree(lib, root):
        answered = lib.read_system(ctypes.byref(record))
        count = lib.read_batteries(records, len(records))
    if not answered:
        raise PelmoraError("the system's power reports failed")
    own = None
    if count == 1 and records[0].known & _library.FIGURE["REPORTED_CHARGE"] and records[0].reported_full > 0:
        own = (records[0].reported_remaining, records[0].reported_full)
    return record, own


def system(root: Optional[PathArg] = None) -> System:
    """The system's power summary: AC line, total percentage, time left, and
    the capacities and rate summed over all batteries.

    root: as for batteries(). Raises PelmoraError when both of the
    platform's power reports fail; when only one does, its figures are in
    `failed`.
    """
    return _system(_read_system(root))


def sensors_battery(root: Optional[PathArg] = None) -> Optional[sbattery]:
    """psutil.sensors_battery(), from all batteries.

    Returns sbattery(percent, secsleft, power_plugged) as psutil does, or
    None when there is no battery or no percentage. percent is a float,
    100 * remaining / full energy, when the energies are known, else the
    reported whole percentage. secsleft is POWER_TIME_UNLIMITED on external
    power, else the estimated seconds to empty, else POWER_TIME_UNKNOWN.
    power_plugged is None when the AC line is unknown.

    Where psutil reads only the first battery entry (by name, even an empty
    slot), this sums every present battery: with two, percent is over the
    total energy and secsleft the total energy over the total rate. The
    estimate is also unknown where the library has none: a rate too small
    to mean anything, or more than a day.
    """
    record, own = _read_system_and_own_charge(root)
    summary = _system(record)
    if not summary.battery_present:
        return None
    if own is not None:
        # One battery: psutil's float, from the battery's own figures
        # (energy_now / energy_full, or charge_now / charge_full).
        percent: Union[float, int, None] = 100.0 * own[0] / own[1]
    elif summary.remaining_capacity_wh is not None and summary.full_capacity_wh:
        # psutil's float, from the whole mWh the library sums.
        percent = 100.0 * record.remaining_capacity_mwh / record.full_capacity_mwh
    else:
        percent = summary.remaining_percent
    if percent is None:
        return None
    plugged = summary.ac_online
    if plugged:
        secsleft: int = POWER_TIME_UNLIMITED
    elif summary.time_to_empty_s is not None:
        secsleft = summary.time_to_empty_s
    else:
        secsleft = POWER_TIME_UNKNOWN
    return sbattery(percent, secsleft, plugged)


def library_version() -> Tuple[int, int, int]:
    """The loaded library's (major, minor, patch); loads it if need be."""
    return _library.library().version


def library_path() -> str:
    """The path (or name) the library was loaded from; loads it if need be."""
    return _library.library().path


from ._watch import Watch, watch  # noqa: E402  (it uses the readings above)
from ._control import (  # noqa: E402  (likewise)
    AttributeFailure, ChargeControlError, ChargeDeniedError, ChargeFailedError, ChargeLimit, ChargeRefusedError,
    NoBatteryError, NoChargeControlError, figure_failures, recording_failures, set_charge_behaviour,
    set_charge_limit)
