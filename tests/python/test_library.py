"""Finding the library, refusing one that is missing or of an unknown
version with a clear error, and installing the package as the README says."""
import ctypes
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import FIXTURES, PACKAGE, SOURCE, run_python

import pelmora
from pelmora import _library

ANSWER = """
import json, pelmora
try:
    pelmora.batteries()
    print(json.dumps({"path": pelmora.library_path()}))
except pelmora.LibraryError as error:
    assert isinstance(error, (pelmora.PelmoraError, OSError))
    print(json.dumps({"error": str(error)}))
"""


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package with nothing beside it."""
    shutil.copytree(PACKAGE / "pelmora", tmp_path / "pelmora")
    return tmp_path


def answer(where, **settings):
    """The first call's outcome in a fresh interpreter that imports the
    package at `where`, with only these settings in its environment."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(where)}
    env.update(settings)
    done = run_python(ANSWER, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def system_has_library():
    try:
        ctypes.CDLL(_library.LIBRARY_NAME)
        return True
    except OSError:
        return False


def test_pelmora_library_names_the_library(package_copy, library):
    assert answer(package_copy, PELMORA_LIBRARY=library) == {"path": library}


def test_a_library_beside_the_package_comes_before_the_systems(package_copy, library):
    beside = package_copy / "pelmora" / _library.LIBRARY_NAME
    shutil.copy(library, beside)
    assert answer(package_copy, LD_LIBRARY_PATH=str(pathlib.Path(library).parent)) == {"path": str(beside)}


def test_the_systems_library_is_found_by_name(package_copy, library):
    # The loader's own search, as for a library installed on the system.
    assert answer(package_copy, LD_LIBRARY_PATH=str(pathlib.Path(library).parent)) == {
        "path": _library.LIBRARY_NAME}


def test_no_library_anywhere_says_how_to_give_one(package_copy):
    if system_has_library():
        pytest.skip(f"this machine has {_library.LIBRARY_NAME} installed")
    error = answer(package_copy)["error"]
    assert error.startswith("cannot find the Pelmora library") and "PELMORA_LIBRARY" in error, error


@pytest.mark.parametrize("setting, says", [
    ("/nonexistent/libpelmora.so.1", "PELMORA_LIBRARY=/nonexistent/libpelmora.so.1 cannot be loaded"),
    # Some other library: the C library's maths.
    ("libm.so.6", "libm.so.6 exports no PelmoraVersion: it is not Pelmora"),
    ("fake", "is Pelmora 2.0.0, whose reading records this binding does not know (it reads Pelmora 1.1, 1.2, 1.3)"),
])
def test_a_wrong_library_is_refused_and_none_other_tried(setting, says, package_copy, library, fake_library):
    setting = fake_library if setting == "fake" else setting
    # The library just built is on the loader's path too: PELMORA_LIBRARY
    # must not fall back to it.
    error = answer(package_copy, PELMORA_LIBRARY=setting, LD_LIBRARY_PATH=str(pathlib.Path(library).parent))["error"]
    assert says in error, error


def test_the_readme_install_works_offline(tmp_path, library):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    # The README's two lines, with Debian's interpreter and setuptools.
    for command in ([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                    [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", str(source)]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=240, cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
    code = ("import json, os, pelmora\n"
            "here = os.path.dirname(pelmora.__file__)\n"
            "print(json.dumps([here, os.path.exists(os.path.join(here, 'py.typed')),"
            " list(pelmora.sensors_battery(os.environ['TREE']))]))")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PELMORA_LIBRARY": library,
           "TREE": str(FIXTURES / "two-batteries")}
    done = subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    here, typed, battery = json.loads(done.stdout)
    assert here.startswith(str(venv)) and typed
    assert battery == list(pelmora.sensors_battery(FIXTURES / "two-batteries"))


def test_the_readmes_example_prints_what_it_shows(mount):
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    found = re.search(r"^```python\n(.*?)^```\n.*?captured tree `tests/fixtures/([\w-]+)`.*?^```text\n(.*?)^```\n",
                      readme, re.S | re.M)
    assert found, "no Python example with its output in README.md"
    program, tree, shown = found.groups()
    done = mount(tree, program)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
