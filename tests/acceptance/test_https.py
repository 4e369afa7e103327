"""The published plugin over HTTPS, under Terraform: the release binary of scripts/release.sh, unchanged, talks
to the API stand-in serving HTTPS with a throwaway CA on port 443 of a loopback address. The API's own host
name (not a loopback name, so proxies apply to it) resolves to that address through an /etc/hosts of the
plugin's own: Terraform starts the plugin through a wrapper that runs it in a private mount namespace
(`unshare -m`) with that file mounted over /etc/hosts, or in an empty root that holds nothing else.

Needs root (mount namespaces, chroot, port 443), as the test command runs; runs after scripts/release.sh.
QUILLBAY_RELEASE_PLUGIN names another release binary (scripts/test-arm64.sh: the linux_arm64 one, with
QUILLBAY_PLUGIN_RUNNER=qemu-aarch64-static, which the wrappers exec, and QUILLBAY_RELEASE_ARCH=aarch64).
"""

import base64
import os
import pathlib
import random
import re
import select
import shutil
import socket
import subprocess
import threading
import urllib.parse
import zipfile

import pytest

from harness import ADDRESS, ROOT, TERRAFORM
from pki import PKI
from quillbay_standin import StandIn

NAME = "terraform-provider-quillbay"
VERSION = subprocess.run([ROOT / "scripts" / "version.sh"], check=True, capture_output=True, text=True).stdout.strip()
ZIP = ROOT / "dist" / f"{NAME}_{VERSION}_linux_amd64.zip"
KEY = "qb_live_acceptance"
RELEASE_PLUGIN = os.environ.get("QUILLBAY_RELEASE_PLUGIN", "")
RUNNER = os.environ.get("QUILLBAY_PLUGIN_RUNNER", "")
ARCH = os.environ.get("QUILLBAY_RELEASE_ARCH", "x86_64")
# The release binary is the one under test; the test build is not needed (conftest.py).
USES_TEST_BUILD = False


def production_host():
    text = (ROOT / "CMakeLists.txt").read_text()
    return urllib.parse.urlparse(re.search(r'^set\(QUILLBAY_API_BASE_URL "([^"]*)"', text, re.M).group(1)).hostname


API_HOST = production_host()

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: a private /etc/hosts, chroot and port 443")


def loopback_address():
    """A loopback address of its own (127.0.0.0/8 is all loopback), so that port 443 is free on it."""
    return f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"


# ---- certificates (tools/pki.py) ----


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    p = PKI(tmp_path_factory.mktemp("pki"))
    p.ca_file = p.ca("Quillbay-Test-CA")
    p.other_ca_file = p.ca("Unknown-CA")
    return p


@pytest.fixture(scope="module")
def release_plugin(tmp_path_factory):
    """The plugin as the release zip holds it."""
    if RELEASE_PLUGIN:
        return pathlib.Path(RELEASE_PLUGIN).resolve()
    if not ZIP.is_file():
        pytest.fail(f"{ZIP} is missing: run scripts/release.sh first (the test command does)")
    d = tmp_path_factory.mktemp("release")
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(d)
    plugin = d / f"{NAME}_v{VERSION}"
    plugin.chmod(0o755)
    return plugin


def serve(pki, ca, host=API_HOST, seed=None):
    """The stand-in on port 443 of a fresh loopback address, with a certificate for host signed by ca."""
    address = loopback_address()
    return StandIn(port=443, host=address, tls=pki.leaf(ca, f"{host}-by-{ca}", [f"DNS:{host}"]), seed=seed).start()


@pytest.fixture(scope="module")
def https_api(pki):
    s = serve(pki, "Quillbay-Test-CA")
    yield s
    s.stop()


# ---- Terraform through a wrapper ----


def private_hosts(tmp_path, plugin, address):
    """A plugin folder for dev_overrides whose plugin is a wrapper: the release binary with an /etc/hosts of
    its own, in which the API's name is the stand-in's address."""
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{address} {API_HOST}\n")
    folder = tmp_path / "plugin"
    folder.mkdir()
    wrapper = folder / NAME
    wrapper.write_text(
        "#!/bin/sh\n"
        f'exec unshare --mount /bin/sh -c \'mount --bind "$0" /etc/hosts && exec $2 "$1"\' '
        f"'{hosts}' '{plugin}' '{RUNNER}'\n"
    )
    wrapper.chmod(0o755)
    return folder


