#!/usr/bin/env bash
# Builds the test build of the plugin (its API base URL points at the local stand-in) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== formatting and lint"
scripts/lint.sh
scripts/lint-python.sh

# The test build (CMakePresets.json): the API at the local stand-in, the test-only resources, and
# a whole-request limit of 10 s instead of 60 s, so that the acceptance tests of answers slower
# than the limit wait seconds, not minutes. Nothing else in the tests depends on the limit.
build=build/test
# QUILLBAY_STANDIN_PORT moves the stand-in (and the base URL) off 18787, for a second run of the
# tests on the same machine.
cmake --preset test ${QUILLBAY_STANDIN_PORT:+-DQUILLBAY_API_BASE_URL=http://127.0.0.1:$QUILLBAY_STANDIN_PORT} >/dev/null
cmake --build --preset test

echo "== unit tests"
ctest --preset test

echo "== stand-in and acceptance tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/tools tests/standin tests/acceptance \
  --ignore=tests/acceptance/test_release.py --ignore=tests/acceptance/test_https.py  # after the release build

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
# linux_amd64 only: the linux_arm64 cross build and its tests under qemu (scripts/test-arm64.sh) take longer
# than this command may, so scripts/release.sh runs them before it packages linux_arm64.
stage "release build (static, production base URL)" scripts/release.sh --unsigned --platform linux_amd64
stage "release packages, mirror and registry installs, install.sh; the release over HTTPS, proxies, empty root" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/acceptance/test_release.py tests/acceptance/test_https.py

# Bad input never crashes the plugin: the fuzz targets briefly on their corpora, then the unit
# tests under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer. Three more
# builds of the libraries with clang (presets fuzz, asan and tsan).
stage "fuzzing (short)" scripts/fuzz.sh --short
stage "sanitizers" scripts/sanitize.sh
