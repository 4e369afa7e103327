"""The API key stays secret: it shows in no output, state, plan or trace log, whatever happens
to the key check, and it goes to the configured origin only, never along a redirect elsewhere."""

import http.server
import json
import os
import pathlib
import re
import resource
import shutil
import subprocess
import tempfile
import threading
import zipfile

import pytest

from harness import PLUGIN, RUNNER, STANDIN_PORT, diagnostics, squash

# A key that no text of the provider, Terraform or the stand-in holds by chance.
SECRET = "qb_live_Zq7xK2mW9vB4nR8s"
# Its part after the prefix: a cut-off or re-quoted copy of the key still holds it.
CORE = SECRET[len("qb_live_") :]
# What Terraform gives every plugin it starts (go-plugin's handshake).
MAGIC_COOKIE = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2"

CYCLE = """
resource "quillbay_vps" "bought" {
  product_id    = 101
  billing_cycle = "monthly"
  timezone      = "Europe/Lisbon"
}
resource "quillbay_vps" "adopted" {
  server_id   = %(server)d
  power_state = "stopped"
}
resource "quillbay_domain" "d" {
  domain = "secret-test.com"
}
resource "quillbay_dns_record" "www" {
  domain = quillbay_domain.d.id
  name   = "www"
  type   = "A"
  value  = quillbay_vps.bought.ip
}
data "quillbay_servers" "all" {
  depends_on = [quillbay_vps.bought]
}
data "quillbay_domain_availability" "a" {
  domain = "maybe-free.com"
}
data "quillbay_catalog_product" "p" {
  id = 101
}
output "servers" {
  value = data.quillbay_servers.all.servers
}
"""


class Evidence:
    """Everything a run leaves behind that a user, a CI log or a shared state backend may see."""

    def __init__(self, tf):
        self.tf = tf
        self.texts = {}

    def run(self, name, *args, check=True, env=None):
        log = self.tf.dir / f"trace-{name}.log"
        e = {"TF_LOG": "trace", "TF_LOG_PATH": str(log)}
        e.update(env or {})
        r = self.tf.run(*args, check=check, env=e)
        self.texts[f"{name}: stdout"] = r.out
        self.texts[f"{name}: stderr"] = r.err
        self.texts[f"{name}: trace log"] = log.read_text(errors="replace") if log.exists() else ""
        return r

    def files(self):
        for path in sorted(self.tf.dir.rglob("*")):
            if not path.is_file() or path.name == "main.tf" or path.name.startswith("trace-"):
                continue
            data = path.read_bytes()
            self.texts[f"file {path.relative_to(self.tf.dir)}"] = data.decode("latin-1")
            if zipfile.is_zipfile(path):
                with zipfile.ZipFile(path) as z:
                    for entry in z.namelist():
                        self.texts[f"plan {path.name}:{entry}"] = z.read(entry).decode("latin-1")

    def assert_no_key(self):
        self.files()
        assert len(self.texts) > 5
        leaks = [name for name, text in self.texts.items() if CORE in text]
        assert leaks == [], leaks


@pytest.mark.parametrize("given", ["environment", "provider block"])
def test_key_never_shows_in_a_whole_cycle_at_trace_level(tf, api, given):
    api.add_key(SECRET)
    srv = api.add_server(name="old-web")
    if given == "environment":
        tf.env["QUILLBAY_API_KEY"] = SECRET
        tf.write(CYCLE % {"server": srv["id"]})
    else:
        # The configuration then holds the key, so main.tf and the plan's copy of it are left out
        # of the search: that is the user's own text.
        tf.env.pop("QUILLBAY_API_KEY", None)
        tf.write(CYCLE % {"server": srv["id"]}, provider=f'provider "quillbay" {{\n  api_key = "{SECRET}"\n}}\n')
    ev = Evidence(tf)
    ev.run("plan", "plan", "-input=false", "-no-color", "-out=cycle.tfplan")
    ev.run("apply", "apply", "-input=false", "-no-color", "cycle.tfplan")
    ev.run("show", "show", "-json")
    ev.run("refresh", "apply", "-refresh-only", "-auto-approve", "-input=false", "-no-color")
    ev.run("plan-again", "plan", "-input=false", "-no-color", "-detailed-exitcode", "-out=again.tfplan")
    ev.run("destroy", "destroy", "-auto-approve", "-input=false", "-no-color")
    # The cycle did reach the API with the key, and the trace logs did record the plugin's work.
    assert len(api.purchases) == 1 and len(api.registrations) == 1
    assert {c["key"] for c in api.calls()} == {SECRET}
    assert "ApplyResourceChange" in ev.texts["apply: trace log"]
    if given == "provider block":
        ev.files()
        config_copies = [n for n in ev.texts if n.startswith("plan ") and ":tfconfig/" in n]
        # The search does read inside the plan files: the copies of main.tf hold the key.
        assert config_copies and all(CORE in ev.texts[n] for n in config_copies if n.endswith("main.tf"))
        for name in config_copies:
            del ev.texts[name]
        leaks = [name for name, text in ev.texts.items() if CORE in text]
        assert leaks == [], leaks
    else:
        ev.assert_no_key()


