#!/bin/sh
# Installs a Pelmora build to a temporary prefix, then builds and runs the
# consumer against it: through find_package from the install tree and from
# the build tree, and on Linux through pkg-config with plain compiler flags.
# Usage: run.sh BUILD_DIR WORK_DIR [TOOLCHAIN_FILE EMULATOR]
set -eu
build=$(cd "$1" && pwd) work=$2 toolchain=${3:-} emulator=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

if [ -n "$toolchain" ]; then
    expected=0
    run() { WINEPATH="$work/prefix/bin" "$emulator" "$@"; }
    exe=consumer.exe
    set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"
else
    expected=2
    run() { "$@" "$here/../fixtures/two-batteries"; }
    exe=consumer
    set --
fi

# As the README says: the install prefix through CMAKE_PREFIX_PATH, the build
# folder through Pelmora_DIR. CMake's default generator, as a host's would be.
for from in -DCMAKE_PREFIX_PATH="$work/prefix" -DPelmora_DIR="$build"; do
    rm -rf "$work/consumer"
    cmake -S "$here" -B "$work/consumer" "$@" "$from" >/dev/null
    cmake --build "$work/consumer" >/dev/null
    run "$work/consumer/$exe" $expected
done

if [ -z "$toolchain" ]; then
    export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
    # shellcheck disable=SC2046
    c++ -std=c++17 "$here/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs pelmora) \
        -Wl,-rpath,"$work/prefix/lib"
    run "$work/consumer-pc" $expected
fi
echo "consumer built and ran against the installed package"
