"""Linux only: setting a battery's charge limit, and why a figure has no
value.

Both are the process's: the charge limit is set in the tree the library
reads (root= sets it for the call, under the library's lock, as every read
does), and the failures are recorded for every thread at once.
"""
from __future__ import annotations

import contextlib
import ctypes
import errno
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional, Tuple, Type

from . import _BATTERY_FIGURES, _BEHAVIOURS, _library, _text, _tree
from ._library import LibraryError, PelmoraError

if TYPE_CHECKING:
    from . import PathArg


@dataclass(frozen=True)
class ChargeLimit:
    """What a battery's charge limit holds, read back after it was set:
    charging starts below `charge_start_threshold_percent` and stops at
    `charge_end_threshold_percent`; `charge_behaviour` is "auto",
    "inhibit-charge" or "force-discharge". Each is None when the battery
    has no such file or it cannot be read. The fields are Battery's."""

    charge_start_threshold_percent: Optional[int]
    charge_end_threshold_percent: Optional[int]
    charge_behaviour: Optional[str]


class ChargeControlError(PelmoraError):
    """The charge limit was not set. `errno`, `strerror` and `filename` (the
    control file, or the battery when no file is at fault) as OSError's;
    `battery` the entry's name; `attribute` the control file's name or
    None; `now` the ChargeLimit the battery holds after the call, None when
    the battery was not found."""

    battery: str
    attribute: Optional[str]
    now: Optional[ChargeLimit]


class NoBatteryError(ChargeControlError):
    """No battery entry of that name in the tree (or one that leads off it)."""


class NoChargeControlError(ChargeControlError):
    """The battery has no such control file (`attribute`); nothing was written."""


class ChargeRefusedError(ChargeControlError):
    """The driver refused the value (EINVAL); what was written before it was put back."""


class ChargeDeniedError(ChargeControlError, PermissionError):
    """Not permitted (EACCES or EPERM): not root, or a read-only file."""


class ChargeFailedError(ChargeControlError):
    """Any other error of the step named by `attribute`, in `errno`."""


C = _library.CONTROL
# Per code: the exception, the errno when the library gives none, and what
# went wrong in words.
_CONTROL_ERRORS: Dict[int, Tuple[Type[ChargeControlError], int, str]] = {
    C["NO_BATTERY"]: (NoBatteryError, errno.ENODEV, "no battery entry of that name"),
    C["NO_CONTROL"]: (NoChargeControlError, errno.ENOENT, "the battery has no such control file"),
    C["REFUSED"]: (ChargeRefusedError, errno.EINVAL, "the driver refused the value"),
    C["DENIED"]: (ChargeDeniedError, errno.EACCES, "not permitted to write the charge limit"),
    C["FAILED"]: (ChargeFailedError, errno.EIO, "the charge limit could not be set"),
}

# The behaviours one may set, by the package's names of them.
_SETTABLE = {"auto": _library.BEHAVIOUR["AUTO"], "inhibit-charge": _library.BEHAVIOUR["INHIBIT_CHARGE"],
             "force-discharge": _library.BEHAVIOUR["FORCE_DISCHARGE"]}


def _name(battery: str) -> bytes:
    if not isinstance(battery, str):
        raise TypeError(f"battery: an entry's name (str), not {type(battery).__name__}")
    name = os.fsencode(battery)
    # A C string would end at the zero and name another entry.
    if b"\0" in name:
        raise ValueError("battery: embedded null byte")
    return name


