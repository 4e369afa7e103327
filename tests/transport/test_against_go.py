"""The plugin's HTTP transport held against Go's net/http, case by case.

Each case scripts the servers (an origin over http and https, and a proxy), then makes the same request
twice: once with a small Go program of ours that uses Go's default transport with proxies from the
environment (oracle/, built here with Debian's Go and nothing but its standard library), once with the
plugin's transport (transport-driver of the test build). The two must see the same outcome (the status and
the body, or the same kind of error) and the servers must have seen the same requests. A row marked Kept
records where the plugin behaves otherwise on purpose, with both outcomes and the reason.

Host names (api.quillbay.test and its neighbours) resolve to loopback through an /etc/hosts of the
clients' own, mounted in a private mount namespace: that needs root, as the test command runs. Without it
the cases that use names are skipped.

    python3 -m pytest -q tests/transport/test_against_go.py      # the table
    python3 tests/transport/test_against_go.py                   # the table, printed with both outcomes
"""

import gzip
import json
import os
import pathlib
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import zlib
from dataclasses import dataclass, field

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

from pki import PKI  # noqa: E402
from scripted import HTTPProxy, Origin, Reply, SocksProxy, digest, endless, server_context  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUILLBAY_TEST_BUILD", ROOT / "build" / "test"))
DRIVER = BUILD / "tests" / "transport" / "transport-driver"
ORACLE = BUILD / "tests" / "transport" / "transport-oracle"
NAMES = ["api.quillbay.test", "other.quillbay.test", "sub.api.quillbay.test", "proxy.quillbay.test"]
KEY = "Bearer qb_live_transport"
MiB = 1 << 20


# ---- answers ----


def answer(status=200, body=b'{"data":"ok"}', headers=(), reason=None):
    reason = reason if reason is not None else {200: "OK", 204: "No Content", 404: "Not Found"}.get(status, "Status")
    head = f"HTTP/1.1 {status} {reason}\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def chunked_head(status=200, headers=()):
    head = f"HTTP/1.1 {status} OK\r\nTransfer-Encoding: chunked\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    return head.encode() + b"\r\n"


def chunk(data, ext=b""):
    return b"%x" % len(data) + ext + b"\r\n" + data + b"\r\n"


def gz(data):
    return gzip.compress(data, mtime=0)


def fill(template, at):
    """The template with each {name} of at replaced; other braces (JSON) stay."""
    return re.sub(r"\{(\w+)\}", lambda m: str(at[m.group(1)]) if m.group(1) in at else m.group(0), template)


def always(data):
    return lambda req, n, at: data


def echo(req, n, at):
    """What reached the last hop: the method, host and path, whether the key came along, and the body."""
    auth = "key" if req.header("Authorization") == KEY else (req.header("Authorization") or "-")
    text = f"{req.method} {req.header('Host')}{req.target} auth={auth} body={digest(req.body) if req.body else '-'}"
    return answer(body=text.encode())


def redirects(*hops, then=echo):
    """Answers request n with the redirect hops[n] = (status, location template), then with `then`."""

    def handle(req, n, at):
        if n < len(hops):
            status, location = hops[n]
            return answer(status, b"", [("Location", fill(location, at))], reason="Redirect")
        return then(req, n, at)

    return handle


def endless_redirects(req, n, at):
    return answer(302, b"", [("Location", f"/loop/{n + 1}")], reason="Found")


# ---- the table ----


@dataclass
class Kept:
    """A difference kept on purpose: what Go does, what the plugin does, and why."""

    go: str
    ours: str
    why: str


@dataclass
class Case:
    name: str
    handler: object = always(answer())
    url: str = "http://{loop}/v1/x"
    method: str = "GET"
    body: str = None
    env: dict = field(default_factory=dict)
    # The origin's certificate (see certificates()) and the proxy, when there is one.
    cert: str = "api"
    proxy: object = None
    timeout: float = 5
    kept: Kept = None


def http_proxy(**kw):
    return lambda pki, origins: HTTPProxy(origins["http"].port, **kw)


def connect_proxy(**kw):
    return lambda pki, origins: HTTPProxy(origins["https"].port, **kw)


def tls_proxy(cert, origin="https"):
    return lambda pki, origins: HTTPProxy(origins[origin].port, tls=server_context(*pki.certs[cert]))


def socks_proxy(origin="https", **kw):
    return lambda pki, origins: SocksProxy(origins[origin].port, **kw)


GO_KEEPS_KEY_FOR_SUBDOMAINS = (
    "the key goes only to the API's own origin (scheme, host and port); Go also sends it to every name below "
    "the first host"
)
NEVER_IN_CLEAR = (
    "a redirect from https to http is refused, so that nothing of a request (the key, the body) travels in "
    "clear text; Go follows it"
)
MALFORMED_PROXY = (
    "a proxy variable that cannot be read fails the requests it would carry, naming the variable but not its "
    "value (which may hold a password); Go 1.19 ignores a value with a control character and goes direct, "
    "bypassing the proxy in silence, and reads any other as if it began with http://, which makes a proxy "
    "named after the scheme"
)
NO_UPGRADE_ASKED = (
    "a 101 Switching Protocols answers only a request that asks for an upgrade, and none does: it is refused "
    "as a broken answer (and its connection closed), never taken for the API's answer; Go hands it back as the "
    "answer, with the raw connection as its body when it names an Upgrade"
)
# What Go makes of "http://proxy:3128 ": a proxy at the host "http", which it then looks up.
GO_PROXY_NAMED_HTTP = "error: proxy: a host named http"

