"""Finding and loading the Pelmora library, and the C records it fills.

The records mirror PelmoraBatteryReading and PelmoraSystemReading of
Pelmora.h for the library versions in LAYOUTS. A library of any other
version is refused before any record reaches it: its records may be longer
(it would refuse ours) or laid out differently (it would fill garbage).
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Dict, Optional, Tuple


class PelmoraError(OSError):
    """A reading could not be made (the batteries could not be listed, the
    power reports failed, or the tree given as root cannot be read)."""


class LibraryError(PelmoraError):
    """The Pelmora library could not be found or loaded, or it is of a
    version whose records this binding does not know."""


TEXT_BYTES = 128

# Pelmora.h's constants, each under its name without the prefix
# (PELMORA_FIGURE_DEVICE_NAME is FIGURE["DEVICE_NAME"]). A test holds them to
# the header, so one changed there fails until it is changed here too.
FIGURE = {
    "DEVICE_NAME": 0x00000001, "MANUFACTURER": 0x00000002, "SERIAL_NUMBER": 0x00000004, "CHEMISTRY": 0x00000008,
    "MANUFACTURE_DATE": 0x00000010, "DESIGN_CAPACITY": 0x00000020, "FULL_CHARGE_CAPACITY": 0x00000040,
    "REMAINING_CAPACITY": 0x00000080, "VOLTAGE": 0x00000100, "RATE": 0x00000200, "CURRENT": 0x00000400,
    "CYCLE_COUNT": 0x00000800, "TEMPERATURE": 0x00001000, "HEALTH": 0x00002000, "CHARGE": 0x00004000,
    "TIME_TO_EMPTY": 0x00008000, "TIME_TO_FULL": 0x00010000, "AC_LINE": 0x00020000,
    "REMAINING_PERCENT": 0x00040000, "FULL_CAPACITY": 0x00080000, "STATE": 0x00100000,
    "MEASURED_CURRENT": 0x00200000, "CAPACITY_LEVEL": 0x00400000, "KERNEL_HEALTH": 0x00800000,
    "CHARGE_START": 0x01000000, "CHARGE_END": 0x02000000, "CHARGE_BEHAVIOUR": 0x04000000,
    "REPORTED_CHARGE": 0x08000000,
}
UNIT = {"MWH": 0, "PERCENT": 1}
STATE = {"UNKNOWN": 0, "CHARGING": 1, "DISCHARGING": 2, "FULL": 3, "NOT_CHARGING": 4}
LEVEL = {"UNKNOWN": 0, "CRITICAL": 1, "LOW": 2, "NORMAL": 3, "HIGH": 4, "FULL": 5}
HEALTH = {
    "UNKNOWN": 0, "GOOD": 1, "OVERHEAT": 2, "DEAD": 3, "OVER_VOLTAGE": 4, "UNSPECIFIED_FAILURE": 5, "COLD": 6,
    "WATCHDOG_TIMER_EXPIRE": 7, "SAFETY_TIMER_EXPIRE": 8, "OVER_CURRENT": 9, "CALIBRATION_REQUIRED": 10,
    "WARM": 11, "COOL": 12, "HOT": 13, "NO_BATTERY": 14,
}
BEHAVIOUR = {"UNKNOWN": 0, "AUTO": 1, "INHIBIT_CHARGE": 2, "FORCE_DISCHARGE": 3}
REPORTED = {"UWH": 0, "UAH": 1}
KIND = {"UNKNOWN": 0, "BATTERY": 1, "UPS": 2, "MAINS": 3, "USB": 4, "WIRELESS": 5}
USB = {"UNKNOWN": 0, "SDP": 1, "DCP": 2, "CDP": 3, "ACA": 4, "C": 5, "PD": 6, "PD_DRP": 7, "PD_PPS": 8, "BRICK_ID": 9}
SCOPE = {"UNKNOWN": 0, "SYSTEM": 1, "DEVICE": 2}
SUPPLY = {
    "SCOPE": 0x0001, "ONLINE": 0x0002, "PRESENT": 0x0004, "MODEL": 0x0008, "MANUFACTURER": 0x0010,
    "SERIAL_NUMBER": 0x0020, "PERCENT": 0x0040, "CAPACITY_LEVEL": 0x0080, "STATE": 0x0100, "VOLTAGE": 0x0200,
    "CURRENT": 0x0400, "VOLTAGE_MAX": 0x0800, "CURRENT_MAX": 0x1000, "USB_TYPE": 0x2000,
}
#: PELMORA_VERSION_MAJOR and _MINOR: the header these records are of.
VERSION = {"MAJOR": 1, "MINOR": 3}
# PelmoraLinux.h's: what setting the charge limit and asking after a
# figure's failure return.
CONTROL = {"DONE": 0, "BAD_ARGUMENT": 1, "NO_BATTERY": 2, "NO_CONTROL": 3, "REFUSED": 4, "DENIED": 5, "FAILED": 6}
FAILURE = {"RECORDED": 0, "NONE": 1, "END": 2, "BAD_ARGUMENT": 3}

_BATTERY_FIELDS_1_0 = [
    ("size", ctypes.c_uint),
    ("known", ctypes.c_uint),
    ("failed", ctypes.c_uint),
    ("slot", ctypes.c_int),
    ("name", ctypes.c_char * 32),
    ("device_name", ctypes.c_char * TEXT_BYTES),
    ("manufacturer", ctypes.c_char * TEXT_BYTES),
    ("serial_number", ctypes.c_char * TEXT_BYTES),
    ("chemistry", ctypes.c_char * 5),
    ("manufacture_month", ctypes.c_ubyte),
    ("manufacture_day", ctypes.c_ubyte),
    ("manufacture_year", ctypes.c_ushort),
    ("capacity_unit", ctypes.c_int),
    ("design_capacity", ctypes.c_uint),
    ("full_charge_capacity", ctypes.c_uint),
    ("remaining_capacity", ctypes.c_uint),
    ("voltage_mv", ctypes.c_uint),
    ("rate_mw", ctypes.c_int),
    ("current_ma", ctypes.c_int),
    ("state", ctypes.c_int),
    ("cycle_count", ctypes.c_uint),
    ("temperature_dc", ctypes.c_int),
    ("health_percent", ctypes.c_uint),
    ("charge_percent", ctypes.c_uint),
    ("time_to_empty_s", ctypes.c_uint),
    ("time_to_full_s", ctypes.c_uint),
]


class BatteryReading10(ctypes.Structure):
    """PelmoraBatteryReading as Pelmora 1.0 to 1.2 laid it out."""

    _fields_ = _BATTERY_FIELDS_1_0


class BatteryReading(ctypes.Structure):
    """PelmoraBatteryReading: 1.3 appended what the kernel reports beyond
    the battery class (Linux)."""

    _fields_ = _BATTERY_FIELDS_1_0 + [
        ("capacity_level", ctypes.c_int),
        ("kernel_health", ctypes.c_int),
        ("charge_start_percent", ctypes.c_uint),
        ("charge_end_percent", ctypes.c_uint),
        ("charge_behaviour", ctypes.c_int),
        ("reported_unit", ctypes.c_int),
        ("reported_remaining", ctypes.c_uint),
        ("reported_full", ctypes.c_uint),
    ]


_SYSTEM_FIELDS_1_1 = [
    ("size", ctypes.c_uint),
    ("known", ctypes.c_uint),
    ("failed", ctypes.c_uint),
    ("ac_line", ctypes.c_int),
    ("remaining_percent", ctypes.c_uint),
    ("time_to_empty_s", ctypes.c_uint),
    ("remaining_capacity_mwh", ctypes.c_uint),
    ("full_capacity_mwh", ctypes.c_uint),
    ("rate_mw", ctypes.c_int),
    ("battery_present", ctypes.c_int),
]


class SystemReading11(ctypes.Structure):
    """PelmoraSystemReading as Pelmora 1.1 laid it out."""

    _fields_ = _SYSTEM_FIELDS_1_1


class SystemReading(ctypes.Structure):
    """PelmoraSystemReading: 1.2 appended the time to full."""

    _fields_ = _SYSTEM_FIELDS_1_1 + [
        ("time_to_full_s", ctypes.c_uint),
    ]


class SupplyReading(ctypes.Structure):
    """PelmoraSupplyReading (1.3)."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("known", ctypes.c_uint),
        ("failed", ctypes.c_uint),
        ("kind", ctypes.c_int),
        ("usb_type", ctypes.c_int),
        ("scope", ctypes.c_int),
        ("slot", ctypes.c_int),
        ("online", ctypes.c_int),
        ("present", ctypes.c_int),
        ("name", ctypes.c_char * TEXT_BYTES),
        ("model", ctypes.c_char * TEXT_BYTES),
        ("manufacturer", ctypes.c_char * TEXT_BYTES),
        ("serial_number", ctypes.c_char * TEXT_BYTES),
        ("percent", ctypes.c_uint),
        ("capacity_level", ctypes.c_int),
        ("state", ctypes.c_int),
        ("voltage_uv", ctypes.c_int),
        ("current_ua", ctypes.c_int),
        ("voltage_max_uv", ctypes.c_int),
        ("current_max_ua", ctypes.c_int),
    ]


