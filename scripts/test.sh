#!/usr/bin/env bash
# Builds the test build of the plugin (its API base URL points at the local stand-in) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build
cmake -S . -B "$build" -G Ninja \
  -DQUILLBAY_API_BASE_URL=http://127.0.0.1:18787 \
  -DQUILLBAY_TEST_RESOURCES=ON >/dev/null
cmake --build "$build" -j2

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j2

echo "== stand-in and acceptance tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/standin tests/acceptance

# Bad input never crashes the plugin: the fuzz targets briefly on their corpora, then the unit
# tests under AddressSanitizer + UndefinedBehaviorSanitizer (built with the fuzz targets) and under
# ThreadSanitizer. Two more builds of the libraries and tests with clang.
echo "== fuzzing (short)"
start=$SECONDS
scripts/fuzz.sh --short
echo "(fuzzing: $((SECONDS - start)) s)"

echo "== sanitizers"
start=$SECONDS
scripts/sanitize.sh
echo "(sanitizers: $((SECONDS - start)) s)"
