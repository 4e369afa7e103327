"""Scripted servers for the transport table: an origin that answers each request with the bytes a case
gives it, an HTTP proxy (plain requests and CONNECT tunnels, optionally over TLS) and a SOCKS5 proxy. Each
records what reached it, so that a case can compare what two clients sent as well as what they got back.

The answers are raw bytes on purpose: the cases are about framing that a well-behaved server library would
never produce (chunk lines that never end, a body shorter than announced, a stream of 100 Continue).
"""

import hashlib
import select
import socket
import ssl
import threading
import time
import warnings

# An endless answer stops after this many bytes, far beyond every limit of either client, so that a
# client without a bound shows up as a wrong outcome instead of a machine out of memory.
ENDLESS_CAP = 48 << 20


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class Reply:
    """What the origin does with one request: send data (bytes, or an iterable of bytes pieces and float
    pauses in seconds), then keep the connection for the next request, close it, or hold it open unanswered
    until the client gives up."""

    def __init__(self, data=b"", close=False, hold=False):
        self.data, self.close, self.hold = data, close, hold


class endless:
    """head, then piece again and again until ENDLESS_CAP bytes have gone, with a pause after each piece
    when one is given; it starts again on each use."""

    def __init__(self, head, piece, pause=0.0):
        self.head, self.piece, self.pause = head, piece, pause

    def __iter__(self):
        yield self.head
        sent = len(self.head)
        while sent < ENDLESS_CAP:
            yield self.piece
            if self.pause:
                yield self.pause
            sent += len(self.piece)


class Request:
    def __init__(self, method, target, headers, body):
        self.method, self.target, self.headers, self.body = method, target, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def record(self):
        """What a case compares: the request line, the host, the credentials and the body."""
        return {
            "method": self.method,
            "target": self.target,
            "host": self.header("Host"),
            "authorization": self.header("Authorization"),
            "proxy-authorization": self.header("Proxy-Authorization"),
            "body": digest(self.body) if self.body else "",
        }


def read_head(conn, buf):
    """Reads up to the end of a request head; returns (head, rest) or (None, buf) at the end of the stream."""
    while b"\r\n\r\n" not in buf:
        try:
            chunk = conn.recv(65536)
        except (OSError, ssl.SSLError):
            return None, buf
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def read_request(conn, buf):
    head, buf = read_head(conn, buf)
    if head is None:
        return None, buf
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[:2]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    req = Request(method, target, headers, b"")
    length = int(req.header("Content-Length") or 0)
    while len(buf) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buf += chunk
    req.body, buf = buf[:length], buf[length:]
    return req, buf


def send_all(conn, data):
    """Sends bytes or an iterable of pieces and pauses; False when the client went away."""
    pieces = [data] if isinstance(data, (bytes, bytearray)) else data
    try:
        for piece in pieces:
            if isinstance(piece, float):
                time.sleep(piece)
            else:
                conn.sendall(piece)
    except (OSError, ssl.SSLError):
        return False
    return True


def end_gently(conn, timeout=5):
    """Ends a connection with a FIN, never a reset: stops writing, then reads what the client still sends
    until it closes its side. Closed with unread bytes (a TLS ClientHello sent right after a CONNECT), the
    kernel would answer with a reset instead, and the client's error would depend on which came first."""
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(timeout)
        while conn.recv(65536):
            pass
    except OSError:
        pass


class Server:
    """A loopback listener that serves each connection on a thread of its own."""

    def __init__(self, tls=None, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.listener = socket.create_server((host, 0))
        self.port = self.listener.getsockname()[1]
        self.tls = tls
        self.running = True
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_tls if self.tls else self.serve, args=(conn,), daemon=True).start()

    def _serve_tls(self, conn):
        conn.settimeout(10)
        try:
            conn = self.tls.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        self.serve(conn)

    def serve(self, conn):
        raise NotImplementedError

    def keep(self, conn):
        with self.lock:
            self.conns.append(conn)

    def stop(self):
        self.running = False
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


class Origin(Server):
    """Answers request n (counted over every connection) with handler(request, n), a Reply or bytes."""

    def __init__(self, handler, tls=None):
        self.handler = handler
        self.seen = []
        super().__init__(tls)

    def serve(self, conn):
        self.keep(conn)
        conn.settimeout(30)
        buf = b""
        with conn:
            while True:
                req, buf = read_request(conn, buf)
                if req is None:
                    return
                with self.lock:
                    n = len(self.seen)
                    self.seen.append(req.record())
                reply = self.handler(req, n)
                if isinstance(reply, (bytes, bytearray)):
                    reply = Reply(reply)
                if not send_all(conn, reply.data) or reply.close:
                    return
                if reply.hold:
                    conn.settimeout(None)
                    read_head(conn, b"")
                    return


