"""The plugin process as go-plugin clients see it: the handshake line, AutoMTLS, the private
socket, refusals, debug mode and shutdown. The plugin is started by hand here."""

import base64
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

from harness import LIVE_KEY, PLUGIN, PLUGIN_COMMAND, kill_group, wait_for

COOKIE = {"TF_PLUGIN_MAGIC_COOKIE": "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2"}


def start(env, args=()):
    e = {"PATH": os.environ["PATH"], "TMPDIR": os.environ.get("TMPDIR", "/tmp")}
    e.update(env)
    return subprocess.Popen([*PLUGIN_COMMAND, *args], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def handshake(proc):
    line = proc.stdout.readline()
    return line.rstrip("\n").split("|")


def start_mtls(cert, socket_dir):
    """The plugin as Terraform starts it with AutoMTLS: given the client's certificate."""
    env = {"PLUGIN_PROTOCOL_VERSIONS": "5,6", "PLUGIN_CLIENT_CERT": cert.read_text()}
    return start({**COOKIE, **env, "PLUGIN_UNIX_SOCKET_DIR": str(socket_dir)})


def server_pem(fields):
    """The server's certificate of a handshake line (DER in unpadded base64), as PEM."""
    b64 = fields[5]
    return ssl.DER_cert_to_PEM_cert(base64.b64decode(b64 + "=" * (-len(b64) % 4)))


@pytest.fixture(scope="module")
def client_cert(tmp_path_factory):
    """A client certificate like go-plugin's: self-signed ECDSA P-521 for localhost."""
    return make_cert(tmp_path_factory.mktemp("client"))


@pytest.fixture(scope="module")
def other_cert(tmp_path_factory):
    """Another certificate made the same way: what a process other than Terraform would hold."""
    return make_cert(tmp_path_factory.mktemp("other"))


def make_cert(d):
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-521",
            "-nodes",
            "-keyout",
            d / "key.pem",
            "-out",
            d / "cert.pem",
            "-days",
            "1",
            "-subj",
            "/O=HashiCorp/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=digitalSignature,keyEncipherment,keyAgreement,keyCertSign",
            "-addext",
            "extendedKeyUsage=clientAuth,serverAuth",
        ],
        check=True,
        capture_output=True,
    )
    return d / "cert.pem", d / "key.pem"


@pytest.mark.parametrize("env", [{}, {"TF_PLUGIN_MAGIC_COOKIE": "wrong"}])
def test_started_by_hand_explains_and_exits(env):
    p = start(env)
    out, err = p.communicate(timeout=10)
    assert p.returncode == 1
    assert out == ""
    assert "plugin" in err


def test_refuses_a_client_without_protocol_6():
    p = start({**COOKIE, "PLUGIN_PROTOCOL_VERSIONS": "4,5"})
    out, err = p.communicate(timeout=10)
    assert p.returncode == 1 and out == ""
    assert "protocol version 6" in err