class WatchOptions(ctypes.Structure):
    """PelmoraWatchOptions."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("recheck_ms", ctypes.c_uint),
    ]


class ChargeControl(ctypes.Structure):
    """PelmoraChargeControl (Linux, 1.3)."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("known", ctypes.c_uint),
        ("start_percent", ctypes.c_uint),
        ("end_percent", ctypes.c_uint),
        ("behaviour", ctypes.c_int),
        ("error", ctypes.c_int),
        ("attribute", ctypes.c_char * 40),
    ]


class FigureFailure(ctypes.Structure):
    """PelmoraFigureFailure (Linux, 1.3)."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("attribute", ctypes.c_char * 32),
        ("file", ctypes.c_char * 512),
        ("reason", ctypes.c_char * 96),
    ]


# (major, minor) -> the records of that version. A patch release never
# changes a record; a minor one may append to them.
LAYOUTS: Dict[Tuple[int, int], Tuple[type, type]] = {
    (1, 1): (BatteryReading10, SystemReading11),
    (1, 2): (BatteryReading10, SystemReading),
    (1, 3): (BatteryReading, SystemReading),
}

# The library reads at most two batteries.
MAX_BATTERIES = 2

if sys.platform == "win32":
    LIBRARY_NAME = "Pelmora.dll"
else:
    LIBRARY_NAME = "libpelmora.so.1"


def split_version(number: int) -> Tuple[int, int, int]:
    """PelmoraVersion's major * 10000 + minor * 100 + patch, apart."""
    return number // 10000, number // 100 % 100, number % 100