def relay(a, b, seconds=30):
    """Carries bytes both ways until either side closes. TLS sockets may hold decrypted bytes that select
    cannot see, so those are drained first."""
    peers = {a: b, b: a}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready = [s for s in peers if isinstance(s, ssl.SSLSocket) and s.pending()]
        if not ready:
            ready, _, _ = select.select(list(peers), [], [], 1)
        for s in ready:
            try:
                data = s.recv(65536)
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            try:
                peers[s].sendall(data)
            except (OSError, ssl.SSLError):
                return


class HTTPProxy(Server):
    """A forward proxy that reaches every name at the origin's port on loopback. connect_reply, when set,
    answers each CONNECT in place of a tunnel (b"HTTP/1.1 407 ...")."""

    def __init__(self, origin_port, tls=None, connect_reply=None):
        self.origin_port = origin_port
        self.connect_reply = connect_reply
        self.seen = []
        super().__init__(tls)

    def serve(self, conn):
        self.keep(conn)
        conn.settimeout(30)
        with conn:
            req, rest = read_request(conn, b"")
            if req is None:
                return
            with self.lock:
                self.seen.append(req.record())
            if req.method == "CONNECT":
                if self.connect_reply is not None:
                    if send_all(conn, self.connect_reply):
                        end_gently(conn)
                    return
                with socket.create_connection(("127.0.0.1", self.origin_port), timeout=10) as up:
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    if rest:
                        up.sendall(rest)
                    relay(conn, up)
                return
            # A plain request names the whole URL: pass it on as the origin would see it from a client.
            with socket.create_connection(("127.0.0.1", self.origin_port), timeout=10) as up:
                path = "/" + req.target.split("://", 1)[1].partition("/")[2]
                head = f"{req.method} {path} HTTP/1.1\r\n"
                for k, v in req.headers:
                    if k.lower() not in ("proxy-authorization", "proxy-connection"):
                        head += f"{k}: {v}\r\n"
                up.sendall(head.encode("latin-1") + b"\r\n" + req.body)
                relay(conn, up)


class SocksProxy(Server):
    """A SOCKS5 proxy (RFC 1928, with the user name and password method of RFC 1929) that reaches every
    address at the origin's port on loopback. It records the methods offered, the credentials and the
    address asked for; reply (a SOCKS reply code) and method (the method it picks, offered or not) script
    failures. Without users, a method picked goes without its sub-negotiation: the proxy goes on as if it had
    picked none."""

    def __init__(self, origin_port, users=None, reply=0, method=None):
        self.origin_port = origin_port
        self.users = users
        self.reply = reply
        self.method = method
        self.seen = []
        super().__init__()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def serve(self, conn):
        self.keep(conn)
        conn.settimeout(30)
        # Recorded at once, filled in as the handshake goes: the client may be gone before it ends.
        record = {}
        with self.lock:
            self.seen.append(record)
        with conn:
            try:
                version, count = self._read(conn, 2)
                record["methods"] = list(self._read(conn, count))
                method = self.method
                if method is None:
                    method = 2 if self.users is not None else 0
                    if method not in record["methods"]:
                        method = 0xFF
                conn.sendall(bytes([5, method]))
                if method == 0xFF:
                    return
                if method == 2 and self.users is not None:
                    _, ulen = self._read(conn, 2)
                    user = self._read(conn, ulen).decode()
                    (plen,) = self._read(conn, 1)
                    password = self._read(conn, plen).decode()
                    record["user"] = f"{user}:{password}"
                    ok = self.users.get(user) == password
                    conn.sendall(bytes([1, 0 if ok else 1]))
                    if not ok:
                        return
                _, cmd, _, atyp = self._read(conn, 4)
                if atyp == 1:
                    addr = socket.inet_ntop(socket.AF_INET, self._read(conn, 4))
                elif atyp == 4:
                    addr = socket.inet_ntop(socket.AF_INET6, self._read(conn, 16))
                else:
                    (n,) = self._read(conn, 1)
                    addr = self._read(conn, n).decode()
                port = int.from_bytes(self._read(conn, 2), "big")
                record["target"] = f"{addr}:{port}"
                record["command"] = cmd
                conn.sendall(bytes([5, self.reply, 0, 1, 127, 0, 0, 1]) + self.origin_port.to_bytes(2, "big"))
                if self.reply != 0:
                    return
                with socket.create_connection(("127.0.0.1", self.origin_port), timeout=10) as up:
                    relay(conn, up)
            except OSError:
                return


def server_context(cert, key, max_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if max_version is not None:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            # Old versions are what such a server is for.
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = max_version
    return ctx