def terraform(workdir, plugin_folder, *args, env=None, check=True):
    cli = workdir / "cli.tfrc"
    cli.write_text(
        f'provider_installation {{\n  dev_overrides {{\n    "{ADDRESS}" = "{plugin_folder}"\n  }}\n  direct {{}}\n}}\n'
    )
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(workdir),
        "TMPDIR": str(workdir),
        "TF_CLI_CONFIG_FILE": str(cli),
        "CHECKPOINT_DISABLE": "1",
        "TF_IN_AUTOMATION": "1",
        "QUILLBAY_API_KEY": KEY,
    }
    e.update(env or {})
    p = subprocess.run([TERRAFORM, *args], cwd=workdir, env=e, capture_output=True, text=True, timeout=600)
    if check:
        assert p.returncode == 0, f"terraform {' '.join(args)} -> {p.returncode}\n{p.stdout}\n{p.stderr}"
    return p


CATALOG = """
terraform {
  required_providers {
    quillbay = { source = "quillbay/quillbay" }
  }
}
provider "quillbay" {}
data "quillbay_catalog_tlds" "all" {}
output "extensions" { value = length(data.quillbay_catalog_tlds.all.tlds) }
"""


def plan_catalog(tmp_path, plugin, address, env=None, check=True):
    work = tmp_path / "work"
    work.mkdir(parents=True, exist_ok=True)
    (work / "main.tf").write_text(CATALOG)
    return terraform(
        work, private_hosts(tmp_path, plugin, address), "plan", "-input=false", "-no-color", env=env, check=check
    )


def one_line(p):
    return " ".join((p.stdout + p.stderr).split())


# ---- the tests ----


def test_quickstart_applies_with_the_release_binary_in_an_empty_root(release_plugin, pki, tmp_path):
    """The binary alone in a root that holds nothing but itself, /etc/hosts, a CA file and a folder for its
    socket: no C library, no certificates, no configuration of the system."""
    api = serve(pki, "Quillbay-Test-CA", seed="demo")
    try:
        root = tmp_path / "root"
        sockets = tmp_path / "sockets"
        (root / "etc").mkdir(parents=True)
        sockets.mkdir()
        # The socket folder sits at the same path inside the root as outside, for Terraform to find the socket.
        (root / str(sockets).lstrip("/")).mkdir(parents=True)
        (root / "etc" / "hosts").write_text(f"{api.host} {API_HOST}\n")
        shutil.copy(pki.ca_file, root / "ca.pem")
        shutil.copy(release_plugin, root / NAME)
        command = f"/{NAME}"
        if RUNNER:
            # The emulator is a static program too: it goes into the root beside the plugin.
            shutil.copy(RUNNER, root / "runner")
            command = f"/runner /{NAME}"
        folder = tmp_path / "plugin"
        folder.mkdir()
        wrapper = folder / NAME
        wrapper.write_text(
            "#!/bin/sh\n"
            f'exec unshare --mount /bin/sh -c \'mount --bind "$0" "$1$0" && exec chroot "$1" {command}\' '
            f"'{sockets}' '{root}'\n"
        )
        wrapper.chmod(0o755)

        work = tmp_path / "quickstart"
        shutil.copytree(ROOT / "examples" / "quickstart", work)
        env = {"SSL_CERT_FILE": "/ca.pem", "TMPDIR": str(sockets)}
        apply = terraform(work, folder, "apply", "-auto-approve", "-input=false", "-no-color", env=env)
        assert "Apply complete! Resources: 5 added, 0 changed, 0 destroyed." in apply.stdout, apply.stdout
        assert len(api.purchases) == 1 and len(api.registrations) == 1
        terraform(work, folder, "destroy", "-auto-approve", "-input=false", "-no-color", env=env)
        # Nothing else was in the root, and the plugin left nothing behind but its journal of paid writes
        # in the data folder of its working directory (the root's own, in here).
        found = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
        journal = [".terraform/quillbay-journal.json", ".terraform/quillbay-journal.json.lock"]
        assert found == sorted(["ca.pem", "etc/hosts", NAME] + journal + (["runner"] if RUNNER else []))
    finally:
        api.stop()


def test_the_release_binary_is_a_static_pie_for_its_machine(release_plugin):
    header = subprocess.run(["readelf", "-hl", release_plugin], check=True, capture_output=True, text=True).stdout
    machine = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}[ARCH]
    assert re.search(rf"Machine:\s+{machine}", header) and re.search(r"Type:\s+DYN ", header), header
    assert "INTERP" not in header