def _percent(what: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: a whole percent (int), not {type(value).__name__}")
    # Checked here too: ctypes would pass a value beyond an int cut short.
    if not 0 <= value <= 100:
        raise ValueError(f"{what}: {value} is not within 0 to 100")
    return value


def _limit(record: _library.ChargeControl) -> ChargeLimit:
    F = _library.FIGURE
    return ChargeLimit(
        charge_start_threshold_percent=record.start_percent if record.known & F["CHARGE_START"] else None,
        charge_end_threshold_percent=record.end_percent if record.known & F["CHARGE_END"] else None,
        charge_behaviour=_BEHAVIOURS.get(record.behaviour, "unknown") if record.known & F["CHARGE_BEHAVIOUR"] else None)


def _control(call_name: str, battery: str, root: Optional["PathArg"], *args: int) -> ChargeLimit:
    name = _name(battery)
    lib = _library.library()
    call = getattr(lib, call_name)
    if call is None:
        raise LibraryError(f"{lib.path} is Pelmora {'.'.join(map(str, lib.version))}, which sets no charge limit "
                           "(Linux only, since 1.3)")
    record = _library.ChargeControl()
    record.size = ctypes.sizeof(record)
    with _library.lock, _tree(lib, root):
        code = call(name, *args, ctypes.byref(record))
    if code == C["DONE"]:
        return _limit(record)
    if code == C["BAD_ARGUMENT"]:
        raise ValueError(f"{battery}: the library refused the arguments {args}")
    kind, default_errno, what = _CONTROL_ERRORS.get(code, (ChargeControlError, errno.EIO, f"the library's code {code}"))
    attribute = _text(record.attribute) or None
    error = kind(record.error or default_errno, f"{battery}: {what}", attribute or battery)
    error.battery, error.attribute = battery, attribute
    error.now = None if code == C["NO_BATTERY"] else _limit(record)
    raise error


def set_charge_limit(battery: str, start_percent: int, end_percent: int, *,
                     root: Optional["PathArg"] = None) -> ChargeLimit:
    """Sets the battery's charge limit (Linux): charging starts below
    start_percent and stops at end_percent (0 to 100, the start at most the
    end). The battery is an entry's name, as Battery.name gives it (BAT0).
    Writing takes what the kernel asks: root, as a rule.

    root: the power-supply tree to write in instead of /sys/class/power_supply.
    Returns what the battery holds afterwards. Raises ValueError or
    TypeError for a bad argument, NoBatteryError, NoChargeControlError, ChargeRefusedError,
    ChargeDeniedError (a PermissionError) or ChargeFailedError when the
    limit was not set, LibraryError when the library cannot set it.
    """
    start, end = _percent("start_percent", start_percent), _percent("end_percent", end_percent)
    if start > end:
        raise ValueError(f"start_percent: {start} is above end_percent {end}")
    return _control("set_charge_limit", battery, root, start, end)


def set_charge_behaviour(battery: str, behaviour: str, *, root: Optional["PathArg"] = None) -> ChargeLimit:
    """Sets the battery's charge behaviour (Linux): "auto" (charge as
    usual), "inhibit-charge" (hold) or "force-discharge" (run from the
    battery on external power); otherwise as set_charge_limit()."""
    if not isinstance(behaviour, str):
        raise TypeError(f"behaviour: a name (str), not {type(behaviour).__name__}")
    value = _SETTABLE.get(behaviour)
    if value is None:
        raise ValueError(f"behaviour: {behaviour!r} is none of {', '.join(map(repr, _SETTABLE))}")
    return _control("set_charge_behaviour", battery, root, value)


@dataclass(frozen=True)
class AttributeFailure:
    """One attribute a figure comes from, and why its read gave no value."""

    attribute: str              #: the kernel's attribute: energy_now
    file: Optional[str]         #: the file read: <tree>/BAT0/uevent or <tree>/BAT0/energy_now; None when no failure is recorded
    reason: Optional[str]       #: "No such file or directory", "no POWER_SUPPLY_TEMP line"; None likewise


# Open recording_failures() blocks: recording is the process's, so it
# stops only when the last one ends. Changed under the library's lock.
_recorders = 0


def _record_failures(lib: _library.Library) -> None:
    if lib.record_failures is None or lib.get_figure_failure is None:
        raise LibraryError(f"{lib.path} is Pelmora {'.'.join(map(str, lib.version))}, which records no failures "
                           "(Linux only, since 1.3)")


@contextlib.contextmanager
def recording_failures() -> Iterator[None]:
    """Records why figures have no value for the length of the block
    (Linux): ask figure_failures() within it, after a reading. Recording
    is the whole process's: blocks open at once (in several threads, or
    nested) share one recording, which starts afresh when the first begins
    and is forgotten when the last ends."""
    global _recorders
    lib = _library.library()
    _record_failures(lib)
    with _library.lock:
        if _recorders == 0:
            lib.record_failures(True)
        _recorders += 1
    try:
        yield
    finally:
        with _library.lock:
            _recorders -= 1
            if _recorders == 0:
                lib.record_failures(False)


def _figure_bit(figure: str) -> int:
    if figure in _library.FIGURE:
        return _library.FIGURE[figure]
    # The field current_measured shares its row's bit with current_a; its own is MEASURED_CURRENT.
    if figure == "current_measured":
        return _library.FIGURE["MEASURED_CURRENT"]
    for bit, field, _ in _BATTERY_FIGURES:
        if field == figure:
            return bit
    raise ValueError(f"figure: {figure!r} is neither a Battery field nor a figure's name (VOLTAGE)")


# More attributes than any figure comes from: a bound on the loop, should
# a library never say END.
_MOST_ATTRIBUTES = 64


def figure_failures(battery: str, figure: str) -> List[AttributeFailure]:
    """The attributes the battery's figure comes from, in the order the
    library tries them, each with its recorded failure (Linux; record
    within recording_failures()). The battery is an entry's name (BAT0);
    one with no entry has no failures. The figure is a Battery field
    ("temperature_c", as in Battery.failed) or a figure's name
    ("TEMPERATURE").

    Raises ValueError for a figure of no such name or one derived from
    others rather than read from attributes (charge_percent, say),
    LibraryError when the library records no failures.
    """
    name = _name(battery)
    if not isinstance(figure, str):
        raise TypeError(f"figure: a name (str), not {type(figure).__name__}")
    bit = _figure_bit(figure)
    lib = _library.library()
    _record_failures(lib)
    out: List[AttributeFailure] = []
    record = _library.FigureFailure()
    with _library.lock:
        for index in range(_MOST_ATTRIBUTES):
            record.size = ctypes.sizeof(record)
            code = lib.get_figure_failure(name, bit, index, ctypes.byref(record))
            if code == _library.FAILURE["END"]:
                break
            if code == _library.FAILURE["BAD_ARGUMENT"]:
                raise ValueError(f"figure: {figure} is derived from other figures, not read from attributes")
            recorded = code == _library.FAILURE["RECORDED"]
            out.append(AttributeFailure(attribute=_text(record.attribute),
                                        file=os.fsdecode(record.file) if recorded else None,
                                        reason=_text(record.reason) if recorded else None))
    return out
