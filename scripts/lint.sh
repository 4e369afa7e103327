#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted as .clang-format says (clang-format-14, Debian's).
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t cpp < <(git ls-files '*.cpp' '*.h')
if ! clang-format-14 --dry-run --Werror "${cpp[@]}" 2>/tmp/clang-format.$$; then
  grep -E '^[^ ].*(warning|error):' /tmp/clang-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  rm -f /tmp/clang-format.$$
  echo "format with: git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i" >&2
  exit 1
fi
rm -f /tmp/clang-format.$$
echo "C++ formatting: ${#cpp[@]} files as .clang-format says"
