#!/usr/bin/env bash
# Configures a clang-14 build for the sanitizers. By default every library and test carries
# AddressSanitizer and UndefinedBehaviorSanitizer plus libFuzzer's coverage hooks: scripts/fuzz.sh
# builds the fuzz targets there and scripts/sanitize.sh the unit tests, so the two share one
# compilation. Further arguments are added to CMake's (a later -D wins), as for the ThreadSanitizer
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-sanitize}"
shift || true
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLBAY_FUZZ=ON \
  -DQUILLBAY_BUILD_BENCH=OFF \
  -DQUILLBAY_API_BASE_URL=http://127.0.0.1:1 \
  -DQUILLBAY_TEST_RESOURCES=ON "$@" >/dev/null