class Library:
    """The loaded library: its path, version and the calls the binding makes."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.path = path
        try:
            version = handle.PelmoraVersion
        except AttributeError:
            raise LibraryError(
                f"{path} exports no PelmoraVersion: it is not Pelmora, or a Pelmora older than this binding "
                f"knows (it reads Pelmora {known_versions()})") from None
        version.restype = ctypes.c_uint
        version.argtypes = []
        self.version = split_version(version())
        layout = LAYOUTS.get(self.version[:2])
        if layout is None:
            raise LibraryError(
                f"{path} is Pelmora {'.'.join(map(str, self.version))}, whose reading records this binding "
                f"does not know (it reads Pelmora {known_versions()}); use the binding that came with that library")
        self.battery_record, self.system_record = layout
        try:
            self.read_batteries = handle.PelmoraReadBatteries
            self.read_system = handle.PelmoraReadSystem
        except AttributeError as missing:
            raise LibraryError(f"{path} lacks a call of its version: {missing}") from None
        self.read_batteries.restype = ctypes.c_int
        self.read_batteries.argtypes = [ctypes.POINTER(self.battery_record), ctypes.c_int]
        self.read_system.restype = ctypes.c_bool
        self.read_system.argtypes = [ctypes.POINTER(self.system_record)]
        # Linux only: the tree the library reads, and the watch's descriptor;
        # Windows only: the watch's handle.
        self.set_root = optional(handle, "PelmoraSetPowerSupplyRoot", ctypes.c_bool, [ctypes.c_char_p])
        self.watch_descriptor = optional(handle, "PelmoraGetWatchDescriptor", ctypes.c_int, [ctypes.c_void_p])
        self.watch_handle = optional(handle, "PelmoraGetWatchHandle", ctypes.c_void_p, [ctypes.c_void_p])
        # Every supply: since 1.3.
        self.read_supplies = optional(handle, "PelmoraReadSupplies", ctypes.c_int,
                                      [ctypes.POINTER(SupplyReading), ctypes.c_int])
        # The watch.
        self.open_watch = optional(handle, "PelmoraOpenWatch", ctypes.c_void_p, [ctypes.POINTER(WatchOptions)])
        self.wait_watch = optional(handle, "PelmoraWaitWatch", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int])
        self.close_watch = optional(handle, "PelmoraCloseWatch", None, [ctypes.c_void_p])
        # Linux only, since 1.3: whether a watch only polls, the charge
        # limit, and why a figure has no value.
        self.watch_is_polling = optional(handle, "PelmoraWatchIsPolling", ctypes.c_bool, [ctypes.c_void_p])
        self.set_charge_limit = optional(handle, "PelmoraSetChargeLimit", ctypes.c_int,
                                         [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ChargeControl)])
        self.set_charge_behaviour = optional(handle, "PelmoraSetChargeBehaviour", ctypes.c_int,
                                             [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ChargeControl)])
        self.record_failures = optional(handle, "PelmoraRecordFailures", None, [ctypes.c_bool])
        self.get_figure_failure = optional(handle, "PelmoraGetFigureFailure", ctypes.c_int,
                                           [ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.POINTER(FigureFailure)])


def optional(handle: ctypes.CDLL, name: str, restype: Any, argtypes: list) -> Optional[Any]:
    """The call `name` with its signature, or None when the library lacks it."""
    call = getattr(handle, name, None)
    if call is not None:
        call.restype = restype
        call.argtypes = argtypes
    return call


def known_versions() -> str:
    return ", ".join(f"{major}.{minor}" for major, minor in sorted(LAYOUTS))


def candidates() -> Tuple[Optional[str], list]:
    """The PELMORA_LIBRARY setting, else the paths to try in order: beside
    this package, then the system's library by name."""
    setting = os.environ.get("PELMORA_LIBRARY")
    if setting:
        return setting, [setting]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    tries = [beside] if os.path.exists(beside) else []
    return None, tries + [LIBRARY_NAME]


def load() -> Library:
    setting, paths = candidates()
    failures = []
    for path in paths:
        try:
            handle = ctypes.CDLL(path)
        except OSError as error:
            failures.append(f"{path}: {error}")
            continue
        return Library(handle, path)
    if setting is not None:
        raise LibraryError(f"PELMORA_LIBRARY={setting} cannot be loaded: {failures[0]}")
    raise LibraryError(
        "cannot find the Pelmora library: install " + LIBRARY_NAME + ", put it beside the pelmora package, "
        "or set PELMORA_LIBRARY to its path (tried " + "; ".join(failures) + ")")


# Every call into the library holds this lock: the root is the process's,
# and a root set for one call must not be seen by another, nor by a read of
# the system's tree.
lock = threading.RLock()
_loaded: Optional[Library] = None


def library() -> Library:
    """The library, loaded on first use; a failed load is tried again on the
    next call (PELMORA_LIBRARY may have been set since)."""
    global _loaded
    with lock:
        if _loaded is None:
            _loaded = load()
        return _loaded
