"""The registry examples: each one plans against the API stand-in with an account that holds what the
examples adopt and import; each one plans, applies, plans nothing more and destroys under a live and
a sandbox key, as a user trying it would; and tools/check_examples.py finds the faults it is there to
find."""

import re
import shutil
import sys

import pytest

from harness import BUILD, HEADER, LIVE_KEY, ROOT, SANDBOX_KEY, Terraform, diagnostics

sys.path.insert(0, str(ROOT / "tools"))
import check_examples  # noqa: E402

EXAMPLES = ROOT / "examples"


def seed(api):
    """What the examples name: server 1001 "mail" at 203.0.113.10 with the settings the examples keep
    (so that what a sandbox key only simulates is already so), example.com with its www record."""
    api.reset()
    api.add_server(name="mail", ip="203.0.113.10", reverse_dns={"203.0.113.10": "mail.example.com"})
    api.add_domain("example.com")
    api.add_dns_record("example.com", "www", "CNAME", "example.com.", ttl=3600, id="5f0c9a3be1d24e67")


def example_dir(folder, tmp_path, key=LIVE_KEY):
    tf = Terraform(tmp_path / "tf", key=key)
    for f in folder.glob("*.tf"):
        shutil.copy(f, tf.dir / f.name)
    if "required_providers" not in "".join(f.read_text() for f in folder.glob("*.tf")):
        (tf.dir / "versions.tf").write_text(HEADER)
    return tf


def plan_example(folder, tmp_path):
    return example_dir(folder, tmp_path).plan()


# Each example, the resources its plan must create, and those it imports with their ids.
CASES = [
    ("provider", [], []),
    ("resources/quillbay_vps", ["quillbay_vps.web"], [("quillbay_vps.mail", "1001")]),
    ("resources/quillbay_domain", ["quillbay_domain.shop"], [("quillbay_domain.main", "example.com")]),
    (
        "resources/quillbay_dns_record",
        ["quillbay_dns_record.apex", "quillbay_dns_record.mx", "quillbay_dns_record.spf"],
        [("quillbay_dns_record.www", "example.com/5f0c9a3be1d24e67")],
    ),
    ("data-sources/quillbay_servers", ["quillbay_vps.mail"], []),
    (
        "data-sources/quillbay_dns_records",
        [],
        [('quillbay_dns_record.zone["5f0c9a3be1d24e67"]', "example.com/5f0c9a3be1d24e67")],
    ),
    ("data-sources/quillbay_domain_availability", ["quillbay_domain.shop"], []),
    ("data-sources/quillbay_catalog_tlds", [], []),
    ("data-sources/quillbay_catalog_product", ["quillbay_vps.web"], []),
    ("data-sources/quillbay_catalog_products", ["quillbay_vps.web"], []),
]


@pytest.mark.parametrize("folder, created, imported", CASES, ids=[c[0] for c in CASES])
def test_example_plans_against_the_api(folder, created, imported, api, tmp_path):
    seed(api)
    r = plan_example(EXAMPLES / folder, tmp_path)
    assert r.code in (0, 2) and diagnostics(r.text) == [], r
    for address in created:
        assert f"# {address} will be created" in r.out, f"{address} is not created by the plan:\n{r.out}"
    for address, ident in imported:
        # An imported resource that the configuration also changes is "updated in-place (imported from ...)".
        assert re.search(
            rf"# {re.escape(address)} will be (imported\n|updated in-place\n\s*# \(imported from "
            rf'"{re.escape(ident)}"\))',
            r.out,
        ), f"{address} is not imported from {ident}:\n{r.out}"
    if imported:
        assert f"Plan: {len(imported)} to import, {len(created)} to add," in r.out, r.out
    elif created:
        assert f"Plan: {len(created)} to add," in r.out, r.out
    # Planning reads, it never buys or writes.
    assert not api.purchases and not api.registrations
    assert not [c for c in api.requests if c["method"] != "GET"]


