#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted as .clang-format says (clang-format-14, Debian's),
# when an include of internal/ climbs a layer (tools/check_layers.py), or when a Go file (the test
# oracles) is not as gofmt writes it.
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

# The layers link one way (provider -> client and framework -> base), which the build cannot tell:
# every layer's headers are found from the one include root internal/.
mapfile -t layered < <(git ls-files 'internal/*.cpp' 'internal/*.h')
/usr/bin/python3 tools/check_layers.py "${layered[@]}"

# The Go test oracles (tests/oracle) as gofmt writes them.
mapfile -t gofiles < <(git ls-files '*.go')
if ((${#gofiles[@]})); then
  unformatted=$(gofmt -l "${gofiles[@]}")
  if [ -n "$unformatted" ]; then
    sed 's/^/not formatted (gofmt -w): /' <<<"$unformatted" >&2
    exit 1
  fi
  echo "Go formatting: ${#gofiles[@]} files as gofmt writes them"
fi
