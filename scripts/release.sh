#!/usr/bin/env bash
# Builds the release plugins and packages them as the Terraform registry expects:
#
#   dist/terraform-provider-quillbay_<version>_linux_amd64.zip   each holding terraform-provider-quillbay_v<version>
#   dist/terraform-provider-quillbay_<version>_linux_arm64.zip
#   dist/terraform-provider-quillbay_<version>_manifest.json     plugin protocol 6.0
#   dist/terraform-provider-quillbay_<version>_SHA256SUMS        every other file of the release
#   dist/terraform-provider-quillbay_<version>_SHA256SUMS.sig    with --sign KEY (a GnuPG key id)
#   dist/terraform-provider-quillbay_<version>_UNSIGNED.txt      with --unsigned: not to be published
#
# A release is signed: the registry and Terraform check SHA256SUMS against its signature. A package
# without a signature needs --unsigned, and says so in the UNSIGNED file.
#
# Each plugin is a stripped, static Release build (QUILLBAY_STATIC: one static PIE that needs nothing
# from the system) with the production API base URL. linux_amd64 is built natively (preset release);
# linux_arm64 is cross-built on amd64 (preset release-arm64) and packaged only after its tests pass under
# qemu-user-static (scripts/test-arm64.sh: its unit tests, an acceptance subset and the release binary
# over HTTPS). macOS and Windows are not built. The version is QUILLBAY_VERSION of CMakeLists.txt
# (scripts/version.sh).
#
#   scripts/release.sh (--sign KEY | --unsigned) [--platform P]... [--out DIR]
#       P: linux_amd64, linux_arm64 (default: both)                  folders: build/release, build/release-arm64
#   scripts/release.sh --unsigned --base-url http://127.0.0.1:18805 --out DIR
#       a linux_amd64 build for tests, never a release             folder: build/release-other-url
#   scripts/release.sh (--sign KEY | --unsigned) --binary FILE --out DIR
#       package a linux_amd64 plugin built elsewhere
#   --build-dir DIR: the linux_amd64 build folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

name=terraform-provider-quillbay
out=""
build=""
base_url=""
binary=""
sign_key=""
unsigned=""
platforms=()
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --sign) sign_key=$2; shift 2 ;;
    --unsigned) unsigned=1; shift ;;
    --platform)
      case "$2" in
        linux_amd64|linux_arm64) platforms+=("$2") ;;
        *) echo "unknown platform: $2 (linux_amd64, linux_arm64)" >&2; exit 2 ;;
      esac
      shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -z "$sign_key" ] && [ -z "$unsigned" ]; then
  echo "a release is signed: give --sign KEY (a GnuPG key id), or --unsigned for a package that is not to be published" >&2
  exit 2
fi
if [ -n "$sign_key" ] && [ -n "$unsigned" ]; then
  echo "--sign and --unsigned exclude each other" >&2
  exit 2
fi
if [ -z "$out" ]; then
  if [ -n "$base_url" ] || [ -n "$binary" ]; then
    echo "a package of another base URL or of a given binary is not the release: name its folder with --out" >&2
    exit 2
  fi
  out=dist
