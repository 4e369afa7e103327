#!/usr/bin/env bash
# Runs examples/quickstart end to end against the local API stand-in: build, start the stand-in,
# terraform init, plan, apply, show the outputs, then destroy and clean up.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

build=build/demo
cmake --preset demo >/dev/null
cmake --build --preset demo

version=$(sed -n 's/^QUILLBAY_VERSION:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A filesystem mirror holding the plugin, as a user who installed it locally would have.
mirror="$work/mirror/registry.terraform.io/quillbay/quillbay/$version/linux_amd64"
mkdir -p "$mirror"
cp "$build/terraform-provider-quillbay" "$mirror/terraform-provider-quillbay_v$version"
cat > "$work/cli.tfrc" <<CFG
provider_installation {
  filesystem_mirror {
    path    = "$work/mirror"
    include = ["registry.terraform.io/quillbay/*"]
  }
}
CFG
export TF_CLI_CONFIG_FILE="$work/cli.tfrc" CHECKPOINT_DISABLE=1 TF_IN_AUTOMATION=1
export QUILLBAY_API_KEY=qb_live_acceptance

/usr/bin/python3 tools/quillbay_standin.py --port 18787 --seed demo > "$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/standin.log" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/standin.log" || { echo "the API stand-in did not start:"; cat "$work/standin.log"; exit 1; }

cp -r examples/quickstart "$work/quickstart"
cd "$work/quickstart"
echo "== terraform init"
terraform init -input=false -no-color
echo "== terraform plan"
terraform plan -input=false -no-color -out=demo.tfplan
echo "== terraform apply"
terraform apply -input=false -no-color demo.tfplan
echo "== outputs"
terraform output -no-color
echo "== terraform destroy (servers and domains stay in the account; DNS records are deleted)"
terraform destroy -auto-approve -input=false -no-color
cd "$root"
echo "== demo finished"
