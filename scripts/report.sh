#!/usr/bin/env bash
# Builds pelmora-info and prints this machine's battery report.
# Arguments go to pelmora-info (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" nlohmann-json3-dev >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec build/release/tools/pelmora-info/pelmora-info "$@"