@pytest.mark.parametrize("how", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_the_roots_of_the_environment_are_trusted(release_plugin, pki, https_api, tmp_path, how):
    https_api.reset()
    if how == "SSL_CERT_FILE":
        env = {"SSL_CERT_FILE": str(pki.ca_file)}
    else:
        certs = tmp_path / "certs"
        certs.mkdir()
        shutil.copy(pki.ca_file, certs / "test-ca.pem")
        env = {"SSL_CERT_DIR": f"/nonexistent:{certs}"}
    p = plan_catalog(tmp_path, release_plugin, https_api.host, env=env)
    assert "extensions = 8" in p.stdout, p.stdout
    assert https_api.calls("GET", "/v1/token") and https_api.calls("GET", "/v1/catalog/tlds")


def test_a_certificate_the_roots_do_not_vouch_for_is_refused_with_nothing_sent(pki, release_plugin, tmp_path):
    cases = [
        # Our CA is not among the system's roots.
        ("Quillbay-Test-CA", API_HOST, {}, "x509: certificate signed by unknown authority"),
        # A CA that SSL_CERT_FILE does not name.
        ("Unknown-CA", API_HOST, {"SSL_CERT_FILE": str(pki.ca_file)}, "x509: certificate signed by unknown authority"),
        # The right CA, but a certificate for another name.
        (
            "Quillbay-Test-CA",
            "other.example.com",
            {"SSL_CERT_FILE": str(pki.ca_file)},
            f"x509: certificate is valid for other.example.com, not {API_HOST}",
        ),
    ]
    for i, (ca, host, env, message) in enumerate(cases):
        api = serve(pki, ca, host=host)
        try:
            p = plan_catalog(tmp_path / str(i), release_plugin, api.host, env=env, check=False)
            text = one_line(p)
            assert p.returncode == 1 and "Error: Could not check the API key" in text, text
            assert f'Get "https://{API_HOST}/v1/token": tls: failed to verify certificate: {message}' in text, text
            # The handshake failed before any request: the stand-in saw none, so the key never left.
            assert api.requests == []
        finally:
            api.stop()


class ConnectProxy:
    """A loopback HTTP proxy that knows only CONNECT, as a company's proxy in front of the API would. It
    records the request heads it gets and every byte it carries, and reaches the API's name at the stand-in."""

    def __init__(self, routes):
        self.routes = routes
        self.heads, self.carried = [], bytearray()
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            head, _, rest = head.partition(b"\r\n\r\n")
            with self.lock:
                self.heads.append(head.decode("latin-1"))
            method, target = head.split(b" ")[:2]
            host, _, port = target.decode().rpartition(":")
            if method != b"CONNECT" or host not in self.routes:
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection((self.routes[host], int(port)), timeout=10) as upstream:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                self._relay(conn, upstream)

    def _relay(self, a, b):
        peers = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 30)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                with self.lock:
                    self.carried += data
                peers[s].sendall(data)

    def stop(self):
        self.running = False
        self.listener.close()


def test_https_goes_through_the_proxy_in_a_tunnel_unless_no_proxy_names_it(release_plugin, pki, https_api, tmp_path):
    proxy = ConnectProxy({API_HOST: https_api.host})
    try:
        https_api.reset()
        env = {"SSL_CERT_FILE": str(pki.ca_file), "HTTPS_PROXY": f"http://build%40corp:s3cret@127.0.0.1:{proxy.port}"}
        p = plan_catalog(tmp_path / "proxied", release_plugin, https_api.host, env=env)
        assert "extensions = 8" in p.stdout, p.stdout
        assert proxy.heads, "the proxy saw nothing"
        auth = "Basic " + base64.b64encode(b"build@corp:s3cret").decode()
        for head in proxy.heads:
            lines = head.split("\r\n")
            assert lines[0] == f"CONNECT {API_HOST}:443 HTTP/1.1", head
            assert f"Proxy-Authorization: {auth}" in lines
            assert KEY not in head
        # The key went only inside the tunnel: the proxy carried TLS, never the key in clear.
        assert https_api.calls("GET", "/v1/token") and all(c["key"] == KEY for c in https_api.requests)
        assert proxy.carried and KEY.encode() not in proxy.carried

        # NO_PROXY naming the API's domain: straight to the API, the proxy sees nothing more.
        seen = len(proxy.heads)
        https_api.reset()
        env["NO_PROXY"] = "localhost,10.0.0.0/8," + API_HOST.split(".", 1)[1]
        p = plan_catalog(tmp_path / "direct", release_plugin, https_api.host, env=env)
        assert "extensions = 8" in p.stdout, p.stdout
        assert len(proxy.heads) == seen
        assert https_api.calls("GET", "/v1/token")
    finally:
        proxy.stop()