EVERY_EXAMPLE = ["quickstart"] + [c[0] for c in CASES]


@pytest.mark.parametrize("key", [LIVE_KEY, SANDBOX_KEY], ids=["live", "sandbox"])
@pytest.mark.parametrize("folder", EVERY_EXAMPLE)
def test_example_applies_then_plans_nothing_and_destroys(folder, key, api, tmp_path):
    seed(api)
    tf = example_dir(EXAMPLES / folder, tmp_path, key)
    # The quickstart's guide: with a sandbox key, a domain the account holds (a simulated
    # registration has no zone for the records).
    args = ("-var", "domain=example.com") if folder == "quickstart" and key == SANDBOX_KEY else ()
    r = tf.apply(*args)
    # A sandbox key says what it only simulated; nothing else is worth a warning.
    simulated = ("Simulated purchase", "Simulated registration") if key == SANDBOX_KEY else ()
    assert [d for d in diagnostics(r.text) if d not in simulated] == [], r
    tf.assert_no_changes(*args)
    kept = ("Server kept in the account", "Domain kept in the account")
    r = tf.destroy(*args)
    assert [d for d in diagnostics(r.text) if not d.startswith(kept)] == [], r
    assert tf.resources() == {}
    if key == SANDBOX_KEY:
        # Nothing bought, nothing registered.
        assert not api.purchases and not api.registrations


def test_adopting_example_plans_the_server_it_found(api, tmp_path):
    seed(api)
    r = plan_example(EXAMPLES / "data-sources" / "quillbay_servers", tmp_path)
    assert "server_id        = 1001" in r.out, r.out


# ---- the checker finds what it must ----


@pytest.fixture(scope="module")
def schema():
    return check_examples.provider_schema(BUILD.resolve())


