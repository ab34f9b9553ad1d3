"""pelmora.watch() on a captured tree copied where the test can change it:
a change is reported with the new readings, quiet is quiet, the descriptor
serves selectors, and a wait holds up no other thread's reading."""
import selectors
import shutil
import threading
import time

import pytest

from conftest import FIXTURES

import pelmora


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(FIXTURES / "energy-laptop", tmp_path / "tree")
    return tmp_path / "tree"


def discharge(tree, percent):
    """BAT0 at `percent`, as the kernel would show it: the files and the
    uevent record."""
    battery = tree / "BAT0"
    energy = 51300000 * percent // 100
    record = (battery / "uevent").read_text()
    for name, value in (("capacity", percent), ("energy_now", energy)):
        old = (battery / name).read_text().strip()
        (battery / name).write_text(f"{value}\n")
        record = record.replace(f"POWER_SUPPLY_{name.upper()}={old}\n", f"POWER_SUPPLY_{name.upper()}={value}\n")
    (battery / "uevent").write_text(record)


def later(seconds, action, *args):
    thread = threading.Timer(seconds, action, args)
    thread.start()
    return thread


def test_a_change_gives_the_new_readings(tree):
    with pelmora.watch(timeout=20, root=tree) as watch:
        later(0.2, discharge, tree, 70)
        batteries, system = next(watch)
    assert batteries[0].charge_percent == 70 and system.remaining_percent == 70
    assert batteries == pelmora.batteries(tree)


def test_quiet_is_no_change(tree):
    with pelmora.watch(timeout=0.5, root=tree) as watch:
        # A finer move than a whole percent is no change either.
        later(0.1, lambda: (tree / "BAT0" / "voltage_now").write_text("11810000\n"))
        assert list(watch) == []


def test_the_descriptor_serves_selectors(tree):
    with pelmora.watch(root=tree) as watch, selectors.DefaultSelector() as selector:
        selector.register(watch, selectors.EVENT_READ)
        assert not watch.check()
        later(0.2, discharge, tree, 60)
        assert selector.select(20), "the descriptor was not ready after the change"
        deadline = time.monotonic() + 20
        while not watch.check():
            assert time.monotonic() < deadline, "no change reported after the descriptor was ready"
            selector.select(1)
        assert pelmora.batteries(tree)[0].charge_percent == 60


def test_a_wait_holds_up_no_other_read(tree):
    with pelmora.watch(root=tree) as watch:
        waited = []
        waiter = threading.Thread(target=lambda: waited.append(watch.wait(None)))
        waiter.start()
        time.sleep(0.2)
        reader = threading.Thread(target=lambda: pelmora.batteries(FIXTURES / "two-batteries"))
        reader.start()
        reader.join(20)
        assert not reader.is_alive(), "a reading waited for the watch"
        discharge(tree, 50)
        waiter.join(20)
        assert waited == [True]


def test_a_closed_watch_is_refused(tree):
    watch = pelmora.watch(root=tree)
    watch.close()
    watch.close()
    with pytest.raises(ValueError):
        watch.check()
