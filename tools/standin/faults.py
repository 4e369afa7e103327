"""Injected misbehaviour: error answers, slow answers, bodies that are not JSON or far too big,
dropped connections, data of the wrong JSON type and extra headers on the real answer."""

from __future__ import annotations

import email.utils
import fnmatch
import http
import json
import re
import time
from dataclasses import dataclass, field
from typing import Any

from .api import ApiError
from .envelope import Response, correlation_id, error_response, json_response

FAULT_KINDS = ("status", "slow", "not_json", "drop_before", "drop_after", "huge", "wrong_type", "headers")
DROP_KINDS = ("drop_before", "drop_after")
# Kinds whose request reaches the endpoint (and makes its change); the others answer in its place.
REACHING_KINDS = ("slow", "drop_after", "wrong_type", "headers")
BODY_LIMIT = 32 * 1024 * 1024  # what the client reads at most


@dataclass
class Fault:
    """One injected misbehaviour for the next `times` requests matching method and path."""

    method: str
    path: Any  # fnmatch pattern on the raw path, or a compiled regex
    kind: str
    times: int = 1
    status: int = 500
    code: str | None = None
    message: str = ""
    details: dict | None = None
    error: Any = True  # True: error object from code/message; False: none; dict: as given
    retry_after: Any = None  # int seconds, or any text (an HTTP date) sent as is
    headers: dict = field(default_factory=dict)
    delay: float = 0.0  # seconds to wait before acting (every kind)
    hold: float = 0.0  # seconds the request stays in flight after its change (kinds that reach it)
    body: Any = None  # raw body that replaces the whole answer of a "status" fault
    data: Any = ...  # for "wrong_type": the data to send instead
    partial: bool = False  # drops: send a cut-off answer instead of nothing
    fired: int = 0

    @property
    def remaining(self) -> int:
        return self.times - self.fired

    def matches(self, method: str, raw_path: str) -> bool:
        if self.remaining <= 0 or self.method not in ("*", method):
            return False
        if isinstance(self.path, re.Pattern):
            return self.path.fullmatch(raw_path) is not None
        return fnmatch.fnmatchcase(raw_path, self.path)

    def as_dict(self) -> dict:
        d = {k: v for k, v in self.__dict__.items() if k not in ("data", "path")}
        d["path"] = self.path.pattern if isinstance(self.path, re.Pattern) else self.path
        d["remaining"] = self.remaining
        return d


def http_date(seconds_from_now: float = 0) -> str:
    """An HTTP date, for a Retry-After in the date form."""
    return email.utils.formatdate(time.time() + seconds_from_now, usegmt=True)


class FaultsMixin:
    """The list of pending faults and how a request takes one."""

    def _reset_faults(self) -> None:
        self.faults: list = []

    def fault(
        self,
        method: str,
        path,
        kind: str = "status",
        *,
        times: int = 1,
        status: int | None = None,
        code: str | None = None,
        message: str = "",
        details: dict | None = None,
        error=True,
        retry_after=None,
        headers: dict | None = None,
        delay: float = 0.0,
        hold: float = 0.0,
        body=None,
        data=...,
        partial: bool = False,
    ) -> Fault:
        """Make the next `times` requests matching method ("*" for any) and path (fnmatch
        pattern on the raw path, or a compiled regex) misbehave. Faults fire in the order they
        were added, each until used up. Kinds:

        status       answer `status` (default 500) with an error object from code/message/details
                     (code defaults from the status), or none (error=False), or `error` as given
                     (a dict), or a raw `body`; `retry_after` (seconds or a text such as
                     http_date()) and `headers` are added. Nothing changes.
        slow         wait `delay` seconds while the request is being processed, then answer
                     normally.
        not_json     answer 200 with a body that is not JSON. Nothing changes.
        drop_before  close the connection without an answer. Nothing changes.
        drop_after   make the change, then close without an answer (a retry with the same
                     idempotency key replays the answer once it is stored).
        huge         answer 200 with a valid JSON body over 32 MiB. Nothing changes.
        wrong_type   make the change, then answer with `data` of another JSON type (or `data`).
        headers      make the change and answer normally, with `headers` added to the answer.

        The kinds that reach the endpoint (slow, drop_after, wrong_type, headers) are processed
        as the API processes a request: its idempotency key is in flight for `delay` seconds
        before the change and `hold` seconds after it, and only then is the answer stored (and,
        but for drop_after, sent); `headers` are added to the answer sent (not to the one stored
        for replay). For the other kinds, `delay` passes before the answer. A drop with
        partial=True sends a cut-off answer instead of nothing.

        A keep-alive client (Go's net/http, the provider's transport) silently sends a GET or a
        keyed write again when a reused connection closes before any byte came back, which would
        hide a drop. So while a drop is pending,
        idle connections are closed and every answer says "Connection: close": the dropped
        request always comes on a fresh connection and the client sees the failure.
        """
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}; known: {', '.join(FAULT_KINDS)}")
        f = Fault(
            method.upper(),
            path,
            kind,
            times=times,
            status=status or 500,
            code=code,
            message=message,
            details=details,
            error=error,
            retry_after=retry_after,
            headers=dict(headers or {}),
            delay=delay,
            hold=hold,
            body=body,
            data=data,
            partial=partial,
        )
        with self.lock:
            self.faults.append(f)
        if f.kind in DROP_KINDS:
            self._close_idle_connections()
        return f

    def clear_faults(self) -> None:
        with self.lock:
            self.faults.clear()

    def _drop_pending(self) -> bool:
        with self.lock:
            return any(f.kind in DROP_KINDS and f.remaining > 0 for f in self.faults)

    def _take_fault(self, method: str, raw_path: str) -> Fault | None:
        with self.lock:
            for f in self.faults:
                if f.matches(method, raw_path):
                    f.fired += 1
                    return f
        return None


