#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages; does nothing when all is there.
#
#   scripts/install-deps.sh           the amd64 build, its tests and the amd64 release
#   scripts/install-deps.sh --arm64   also the linux_arm64 cross build and its tests under qemu-user-static
#                                     (scripts/release.sh and scripts/test-arm64.sh ask for it)
set -euo pipefail

arm64=""
case "${1:-}" in
  "") ;;
  --arm64) arm64=1 ;;
  *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  python3 python3-pytest black pyflakes3
  # a gRPC client for the protocol tests of newer Terraform clients (tests/acceptance/test_newer_clients.py),
  # whose messages protobuf-compiler's protoc makes from proto/tfplugin6.proto
  python3-grpcio python3-protobuf
  golang-go golang-github-zclconf-go-cty-dev
  zip unzip gnupg openssl
  golang-go # test oracles only (tests/transport/oracle): built from the standard library, never linked in
  # the benchmarks' Go floor (bench/gofloor, built by the bench preset): a minimal Go provider, never linked in
  golang-github-hashicorp-go-plugin-dev golang-google-grpc-dev golang-goprotobuf-dev
)
# The :arm64 libraries install beside the amd64 ones (Multi-Arch); protoc and grpc_cpp_plugin stay the
# host's. The static archives of the release come with the -dev packages.
arm64_packages=(
  crossbuild-essential-arm64 qemu-user-static
  libgrpc++-dev:arm64 libprotobuf-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libboost1.81-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libcpp-httplib-dev:arm64
)

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
updated=""
apt_install() {
  if [ -z "$updated" ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
}
missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

mapfile -t missing < <(missing_of "${packages[@]}")
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt_install "${missing[@]}"
fi

if [ -n "$arm64" ]; then
  if [ "$(dpkg --print-architecture)" != amd64 ]; then
    echo "the linux_arm64 cross build is made on an amd64 machine (this one is $(dpkg --print-architecture))" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    # Debian 12's first dpkg cannot install some :arm64 -dev packages beside their amd64 twins; the
    # current one can, and then nothing needs removing.
    echo "upgrading dpkg, then adding the arm64 architecture"
    apt_install --only-upgrade dpkg dpkg-dev
    $sudo dpkg --add-architecture arm64
    updated=""
  fi
  mapfile -t missing < <(missing_of "${arm64_packages[@]}")
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt_install "${missing[@]}"
  fi
fi

if ! command -v terraform >/dev/null 2>&1; then
  echo "The Terraform CLI is not installed (expected at /usr/local/bin/terraform); the acceptance tests and the demo need it." >&2
  exit 1
fi
