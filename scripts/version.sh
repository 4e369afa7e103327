#!/usr/bin/env bash
# Prints the provider version: QUILLBAY_VERSION in CMakeLists.txt, the one place it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^set(QUILLBAY_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]]; then
  echo "CMakeLists.txt sets no usable QUILLBAY_VERSION (found \"$version\")" >&2
  exit 1
fi
echo "$version"