DATA = b'{"data":"ok"}'
BIG = bytes(range(256)) * (33 * MiB // 256)

CASES = [
    # ---- framing ----
    Case("length/exact"),
    Case("length/zero", always(answer(body=b""))),
    Case("length/body-longer-than-announced", always(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789")),
    Case("length/body-shorter-then-close", always(Reply(answer(body=b"x" * 20)[:-10], close=True))),
    Case(
        "length/none-until-close",
        always(Reply(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + DATA, close=True)),
    ),
    Case("length/two-different", always(answer(headers=[("Content-Length", "99")]))),
    Case("length/negative", always(Reply(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + DATA, close=True))),
    Case("length/over-32-MiB-is-cut", always(answer(body=BIG))),
    Case("closed/before-answering", always(Reply(b"", close=True))),
    Case("closed/in-status-line", always(Reply(b"HTTP/1.1 20", close=True))),
    Case("closed/in-headers", always(Reply(b"HTTP/1.1 200 OK\r\nContent-Le", close=True))),
    Case("malformed/status-code", always(Reply(b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", close=True))),
    Case("malformed/not-http", always(Reply(b"SSH-2.0-OpenSSH_9.2\r\n\r\n", close=True))),
    Case("malformed/status-without-reason", always(b"HTTP/1.1 200\r\nContent-Length: 13\r\n\r\n" + DATA)),
    Case("malformed/bare-line-feeds", always(b"HTTP/1.1 200 OK\nContent-Length: 13\n\n" + DATA)),
    Case("length/http-1.0-until-close", always(Reply(b"HTTP/1.0 200 OK\r\n\r\n" + DATA, close=True))),
    Case("malformed/header-without-colon", always(Reply(b"HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 2\r\n\r\nok"))),
    Case("headers/half-a-MiB", always(answer(headers=[(f"X-Filler-{i}", "y" * 1000) for i in range(500)]))),
    Case("headers/one-field-as-long-as-the-library-holds", always(answer(headers=[("X-Big", "v" * 65533)]))),
    Case(
        "headers/one-field-of-70-KB",
        always(answer(headers=[("X-Big", "v" * 70000)])),
        kept=Kept(
            go="200 " + DATA.decode(),
            ours="error: response headers too long",
            why="one header field is limited to what the HTTP library holds (64 KiB less 2 bytes); Go allows one "
            "as long as the whole head",
        ),
    ),
    Case(
        "headers/two-MiB",
        always(answer(headers=[(f"X-Filler-{i}", "y" * 1000) for i in range(2100)])),
        kept=Kept(
            go="200 " + DATA.decode(),
            ours="error: response headers too long",
            why="the answer's headers are limited to 1 MiB; Go allows 10 MB",
        ),
    ),
    Case("chunked/two-chunks", always(chunked_head() + chunk(b'{"data":') + chunk(b'"ok"}') + b"0\r\n\r\n")),
    Case(
        "chunked/extensions",
        always(chunked_head() + chunk(DATA, b';name=value;q="a b"') + b"0;last\r\n\r\n"),
    ),
    Case("chunked/trailer", always(chunked_head() + chunk(DATA) + b"0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n")),
    Case("chunked/extension-of-3000-bytes", always(chunked_head() + chunk(DATA, b";" + b"e" * 3000) + b"0\r\n\r\n")),
    Case("chunked/extension-of-5000-bytes", always(chunked_head() + chunk(DATA, b";" + b"e" * 5000) + b"0\r\n\r\n")),
    Case("chunked/extension-without-end", always(Reply(endless(chunked_head() + b"5;", b"e" * 65536), close=True))),
    Case(
        "chunked/last-chunk-extension-without-end",
        always(Reply(endless(chunked_head() + chunk(DATA) + b"0;", b"e" * 65536), close=True)),
    ),
    Case(
        "chunked/trailer-of-2000-bytes",
        always(chunked_head() + chunk(DATA) + b"0\r\nX-T: " + b"t" * 2000 + b"\r\n\r\n"),
    ),
    Case(
        "chunked/trailer-of-8000-bytes",
        always(chunked_head() + chunk(DATA) + b"0\r\nX-T: " + b"t" * 8000 + b"\r\n\r\n"),
    ),
    Case(
        "chunked/trailer-line-without-end",
        always(Reply(endless(chunked_head() + chunk(DATA) + b"0\r\nX-T: ", b"t" * 65536), close=True)),
    ),
    Case(
        "chunked/trailer-lines-without-end",
        always(Reply(endless(chunked_head() + chunk(DATA) + b"0\r\n", b"X-T: t\r\n" * 8192), close=True)),
    ),
    Case("chunked/size-with-trailing-space", always(chunked_head() + b"d \t\r\n" + DATA + b"\r\n0\r\n\r\n")),
    Case("chunked/size-with-leading-space", always(Reply(chunked_head() + b" d\r\n" + DATA + b"\r\n0\r\n\r\n"))),
    Case("chunked/empty-size-line-ends-the-body", always(chunked_head() + chunk(DATA) + b"\r\n\r\n")),
    Case(
        "chunked/one-byte-chunks",
        always(chunked_head() + b"".join(chunk(bytes([b])) for b in BIG[:20000]) + b"0\r\n\r\n"),
    ),
    Case(
        "chunked/over-32-MiB-is-cut",
        always(chunked_head() + b"".join(chunk(BIG[i : i + MiB]) for i in range(0, len(BIG), MiB)) + b"0\r\n\r\n"),
    ),
    Case(
        "chunked/gzip",
        always(
            chunked_head(headers=[("Content-Encoding", "gzip")])
            + chunk(gz(DATA)[:9])
            + chunk(gz(DATA)[9:])
            + b"0\r\n\r\n"
        ),
    ),
    Case("chunked/size-not-hex", always(Reply(chunked_head() + b"zz\r\n" + DATA + b"\r\n0\r\n\r\n", close=True))),
    Case("chunked/size-of-17-digits", always(Reply(chunked_head() + b"1" + b"0" * 16 + b"\r\nx", close=True))),
    Case("chunked/no-crlf-after-data", always(Reply(chunked_head() + b"5\r\nhelloXX0\r\n\r\n", close=True))),
    Case("chunked/closed-in-a-chunk", always(Reply(chunked_head() + b"10\r\nhello", close=True))),
    Case("chunked/closed-before-last-chunk", always(Reply(chunked_head() + chunk(DATA), close=True))),
    Case(
        "chunked/with-content-length",
        always(Reply(chunked_head(headers=[("Content-Length", "3")]) + chunk(DATA) + b"0\r\n\r\n", close=True)),
    ),
    Case("interim/100-continue", always(b"HTTP/1.1 100 Continue\r\n\r\n" + answer())),
    Case("interim/103-early-hints", always(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + answer())),
    Case("interim/five-then-answer", always(b"HTTP/1.1 100 Continue\r\n\r\n" * 5 + answer())),
    Case("interim/six-then-answer", always(b"HTTP/1.1 100 Continue\r\n\r\n" * 6 + answer())),
    Case("interim/without-end", always(Reply(endless(b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 64), close=True))),
    Case("empty/204", always(b"HTTP/1.1 204 No Content\r\n\r\n")),
    Case("empty/304-with-length", always(b"HTTP/1.1 304 Not Modified\r\nContent-Length: 13\r\n\r\n")),
    Case(
        "interim/101-is-refused",
        always(b"HTTP/1.1 101 Switching Protocols\r\n\r\n"),
        kept=Kept(go="101", ours="error: protocol switch refused", why=NO_UPGRADE_ASKED),
    ),
    Case(
        "interim/101-with-upgrade-is-refused",
        always(
            Reply(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nframes", close=True)
        ),
        kept=Kept(go="101 frames", ours="error: protocol switch refused", why=NO_UPGRADE_ASKED),
    ),
    Case("empty/204-gzip", always(b"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n")),
    Case("empty/200-length-0-gzip", always(answer(body=b"", headers=[("Content-Encoding", "gzip")]))),
    Case("empty/404-length-0-gzip", always(answer(404, b"", [("Content-Encoding", "gzip")]))),
    Case(
        "empty/404-chunked-gzip",
        always(b"HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ),
    Case(
        "empty/404-until-close-gzip",
        always(Reply(b"HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n", close=True)),
    ),
    Case("empty/head-with-length", always(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), method="HEAD"),
    Case("gzip/body", always(answer(body=gz(DATA), headers=[("Content-Encoding", "gzip")]))),
    Case("gzip/upper-case-name", always(answer(body=gz(DATA), headers=[("Content-Encoding", "GZIP")]))),
    Case("gzip/x-gzip-is-left-alone", always(answer(body=gz(DATA), headers=[("Content-Encoding", "x-gzip")]))),
    Case(
        "gzip/two-members", always(answer(body=gz(b'{"data":') + gz(b'"ok"}'), headers=[("Content-Encoding", "gzip")]))
    ),
    Case(
        "gzip/trailing-garbage", always(answer(body=gz(DATA) + b"garbage!!!!", headers=[("Content-Encoding", "gzip")]))
    ),
    Case("gzip/trailing-bytes", always(answer(body=gz(DATA) + b"\x1f\x8b", headers=[("Content-Encoding", "gzip")]))),
    Case(
        "gzip/bad-checksum",
        always(answer(body=gz(DATA)[:-8] + b"\0\0\0\0" + gz(DATA)[-4:], headers=[("Content-Encoding", "gzip")])),
    ),
    Case("gzip/truncated", always(Reply(answer(body=gz(DATA)[:15], headers=[("Content-Encoding", "gzip")])))),
    Case("gzip/not-gzip", always(answer(body=b"plain text", headers=[("Content-Encoding", "gzip")]))),
    Case("gzip/over-32-MiB-is-cut", always(answer(body=gz(BIG), headers=[("Content-Encoding", "gzip")]))),
    Case(
        "gzip/raw-deflate-is-not-gzip",
        always(answer(body=zlib.compress(DATA), headers=[("Content-Encoding", "gzip")])),
    ),
    Case("time/no-answer", always(Reply(b"", hold=True)), timeout=1),
    Case("time/slow-body", always(Reply([answer()[:-5], 3.0, b"data}"])), timeout=1),
    # ---- redirects ----
    *[
        Case(f"redirect/{status}-post", redirects((status, "/next")), "http://{api}/v1/x", "POST", '{"a":1}')
        for status in (301, 302, 303, 307, 308)
    ],
    Case(
        "redirect/307-post-to-another-host", redirects((307, "http://{other}/next")), "http://{api}/v1/x", "POST", "{}"
    ),
    Case("redirect/307-put", redirects((307, "/next")), "http://{api}/v1/x", "PUT", '{"a":1}'),
    Case("redirect/303-head", redirects((303, "/next")), "http://{api}/v1/x", "HEAD"),
    Case("redirect/relative-location", redirects((302, "../v2/y?q=1#frag")), "http://{api}/v1/x/z"),
    Case("redirect/without-location", always(answer(302, b"moved"))),
    Case("redirect/300-is-not-followed", redirects((300, "/next"))),
    Case("redirect/304-is-not-followed", redirects((304, "/next"))),
    Case("redirect/unreadable-location", redirects((302, "http://bad host/"))),
    Case(
        "redirect/port-above-65535",
        redirects((302, "http://127.0.0.1:99999999999/next")),
        kept=Kept(
            go="error: invalid port",
            ours="error: unreadable Location",
            why="an address with a port above 65535 cannot be read, wherever it is written; Go reads it and "
            "fails when it dials",
        ),
    ),
    # Ten requests at most: the tenth answer may not send the client on.
    Case("redirect/nine-then-answer", redirects(*[(302, f"/r{i}") for i in range(9)])),
    Case("redirect/ten", redirects(*[(302, f"/r{i}") for i in range(10)])),
    Case("redirect/loop", endless_redirects),
    Case("redirect/key-not-to-another-host", redirects((302, "http://{other}/x")), "http://{api}/v1/x"),
    Case("redirect/key-not-to-another-port", redirects((302, "http://{api2}/x")), "http://{api}/v1/x"),
    Case("redirect/key-to-the-same-origin", redirects((307, "http://{api}/y")), "http://{api}/v1/x"),
    Case(
        "redirect/key-not-back-after-another-host",
        redirects((302, "http://{other}/x"), (302, "http://{api}/back")),
        "http://{api}/v1/x",
    ),
    Case(
        "redirect/key-to-a-name-below",
        redirects((302, "http://{sub}/x")),
        "http://{api}/v1/x",
        kept=Kept(
            go="200 GET {sub}/x auth=key body=-", ours="200 GET {sub}/x auth=- body=-", why=GO_KEEPS_KEY_FOR_SUBDOMAINS
        ),
    ),
    Case(
        "redirect/key-stays-away-on-another-host",
        redirects((302, "http://{other}/x"), (302, "/y")),
        "http://{api}/v1/x",
        kept=Kept(
            go="200 GET {other}/y auth=key body=-",
            ours="200 GET {other}/y auth=- body=-",
            why="Go 1.19 sends the key again after a second redirect on the other host (a fault of Go's, fixed "
            "in Go 1.22.11 and 1.23.5, CVE-2024-45336); the plugin never does",
        ),
    ),
    Case("redirect/https-to-another-https", redirects((302, "https://{other_tls}/x")), "https://{api_tls}/v1/x"),
    Case(
        "redirect/https-to-http",
        redirects((302, "http://{api}/x")),
        "https://{api_tls}/v1/x",
        kept=Kept(
            go="200 GET {api}/x auth=- body=-",
            ours="error: redirect from https to http refused",
            why=NEVER_IN_CLEAR,
        ),
    ),
    # ---- proxies ----
    Case(
        "proxy/http-through-http-proxy",
        echo,
        "http://{api}/v1/x",
        env={"HTTP_PROXY": "http://user%40corp:p%3Ass@{proxy}"},
        proxy=http_proxy(),
    ),
    Case(
        "proxy/https-through-connect",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "http://user:pw@{proxy}"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/with-a-path",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "http://{proxy}/"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/host-and-port-only",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "{proxy}"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/lower-case-name",
        echo,
        "https://{api_tls}/v1/x",
        env={"https_proxy": "http://{proxy}"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/upper-case-name-wins",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "http://{proxy}", "https_proxy": "http://127.0.0.1:1"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/http-proxy-is-not-for-https",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTP_PROXY": "http://{proxy}"},
        proxy=connect_proxy(),
    ),
    Case(
        "proxy/never-for-loopback",
        echo,
        "https://{loop_tls}/v1/x",
        env={"HTTPS_PROXY": "http://{proxy}"},
        proxy=connect_proxy(),
        cert="loopback",
    ),
    *[
        Case(
            f"no-proxy/{label}",
            echo,
            "https://{api_tls}/v1/x",
            env={"HTTPS_PROXY": "http://{proxy}", name: value},
            proxy=connect_proxy(),
        )
        for label, name, value in [
            ("the-name", "NO_PROXY", "api.quillbay.test"),
            ("lower-case-name", "no_proxy", "api.quillbay.test"),
            ("a-parent-domain", "NO_PROXY", "quillbay.test"),
            ("dot-parent-domain", "NO_PROXY", ".quillbay.test"),
            ("star-dot-parent", "NO_PROXY", "*.quillbay.test"),
            ("star", "NO_PROXY", "*"),
            ("name-and-right-port", "NO_PROXY", "api.quillbay.test:{https_port}"),
            ("name-and-other-port", "NO_PROXY", "api.quillbay.test:1"),
            ("a-name-below", "NO_PROXY", "sub.api.quillbay.test"),
            ("address-range-is-not-a-name", "NO_PROXY", "127.0.0.0/8"),
            ("spaces-and-case", "NO_PROXY", " x.org , API.Quillbay.TEST "),
        ]
    ],
    *[
        Case(
            f"proxy/connect-{label}",
            echo,
            "https://{api_tls}/v1/x",
            env={"HTTPS_PROXY": "http://{proxy}"},
            proxy=connect_proxy(connect_reply=reply),
        )
        for label, reply in [
            ("refused-407", b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
            ("refused-without-reason", b"HTTP/1.1 403\r\n\r\n"),
            ("answer-not-http", b"SSH-2.0-x\r\n\r\n"),
            ("closed", b""),
        ]
    ],
    Case(
        "proxy/connect-endless-headers",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "http://{proxy}"},
        # Slow enough that Go, which reads on, meets the time limit before the end of the stream.
        proxy=connect_proxy(connect_reply=endless(b"HTTP/1.1 200 OK\r\n", b"X-A: b\r\n" * 8192, pause=0.01)),
        timeout=2,
        kept=Kept(
            go="error: timed out",
            ours="error: response headers too long",
            why="the proxy's answer to a CONNECT is held to 1 MiB of headers like any answer; Go reads it without "
            "a limit until the request's time is up",
        ),
    ),
    Case(
        "proxy/connect-answer-with-a-field-of-70-KB",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "http://{proxy}"},
        proxy=connect_proxy(connect_reply=b"HTTP/1.1 200 OK\r\nX-Big: " + b"v" * 70000 + b"\r\n\r\n"),
        kept=Kept(
            go="error: broken answer",
            ours="error: response headers too long",
            why="the proxy's answer to a CONNECT is held to the limits of any answer, one header field included; "
            "Go takes it and meets the end of the stream (this proxy tunnels nothing) in the TLS handshake",
        ),
    ),
    Case("proxy/unreachable", echo, "https://{api_tls}/v1/x", env={"HTTPS_PROXY": "http://127.0.0.1:1"}),
    Case(
        "proxy/https-proxy",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "https://user:pw@{proxy_name}"},
        proxy=tls_proxy("proxy"),
    ),
    Case(
        "proxy/https-proxy-for-http",
        echo,
        "http://{api}/v1/x",
        env={"HTTP_PROXY": "https://user:pw@{proxy_name}"},
        proxy=tls_proxy("proxy", origin="http"),
    ),
    Case(
        "proxy/https-proxy-unknown-authority",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "https://{proxy_name}"},
        proxy=tls_proxy("proxy-by-unknown-ca"),
    ),
    Case(
        "proxy/https-proxy-wrong-name",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "https://{proxy_name}"},
        proxy=tls_proxy("api"),
    ),
    Case("proxy/socks5", echo, "https://{api_tls}/v1/x", env={"HTTPS_PROXY": "socks5://{proxy}"}, proxy=socks_proxy()),
    Case(
        "proxy/socks5-for-http",
        echo,
        "http://{api}/v1/x",
        env={"HTTP_PROXY": "socks5://{proxy}"},
        proxy=socks_proxy(origin="http"),
    ),
    Case(
        "proxy/socks5-address",
        echo,
        "http://10.9.8.7:{http_port}/v1/x",
        env={"HTTP_PROXY": "socks5://{proxy}"},
        proxy=socks_proxy(origin="http"),
    ),
    Case(
        "proxy/socks5-password",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "socks5://build%40corp:s%3Acret@{proxy}"},
        proxy=socks_proxy(users={"build@corp": "s:cret"}),
    ),
    Case(
        "proxy/socks5-wrong-password",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "socks5://build:wrong@{proxy}"},
        proxy=socks_proxy(users={"build": "right"}),
    ),
    Case(
        "proxy/socks5-wants-a-password",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "socks5://{proxy}"},
        proxy=socks_proxy(users={"build": "right"}),
    ),
    Case(
        "proxy/socks5-picks-a-method-not-offered",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "socks5://{proxy}"},
        proxy=socks_proxy(method=2),
        kept=Kept(
            go="200 GET {api_tls}/v1/x auth=key body=-",
            ours="error: socks: method not offered",
            why="a SOCKS5 proxy that picks an authentication method the client did not offer is refused; Go goes on "
            "as if it had picked none when it offered no password",
        ),
    ),
    Case(
        "proxy/socks5-refuses-the-target",
        echo,
        "https://{api_tls}/v1/x",
        env={"HTTPS_PROXY": "socks5://{proxy}"},
        proxy=socks_proxy(reply=5),
    ),
    *[
        Case(
            f"proxy/malformed-{label}",
            echo,
            "https://{api_tls}/v1/x",
            env={"HTTPS_PROXY": value},
            proxy=connect_proxy(),
            kept=Kept(go=go, ours="error: invalid proxy variable", why=MALFORMED_PROXY),
        )
        for label, value, go in [
            ("trailing-space", "http://{proxy} ", GO_PROXY_NAMED_HTTP),
            ("carriage-return", "http://{proxy}\r", "200 GET {api_tls}/v1/x auth=key body=-"),
            ("tab-inside", "http://{proxy}\t/", "200 GET {api_tls}/v1/x auth=key body=-"),
            ("space-in-password", "http://user:pa ss@{proxy}", GO_PROXY_NAMED_HTTP),
            ("bad-port", "http://{proxy}x", GO_PROXY_NAMED_HTTP),
            ("port-above-65535", "http://127.0.0.1:99999999999", "error: invalid port"),
            ("bad-escape", "http://user:p%zz@{proxy}", "200 GET {api_tls}/v1/x auth=key body=-"),
            ("unknown-scheme", "socks4://{proxy}", "error: proxy: a host named socks4"),
        ]
    ],
    Case(
        "proxy/cgi-refuses-http-proxy",
        echo,
        "http://{api}/v1/x",
        env={"HTTP_PROXY": "http://{proxy}", "REQUEST_METHOD": "GET"},
        proxy=http_proxy(),
    ),
    # ---- TLS ----
    Case("tls/roots-from-ssl-cert-file", echo, "https://{api_tls}/v1/x"),
    Case(
        "tls/roots-from-ssl-cert-dir",
        echo,
        "https://{api_tls}/v1/x",
        env={"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": "/nonexistent:{ca_dir}"},
    ),
    Case(
        "tls/no-roots-at-all",
        echo,
        "https://{api_tls}/v1/x",
        env={"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": "/nonexistent"},
    ),
    Case("tls/unknown-authority", echo, "https://{api_tls}/v1/x", cert="api-by-unknown-ca"),
    Case("tls/self-signed", echo, "https://{api_tls}/v1/x", cert="self-signed"),
    # Go looks at the certificate's dates, then its names, then who signed it: the first fault is named.
    Case("tls/unknown-authority-and-no-names", echo, "https://{api_tls}/v1/x", cert="ca-as-server"),
    Case("tls/unknown-authority-and-expired", echo, "https://{api_tls}/v1/x", cert="expired-by-unknown-ca"),
    Case("tls/another-name", echo, "https://{api_tls}/v1/x", cert="other"),
    Case("tls/wildcard-name", echo, "https://{api_tls}/v1/x", cert="wildcard"),
    Case("tls/expired", echo, "https://{api_tls}/v1/x", cert="expired"),
    Case("tls/address-in-certificate", echo, "https://{loop_tls}/v1/x", cert="loopback"),
    Case("tls/no-address-in-certificate", echo, "https://{loop_tls}/v1/x", cert="api"),
    Case("tls/below-tls-1.2", echo, "https://{api_tls}/v1/x", cert="tls11"),
]


def certificates(pki):
    """The origins' and proxies' certificates by name: files, or a server context where one is special."""
    ca = "Transport-Test-CA"
    pki.ca(ca)
    pki.ca("Unknown-CA")
    pki.certs = {
        "api": pki.leaf(ca, "api", ["DNS:api.quillbay.test", "DNS:other.quillbay.test", "DNS:localhost"]),
        "loopback": pki.leaf(ca, "loopback", ["DNS:api.quillbay.test", "IP:127.0.0.1"]),
        "other": pki.leaf(ca, "other", ["DNS:other.quillbay.test", "DNS:www.quillbay.test"]),
        "wildcard": pki.leaf(ca, "wildcard", ["DNS:*.quillbay.test"]),
        "expired": pki.leaf(ca, "expired", ["DNS:api.quillbay.test"], days=-1),
        "proxy": pki.leaf(ca, "proxy", ["DNS:proxy.quillbay.test"]),
        "api-by-unknown-ca": pki.leaf("Unknown-CA", "api-unknown", ["DNS:api.quillbay.test"]),
        "proxy-by-unknown-ca": pki.leaf("Unknown-CA", "proxy-unknown", ["DNS:proxy.quillbay.test"]),
        "self-signed": pki.self_signed("self-signed", ["DNS:api.quillbay.test"]),
        "ca-as-server": (pki.dir / "Unknown-CA.pem", pki.dir / "Unknown-CA.key"),
        "expired-by-unknown-ca": pki.leaf("Unknown-CA", "expired-unknown", ["DNS:api.quillbay.test"], days=-1),
    }
    pki.certs["tls11"] = pki.certs["api"]
    pki.ca_file = pki.dir / f"{ca}.pem"
    pki.ca_dir = pki.dir / "ca-dir"
    pki.ca_dir.mkdir()
    (pki.ca_dir / "transport-test-ca.pem").write_bytes(pki.ca_file.read_bytes())
    return pki


# ---- running a case ----


def uses_names(case):
    text = case.url + json.dumps(case.env)
    return any(p in text for p in ("{api", "{other", "{sub", "{proxy_name}")) or "quillbay.test" in text


class Sites:
    """One set of servers for one run of a case: the origins and the proxy, and the names they answer at."""

    def __init__(self, case, pki):
        cert = pki.certs[case.cert]
        tls = server_context(*cert, max_version=ssl.TLSVersion.TLSv1_1 if case.cert == "tls11" else None)
        # Requests are counted over every origin, in the order they come.
        self.count = 0
        self.lock = threading.Lock()

        def handle(req, _):
            with self.lock:
                n, self.count = self.count, self.count + 1
            return case.handler(req, n, self.at)

        self.origins = {"http": Origin(handle), "https": Origin(handle, tls=tls)}
        self.other = Origin(handle)
        self.proxy = case.proxy(pki, self.origins) if case.proxy else None
        http, https = self.origins["http"].port, self.origins["https"].port
        self.at = {
            "loop": f"127.0.0.1:{http}",
            "loop_tls": f"127.0.0.1:{https}",
            "api": f"api.quillbay.test:{http}",
            "api2": f"api.quillbay.test:{self.other.port}",
            "api_tls": f"api.quillbay.test:{https}",
            "other": f"other.quillbay.test:{http}",
            "other_tls": f"other.quillbay.test:{https}",
            "sub": f"sub.api.quillbay.test:{http}",
            "http_port": http,
            "https_port": https,
            "proxy": f"127.0.0.1:{self.proxy.port}" if self.proxy else "127.0.0.1:1",
            "proxy_name": f"proxy.quillbay.test:{self.proxy.port}" if self.proxy else "proxy.quillbay.test:1",
            "ca_dir": str(pki.ca_dir),
        }

    def reset(self):
        self.count = 0
        for s in [*self.origins.values(), self.other] + ([self.proxy] if self.proxy else []):
            with s.lock:
                s.seen = []

    def seen(self):
        return {
            "origin": self.origins["http"].seen + self.origins["https"].seen + self.other.seen,
            "proxy": self.proxy.seen if self.proxy else [],
        }

    def stop(self):
        for s in [*self.origins.values(), self.other] + ([self.proxy] if self.proxy else []):
            s.stop()


def environment(case, sites, pki):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/tmp"),
        "SSL_CERT_FILE": str(pki.ca_file),
        "SSL_CERT_DIR": "/nonexistent",
    }
    for name, value in case.env.items():
        env[name] = fill(value, sites.at)
    return env


def run_client(program, case, sites, pki, hosts):
    args = [str(program), "-method", case.method, "-url", fill(case.url, sites.at), "-timeout", f"{case.timeout}s"]
    args += ["-header", f"Authorization: {KEY}", "-header", "Accept: application/json"]
    args += ["-header", "User-Agent: terraform-provider-quillbay/transport-table"]
    if case.body is not None:
        args += ["-body", case.body, "-header", "Content-Type: application/json"]
    if hosts is not None:
        # The names resolve through an /etc/hosts of the client's own, in a mount namespace of its own, and
        # any other name fails at once: the resolver asks a loopback port (nothing of the network is used).
        script = 'mount --bind "$0/hosts" /etc/hosts && mount --bind "$0/resolv.conf" /etc/resolv.conf && exec "$@"'
        args = ["unshare", "--mount", "sh", "-c", script, str(hosts), *args]
    p = subprocess.run(args, env=environment(case, sites, pki), capture_output=True, text=True, timeout=60)
    lines = p.stdout.strip().splitlines()
    if p.returncode != 0 or not lines:
        raise AssertionError(f"{program.name} failed ({p.returncode}): {p.stdout}\n{p.stderr}")
    return json.loads(lines[-1])


# The kinds of error, by what either client says. The first that matches names the outcome. An answer
# that is cut short or not HTTP is one kind: the two clients tell such faults apart at different points
# (Go reads a header line cut by the end of the stream as a line without a colon), and nothing that a user
# or the API client does depends on which it was.
ERRORS = [
    ("timed out", r"Client\.Timeout|request timed out|deadline exceeded|i/o timeout"),
    ("connection refused", r"connect: connection refused"),
    ("response headers too long", r"response headers too long|response headers exceeded"),
    ("chunk line too long", r"header line too long"),
    ("trailer too long", r"suspiciously long trailer"),
    ("too many 1xx answers", r"too many 1xx informational responses"),
    ("protocol switch refused", r"101 Switching Protocols to a request that asked for no upgrade"),
    ("invalid proxy variable", r"invalid proxy address in (HTTPS?_PROXY|https?_proxy)"),
    ("redirect from https to http refused", r"refusing to follow a redirect from https to http"),
    ("stopped after 10 redirects", r"stopped after 10 redirects"),
    ("unreadable Location", r"failed to parse Location header"),
    ("invalid port", r"invalid port"),
    ("certificate: unknown authority", r"certificate signed by unknown authority|failed to load system roots"),
    ("certificate: another name", r"certificate is valid for|not valid for any names|doesn't contain any IP SANs"),
    ("certificate: expired", r"certificate has expired or is not yet valid"),
    ("TLS version refused", r"protocol version|no supported versions|unsupported protocol"),
    ("proxy: refused CONNECT", r": (Proxy Authentication Required|Forbidden|unknown status code)$"),
    ("socks: method not offered", r"socks connect .*unsupported authentication method"),
    ("socks: refused", r"socks connect .*(unknown error|authentication failed|no acceptable)"),
    ("CGI refuses HTTP_PROXY", r"refusing to use HTTP_PROXY value in CGI environment"),
    ("proxy: a host named http", r"proxyconnect tcp: dial tcp: lookup http\b"),
    ("proxy: a host named socks4", r"proxyconnect tcp: dial tcp: lookup socks4\b"),
    ("gzip: corrupt", r"gzip: invalid header|gzip: invalid checksum|flate: corrupt input"),
    ("chunked: malformed", r"invalid byte in chunk length|chunk length too large|malformed chunked encoding"),
    (
        "broken answer",
        r"malformed HTTP|malformed MIME header|Content-Length|unexpected EOF|: EOF$|bad (version|status|field|value)",
    ),
]


def outcome(result):
    """One line a person can read: '200 <body>', or 'error: <kind>' (the error's own text when it is of no
    kind listed)."""
    if "error" in result:
        for kind, pattern in ERRORS:
            if re.search(pattern, result["error"]):
                return f"error: {kind}"
        return "error: " + result["error"]
    body = result.get("body")
    if body is not None and body.isprintable():
        return f"{result['status']} {body}".rstrip()
    return f"{result['status']} <{result['length']} bytes, sha256 {result['sha256'][:16]}>"


def run_case(case, pki, oracle, driver, hosts):
    """Both clients against the same servers, one after the other; for each, the outcome, what the servers
    saw, and the error's own text."""
    sites = Sites(case, pki)
    runs = {}
    try:
        for side, program in (("go", oracle), ("ours", driver)):
            sites.reset()
            result = run_client(program, case, sites, pki, hosts)
            runs[side] = (outcome(result), sites.seen(), result.get("error", ""))
    finally:
        sites.stop()
    return runs, sites.at


# ---- the test ----


def build_oracle():
    """The Go program, built once per run into the build folder, from the standard library alone: no
    module is fetched (GOPROXY=off, GOFLAGS unset) and the Go caches stay in the build folder."""
    ORACLE.parent.mkdir(parents=True, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("GOFLAGS", "GOPATH", "GO111MODULE")}
    env.update(GOPROXY="off", GOPATH=str(BUILD / "go"), GOCACHE=str(BUILD / "go" / "cache"), CGO_ENABLED="0")
    src = pathlib.Path(__file__).resolve().parent / "oracle"
    p = subprocess.run(["go", "build", "-o", str(ORACLE), "."], cwd=src, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"cannot build the Go oracle: {p.stderr}")
    return ORACLE


@pytest.fixture(scope="session")
def oracle():
    return build_oracle()


@pytest.fixture(scope="session")
def driver():
    if not DRIVER.is_file():
        pytest.fail(f"{DRIVER} is missing: build the test build first (cmake --build --preset test)")
    return DRIVER


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return certificates(PKI(tmp_path_factory.mktemp("pki")))


def name_files(folder):
    """The folder of the clients' /etc/hosts and /etc/resolv.conf; None without root."""
    if os.geteuid() != 0:
        return None
    (folder / "hosts").write_text("127.0.0.1 localhost " + " ".join(NAMES) + "\n")
    (folder / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    return folder


@pytest.fixture(scope="session")
def hosts(tmp_path_factory):
    return name_files(tmp_path_factory.mktemp("names"))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_the_transport_agrees_with_go(case, pki, oracle, driver, hosts):
    if hosts is None and uses_names(case):
        pytest.skip("needs root: host names through a private /etc/hosts")
    runs, at = run_case(case, pki, oracle, driver, hosts)
    (go, go_seen, go_text), (ours, our_seen, our_text) = runs["go"], runs["ours"]
    texts = f"\n  Go:   {go_text or go}\n  ours: {our_text or ours}"
    if case.kept is None:
        assert ours == go, texts
        assert our_seen == go_seen, texts
    else:
        assert (go, ours) == (fill(case.kept.go, at), fill(case.kept.ours, at)), texts


def main():
    """Prints the table in Markdown: each case with both outcomes (ports left out), and the reason of every
    difference kept."""
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        pk = certificates(PKI(tmp / "pki"))
        hosts_file = name_files(tmp)
        build = build_oracle()
        show = lambda text: re.sub(r":\d{2,5}\b", "", text).replace("|", "\\|")  # noqa: E731
        print("| case | Go | the plugin | |\n|---|---|---|---|")
        for case in CASES:
            if hosts_file is None and uses_names(case):
                continue
            runs, _ = run_case(case, pk, build, DRIVER, hosts_file)
            (go, go_seen, _), (ours, our_seen, _) = runs["go"], runs["ours"]
            mark = (
                "same" if go == ours and go_seen == our_seen else "kept: " + case.kept.why if case.kept else "DIFFERS"
            )
            print(f"| {case.name} | {show(go)} | {show(ours)} | {mark} |")


if __name__ == "__main__":
    main()
