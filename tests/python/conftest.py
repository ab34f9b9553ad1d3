"""What the binding's tests are run against, from the test command's
environment: the library just built (PELMORA_LIBRARY), the C readings
helper, the library of an unknown version, and the captured trees."""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = SOURCE / "bindings" / "python"
FIXTURES = SOURCE / "tests" / "fixtures"
TREES = sorted(p.name for p in FIXTURES.iterdir() if p.is_dir())

sys.path.insert(0, str(PACKAGE))


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through ctest")
    return value


@pytest.fixture(scope="session")
def library():
    return setting("PELMORA_LIBRARY")


@pytest.fixture(scope="session")
def dump():
    """The C readings of a tree, as readings_dump prints them."""
    helper = setting("PELMORA_TEST_DUMP")

    def read(tree, **options):
        out = subprocess.run([helper, str(tree)], check=True, capture_output=True, text=True, **options).stdout
        return json.loads(out)

    return read


@pytest.fixture(scope="session")
def fake_library():
    return setting("PELMORA_TEST_FAKE")


def run_python(code, env=None, prefix=(), cwd=None):
    """Runs `code` in a fresh interpreter (the one running the tests) and
    returns the completed process; by default with this environment and
    the package's source on the path."""
    if env is None:
        env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    return subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=120)


SYSFS = "/sys/class/power_supply"


def mount_failure():
    """Why a tree cannot be mounted over the machine's here, or None."""
    if shutil.which("unshare") is None:
        return "no unshare"
    if not os.path.isdir(SYSFS):
        return f"no {SYSFS} to mount over"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f'mount --bind "$0" {SYSFS}', str(FIXTURES / "no-battery")],
                           capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stderr.strip() or f"unshare/mount gave {probe.returncode}"


@pytest.fixture(scope="session")
def mount():
    """Runs Python code with a captured tree (a fixture's name, or a path)
    mounted over /sys/class/power_supply, where psutil and the library look
    by default."""
    why = mount_failure()
    if why is not None:
        pytest.skip(f"a tree cannot be mounted over {SYSFS} here (private mount namespaces need root): {why}")

    def run(tree, code):
        # unshare's namespace is private: the mount is gone with the process.
        prefix = ["unshare", "-m", "sh", "-c", f'mount --bind "$0" {SYSFS} && exec "$@"', str(FIXTURES / tree)]
        return run_python(code, prefix=prefix)

    return run


@contextlib.contextmanager
def served(backing, mount):
    """`backing` served kernfs-like at `mount` (a new directory) for the
    length of the block: a driver's failures and refusals, as
    tests/support/kernfs.py describes them."""
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        pytest.skip("NOTICE: /dev/fuse is absent or not ours (it needs root): a driver cannot be served")
    os.mkdir(mount)
    server = subprocess.Popen(["/usr/bin/python3", str(FIXTURES.parent / "support" / "kernfs.py"), str(backing),
                               str(mount)], stderr=subprocess.PIPE)
    try:
        while not os.path.ismount(mount):
            assert server.poll() is None, server.stderr.read()
            time.sleep(0.01)
        yield
    finally:
        subprocess.run(["umount", str(mount)], check=False)
        server.wait(timeout=30)
        server.stderr.close()
