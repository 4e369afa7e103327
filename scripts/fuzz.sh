#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14; every library with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh            five minutes per target
#   scripts/fuzz.sh --short    15 seconds per target (the test command)
#   scripts/fuzz.sh --time N   N seconds per target
#   FUZZ_TARGETS="path_escape dns_match" scripts/fuzz.sh   only those
#
# New inputs go to <build>/fuzz-corpus/<target>/ (the committed seeds stay as they are); a crash
# is written to <build>/fuzz-artifacts/ and fails the run. The build is the asan preset of
# CMakePresets.json (build/asan), which scripts/sanitize.sh shares for the unit tests: one build of
# the libraries serves both.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
case "${1:-}" in
  "") ;;
  --short) seconds=15 ;;
  --time) seconds="${2:?--time needs a number of seconds}" ;;
  *) echo "usage: $0 [--short | --time SECONDS]" >&2; exit 2 ;;
esac

targets=(${FUZZ_TARGETS:-msgpack json_state codec_oracle plugin_requests client_answer http_answer path_escape import_id dns_match})
build=build/asan

cmake --preset asan >/dev/null
cmake --build --preset asan --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=0"  # the targets keep one server and its threads for the whole run
mkdir -p "$build/fuzz-artifacts"
# The longest input of a target. Answers reach past 64 KiB: one header field of that size is more
# than the HTTP library can hold, and a head may be 1 MiB.
max_len() {
  case "$1" in
    http_answer) echo 131072 ;;
    *) echo 4096 ;;
  esac
}
failed=()
for t in "${targets[@]}"; do
  seeds="tests/fuzz/corpus/$t"
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-$t.log"
  start=$SECONDS
  if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1)
    printf '%-16s %9s runs %7s exec/s  %s  %s  corpus %s  (%ds)\n' "$t" "$runs" "$speed" "$cov" "$ft" \
      "$(ls "$work" | wc -l)" $((SECONDS - start))
  else
    echo "fuzz_$t FAILED (log $log):" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|^ +#[0-9]+ ' "$log" | head -40 >&2
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
