#!/usr/bin/env bash
# Builds the test build of the plugin (its API base URL points at the local stand-in) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build
# A whole-request limit of 10 s instead of 60 s: the acceptance tests of answers slower than the
# limit then wait seconds, not minutes. Nothing else in the tests depends on the limit.
cmake -S . -B "$build" -G Ninja \
  -DQUILLBAY_API_BASE_URL=http://127.0.0.1:18787 \
  -DQUILLBAY_REQUEST_TIMEOUT_SECONDS=10 \
  -DQUILLBAY_TEST_RESOURCES=ON >/dev/null
cmake --build "$build" -j2

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j2

echo "== stand-in and acceptance tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/standin tests/acceptance \
  --ignore=tests/acceptance/test_release.py  # runs after the release build, below

# ---- documentation, examples and the release ----
stage() {  # stage NAME COMMAND...: runs one stage and reports how long it took
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}
stage "docs match the plugin's schema and the examples" /usr/bin/python3 tools/gendocs.py --plugin-dir "$build" --check
stage "examples validate against the plugin's schema" /usr/bin/python3 tools/check_examples.py --plugin-dir "$build"
stage "release build (static, production base URL)" scripts/release.sh
stage "release packages, mirror and registry installs, install.sh" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/acceptance/test_release.py

# Bad input never crashes the plugin: the fuzz targets briefly on their corpora, then the unit
# tests under AddressSanitizer + UndefinedBehaviorSanitizer (built with the fuzz targets) and under
# ThreadSanitizer. Two more builds of the libraries and tests with clang.
stage "fuzzing (short)" scripts/fuzz.sh --short
stage "sanitizers" scripts/sanitize.sh
