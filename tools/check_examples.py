#!/usr/bin/env python3
"""Checks examples/ against the provider's own schema, as the registry docs will show them.

    check_examples.py --plugin-dir build [--examples examples]

- Layout: examples/provider/provider.tf; for every resource examples/resources/<type>/resource.tf,
  import.sh and import-by-string-id.tf; for every data source examples/data-sources/<type>/data-source.tf;
  no folder for a type the provider does not have.
- Every example folder (those above and any other folder of .tf files, such as examples/quickstart)
  passes `terraform validate` in a scratch copy, with a `required_providers` block added when the
  example has none, and the plugin build put in place by a dev_overrides CLI configuration.
- Every example is formatted as `terraform fmt` writes it.
- import.sh runs `terraform import` on a resource declared in resource.tf, with the same id as the
  import block of import-by-string-id.tf, whose `to` is declared in resource.tf too (`terraform
  validate` does not look at import targets).
"""

import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gendocs import ADDRESS, HIDDEN, PROVIDER, ROOT, provider_schema  # noqa: E402

REQUIRED_PROVIDERS = (
    'terraform {\n  required_providers {\n    quillbay = {\n      source = "quillbay/quillbay"\n    }\n  }\n}\n'
)
DEV_OVERRIDES_WARNING = "Provider development overrides are in effect"


def layout_problems(examples, schema):
    problems = []
    if not (examples / "provider" / "provider.tf").is_file():
        problems.append("examples/provider/provider.tf is missing")
    wanted = {
        "resources": (
            {n for n in schema.get("resource_schemas", {}) if n not in HIDDEN},
            ("resource.tf", "import.sh", "import-by-string-id.tf"),
        ),
        "data-sources": ({n for n in schema.get("data_source_schemas", {}) if n not in HIDDEN}, ("data-source.tf",)),
    }
    for kind, (names, files) in wanted.items():
        for name in sorted(names):
            for f in files:
                if not (examples / kind / name / f).is_file():
                    problems.append(f"examples/{kind}/{name}/{f} is missing")
        folder = examples / kind
        present = {p.name for p in folder.iterdir() if p.is_dir()} if folder.is_dir() else set()
        for stray in sorted(present - names):
            problems.append(f"examples/{kind}/{stray}: the provider has no such {kind[:-1].replace('-', ' ')}")
    return problems


def example_dirs(examples):
    """Every folder under examples/ that holds .tf files."""
    return sorted({p.parent for p in examples.rglob("*.tf")})


def validate(folder, cli_config, scratch):
    """terraform validate of a copy of the folder; returns the problems found."""
    work = scratch / str(folder).replace(os.sep, "_")
    shutil.copytree(folder, work, ignore=shutil.ignore_patterns(".terraform*", "terraform.tfstate*"))
    texts = "".join(p.read_text() for p in work.glob("*.tf"))
    if "required_providers" not in texts:
        (work / "zz_required_providers.tf").write_text(REQUIRED_PROVIDERS)
    env = dict(os.environ, TF_CLI_CONFIG_FILE=str(cli_config), CHECKPOINT_DISABLE="1", TF_IN_AUTOMATION="1")
    p = subprocess.run(
        ["terraform", "validate", "-json", "-no-color"], cwd=work, env=env, capture_output=True, text=True
    )
    try:
        result = json.loads(p.stdout)
    except json.JSONDecodeError:
        return [f"terraform validate gave no JSON (exit {p.returncode}): {p.stdout}{p.stderr}".strip()]
    problems = []
    for d in result.get("diagnostics", []):
        if d.get("summary") == DEV_OVERRIDES_WARNING:
            continue
        where = d.get("range", {})
        at = f"{where.get('filename', '?')}:{where.get('start', {}).get('line', '?')}: " if where else ""
        problems.append(f"{d.get('severity', '?')}: {at}{d.get('summary', '')}: {d.get('detail', '')}".strip())
    if not result.get("valid") and not problems:
        problems.append(f"terraform validate says the configuration is not valid (exit {p.returncode})")
    return problems


