"""The release as users get it: the packages of scripts/release.sh, installed by Terraform from a
filesystem mirror and from a registry, the static release build itself, and scripts/install.sh.

Two plugin builds are packaged here, both through scripts/release.sh:
- the test build (its base URL points at the API stand-in), packaged with --binary, so that an installed
  package can plan examples/quickstart against the stand-in;
- the static Release build with the production base URL, the one that is published: its libraries, its
  handshake and its schema are checked, and scripts/install.sh installs it.
"""

import base64
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import subprocess
import threading
import zipfile

import pytest

from harness import ADDRESS, PLUGIN, ROOT, TERRAFORM

NAME = "terraform-provider-quillbay"
VERSION = subprocess.run([ROOT / "scripts" / "version.sh"], check=True, capture_output=True, text=True).stdout.strip()
ZIP = f"{NAME}_{VERSION}_linux_amd64.zip"
MANIFEST = f"{NAME}_{VERSION}_manifest.json"
SUMS = f"{NAME}_{VERSION}_SHA256SUMS"
UNSIGNED = f"{NAME}_{VERSION}_UNSIGNED.txt"
RELEASE_BUILD = pathlib.Path(os.environ.get("QUILLBAY_RELEASE_BUILD", ROOT / "build" / "release"))
DIST = ROOT / "dist"


def cmake_default(name):
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(rf'^set\({name} "([^"]*)"', text, re.M).group(1)


