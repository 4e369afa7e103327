#!/usr/bin/env bash
# Builds the test build of the plugin (its API base URL points at the local stand-in) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

total=$SECONDS
stage() {  # stage NAME COMMAND...: runs one stage and reports how long it took
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}
lint() {
  scripts/lint.sh
  scripts/lint-python.sh
}
stage "formatting and lint" lint

# The test build (CMakePresets.json): the API at the local stand-in, the test-only resources, and
# a whole-request limit of 10 s instead of 60 s, so that the acceptance tests of answers slower
# than the limit wait seconds, not minutes. Nothing else in the tests depends on the limit. The
# build also makes the Go test oracles (tests/oracle).
build=build/test
# QUILLBAY_STANDIN_PORT moves the stand-in (and the base URL) off 18787, for a second run of the
# tests on the same machine.
build_test() {
  cmake --preset test ${QUILLBAY_STANDIN_PORT:+-DQUILLBAY_API_BASE_URL=http://127.0.0.1:$QUILLBAY_STANDIN_PORT} >/dev/null
  cmake --build --preset test
}
stage "test build" build_test
# The bug patterns and naming rules of .clang-tidy, from the test build's compile commands.
stage "clang-tidy" scripts/tidy.sh

stage "unit tests, and the codec against cty" ctest --preset test

stage "stand-in and acceptance tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/tools tests/standin \
  tests/acceptance --ignore=tests/acceptance/test_release.py --ignore=tests/acceptance/test_https.py  # after the release build

# ---- documentation, examples and the release ----
stage "docs match the plugin's schema and the examples" /usr/bin/python3 tools/gendocs.py --plugin-dir "$build" --check
stage "examples validate against the plugin's schema" /usr/bin/python3 tools/check_examples.py --plugin-dir "$build"
# The plugin's HTTP transport and Go's net/http against the same scripted servers, case by case (the Go
# program is built here, once, from Debian's Go and its standard library).
stage "the transport against Go's net/http" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/transport
# linux_amd64 only: the linux_arm64 cross build and its tests under qemu (scripts/test-arm64.sh) take longer
# than this command may, so scripts/release.sh runs them before it packages linux_arm64.
stage "release build (static, production base URL)" scripts/release.sh --unsigned --platform linux_amd64
stage "release packages, mirror and registry installs, install.sh; the release over HTTPS, proxies, empty root" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/acceptance/test_release.py tests/acceptance/test_https.py

# Bad input never crashes the plugin: the fuzz targets briefly on their corpora (the codec's among
# them, against cty), then the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer. Two more builds of the libraries with clang: preset asan, which the fuzz
# targets and the AddressSanitizer run share, and tsan.
stage "fuzzing (short)" scripts/fuzz.sh --short
stage "sanitizers" scripts/sanitize.sh
echo "== all tests passed in $(((SECONDS - total) / 60)) min $(((SECONDS - total) % 60)) s"