@pytest.fixture(scope="module")
def cli(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    f = d / "cli.tfrc"
    f.write_text(
        f'provider_installation {{\n  dev_overrides {{\n    "{check_examples.ADDRESS}" = "{BUILD.resolve()}"\n'
        "  }\n  direct {}\n}\n"
    )
    return f


def write(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (folder / name).write_text(text)
    return folder


VPS_RESOURCE = 'resource "quillbay_vps" "mail" {\n  server_id = 1001\n}\n'


@pytest.mark.parametrize(
    "files, expected",
    [
        (
            {"main.tf": 'resource "quillbay_vps" "mail" {\n  server_id = 1001\n  colour    = "red"\n}\n'},
            'Unsupported argument: An argument named "colour" is not expected here.',
        ),
        ({"main.tf": 'resource "quillbay_vps" "mail" {\n  server_id = "one"\n}\n'}, "Incorrect attribute value type"),
        (
            {
                "main.tf": 'data "quillbay_servers" "all" {}\noutput "x" {\n  value = data.quillbay_servers.all.server\n}\n'
            },
            "Unsupported attribute",
        ),
        ({"main.tf": 'resource "quillbay_server" "mail" {}\n'}, "quillbay_server"),
    ],
    ids=["unknown argument", "wrong type", "unknown attribute", "unknown resource type"],
)
def test_validation_finds(files, expected, cli, tmp_path):
    folder = write(tmp_path / "example", files)
    problems = check_examples.validate(folder, cli, tmp_path)
    assert any(expected in p for p in problems), problems


def test_validation_passes_a_sound_example(cli, tmp_path):
    folder = write(
        tmp_path / "example",
        {"main.tf": VPS_RESOURCE, "import.tf": 'import {\n  to = quillbay_vps.mail\n  id = "1001"\n}\n'},
    )
    assert check_examples.validate(folder, cli, tmp_path) == []


def complete_tree(root, schema):
    """An examples tree with every file the layout asks for."""
    write(root / "provider", {"provider.tf": 'provider "quillbay" {}\n'})
    for name in schema["resource_schemas"]:
        if name not in check_examples.HIDDEN:
            write(
                root / "resources" / name,
                {
                    "resource.tf": f'resource "{name}" "x" {{}}\n',
                    "import.sh": f"terraform import {name}.x some-id\n",
                    "import-by-string-id.tf": f'import {{\n  to = {name}.x\n  id = "some-id"\n}}\n',
                },
            )
    for name in schema["data_source_schemas"]:
        if name not in check_examples.HIDDEN:
            write(root / "data-sources" / name, {"data-source.tf": f'data "{name}" "x" {{}}\n'})
    return root


def test_layout_of_a_complete_tree_passes(schema, tmp_path):
    root = complete_tree(tmp_path / "examples", schema)
    assert check_examples.layout_problems(root, schema) == []
    assert check_examples.import_problems(root) == []


@pytest.mark.parametrize(
    "change, expected",
    [
        (
            lambda r: (r / "resources/quillbay_vps/import.sh").unlink(),
            "examples/resources/quillbay_vps/import.sh is missing",
        ),
        (
            lambda r: (r / "data-sources/quillbay_servers/data-source.tf").unlink(),
            "examples/data-sources/quillbay_servers/data-source.tf is missing",
        ),
        (lambda r: (r / "provider/provider.tf").unlink(), "examples/provider/provider.tf is missing"),
        (lambda r: write(r / "resources/quillbay_server", {"resource.tf": ""}), "the provider has no such resource"),
        (
            lambda r: write(r / "data-sources/quillbay_test_echo", {"data-source.tf": ""}),
            "the provider has no such data source",
        ),
    ],
    ids=["no import.sh", "no data-source.tf", "no provider.tf", "unknown resource folder", "test-only type"],
)
def test_layout_finds(change, expected, schema, tmp_path):
    root = complete_tree(tmp_path / "examples", schema)
    change(root)
    assert any(expected in p for p in check_examples.layout_problems(root, schema))


@pytest.mark.parametrize(
    "script, to, block, expected",
    [
        ("terraform import quillbay_vps.web 1001\n", "x", "1001", "quillbay_vps.web is not declared in resource.tf"),
        ("terraform import quillbay_domain.x 1001\n", "x", "1001", "quillbay_domain.x is not a quillbay_vps"),
        ("terraform import quillbay_vps.x 1002\n", "x", "1001", "id '1002' differs from the import block's ['1001']"),
        ("terraform state rm quillbay_vps.x\n", "x", "1001", "expected `terraform import ADDRESS ID`"),
        ("# nothing to run\n", "x", "1001", "no `terraform import` command"),
        (
            "terraform import quillbay_vps.x 1001\n",
            "web",
            "1001",
            "import-by-string-id.tf: import block into quillbay_vps.web, which resource.tf does not declare",
        ),
    ],
    ids=["undeclared", "other type", "other id", "not an import", "empty", "block into nothing"],
)
def test_import_examples_find(script, to, block, expected, tmp_path):
    write(
        tmp_path / "examples" / "resources" / "quillbay_vps",
        {
            "resource.tf": 'resource "quillbay_vps" "x" {}\n',
            "import.sh": script,
            "import-by-string-id.tf": f'import {{\n  to = quillbay_vps.{to}\n  id = "{block}"\n}}\n',
        },
    )
    problems = check_examples.import_problems(tmp_path / "examples")
    assert any(expected in p for p in problems), problems


def test_formatting_is_checked(tmp_path):
    write(tmp_path / "examples" / "provider", {"provider.tf": 'provider "quillbay" {\napi_key="x"\n}\n'})
    problems = check_examples.format_problems(tmp_path / "examples")
    assert [p for p in problems if "provider.tf: not formatted" in p], problems
    write(tmp_path / "examples" / "provider", {"provider.tf": 'provider "quillbay" {\n  api_key = "x"\n}\n'})
    assert check_examples.format_problems(tmp_path / "examples") == []
