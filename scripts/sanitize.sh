#!/usr/bin/env bash
# Builds the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (clang-14; every library of ours and the tests instrumented) and runs them.
#
#   scripts/sanitize.sh              both
#   scripts/sanitize.sh address      only AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread       only ThreadSanitizer
#   scripts/sanitize.sh --repeat N   each suite N times in a row (after one build), to show that a
#                                    run is not green by luck; any failing round fails the whole
#
# The builds are the presets asan (build/asan, which also holds the fuzz targets of scripts/fuzz.sh:
# their coverage instrumentation is in the unit tests' libraries too, and costs them little) and
# tsan (build/tsan) of CMakePresets.json. Debian's gRPC,
# protobuf and OpenSSL are not instrumented, so neither sanitizer sees inside them; the
# tests pass without any suppression, and none is set: every report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

which=all repeat=1
while (($#)); do
  case "$1" in
    all | address | thread) which=$1 ;;
    --repeat)
      repeat=${2:-}
      shift
      ;;
    *)
      echo "usage: $0 [all|address|thread] [--repeat N]" >&2
      exit 2
      ;;
  esac
  shift
done
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
  echo "--repeat takes a number of rounds, 1 or more" >&2
  exit 2
fi
units=(unit_base unit_framework unit_client unit_provider)
failed=()

run_units() {  # build-dir label
  local round u
  for ((round = 1; round <= repeat; round++)); do
    for u in "${units[@]}"; do
      local start=$SECONDS log="$1/$u.log" label=$2
      ((repeat > 1)) && label="$2#$round" && log="$1/$u.$round.log"
      if "$1/tests/unit/$u" --gtest_brief=1 >"$log" 2>&1; then
        printf '%-8s %-15s %s (%ds)\n' "$label" "$u" "$(grep -E '^\[  PASSED  \]' "$log")" $((SECONDS - start))
      else
        echo "$label $u FAILED (log $log):" >&2
        grep -E 'ERROR: |WARNING: ThreadSanitizer|SUMMARY|runtime error|FAILED|Failure' "$log" | head -30 >&2
        failed+=("$label:$u")
      fi
    done
  done
}

if [[ "$which" == all || "$which" == address ]]; then
  build=build/asan
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cmake --preset asan >/dev/null
  cmake --build --preset asan --target "${units[@]}"
  run_units "$build" "asan"
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [[ "$which" == all || "$which" == thread ]]; then
  build=build/tsan
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan --target "${units[@]}"
  run_units "$build" "tsan"
fi

if ((${#failed[@]})); then
  echo "sanitizers: failed: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizers: all unit tests passed$( ((repeat > 1)) && echo " in each of $repeat rounds")"