def release(*args, env=None):
    p = subprocess.run(
        [ROOT / "scripts" / "release.sh", *map(str, args)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=dict(os.environ, **(env or {})),
    )
    assert p.returncode == 0, f"release.sh failed:\n{p.stdout}\n{p.stderr}"
    return p.stdout


def h1(zip_path):
    """Terraform's h1: hash of a provider package: over the files it holds, as `terraform init` checks it."""
    lines = []
    with zipfile.ZipFile(zip_path) as z:
        for info in sorted(z.infolist(), key=lambda i: i.filename):
            if info.is_dir():
                continue
            lines.append(f"{hashlib.sha256(z.read(info)).hexdigest()}  {info.filename}\n")
    return "h1:" + base64.b64encode(hashlib.sha256("".join(lines).encode()).digest()).decode()


def zh(zip_path):
    """Terraform's zh: hash: the SHA-256 of the zip file itself, in hex, as the SHA256SUMS file lists it."""
    return "zh:" + hashlib.sha256(pathlib.Path(zip_path).read_bytes()).hexdigest()


def lock_hashes(workdir):
    text = (workdir / ".terraform.lock.hcl").read_text()
    block = re.search(r'provider "registry\.terraform\.io/quillbay/quillbay" \{(.*?)\n\}', text, re.S)
    assert block, text
    assert f'version     = "{VERSION}"' in block.group(1), text
    return set(re.findall(r'"((?:h1|zh):[^"]+)"', block.group(1)))


def plain_env(home, **extra):
    """An environment with nothing of ours in it: no CLI configuration unless given, HOME elsewhere."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
        "CHECKPOINT_DISABLE": "1",
        "TF_IN_AUTOMATION": "1",
    }
    env.update(extra)
    return env


def terraform(workdir, env, *args, check=True):
    p = subprocess.run([TERRAFORM, *args], cwd=workdir, env=env, capture_output=True, text=True, timeout=600)
    if check:
        assert p.returncode == 0, f"terraform {' '.join(args)} -> {p.returncode}\n{p.stdout}\n{p.stderr}"
    return p


# ---- the test build, packaged ----


@pytest.fixture(scope="module")
def test_dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist-test")
    release("--unsigned", "--binary", PLUGIN, "--out", out)
    return out


def sums_of(folder):
    sums = {}
    for line in (folder / SUMS).read_text().splitlines():
        digest, name = line.split("  ")
        sums[name] = digest
    return sums


def test_package_holds_the_plugin_the_manifest_and_their_sums(test_dist):
    assert sorted(p.name for p in test_dist.iterdir()) == sorted([ZIP, MANIFEST, SUMS, UNSIGNED])
    with zipfile.ZipFile(test_dist / ZIP) as z:
        [info] = z.infolist()
        assert info.filename == f"{NAME}_v{VERSION}"
        assert (info.external_attr >> 16) & 0o777 == 0o755
    assert json.loads((test_dist / MANIFEST).read_text()) == {"version": 1, "metadata": {"protocol_versions": ["6.0"]}}
    # One SHA256SUMS covers every other file; the package says that it is not signed.
    assert sums_of(test_dist) == {
        n: hashlib.sha256((test_dist / n).read_bytes()).hexdigest() for n in (ZIP, MANIFEST, UNSIGNED)
    }
    assert "not to be published" in (test_dist / UNSIGNED).read_text()


def test_packaging_again_gives_the_same_bytes(test_dist, tmp_path):
    release("--unsigned", "--binary", PLUGIN, "--out", tmp_path)
    for name in (ZIP, MANIFEST, SUMS, UNSIGNED):
        assert (tmp_path / name).read_bytes() == (test_dist / name).read_bytes(), name


@pytest.mark.parametrize(
    "args, message",
    [
        (["--binary", "build/x", "--out", "{tmp}"], "a release is signed: give --sign KEY"),
        (["--sign", "K", "--unsigned"], "--sign and --unsigned exclude each other"),
        (["--unsigned", "--base-url", "http://127.0.0.1:1"], "name its folder with --out"),
        (["--unsigned", "--binary", "build/x"], "name its folder with --out"),
        (
            ["--unsigned", "--binary", "/nonexistent/plugin", "--out", "{tmp}"],
            "no plugin binary at /nonexistent/plugin",
        ),
        (
            ["--unsigned", "--binary", "build/x", "--platform", "linux_arm64", "--out", "{tmp}"],
            "linux_amd64 packages only",
        ),
        (["--unsigned", "--platform", "darwin_arm64"], "unknown platform: darwin_arm64"),
        (["--colour"], "unknown argument: --colour"),
    ],
)
def test_release_refuses(args, message, tmp_path):
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    p = subprocess.run([ROOT / "scripts" / "release.sh", *args], cwd=ROOT, capture_output=True, text=True)
    assert p.returncode != 0 and message in p.stderr, p.stderr
    assert not (tmp_path / ZIP).exists()


def test_filesystem_mirror_install_then_plan_of_the_quickstart(test_dist, api, tmp_path):
    """A packed filesystem mirror, as a team sharing the release zip would set it up."""
    api.reset(seed="demo")
    mirror = tmp_path / "mirror" / "registry.terraform.io" / "quillbay" / "quillbay"
    mirror.mkdir(parents=True)
    shutil.copy(test_dist / ZIP, mirror / ZIP)
    cli = tmp_path / "cli.tfrc"
    cli.write_text(
        "provider_installation {\n  filesystem_mirror {\n"
        f'    path    = "{tmp_path / "mirror"}"\n    include = ["registry.terraform.io/quillbay/*"]\n  }}\n}}\n'
    )
    work = tmp_path / "quickstart"
    shutil.copytree(ROOT / "examples" / "quickstart", work)
    env = plain_env(tmp_path, TF_CLI_CONFIG_FILE=str(cli), QUILLBAY_API_KEY="qb_live_acceptance")

    init = terraform(work, env, "init", "-input=false", "-no-color")
    assert f"Installed quillbay/quillbay v{VERSION}" in init.stdout, init.stdout
    installed = work / ".terraform" / "providers" / ADDRESS / VERSION / "linux_amd64" / f"{NAME}_v{VERSION}"
    assert installed.read_bytes() == zipfile.ZipFile(test_dist / ZIP).read(f"{NAME}_v{VERSION}")
    assert h1(test_dist / ZIP) in lock_hashes(work)

    plan = terraform(work, env, "plan", "-input=false", "-no-color", "-detailed-exitcode", check=False)
    assert plan.returncode == 2, plan.stdout + plan.stderr
    assert "Plan: 5 to add, 0 to change, 0 to destroy." in plan.stdout
    for address in ("quillbay_domain.site", "quillbay_vps.web", 'quillbay_dns_record.site["www"]'):
        assert f"# {address} will be created" in plan.stdout
    # The plan read the catalogue through the installed plugin; nothing was bought.
    assert api.calls(path="/v1/catalog/products") and not api.purchases and not api.registrations


# ---- a registry, as terraform init reaches it: versions, download, SHA256SUMS and its signature ----


class Registry:
    """The provider registry protocol for our one provider, served from a release folder."""

    def __init__(self, dist, key_armor, key_id):
        self.dist, self.key_armor, self.key_id = dist, key_armor, key_id
        self.paths = []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                registry.paths.append(self.path)
                body, kind = registry.answer(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def protocols(self):
        manifest = json.loads((self.dist / MANIFEST).read_text())
        return manifest["metadata"]["protocol_versions"]

    def answer(self, path):
        prefix = "/v1/providers/quillbay/quillbay/"
        if path == prefix + "versions":
            doc = {
                "versions": [
                    {"version": VERSION, "protocols": self.protocols(), "platforms": [{"os": "linux", "arch": "amd64"}]}
                ]
            }
            return json.dumps(doc).encode(), "application/json"
        if path == prefix + f"{VERSION}/download/linux/amd64":
            shasum = next(l.split()[0] for l in (self.dist / SUMS).read_text().splitlines() if l.endswith(ZIP))
            doc = {
                "protocols": self.protocols(),
                "os": "linux",
                "arch": "amd64",
                "filename": ZIP,
                "download_url": f"{self.base}/files/{ZIP}",
                "shasums_url": f"{self.base}/files/{SUMS}",
                "shasums_signature_url": f"{self.base}/files/{SUMS}.sig",
                "shasum": shasum,
                "signing_keys": {"gpg_public_keys": [{"key_id": self.key_id, "ascii_armor": self.key_armor}]},
            }
            return json.dumps(doc).encode(), "application/json"
        if path.startswith("/files/"):
            f = self.dist / path[len("/files/") :]
            if f.parent == self.dist and f.is_file():
                return f.read_bytes(), "application/octet-stream"
        return None, None

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def signing_key(tmp_path):
    """A throwaway GnuPG key, as the maintainers' release key would sign SHA256SUMS."""
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    subprocess.run(
        [
            "gpg",
            "--batch",
            "--passphrase",
            "",
            "--quick-generate-key",
            "Quillbay Releases <releases@example.com>",
            "rsa3072",
            "sign",
            "1d",
        ],
        env=env,
        check=True,
        capture_output=True,
    )
    listing = subprocess.run(
        ["gpg", "--batch", "--with-colons", "--list-keys"], env=env, check=True, capture_output=True, text=True
    ).stdout
    fingerprint = next(l.split(":")[9] for l in listing.splitlines() if l.startswith("fpr:"))
    armor = subprocess.run(
        ["gpg", "--batch", "--armor", "--export", fingerprint], env=env, check=True, capture_output=True, text=True
    ).stdout
    return env, fingerprint, armor


def test_registry_install_records_the_zip_hashes_and_checks_the_signature(signing_key, api, tmp_path):
    gpg_env, fingerprint, armor = signing_key
    dist = tmp_path / "dist"
    release("--binary", PLUGIN, "--out", dist, "--sign", fingerprint, env={"GNUPGHOME": gpg_env["GNUPGHOME"]})
    # Signed: no UNSIGNED note, and SHA256SUMS covers the zip and the manifest.
    assert sorted(sums_of(dist)) == sorted([ZIP, MANIFEST]) and not (dist / UNSIGNED).exists()
    assert (dist / f"{SUMS}.sig").is_file()

    registry = Registry(dist, armor, fingerprint[-16:])
    try:
        cli = tmp_path / "cli.tfrc"
        cli.write_text(
            'host "registry.terraform.io" {\n  services = {\n'
            f'    "providers.v1" = "{registry.base}/v1/providers/"\n  }}\n}}\n'
            'provider_installation {\n  direct {\n    include = ["registry.terraform.io/quillbay/*"]\n  }\n}\n'
        )
        work = tmp_path / "work"
        work.mkdir()
        shutil.copy(ROOT / "examples" / "provider" / "provider.tf", work / "main.tf")
        env = plain_env(tmp_path, TF_CLI_CONFIG_FILE=str(cli))
        init = terraform(work, env, "init", "-input=false", "-no-color")
        assert f"Installed quillbay/quillbay v{VERSION}" in init.stdout
        # Terraform checked SHA256SUMS against its signature by the key the registry named.
        assert f"(self-signed, key ID {fingerprint[-16:].upper()})" in init.stdout, init.stdout
        hashes = lock_hashes(work)
        assert zh(dist / ZIP) in hashes and h1(dist / ZIP) in hashes, hashes
        assert f"/files/{SUMS}.sig" in registry.paths

        # A SHA256SUMS that no longer matches its signature is refused.
        shutil.rmtree(work / ".terraform")
        (work / ".terraform.lock.hcl").unlink()
        (dist / SUMS).write_text((dist / SUMS).read_text() + "\n")
        bad = terraform(work, env, "init", "-input=false", "-no-color", check=False)
        assert bad.returncode != 0 and "error checking signature" in bad.stderr, bad.stdout + bad.stderr
    finally:
        registry.stop()


# ---- the published build: static, stripped, production URL ----


@pytest.fixture(scope="module")
def release_dist():
    """scripts/release.sh for linux_amd64, unsigned, as the test command runs it (incremental when built)."""
    output = release("--unsigned", "--platform", "linux_amd64")
    return DIST, output


@pytest.fixture(scope="module")
def release_plugin(release_dist, tmp_path_factory):
    d = tmp_path_factory.mktemp("release-plugin")
    with zipfile.ZipFile(DIST / ZIP) as z:
        z.extractall(d)
    plugin = d / f"{NAME}_v{VERSION}"
    plugin.chmod(0o755)
    return plugin


def readelf(*args):
    return subprocess.run(["readelf", "-W", *map(str, args)], check=True, capture_output=True, text=True).stdout


def test_release_is_a_static_pie(release_plugin):
    """Nothing comes from the system: no program interpreter, no shared library (the C library, OpenSSL and
    zlib included). It is still position-independent, so the kernel loads it at a random address."""
    header, program, dynamic = (
        readelf("-h", release_plugin),
        readelf("-l", release_plugin),
        readelf("-d", release_plugin),
    )
    assert re.search(r"Type:\s+DYN ", header), header
    assert "INTERP" not in program and "Requesting program interpreter" not in program
    assert re.findall(r"\(NEEDED\)", dynamic) == []
    assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic), dynamic
    # The docs say so (templates/index-intro.md, the source of docs/index.md).
    assert "needs nothing from the system" in " ".join((ROOT / "templates" / "index-intro.md").read_text().split())


