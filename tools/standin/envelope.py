"""Answers as bytes on the wire: the JSON envelope and the headers every answer carries."""

from __future__ import annotations

import email.utils
import json
import secrets
from dataclasses import dataclass

from .api import ApiError, Key, Reply


@dataclass
class Response:
    """Bytes on the wire, kept whole so that idempotent replays repeat them exactly."""

    status: int
    headers: list
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


def correlation_id() -> str:
    return "qb-" + secrets.token_hex(8)


def json_response(
    status: int, payload: dict, key: Key | None, simulated: bool = False, extra: dict | None = None
) -> Response:
    body = json.dumps(payload).encode()
    extra = dict(extra or {})
    # A test can set the correlation header itself, or leave it out by giving None.
    cid = (
        extra.pop("X-Correlation-ID")
        if "X-Correlation-ID" in extra
        else (payload.get("error", {}).get("correlation_id") or correlation_id())
    )
    headers = [
        ("Content-Type", "application/json; charset=utf-8"),
        ("Content-Length", str(len(body))),
        ("Date", email.utils.formatdate(usegmt=True)),
    ]
    if cid is not None:
        headers.append(("X-Correlation-ID", cid))
    if key is not None:
        headers.append(("X-API-Mode", key.mode))
    if simulated:
        headers.append(("X-API-Simulated", "true"))
    headers += list(extra.items())
    return Response(status, headers, body)


def reply_response(reply: Reply, key: Key) -> Response:
    payload = {"data": reply.data}
    if reply.meta is not None:
        payload["meta"] = reply.meta
    return json_response(reply.status, payload, key, reply.simulated)


def error_response(e: ApiError, key: Key | None) -> Response:
    err = {"code": e.code, "message": e.message, "correlation_id": correlation_id()}
    if e.details:
        err["details"] = e.details
    return json_response(e.status, {"error": err}, key, extra=e.headers)
