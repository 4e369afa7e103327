#!/usr/bin/env bash
# Builds the release plugin and packages it as the Terraform registry expects:
#
#   dist/terraform-provider-quillbay_<version>_linux_amd64.zip   holding terraform-provider-quillbay_v<version>
#   dist/terraform-provider-quillbay_<version>_manifest.json     plugin protocol 6.0
#   dist/terraform-provider-quillbay_<version>_SHA256SUMS        the zip and the manifest
#   dist/terraform-provider-quillbay_<version>_SHA256SUMS.sig    only with --sign KEY (a GnuPG key id)
#
# The release build is a stripped, static Release build (QUILLBAY_STATIC) with the production API base
# URL. The version is QUILLBAY_VERSION of CMakeLists.txt (scripts/version.sh).
#
#   scripts/release.sh [--out DIR] [--build-dir DIR] [--sign KEY]     build folder: build/release
#   scripts/release.sh --base-url http://127.0.0.1:18805 --out DIR   a build for tests, never a release
#                                                                    (build folder: build/release-other-url)
#   scripts/release.sh --binary FILE --out DIR                       package a plugin built elsewhere
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

name=terraform-provider-quillbay
out=""
build=""
base_url=""
binary=""
sign_key=""
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --sign) sign_key=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -z "$out" ]; then
  if [ -n "$base_url" ] || [ -n "$binary" ]; then
    echo "a package of another base URL or of a given binary is not the release: name its folder with --out" >&2
    exit 2
  fi
  out=dist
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

if [ -z "$binary" ]; then
  # Every setting that decides what the binary is, given on each run: a cache left by an earlier run
  # with other values must not leak into the release.
  # The release preset (CMakePresets.json) plus the base URL and version, given on each run.
  cmake --preset release -B "$build" \
    -DQUILLBAY_VERSION="$version" \
    -DQUILLBAY_API_BASE_URL="$base_url" >/dev/null
  cmake --build "$build" -j2 --target "$name"
  binary="$build/$name"
fi
[ -x "$binary" ] || { echo "no plugin binary at $binary" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The zip holds one file, the stripped plugin named as Terraform looks for it. Fixed file times and no
# extra attributes make the zip, and so its hashes, the same on every run of the same commit.
plugin="$stage/${name}_v${version}"
cp "$binary" "$plugin"
strip --strip-all "$plugin"
chmod 0755 "$plugin"
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}
touch -d "@$epoch" "$plugin"

zip_name="${name}_${version}_linux_amd64.zip"
manifest_name="${name}_${version}_manifest.json"
sums_name="${name}_${version}_SHA256SUMS"
rm -f "$out/$zip_name" "$out/$manifest_name" "$out/$sums_name" "$out/$sums_name.sig"
(cd "$stage" && TZ=UTC zip -q -X "$out/$zip_name" "$(basename "$plugin")")

# The registry's release manifest: version 1 of its format; the plugin speaks protocol 6 only.
cat > "$out/$manifest_name" <<'JSON'
{
  "version": 1,
  "metadata": {
    "protocol_versions": ["6.0"]
  }
}
JSON

(cd "$out" && sha256sum "$zip_name" "$manifest_name" | LC_ALL=C sort -k2 > "$sums_name")
if [ -n "$sign_key" ]; then
  gpg --batch --yes --local-user "$sign_key" --output "$out/$sums_name.sig" --detach-sign "$out/$sums_name"
fi

echo "== $name $version for $base_url"
ls -l "$out/$zip_name" "$out/$manifest_name" "$out/$sums_name" ${sign_key:+"$out/$sums_name.sig"} | sed "s|$root/||"
echo "plugin: $(stat -c %s "$plugin") bytes stripped, needs:"
ldd "$plugin" | sed 's/^/  /'
