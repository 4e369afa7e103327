#!/usr/bin/env bash
# Builds the release plugin from source and installs it for the current user, in the local mirror that
# Terraform looks in without any configuration:
#
#   ~/.terraform.d/plugins/registry.terraform.io/quillbay/quillbay/<version>/linux_amd64/
#
# after which `terraform init` of a configuration that requires quillbay/quillbay finds it there.
# What is installed is the content of the release zip that scripts/release.sh makes, unchanged.
#
#   scripts/install.sh [--skip-deps]     --skip-deps: do not check the Debian packages first
set -euo pipefail
cd "$(dirname "$0")/.."

skip_deps=""
while (($#)); do
  case "$1" in
    --skip-deps) skip_deps=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$skip_deps" ] || scripts/install-deps.sh

version=$(scripts/version.sh)
scripts/release.sh --unsigned --platform linux_amd64 >/dev/null

zip="dist/terraform-provider-quillbay_${version}_linux_amd64.zip"
target="${HOME:?HOME is not set}/.terraform.d/plugins/registry.terraform.io/quillbay/quillbay/$version/linux_amd64"
mkdir -p "$target"
rm -f "$target"/terraform-provider-quillbay*
unzip -q -o "$zip" -d "$target"
echo "installed terraform-provider-quillbay $version in $target"
echo "use it with:  terraform { required_providers { quillbay = { source = \"quillbay/quillbay\", version = \"$version\" } } }"