fi
if ((${#platforms[@]} == 0)); then
  if [ -n "$base_url" ] || [ -n "$binary" ]; then platforms=(linux_amd64); else platforms=(linux_amd64 linux_arm64); fi
fi
mapfile -t platforms < <(printf '%s\n' "${platforms[@]}" | sort -u)
if { [ -n "$base_url" ] || [ -n "$binary" ]; } && [ "${platforms[*]}" != linux_amd64 ]; then
  echo "--base-url and --binary make linux_amd64 packages only" >&2
  exit 2
fi
if [ -z "$binary" ] && [ "$(uname -m)" != x86_64 ]; then
  echo "the release is built on amd64 (x86_64); this machine is $(uname -m)" >&2
  exit 1
fi

version=$(scripts/version.sh)
production_url=$(sed -n 's/^set(QUILLBAY_API_BASE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
[ -n "$production_url" ] || { echo "CMakeLists.txt sets no QUILLBAY_API_BASE_URL" >&2; exit 1; }
base_url=${base_url:-$production_url}
# A build for another base URL gets a folder of its own, so that it never leaves its binary, or stale
# objects, in the release's.
if [ -z "$build" ]; then
  if [ "$base_url" = "$production_url" ]; then build=build/release; else build=build/release-other-url; fi
fi

declare -A binaries
for platform in "${platforms[@]}"; do
  case "$platform" in
    linux_amd64)
      if [ -z "$binary" ]; then
        # The release preset (CMakePresets.json) plus the base URL and version, given on each run: a cache
        # left by an earlier run with other values must not leak into the release.
        cmake --preset release -B "$build" -DQUILLBAY_VERSION="$version" -DQUILLBAY_API_BASE_URL="$base_url" >/dev/null
        cmake --build "$build" -j2 --target "$name"
        binaries[$platform]="$build/$name"
      else
        binaries[$platform]="$binary"
      fi
      ;;
    linux_arm64)
      # Builds build/release-arm64 and tests it, and the cross-built test build, under qemu-user-static.
      if ! scripts/test-arm64.sh; then
        echo "refusing to package linux_arm64: its tests did not pass (scripts/test-arm64.sh); nothing was written" >&2
        exit 1
      fi
      binaries[$platform]="build/release-arm64/$name"
      ;;
  esac
  [ -x "${binaries[$platform]}" ] || { echo "no plugin binary at ${binaries[$platform]}" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Nothing of an earlier run of this version stays: SHA256SUMS covers exactly what is there.
rm -f "$out/${name}_${version}_"*

# Each zip holds one file, the stripped plugin named as Terraform looks for it. Fixed file times and no
# extra attributes make the zips, and so their hashes, the same on every run of the same commit.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}
for platform in "${platforms[@]}"; do
  mkdir -p "$stage/$platform"
  plugin="$stage/$platform/${name}_v${version}"
  cp "${binaries[$platform]}" "$plugin"
  if [ "$platform" = linux_arm64 ]; then aarch64-linux-gnu-strip --strip-all "$plugin"; else strip --strip-all "$plugin"; fi
  chmod 0755 "$plugin"
  touch -d "@$epoch" "$plugin"
  (cd "$stage/$platform" && TZ=UTC zip -q -X "$out/${name}_${version}_${platform}.zip" "$(basename "$plugin")")
done

# The registry's release manifest: version 1 of its format; the plugin speaks protocol 6 only.
cat > "$out/${name}_${version}_manifest.json" <<'JSON'
{
  "version": 1,
  "metadata": {
    "protocol_versions": ["6.0"]
  }
}
JSON
if [ -n "$unsigned" ]; then
  cat > "$out/${name}_${version}_UNSIGNED.txt" <<TEXT
$name $version: these packages are not signed (scripts/release.sh --unsigned).
They are not to be published: the registry needs SHA256SUMS signed (scripts/release.sh --sign KEY).
TEXT
fi

sums_name="${name}_${version}_SHA256SUMS"
(cd "$out" && ls "${name}_${version}_"* | LC_ALL=C sort | xargs sha256sum > "$stage/sums" && mv "$stage/sums" "$sums_name")
if [ -n "$sign_key" ]; then
  gpg --batch --yes --local-user "$sign_key" --output "$out/$sums_name.sig" --detach-sign "$out/$sums_name"
fi

echo "== $name $version for $base_url${unsigned:+ (UNSIGNED: not for publishing)}"
ls -l "$out/${name}_${version}_"* | sed "s|$root/||"
for platform in "${platforms[@]}"; do
  plugin="$stage/$platform/${name}_v${version}"
  elf=$(readelf -hld "$plugin")
  kind="static PIE, no interpreter, no shared library"
  if grep -q INTERP <<<"$elf" || grep -q NEEDED <<<"$elf"; then kind="NOT STATIC: $(grep -c NEEDED <<<"$elf") shared libraries"; fi
  echo "$platform: $(stat -c %s "$plugin") bytes stripped, $(sed -n 's/^ *Machine: *//p' <<<"$elf"), $kind"
done