def format_problems(examples):
    p = subprocess.run(
        ["terraform", "fmt", "-recursive", "-check", "-list=true", str(examples)],
        capture_output=True,
        text=True,
        env=dict(os.environ, CHECKPOINT_DISABLE="1"),
    )
    if p.returncode == 0:
        return []
    listed = [l for l in p.stdout.splitlines() if l.strip()]
    if not listed:
        return [f"terraform fmt failed: {p.stderr.strip()}"]
    return [f"{l}: not formatted as `terraform fmt` writes it" for l in listed]


RESOURCE_BLOCK = re.compile(r'^\s*resource\s+"([^"]+)"\s+"([^"]+)"', re.M)
IMPORT_BLOCK = re.compile(r"^\s*import\s*\{([^}]*)\}", re.M)
IMPORT_TO = re.compile(r'^\s*to\s*=\s*([\w.\[\]"-]+)\s*$', re.M)
IMPORT_ID = re.compile(r'^\s*id\s*=\s*"([^"]*)"\s*$', re.M)


def import_problems(examples):
    problems = []
    for folder in sorted((examples / "resources").glob("*")):
        script, block, res = folder / "import.sh", folder / "import-by-string-id.tf", folder / "resource.tf"
        if not (script.is_file() and res.is_file()):
            continue
        rel = script.relative_to(examples.parent)
        declared = {f"{t}.{n}" for t, n in RESOURCE_BLOCK.findall(res.read_text())}
        block_ids = []
        for body in IMPORT_BLOCK.findall(block.read_text()) if block.is_file() else []:
            block_ids += IMPORT_ID.findall(body)
            for to in IMPORT_TO.findall(body):
                if to not in declared:
                    problems.append(
                        f"{block.relative_to(examples.parent)}: import block into {to}, "
                        "which resource.tf does not declare"
                    )
        commands = []
        for line in script.read_text().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            words = shlex.split(line)
            if words[:2] != ["terraform", "import"] or len(words) != 4:
                problems.append(f"{rel}: expected `terraform import ADDRESS ID`, found: {line}")
                continue
            address, ident = words[2], words[3]
            commands.append(ident)
            if not address.startswith(folder.name + "."):
                problems.append(f"{rel}: {address} is not a {folder.name}")
            if address not in declared:
                problems.append(f"{rel}: {address} is not declared in resource.tf")
            if block_ids and ident not in block_ids:
                problems.append(f"{rel}: id {ident!r} differs from the import block's {block_ids}")
        if not commands:
            problems.append(f"{rel}: no `terraform import` command")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--plugin-dir", default=str(ROOT / "build" / "test"))
    ap.add_argument("--examples", default=str(ROOT / "examples"))
    args = ap.parse_args()
    plugin_dir = pathlib.Path(args.plugin_dir).resolve()
    examples = pathlib.Path(args.examples).resolve()
    if not (plugin_dir / f"terraform-provider-{PROVIDER}").is_file():
        print(f"no plugin build in {plugin_dir}", file=sys.stderr)
        return 2

    schema = provider_schema(plugin_dir)
    problems = layout_problems(examples, schema) + format_problems(examples) + import_problems(examples)
    folders = example_dirs(examples)
    with tempfile.TemporaryDirectory() as d:
        scratch = pathlib.Path(d)
        cli = scratch / "cli.tfrc"
        cli.write_text(
            f'provider_installation {{\n  dev_overrides {{\n    "{ADDRESS}" = "{plugin_dir}"\n  }}\n' "  direct {}\n}\n"
        )
        for folder in folders:
            for problem in validate(folder, cli, scratch):
                problems.append(f"{folder.relative_to(examples.parent)}: {problem}")
    if problems:
        print("examples/ has problems:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"{len(folders)} example folders are valid: " + ", ".join(str(f.relative_to(examples)) for f in folders))
    return 0


if __name__ == "__main__":
    sys.exit(main())