def test_socket_path_too_long_is_refused_before_the_handshake(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    p = start({**COOKIE, "PLUGIN_PROTOCOL_VERSIONS": "5,6", "TMPDIR": str(deep)})
    out, err = p.communicate(timeout=10)
    assert p.returncode == 1 and out == ""
    assert "unix socket allows" in err and "TMPDIR" in err


@pytest.mark.parametrize("versions", ["5,6", "6,5", "6"])
def test_plaintext_handshake_without_client_cert(versions, tmp_path):
    p = start({**COOKIE, "PLUGIN_PROTOCOL_VERSIONS": versions, "PLUGIN_UNIX_SOCKET_DIR": str(tmp_path)})
    try:
        fields = handshake(p)
        assert fields[:3] == ["1", "6", "unix"] and fields[4] == "grpc" and fields[5] == ""
        sock = pathlib.Path(fields[3])
        # The socket lives in a private directory under the requested one.
        assert sock.parent.parent == tmp_path
        assert (sock.parent.stat().st_mode & 0o777) == 0o700
    finally:
        p.kill()
        p.wait()


def test_mutual_tls(client_cert, other_cert, tmp_path):
    cert, key = client_cert
    p = start_mtls(cert, tmp_path)
    try:
        fields = handshake(p)
        assert len(fields) == 6
        assert len(fields[5]) > 50 and "=" not in fields[5]
        pem = server_pem(fields)

        def connect(pair):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(cadata=pem)  # the printed certificate is the only trust anchor
            ctx.set_alpn_protocols(["h2"])
            if pair:
                ctx.load_cert_chain(*pair)
            raw = socket.socket(socket.AF_UNIX)
            raw.connect(fields[3])
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            # TLS 1.3 finishes the client's side before the server checks the certificate: ask for data.
            s.settimeout(5)
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            data = s.recv(9)
            proto = s.selected_alpn_protocol()
            s.close()
            return data, proto

        data, proto = connect((cert, key))
        assert proto == "h2" and len(data) == 9
        # Without a certificate, or with one the plugin was not given, the connection is refused.
        for other in (None, other_cert):
            with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
                data, _ = connect(other)
                if not data:
                    raise ConnectionError("closed")
    finally:
        p.kill()
        p.wait()


def test_sigint_does_not_stop_the_plugin(tmp_path):
    p = start({**COOKIE, "PLUGIN_PROTOCOL_VERSIONS": "6", "PLUGIN_UNIX_SOCKET_DIR": str(tmp_path)})
    try:
        handshake(p)
        p.send_signal(2)
        time.sleep(0.3)
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()


def test_debug_mode_reattach(tf, tmp_path):
    # A reattached plugin reads its key from its own environment, not from terraform's.
    p = start({"TMPDIR": str(tmp_path), "QUILLBAY_API_KEY": LIVE_KEY}, args=["-debug"])
    try:
        reattach = None
        for _ in range(20):
            line = p.stdout.readline()
            m = re.search(r"TF_REATTACH_PROVIDERS='(.*)'", line)
            if m:
                reattach = m.group(1)
                break
        assert reattach, "no TF_REATTACH_PROVIDERS line"
        info = json.loads(reattach)["registry.terraform.io/quillbay/quillbay"]
        assert info["ProtocolVersion"] == 6 and info["Test"] is True and info["Pid"] == p.pid
        tf.write(
            'data "quillbay_test_echo" "x" {\n  value = "hi"\n}\noutput "r" {\n  value = data.quillbay_test_echo.x.result\n}\n'
        )
        tf.apply(env={"TF_REATTACH_PROVIDERS": reattach})
        assert tf.output("r") == "echo:hi"
        # Debug mode runs until interrupted.
        assert p.poll() is None
        p.send_signal(2)
        assert p.wait(timeout=10) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_every_plugin_process_ends_cleanly_when_terraform_is_done(tf, tmp_path):
    """Terraform shuts each plugin process down at the end of its walk: each must exit 0 at once
    (not be killed after go-plugin's 2 s) and leave no socket folder behind."""
    tf.write(
        'data "quillbay_test_echo" "x" {\n  value = "hi"\n}\noutput "r" {\n  value = data.quillbay_test_echo.x.result\n}\n'
    )
    r = tf.apply(env={"TMPDIR": str(tmp_path), "TF_LOG": "debug"})
    exits = [line for line in r.err.splitlines() if "plugin process exited" in line]
    assert len(exits) >= 2, r.err[-3000:]
    assert all("error=" not in line for line in exits), exits
    assert "failed to exit gracefully" not in r.err
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("plugin")] == []


def children_running(parent, program):
    """The processes that parent started from program's file and that still run (a zombie has ended)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        d = pathlib.Path("/proc") / entry
        try:
            stat = (d / "stat").read_text()
            cmdline = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == parent and fields[0] != "Z" and any(a.endswith(program.encode()) for a in cmdline):
            found.append(int(entry))
    return found


def running(pid):
    try:
        stat = (pathlib.Path("/proc") / str(pid) / "stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def test_plugin_ends_when_terraform_is_killed(tf, api, tmp_path):
    """SIGKILL to terraform alone (an OOM kill picks terraform, not its plugin): the plugin, in the middle
    of a request, is left without its client. It notices that its parent is gone, ends within seconds
    and removes its socket folder, instead of living on with the API key in its memory."""
    api.fault("GET", "/v1/catalog/products", kind="slow", delay=20)
    tf.write('data "quillbay_catalog_products" "all" {}\n')
    sockets = tmp_path / "sockets"
    sockets.mkdir()
    proc = tf.start("plan", "-input=false", "-no-color", env={"TMPDIR": str(sockets)})
    try:
        assert wait_for(lambda: api.calls("GET", "/v1/catalog/products"), timeout=60), "the plan never read"
        plugins = children_running(proc.pid, PLUGIN.name)
        assert plugins and list(sockets.glob("plugin*")), (plugins, list(sockets.iterdir()))
        os.kill(proc.pid, signal.SIGKILL)  # terraform alone, not its process group
        proc.wait(timeout=30)
        assert wait_for(lambda: not any(running(p) for p in plugins), timeout=10), "the plugin outlived terraform"
        assert list(sockets.iterdir()) == []
    finally:
        kill_group(proc)
