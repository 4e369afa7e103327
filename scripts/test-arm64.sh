#!/usr/bin/env bash
# The linux_arm64 build, cross-compiled on amd64 and tested under qemu-user-static:
#
#   1. the test build (preset test-arm64, build/test-arm64) and its unit tests, every one, under qemu;
#   2. an acceptance subset under Terraform, which starts the arm64 plugin through a wrapper that execs
#      qemu-aarch64-static: the handshake, the provider's configuration, and one resource of each kind
#      against the API stand-in;
#   3. the release build (preset release-arm64, build/release-arm64): a static PIE for AArch64, served to
#      Terraform in an empty root over HTTPS, behind a proxy, and refusing certificates it must refuse
#      (tests/acceptance/test_https.py).
#
# scripts/release.sh runs this before it packages linux_arm64, and packages nothing when it fails.
# It does not fit in the test command's time (two more builds, and tests under an emulator).
#
#   scripts/test-arm64.sh
#
# Each stage builds what it needs, so that it runs on a fresh clone (as scripts/release.sh does in CI);
# the HTTPS stage tests the release binary alone, without any amd64 build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --arm64
runner=$(command -v qemu-aarch64-static)
version=$(scripts/version.sh)
stage() {  # stage NAME COMMAND...
  local name=$1 start=$SECONDS
  shift
  echo "== arm64: $name"
  "$@"
  echo "-- arm64: $name: $((SECONDS - start)) s"
}

# QUILLBAY_STANDIN_PORT moves the stand-in (and the test build's base URL) off 18797, as for scripts/test.sh.
build_test() {
  cmake --preset test-arm64 ${QUILLBAY_STANDIN_PORT:+-DQUILLBAY_API_BASE_URL=http://127.0.0.1:$QUILLBAY_STANDIN_PORT} >/dev/null
  cmake --build --preset test-arm64
}
stage "test build (cross)" build_test
stage "unit tests under qemu" ctest --preset test-arm64

acceptance=(
  tests/acceptance/test_handshake.py::test_plaintext_handshake_without_client_cert
  tests/acceptance/test_handshake.py::test_mutual_tls
  tests/acceptance/test_provider.py::test_valid_key_applies
  tests/acceptance/test_provider.py::test_key_resolution
  tests/acceptance/test_provider.py::test_missing_key
  tests/acceptance/test_vps.py::test_buy
  tests/acceptance/test_domain.py::test_register_once_wait_and_apply_settings
  tests/acceptance/test_dns_record.py::test_every_type_created_then_empty_plan
)
stage "acceptance subset under Terraform" env QUILLBAY_TEST_BUILD=build/test-arm64 QUILLBAY_PLUGIN_RUNNER="$runner" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${acceptance[@]}"

build_release() {
  cmake --preset release-arm64 -DQUILLBAY_VERSION="$version" \
    -DQUILLBAY_API_BASE_URL="$(sed -n 's/^set(QUILLBAY_API_BASE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)" >/dev/null
  cmake --build --preset release-arm64
  # glibc's libc.a reaches the GOT only within its first 32 KiB (the small PIC model): past 4,096
  # entries the link fails. The figure says how close it is.
  local got
  got=$(aarch64-linux-gnu-size -A build/release-arm64/terraform-provider-quillbay | awk '$1 == ".got" { print $2 / 8 }')
  echo "GOT: ${got} of 4096 entries"
}
stage "release build (cross, static)" build_release
stage "release binary over HTTPS under Terraform" env QUILLBAY_RELEASE_PLUGIN=build/release-arm64/terraform-provider-quillbay \
  QUILLBAY_RELEASE_ARCH=aarch64 QUILLBAY_PLUGIN_RUNNER="$runner" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/acceptance/test_https.py
echo "arm64: all tests passed"
