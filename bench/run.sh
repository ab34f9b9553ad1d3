#!/usr/bin/env bash
# Builds the benchmarks and prints every figure: each member, request and
# report against its floor, the reading calls against the raw floor, the
# budgets' counts, pelmora-info against a static C report, and (as root) psutil and
# acpi against Pelmora. Arguments go to Google Benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev nlohmann-json3-dev valgrind strace python3-psutil acpi
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
echo "== Google Benchmark: each figure against its floor"
build/bench/bench/pelmora_bench "$@"
echo
echo "== Budgets: files, heap allocations, instructions"
python3 bench/budgets.py build/bench/bench tests/fixtures build/bench/bench/trees
echo
echo "== pelmora-info against the static C report, whole processes"
python3 bench/process_cost.py build/bench/tools/pelmora-info/pelmora-info build/bench/bench/static_report build/bench/bench/trees
echo
echo "== psutil and acpi against Pelmora"
/usr/bin/python3 bench/compare_tools.py build/bench/libpelmora.so build/bench/tools/pelmora-info/pelmora-info tests/fixtures