def test_release_is_stripped(release_plugin):
    sections = subprocess.run(["readelf", "-S", release_plugin], check=True, capture_output=True, text=True).stdout
    assert ".text" in sections
    assert ".symtab" not in sections and ".debug_info" not in sections


def dev_overrides(tmp_path, plugin_dir, name="cli.tfrc"):
    cli = tmp_path / name
    cli.write_text(
        f'provider_installation {{\n  dev_overrides {{\n    "{ADDRESS}" = "{plugin_dir}"\n  }}\n' "  direct {}\n}\n"
    )
    return cli


def test_release_calls_the_production_api(release_plugin, tmp_path):
    """Run where no network exists (a network namespace of its own), the key check names the URL it tried."""
    (tmp_path / "main.tf").write_text(
        'terraform {\n  required_providers {\n    quillbay = { source = "quillbay/quillbay" }\n'
        '  }\n}\nprovider "quillbay" {}\ndata "quillbay_catalog_tlds" "all" {}\n'
    )
    env = plain_env(
        tmp_path,
        TF_CLI_CONFIG_FILE=str(dev_overrides(tmp_path, release_plugin.parent)),
        QUILLBAY_API_KEY="qb_live_release",
    )
    p = subprocess.run(
        ["unshare", "--net", TERRAFORM, "plan", "-input=false", "-no-color"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    text = " ".join(p.stdout.split() + p.stderr.split())
    assert p.returncode == 1 and "Error: Could not check the API key" in text, text
    assert f'Get "{cmake_default("QUILLBAY_API_BASE_URL")}/v1/token"' in text, text


def test_release_serves_terraform_with_the_documented_schema(release_plugin, tmp_path):
    """The handshake and the schema, through Terraform itself; the test-only types are left out."""
    cli = dev_overrides(tmp_path, release_plugin.parent)
    (tmp_path / "main.tf").write_text(
        'terraform {\n  required_providers {\n    quillbay = { source = "quillbay/quillbay" }\n  }\n}\n'
    )
    env = plain_env(tmp_path, TF_CLI_CONFIG_FILE=str(cli))
    out = terraform(tmp_path, env, "providers", "schema", "-json").stdout
    schema = json.loads(out)["provider_schemas"][ADDRESS]
    assert set(schema["resource_schemas"]) == {"quillbay_vps", "quillbay_domain", "quillbay_dns_record"}
    assert set(schema["data_source_schemas"]) == {
        "quillbay_servers",
        "quillbay_dns_records",
        "quillbay_domain_availability",
        "quillbay_catalog_tlds",
        "quillbay_catalog_product",
        "quillbay_catalog_products",
    }
    # The same schema as the test build's, which the committed docs are generated from.
    test_cli = dev_overrides(tmp_path, PLUGIN.parent, "test.tfrc")
    test_schema = json.loads(
        terraform(
            tmp_path, plain_env(tmp_path, TF_CLI_CONFIG_FILE=str(test_cli)), "providers", "schema", "-json"
        ).stdout
    )["provider_schemas"][ADDRESS]
    for kind in ("resource_schemas", "data_source_schemas"):
        for name, s in schema[kind].items():
            assert s == test_schema[kind][name], name
    assert schema["provider"] == test_schema["provider"]


def test_release_handshake_line(release_plugin, tmp_path):
    env = {
        "PATH": os.environ["PATH"],
        "TMPDIR": str(tmp_path),
        "PLUGIN_PROTOCOL_VERSIONS": "5,6",
        "TF_PLUGIN_MAGIC_COOKIE": "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2",
    }
    p = subprocess.Popen([release_plugin], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        fields = p.stdout.readline().rstrip("\n").split("|")
        assert fields[:3] == ["1", "6", "unix"] and fields[4] == "grpc", fields
    finally:
        p.kill()
        p.communicate()


# ---- scripts/install.sh: a plain `terraform init` afterwards, with no CLI configuration ----


def test_install_then_plain_init(release_dist, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    p = subprocess.run(
        [ROOT / "scripts" / "install.sh", "--skip-deps"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=dict(os.environ, HOME=str(home)),
    )
    assert p.returncode == 0, p.stdout + p.stderr
    installed = home / ".terraform.d" / "plugins" / ADDRESS / VERSION / "linux_amd64" / f"{NAME}_v{VERSION}"
    assert installed.is_file() and os.access(installed, os.X_OK)
    assert installed.read_bytes() == zipfile.ZipFile(DIST / ZIP).read(f"{NAME}_v{VERSION}")

    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(ROOT / "examples" / "provider" / "provider.tf", work / "main.tf")
    env = plain_env(home)  # no TF_CLI_CONFIG_FILE, no ~/.terraformrc: the implied local mirror only
    init = terraform(work, env, "init", "-input=false", "-no-color")
    assert f"Installed quillbay/quillbay v{VERSION} (unauthenticated)" in init.stdout, init.stdout
    assert h1(DIST / ZIP) in lock_hashes(work)
    # The installed plugin starts under Terraform and serves its schema.
    terraform(work, env, "validate", "-no-color")
