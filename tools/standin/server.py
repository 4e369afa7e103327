"""Serving the stand-in over HTTP/1.1 on 127.0.0.1: construction options, start and stop, the
path of a request (log, fault, token bucket, rate limit, key, route, permission, idempotency,
endpoint) and the admin endpoints under /_standin/.

Options that shape how the process serves, rather than what the account holds, are taken by
HttpMixin.__init__ and survive reset().
"""

from __future__ import annotations

import fnmatch
import http.server
import json
import math
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from collections import deque

from .api import ApiError, Call, Key, find_route
from .envelope import Response, error_response, reply_response
from .faults import REACHING_KINDS, Fault, fault_response, reshaped

DEFAULT_PORT = 18787
ONE_WRITE = 1 << 20  # answers up to this size go out in one write, longer ones in pieces of it


def _bearer(value: str | None) -> str | None:
    if not value:
        return None
    scheme, _, token = value.strip().partition(" ")
    if scheme.lower() != "bearer":
        return None
    return token.strip() or None


class TokenBucket:
    """`rate` requests a second with bursts of up to `burst`: each request takes a token, and
    tokens come back at `rate` a second up to `burst`."""

    def __init__(self, rate: float, burst: int | None = None):
        if rate <= 0:
            raise ValueError("the rate must be above zero")
        self.rate = float(rate)
        self.burst = max(1, int(burst if burst is not None else rate))
        self.tokens = float(self.burst)
        self.last = time.monotonic()

    def take(self) -> None:
        """Takes a token, or raises the 429 of a request beyond the limit."""
        now = time.monotonic()
        self.tokens = min(float(self.burst), self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens >= 1:
            self.tokens -= 1
            return
        wait = max(1, math.ceil((1 - self.tokens) / self.rate))
        raise ApiError(
            429,
            "rate_limited",
            f"At most {self.rate:g} requests a second, in bursts of up to {self.burst}.",
            {"limit": self.rate, "burst": self.burst},
            {"Retry-After": str(wait)},
        )

    def as_dict(self) -> dict:
        return {"rate": self.rate, "burst": self.burst}


class HttpMixin:
    """Lifecycle, request processing, the request log, the per-key rate limit and the admin
    endpoints of the stand-in."""

    def __init__(
        self,
        port: int = DEFAULT_PORT,
        *,
        seed: str | None = None,
        verbose: bool = False,
        host: str = "127.0.0.1",
        tls: tuple[str, str] | None = None,
        rate: float | None = None,
        burst: int | None = None,
    ):
        """`host`: the loopback address to listen on. `tls`: (certificate chain file, key file) to
        serve HTTPS instead of HTTP. `rate` (and `burst`): the process-wide token bucket that every
        reset() brings back; see set_token_bucket. Off by default."""
        self.lock = threading.RLock()
        self._settled = threading.Condition(self.lock)  # a request in flight has settled
        self.verbose = verbose
        self.host = host
        self.tls = tls
        self._requested_port = port
        self.port = port
        self._httpd = None
        self._thread = None
        self._bucket_option = (rate, burst)
        self.reset(seed=seed)

    def _reset_traffic(self) -> None:
        self.requests: list = []
        self.rate_limit: tuple | None = None
        self._rate_hits: dict = {}
        self.set_token_bucket(*self._bucket_option)

    # -- lifecycle ---------------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    def start(self):
        context = None
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
        self._httpd = _Server((self.host, self._requested_port), self, context)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(
            target=self._httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"quillbay-standin-{self.port}",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is None:
            return
        self._httpd.shutdown()
        self._httpd.close_connections()
        self._httpd.server_close()
        self._thread.join(timeout=5)
        self._httpd = self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _close_idle_connections(self) -> None:
        if self._httpd is not None:
            self._httpd.close_idle_connections()

    # -- rate limit and log ------------------------------------------------------------------

    def set_rate_limit(self, requests: int | None, window: float = 1.0) -> None:
        """At most `requests` API requests per key in any `window` seconds, then 429
        rate_limited with Retry-After; None switches the limit off."""
        with self.lock:
            self.rate_limit = None if requests is None else (requests, window)
            self._rate_hits.clear()

    def set_token_bucket(self, rate: float | None, burst: int | None = None) -> None:
        """At most `rate` API requests a second from all keys together, with bursts of up to
        `burst` (default: rate, at least 1); every request beyond gets 429 rate_limited with a
        Retry-After of the whole seconds until the next one may go. None switches it off; a
        reset() brings back the bucket the stand-in was started with."""
        with self.lock:
            self.token_bucket = None if rate is None else TokenBucket(rate, burst)

    def reset_limits(self) -> None:
        """Forget the requests counted by the rate limit and the availability limit."""
        with self.lock:
            self._rate_hits.clear()
            self._availability_hits.clear()

    def calls(self, method: str | None = None, path: str | None = None) -> list:
        """Logged requests, optionally only of a method and a raw path (fnmatch pattern)."""
        with self.lock:
            return [
                e
                for e in self.requests
                if (method is None or e["method"] == method.upper())
                and (path is None or fnmatch.fnmatchcase(e["path"], path))
            ]

    def clear_requests(self) -> None:
        with self.lock:
            self.requests.clear()

    # -- request processing (called by the HTTP handler) -------------------------------------

    def _log(self, method: str, raw_path: str, raw_query: str, headers, body: bytes) -> dict:
        key = _bearer(headers.get("Authorization"))
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        entry = {
            "seq": None,
            "time": time.time(),
            "method": method,
            "path": raw_path,
            "query": urllib.parse.parse_qs(raw_query, keep_blank_values=True),
            "raw_query": raw_query,
            "headers": {k.lower(): v for k, v in headers.items()},
            "body": parsed,
            "key": key,
            "status": None,
            "fault": None,
            "replayed": False,
            "correlation_id": None,
            "response_bytes": None,
            "served_in": None,
        }
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
        return entry

    def _serve(
        self, method: str, raw_path: str, headers, body: bytes, entry: dict, *, delay=0.0, hold=0.0, made=None
    ) -> Response:
        """Everything but the answers of faults: token bucket, rate limit, key, route, permission,
        idempotency, endpoint. `delay` passes before the endpoint runs and `hold` after it, both
        outside the lock and with the request's idempotency key in flight. `made(resp)` (a
        drop_after drops there) is called once the endpoint has answered: before the hold, or
        without one once the answer is stored; not at all for a replay or a refusal before it."""
        key = slot = resp = None
        with self.lock:
            generation = self._generation
            self._tick()
            try:
                key, rt, params = self._admit(method, raw_path, entry["key"])
                idem = headers.get("Idempotency-Key") if method != "GET" else None
                if idem:
                    slot = (key.key, method, raw_path, idem)
                    stored = self._claim(slot, body)
                    if stored is not None:
                        entry["replayed"] = True
                        return stored
            except ApiError as e:
                return error_response(e, key)
        try:
            if delay:
                time.sleep(delay)
            with self.lock:
                if self._generation != generation:
                    resp = error_response(
                        ApiError(503, "service_unavailable", "The stand-in was reset meanwhile."), key
                    )
                else:
                    self._tick()
                    resp = self._run(rt, params, method, body, entry, key)
            if hold:
                if made is not None:
                    made(resp)
                    made = None
                time.sleep(hold)
        finally:
            if slot is not None:
                with self.lock:
                    self._settle(slot, resp, generation)
        if made is not None:  # without a hold the answer is stored before the client can know
            made(resp)
        return resp

    def _admit(self, method: str, raw_path: str, key_text: str | None) -> tuple:
        """Under the lock: the key, route and path parameters of a request that may go on, else
        the ApiError that refuses it (token bucket, rate limit, key, route, permission)."""
        if self.token_bucket is not None:
            self.token_bucket.take()
        self._check_rate(key_text)
        key = self._authenticate(key_text)
        rt, params = find_route(method, raw_path)
        if rt.permission and rt.permission not in key.permissions:
            raise ApiError(
                403,
                "insufficient_scope",
                rt.permission,
                {"required": rt.permission, "granted": list(key.permissions)},
            )
        return key, rt, params

    def _run(self, rt, params: dict, method: str, body: bytes, entry: dict, key: Key) -> Response:
        """Under the lock: the endpoint's answer (an error answer when it refuses or fails)."""
        try:
            parsed = None
            if method in ("POST", "PUT", "PATCH") and body:
                try:
                    parsed = json.loads(body)
                except ValueError:
                    raise ApiError(400, "invalid_json", "The request body is not JSON.")
            reply = rt.handler(self, Call(entry["query"], entry["headers"], parsed, key), **params)
            return reply_response(reply, key)
        except ApiError as e:
            return error_response(e, key)
        except Exception as e:  # a bug here must show as a 500, not as a dropped connection
            traceback.print_exc()
            return error_response(ApiError(500, "internal_error", f"stand-in failure: {e!r}"), key)

    def _check_rate(self, key_text: str | None) -> None:
        if self.rate_limit is None or key_text is None:
            return
        limit, window = self.rate_limit
        now = time.monotonic()
        hits = self._rate_hits.setdefault(key_text, deque())
        while hits and hits[0] <= now - window:
            hits.popleft()
        if len(hits) >= limit:
            wait = max(1, math.ceil(hits[0] + window - now))
            raise ApiError(
                429,
                "rate_limited",
                f"At most {limit} requests per {window:g} seconds.",
                {"limit": limit, "window_seconds": window},
                {"Retry-After": str(wait)},
            )
        hits.append(now)

    # -- admin -------------------------------------------------------------------------------

    # Methods that POST /_standin/call/<name> may run, with the JSON body as keyword arguments.
    ADMIN_CALLS = (
        "reset",
        "configure",
        "add_key",
        "add_product",
        "add_products",
        "add_tld",
        "add_server",
        "add_domain",
        "add_dns_record",
        "set_availability",
        "fault",
        "clear_faults",
        "set_rate_limit",
        "set_token_bucket",
        "reset_limits",
        "complete_pending",
        "clear_requests",
    )

    def _admin(self, method: str, raw_path: str, raw_query: str, body: bytes) -> tuple:
        """Answers (status, JSON value) for the /_standin/ endpoints:

        GET    /_standin/health             {"ready": true, "base_url": ...}
        POST   /_standin/reset              body {"seed": "demo"} optional
        GET    /_standin/requests?since=N   the request log from entry N on
        DELETE /_standin/requests           clear the log
        GET    /_standin/state              the whole account (servers, domains, zones, ...)
        POST   /_standin/call/<name>        run one of ADMIN_CALLS with the body as arguments
        """
        args = json.loads(body) if body else {}
        parts = raw_path.strip("/").split("/")[1:]
        if method == "GET" and parts == ["health"]:
            return 200, {"ready": True, "base_url": self.base_url}
        if method == "POST" and parts == ["reset"]:
            self.reset(seed=args.get("seed"))
            return 200, {"reset": True}
        if parts == ["requests"] and method == "GET":
            since = int(urllib.parse.parse_qs(raw_query).get("since", ["0"])[0])
            with self.lock:
                return 200, json.loads(json.dumps(self.requests[since:], default=str))
        if parts == ["requests"] and method == "DELETE":
            self.clear_requests()
            return 200, {"cleared": True}
        if method == "GET" and parts == ["state"]:
            return 200, self.state()
        if method == "POST" and len(parts) == 2 and parts[0] == "call" and parts[1] in self.ADMIN_CALLS:
            result = getattr(self, parts[1])(**args)
            if isinstance(result, Fault):
                result = result.as_dict()
            elif isinstance(result, Key):
                result = result.token()
            return 200, json.loads(json.dumps(result, default=list))
        return 404, {"error": f"no admin endpoint {method} {raw_path}"}


# ---------------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------------


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # Terraform opens many connections at once

    def __init__(self, address, standin: HttpMixin, tls: ssl.SSLContext | None = None):
        self.standin = standin
        self.tls = tls
        self._connections: dict = {}  # socket -> busy with a request
        self._conn_lock = threading.Lock()
        super().__init__(address, _Handler)

    def get_request(self):
        conn, address = super().get_request()
        # Answers go out at once: with Nagle's algorithm, the last part of an answer written in
        # pieces waits for the client's delayed ACK (about 40 ms on every kept-alive call).
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls is not None:
            # The handshake happens on the connection's own thread, at its first read, so that a
            # client that never completes one holds up nobody else.
            conn = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, address

    def handle_error(self, request, client_address):
        # A client that refuses the certificate ends the handshake: that is its right, not a fault.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)

    def process_request(self, request, client_address):
        with self._conn_lock:
            self._connections[request] = False
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._conn_lock:
            self._connections.pop(request, None)
        super().shutdown_request(request)

    def set_busy(self, conn, busy: bool) -> None:
        with self._conn_lock:
            if conn in self._connections:
                self._connections[conn] = busy

    def close_connections(self, idle_only: bool = False) -> None:
        """End kept-alive connections (all, or those between requests)."""
        with self._conn_lock:
            conns = [c for c, busy in self._connections.items() if not (idle_only and busy)]
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close_idle_connections(self) -> None:
        self.close_connections(idle_only=True)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillbayStandIn/1"
    timeout = 300  # an idle kept-alive connection is closed after this many seconds

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")

    def do_PATCH(self):
        self._handle("PATCH")

    def log_message(self, fmt, *args):
        if self.server.standin.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self, method: str) -> None:
        self.server.set_busy(self.connection, True)
        try:
            self._handle_request(method)
        finally:
            self.server.set_busy(self.connection, False)
            # A drop added while this request was answered found the connection busy and left it.
            if self.server.standin._drop_pending():
                self.close_connection = True

    def _handle_request(self, method: str) -> None:
        s = self.server.standin
        raw_path, _, raw_query = self.path.partition("?")
        body = self._read_body()
        if raw_path.startswith("/_standin/"):
            return self._admin(s, method, raw_path, raw_query, body)
        entry = s._log(method, raw_path, raw_query, self.headers, body)
        fault = s._take_fault(method, raw_path)
        if fault is None:
            return self._send(s._serve(method, raw_path, self.headers, body, entry), entry)
        entry["fault"] = fault.kind
        if fault.kind not in REACHING_KINDS:  # answered in place of the endpoint: nothing changes
            if fault.delay:
                time.sleep(fault.delay)
            if fault.kind == "drop_before":
                return self._drop(fault)
            return self._send(fault_response(fault), entry)
        if fault.kind != "drop_after":
            resp = s._serve(method, raw_path, self.headers, body, entry, delay=fault.delay, hold=fault.hold)
            return self._send(reshaped(resp, fault), entry)
        dropped = []

        def drop(resp):
            entry["status"] = resp.status  # what the client would have seen
            self._drop(fault)
            dropped.append(resp)

        resp = s._serve(method, raw_path, self.headers, body, entry, delay=fault.delay, hold=fault.hold, made=drop)
        if not dropped:  # a replay or a refusal, which never reached the endpoint
            drop(resp)

    def _send(self, resp: Response, entry: dict | None = None) -> None:
        if entry is not None:
            entry["status"] = resp.status
            entry["correlation_id"] = resp.header("X-Correlation-ID")
        headers = list(resp.headers)
        if self.server.standin._drop_pending():
            headers.append(("Connection", "close"))
        if any(k.lower() == "connection" and v.lower() == "close" for k, v in headers):
            self.close_connection = True
        phrase = self.responses.get(resp.status, ("",))[0]
        lines = [f"{self.protocol_version} {resp.status} {phrase}", *(f"{k}: {v}" for k, v in headers), "", ""]
        head = "\r\n".join(lines).encode("latin-1")
        try:
            if len(resp.body) <= ONE_WRITE:  # head and body in one write, so in as few packets
                self.wfile.write(head + resp.body)
            else:
                self.wfile.write(head)
                view = memoryview(resp.body)
                for i in range(0, len(view), ONE_WRITE):
                    self.wfile.write(view[i : i + ONE_WRITE])
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        if entry is not None:
            entry["response_bytes"] = len(resp.body)
            entry["served_in"] = time.time() - entry["time"]

    def _drop(self, fault: Fault) -> None:
        self.close_connection = True
        try:
            if fault.partial:
                self.wfile.write(
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" b'Content-Length: 4096\r\n\r\n{"data":'
                )
                self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _admin(self, s: HttpMixin, method: str, raw_path: str, raw_query: str, body: bytes) -> None:
        if self.headers.get("Authorization"):
            status, payload = 404, {"error": "admin endpoints take no API key"}
        else:
            try:
                status, payload = s._admin(method, raw_path, raw_query, body)
            except (TypeError, ValueError, KeyError) as e:
                status, payload = 400, {"error": f"{type(e).__name__}: {e}"}
        data = json.dumps(payload).encode()
        self._send(Response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))], data))
