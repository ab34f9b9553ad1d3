"""What the binding's tests are run against, from the test command's
environment: the library just built (PELMORA_LIBRARY), the C readings
helper, the library of an unknown version, and the captured trees."""
import json
import os
import pathlib
import subprocess
import sys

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