# ---------------------------------------------------------------------------------------------
# Answers of faults
# ---------------------------------------------------------------------------------------------


def _default_code(status: int) -> str:
    special = {429: "rate_limited", 500: "internal_error"}
    if status in special:
        return special[status]
    try:
        return re.sub(r"[^a-z0-9]+", "_", http.HTTPStatus(status).phrase.lower()).strip("_")
    except ValueError:
        return f"http_{status}"


def fault_response(f: Fault) -> Response:
    """The whole answer of a fault that answers in place of the endpoint (status, not_json, huge)."""
    extra = dict(f.headers)
    if f.retry_after is not None:
        extra["Retry-After"] = (
            str(int(f.retry_after)) if isinstance(f.retry_after, (int, float)) else str(f.retry_after)
        )
    if f.kind == "not_json":
        body = b"<html><body>Bad gateway: the upstream answered nothing useful</body></html>"
        return Response(
            200,
            [
                ("Content-Type", "text/html"),
                ("Content-Length", str(len(body))),
                ("X-Correlation-ID", correlation_id()),
                *extra.items(),
            ],
            body,
        )
    if f.kind == "huge":
        return Response(
            200,
            [
                ("Content-Type", "application/json"),
                ("Content-Length", str(len(_huge_body()))),
                ("X-Correlation-ID", correlation_id()),
                *extra.items(),
            ],
            _huge_body(),
        )
    if f.body is not None:
        body = f.body.encode() if isinstance(f.body, str) else bytes(f.body)
        ctype = "application/json" if body[:1] in (b"{", b"[") else "text/plain"
        return Response(
            f.status,
            [
                ("Content-Type", ctype),
                ("Content-Length", str(len(body))),
                ("X-Correlation-ID", correlation_id()),
                *extra.items(),
            ],
            body,
        )
    if f.error is False:
        return json_response(f.status, {}, None, extra=extra)
    if isinstance(f.error, dict):
        return json_response(f.status, {"error": f.error}, None, extra=extra)
    message = f.message
    if not message:
        try:
            message = http.HTTPStatus(f.status).phrase
        except ValueError:
            message = ""
    return error_response(ApiError(f.status, f.code or _default_code(f.status), message, f.details, extra), None)


_HUGE: list = []


def _huge_body() -> bytes:
    if not _HUGE:
        filler = BODY_LIMIT + 64 * 1024
        _HUGE.append(b'{"data":{"padding":"' + b"x" * filler + b'"}}')
    return _HUGE[0]


def reshaped(resp: Response, f: Fault) -> Response:
    """The real answer as a fault that reached the endpoint sends it: `data` of another JSON type
    for wrong_type, and the fault's `headers` added."""
    if f.kind == "wrong_type":
        resp = _wrong_type(resp, f.data)
    if f.headers:
        resp = Response(resp.status, [*resp.headers, *f.headers.items()], resp.body)
    return resp


def _wrong_type(resp: Response, data: Any) -> Response:
    """The same answer with `data` replaced by a value of another JSON type."""
    try:
        payload = json.loads(resp.body)
    except ValueError:
        return resp
    if resp.status >= 300 or "data" not in payload:
        return resp
    if data is ...:
        current = payload["data"]
        if isinstance(current, dict):
            data = ["unexpected"]
        elif isinstance(current, list):
            data = {"unexpected": True}
        elif isinstance(current, str):
            data = 42
        else:
            data = "unexpected"
    payload["data"] = data
    body = json.dumps(payload).encode()
    headers = [(k, str(len(body)) if k == "Content-Length" else v) for k, v in resp.headers]
    return Response(resp.status, headers, body)