@pytest.mark.parametrize(
    "case", ["unknown key (401)", "key check fails (500)", "key refused (403)", "key with a line break"]
)
def test_key_never_shows_when_the_key_check_fails(tf, api, case):
    key = SECRET
    want = {
        "unknown key (401)": "Invalid API key",
        "key check fails (500)": "Could not check the API key",
        "key refused (403)": "API key refused",
        "key with a line break": "API key with a control character",
    }[case]
    if case == "key check fails (500)":
        api.add_key(SECRET)
        api.fault("GET", "/v1/token", status=500, times=10)
    elif case == "key refused (403)":
        api.add_key(SECRET, refuse=(403, "key_ip_not_allowed", "this IP is not allowed"))
    elif case == "key with a line break":
        key = SECRET + "\r\nX-Injected: 1"
    tf.env["QUILLBAY_API_KEY"] = key
    tf.write('data "quillbay_servers" "all" {}\n')
    ev = Evidence(tf)
    r = ev.run("plan", "plan", "-input=false", "-no-color", check=False)
    assert r.code == 1 and diagnostics(r.text) == [want], r
    r = ev.run("apply", "apply", "-auto-approve", "-input=false", "-no-color", check=False)
    assert r.code == 1 and diagnostics(r.text) == [want], r
    if case == "key with a line break":
        # Refused before anything is sent: no header of the key's making reaches the API.
        assert "holds a line break, which no API key has, so it was not sent." in squash(r.text)
        assert api.calls() == []
    else:
        assert api.calls("GET", "/v1/token")
    ev.assert_no_key()


# ---- redirects: the key goes to the configured origin only ----


class Elsewhere:
    """A small HTTP server standing for another origin: it records what reaches it and answers
    a key check as the API would."""

    def __init__(self, host):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                body = json.dumps(
                    {
                        "data": {
                            "type": "production",
                            "mode": "live",
                            "writes_simulated": False,
                            "permissions": ["catalog:read", "vps:read", "vps:write"],
                        }
                    }
                ).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.url = f"http://{host}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def elsewhere():
    servers = {}

    def make(host):
        servers[host] = servers.get(host) or Elsewhere(host)
        return servers[host]

    yield make
    for s in servers.values():
        s.close()


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("where", ["another host", "another port of the same host", "another name of the host"])
def test_redirect_elsewhere_never_carries_the_key(tf, api, elsewhere, where, status):
    if where == "another host":
        target = elsewhere("127.0.0.2").url
    elif where == "another port of the same host":
        target = elsewhere("127.0.0.1").url
    else:
        # The stand-in itself, under a name other than the configured one.
        target = f"http://localhost:{STANDIN_PORT}"
    api.fault("GET", "/v1/token", status=status, error=False, headers={"Location": target + "/v1/token"})
    tf.write('data "quillbay_test_echo" "x" {\n  value = "hi"\n}\n')
    r = tf.plan()
    followed = (
        elsewhere("127.0.0.2").seen + elsewhere("127.0.0.1").seen
        if where != "another name of the host"
        else api.calls("GET", "/v1/token")[1:]
    )
    assert followed, r
    for req in followed:
        assert "authorization" not in req["headers"] and req.get("key") is None, req
    if where == "another name of the host":
        # The API, asked without a key, refuses: the run fails instead of going on without one.
        assert diagnostics(r.text) == ["Invalid API key"], r
    else:
        assert r.code == 0, r


def test_redirect_within_the_origin_keeps_the_key(tf, api):
    api.fault(
        "GET",
        "/v1/token",
        status=307,
        error=False,
        headers={"Location": f"http://127.0.0.1:{STANDIN_PORT}/v1/token?moved=1"},
    )
    tf.write('data "quillbay_test_echo" "x" {\n  value = "hi"\n}\n')
    r = tf.plan()
    assert r.code == 0, r
    first, moved = api.calls("GET", "/v1/token")[:2]
    assert first["status"] == 307 and moved["raw_query"] == "moved=1"
    assert moved["key"] == "qb_live_acceptance"


@pytest.mark.parametrize("debug", [False, True])
def test_the_plugin_keeps_its_memory_to_itself_outside_debug(debug):
    """A core dump of the plugin would hold the key; so would its memory read by another process. As
    Terraform starts it, the plugin leaves no core and is not dumpable (Linux then gives its /proc files to
    root, not to its own user); with -debug a debugger must attach, and nothing changes."""
    # Run as another user when the tests run as root, so that the owner of /proc/<pid> tells the two apart.
    user = 65534 if os.geteuid() == 0 else os.geteuid()
    # A folder for its socket that the other user may write (pytest's own folders are private to root).
    folder = tempfile.TemporaryDirectory(prefix="quillbay-dump-")
    tmp_path = pathlib.Path(folder.name)
    tmp_path.chmod(0o777)
    # The plugin is run from there too: the checkout may lie in a folder only root can enter (mktemp -d).
    plugin = tmp_path / PLUGIN.name
    shutil.copy(PLUGIN, plugin)
    env = {"PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), "PLUGIN_UNIX_SOCKET_DIR": str(tmp_path)}
    env.update({"TF_PLUGIN_MAGIC_COOKIE": MAGIC_COOKIE, "PLUGIN_PROTOCOL_VERSIONS": "6"})
    # A limit of its own that allows cores, so that the plugin has to lower it.
    unlimited = lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    p = subprocess.Popen(
        [*([RUNNER] if RUNNER else []), str(plugin), *(["-debug"] if debug else [])],
        env=env,
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        user=user,
        group=user,
        extra_groups=[],
        preexec_fn=unlimited,
    )
    try:
        line = p.stdout.readline()
        assert line, p.stderr.read()
        proc = pathlib.Path(f"/proc/{p.pid}")
        limits = (proc / "limits").read_text()
        core = re.search(r"^Max core file size\s+(\S+)\s+(\S+)", limits, re.M).groups()
        owner = (proc / "status").stat().st_uid
        if debug:
            assert core == ("unlimited", "unlimited") and owner == user, (core, owner)
        else:
            assert core == ("0", "0") and owner == 0 != user, (core, owner)
    finally:
        p.kill()
        p.wait()
        folder.cleanup()
