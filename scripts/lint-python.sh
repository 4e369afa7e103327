#!/usr/bin/env bash
# Checks the repository's Python files: formatted as black formats them (settings in pyproject.toml)
# and clean for pyflakes. Fails when either complains; `black $(git ls-files '*.py')` fixes the first.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.py')
if ((${#files[@]} == 0)); then
  echo "no Python files" >&2
  exit 1
fi

status=0
black --check "${files[@]}" || status=1
pyflakes3 "${files[@]}" || status=1
exit $status
