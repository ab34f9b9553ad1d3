"""The watch: sleep until the batteries change.

The wait itself happens here, on the watch's descriptor (Linux) or handle
(Windows), without the library's lock, so other threads read while one
waits; only the library's quick check (PelmoraWaitWatch with no timeout) is
made under the lock, with the watch's tree set, as every read is.
"""
from __future__ import annotations

import ctypes
import math
import select
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, List, Optional, Tuple

from . import _library
from ._library import LibraryError, PelmoraError

if TYPE_CHECKING:
    from . import Battery, PathArg, System

CHANGED, TIMED_OUT = 1, 0
DEFAULT_RECHECK = 30.0


class Watch:
    """Changes of the batteries: an iterator of (batteries, system), one
    pair on each change (a battery came or went, a state changed, external
    power came or went, a charge crossed to another whole percent).

    Iterating waits up to `timeout` seconds for each change (None: without
    bound) and ends when none came in time. For an event loop of your own,
    wait for fileno() (Linux) or handle() (Windows) to be ready, then call
    check(); call it also at least every `recheck` seconds, the library's
    safety net for drivers that do not signal every change. Close it (or
    use it as a context manager) from the thread that waits on it.
    """

    def __init__(self, timeout: Optional[float] = None, root: Optional["PathArg"] = None,
                 recheck: Optional[float] = None) -> None:
        from . import _tree
        lib = _library.library()
        if lib.open_watch is None:
            raise LibraryError(f"{lib.path} has no watch (PelmoraOpenWatch)")
        if timeout is not None and timeout < 0:
            raise ValueError("timeout: below 0")
        if recheck is not None and not 0 < recheck <= 86400:
            raise ValueError("recheck: not within (0, 86400] seconds")
        options = _library.WatchOptions()
        options.size = ctypes.sizeof(options)
        options.recheck_ms = 0 if recheck is None else max(1, round(recheck * 1000))
        with _library.lock, _tree(lib, root):
            handle = lib.open_watch(ctypes.byref(options))
        if not handle:
            raise PelmoraError("a watch cannot be opened (no source of change signals)")
        self._lib, self._handle, self._root = lib, handle, root
        self._timeout = timeout
        self._recheck = DEFAULT_RECHECK if recheck is None else recheck
        self._closing = threading.Lock()

    def _open_handle(self) -> Any:
        if self._handle is None:
            raise ValueError("the watch is closed")
        return self._handle

    def fileno(self) -> int:
        """The watch's descriptor (Linux), readable when something may have
        changed; it stays the watch's: never read or close it."""
        if self._lib.watch_descriptor is None:
            raise OSError("no descriptor on this system: use handle()")
        return self._lib.watch_descriptor(self._open_handle())

    def handle(self) -> int:
        """The watch's waitable handle (Windows), signalled when something
        may have changed; it stays the watch's: never close it."""
        if self._lib.watch_handle is None:
            raise OSError("no handle on this system: use fileno()")
        return self._lib.watch_handle(self._open_handle()) or 0

    @property
    def is_polling(self) -> Optional[bool]:
        """Whether the watch only polls (Linux): nothing tells it of a
        change, so it sees one only at its recheck. So it is on sysfs in a
        network namespace that a user namespace of its own made (a rootless
        container, a sandbox, unshare -Urn), to which the kernel sends no
        uevents; a shorter `recheck` sees changes sooner there. None where
        the library cannot tell (Windows, or before 1.3)."""
        handle = self._open_handle()
        if self._lib.watch_is_polling is None:
            return None
        return bool(self._lib.watch_is_polling(handle))

    def check(self) -> bool:
        """True when something changed since the last report (or the opening);
        never waits."""
        from . import _tree
        with _library.lock, _tree(self._lib, self._root):
            result = self._lib.wait_watch(self._open_handle(), 0)
        if result == CHANGED:
            return True
        if result == TIMED_OUT:
            return False
        raise PelmoraError("the watch failed (its source of change signals, or it was closed)")

    def _sleep(self, seconds: float) -> None:
        """Until the watch may be ready, or `seconds` have passed."""
        if sys.platform == "win32":
            milliseconds = min(math.ceil(seconds * 1000), 0xFFFFFFFE)
            ctypes.windll.kernel32.WaitForSingleObject(ctypes.c_void_p(self.handle()), milliseconds)
        else:
            select.select([self.fileno()], [], [], seconds)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits up to `timeout` seconds (None: without bound) for a change;
        True on one, False when none came in time."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self.check():
                return True
            left = self._recheck if deadline is None else deadline - time.monotonic()
            if left <= 0:
                return False
            # A little past the interval, so that the library's recheck is due.
            self._sleep(min(left, self._recheck + 0.01))

    def __iter__(self) -> "Watch":
        return self

    def __next__(self) -> Tuple[List["Battery"], "System"]:
        from . import batteries, system
        if not self.wait(self._timeout):
            raise StopIteration
        return batteries(self._root), system(self._root)

    def close(self) -> None:
        """Closes the watch; closing again does nothing."""
        with self._closing:
            handle, self._handle = self._handle, None
        if handle is not None:
            with _library.lock:
                self._lib.close_watch(handle)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # At the interpreter's exit the library may be gone before the watch.
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:
                pass


def watch(timeout: Optional[float] = None, root: Optional["PathArg"] = None,
          recheck: Optional[float] = None) -> Watch:
    """A Watch: iterate it for (batteries, system) on each change, waiting
    up to `timeout` seconds for each (None: without bound); root as for
    batteries()."""
    return Watch(timeout, root, recheck)
