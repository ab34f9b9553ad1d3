#!/bin/sh
# The Python package as a wheel, built offline with Debian's setuptools, and
# installed from that wheel alone into a virtual environment, where it reads
# a captured tree through the library just built.
# Usage: wheel_test.sh PYTHON SOURCE-DIR LIBRARY WORK-DIR
set -eu
python=$1 source=$(cd "$2" && pwd) library=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
pip() { "$work/venv/bin/python" -m pip --disable-pip-version-check --no-input "$@"; }
# A copy: a build leaves its files beside the sources.
cp -r "$source/bindings/python" "$work/source"
pip wheel --no-index --no-build-isolation --no-deps -w "$work/wheels" "$work/source" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
wheel=$(ls "$work"/wheels/pelmora-*-py3-none-any.whl)
"$python" -m zipfile -l "$wheel" | grep -q 'pelmora/py.typed' || { echo "the wheel lacks py.typed" >&2; exit 1; }
pip install --no-index "$wheel" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
cd "$work"
PELMORA_LIBRARY=$library "$work/venv/bin/python" - "$source/tests/fixtures/two-batteries" <<'PY'
import sys
import pelmora
assert "/venv/" in pelmora.__file__, pelmora.__file__
names = [b.name for b in pelmora.batteries(root=sys.argv[1])]
assert names == ["BAT0", "BAT1"], names
print("from the wheel:", pelmora.__file__, names)
PY
