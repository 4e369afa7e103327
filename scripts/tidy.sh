#!/usr/bin/env bash
# clang-tidy over the C++ of internal/ with the checks of .clang-tidy (bug patterns and the naming
# rules), from the compile commands of the test build. Fails on any finding.
#
#   scripts/tidy.sh [file...]     (default: every .cpp under internal/; under a minute on 2 cores)
#
# The test command (scripts/test.sh) runs it after the test build; run it before sending a change to
# the C++.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/test/compile_commands.json ]; then
  cmake --preset test >/dev/null
  cmake --build --preset test  # the generated protocol headers are needed to read the sources
fi
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files 'internal/*.cpp')
else
  files=("$@")
fi
run-clang-tidy-14 -quiet -p build/test -j "$(nproc)" "${files[@]}"
