"""What every endpoint module shares: error answers, replies, the call, API keys, the route
table and small helpers (paging, dates, names)."""

from __future__ import annotations

import datetime as dt
import math
import re
import urllib.parse
from dataclasses import dataclass
from typing import Any, Callable

DEFAULT_PER_PAGE = 20
MAX_PER_PAGE = 100


class ApiError(Exception):
    """An error answer: HTTP status plus the envelope's error object."""

    def __init__(self, status: int, code: str, message: str, details: dict | None = None, headers: dict | None = None):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message = status, code, message
        self.details, self.headers = details, headers or {}


def invalid(field_name: str, message: str, code: str = "validation_error") -> ApiError:
    return ApiError(422, code, message, {"field": field_name})


@dataclass
class Reply:
    """What an endpoint answers on success: the envelope's data and meta."""

    data: Any
    meta: dict | None = None
    status: int = 200
    simulated: bool = False


@dataclass
class Key:
    key: str
    permissions: list
    type: str
    mode: str
    writes_simulated: bool
    refusal: ApiError | None = None  # every request with this key gets this error
    spending_limit: float | None = None  # in the account currency, over the key's lifetime
    spent: float = 0.0

    def token(self) -> dict:
        return {
            "type": self.type,
            "mode": self.mode,
            "permissions": list(self.permissions),
            "writes_simulated": self.writes_simulated,
        }


@dataclass
class Call:
    """One API request as an endpoint sees it."""

    query: dict
    headers: dict
    body: Any
    key: Key

    @property
    def simulated(self) -> bool:
        return self.key.writes_simulated

    def q(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[0] if values else default


# ---------------------------------------------------------------------------------------------
# Routing
# ---------------------------------------------------------------------------------------------


@dataclass
class Route:
    method: str
    segments: tuple
    handler: Callable
    permission: str | None

    def match(self, segments: list) -> dict | None:
        if len(segments) != len(self.segments):
            return None
        params = {}
        for pattern, raw in zip(self.segments, segments):
            if pattern.startswith("{"):
                params[pattern[1:-1]] = urllib.parse.unquote(raw)
            elif pattern != raw:
                return None
        return params


# Filled by @route as the endpoint modules are imported; the first match wins, so a literal
# segment ("/v1/domains/availability") is registered before a parameter in the same place.
ROUTES: list = []


def route(method: str, pattern: str, permission: str | None = None):
    """Register an endpoint: a method of the stand-in called as handler(standin, call, **params)."""

    def register(fn):
        ROUTES.append(Route(method, tuple(pattern.strip("/").split("/")), fn, permission))
        return fn

    return register


def find_route(method: str, raw_path: str) -> tuple:
    """The route for a request and its path parameters (unescaped), else a 404 or 405."""
    segments = raw_path.strip("/").split("/")
    other_method = False
    for rt in ROUTES:
        params = rt.match(segments)
        if params is None:
            continue
        if rt.method == method:
            return rt, params
        other_method = True
    if other_method:
        raise ApiError(405, "method_not_allowed", f"{method} is not allowed on {raw_path}.")
    raise ApiError(404, "not_found", f"There is no endpoint {method} {raw_path}.")


# ---------------------------------------------------------------------------------------------
# Helpers for endpoints
# ---------------------------------------------------------------------------------------------


def page(call: Call, items: list, settings) -> Reply:
    """One page of a list, from the query's `page` and `per_page`, shaped by the stand-in's
    settings: at most `settings.page_size_limit` items a page, and `meta` as `settings.list_meta`
    says ("full"; "absent": none on the last page, the only one of a list that fits in one;
    "zero_when_empty": `total_pages` 0 for an empty list)."""

    def number(name, default):
        text = call.q(name)
        if text is None or text == "":
            return default
        if not text.isdigit() or int(text) < 1:
            raise invalid(name, f"{name} must be a whole number of 1 or more.")
        return int(text)

    page = number("page", 1)
    per_page = min(number("per_page", DEFAULT_PER_PAGE), MAX_PER_PAGE, settings.page_size_limit)
    total = len(items)
    start = (page - 1) * per_page
    total_pages = math.ceil(total / per_page)
    if settings.list_meta != "zero_when_empty":
        total_pages = max(1, total_pages)
    meta = {"page": page, "per_page": per_page, "total": total, "total_pages": total_pages}
    last = page >= total_pages
    return Reply(items[start : start + per_page], None if settings.list_meta == "absent" and last else meta)


def body_object(call: Call) -> dict:
    if not isinstance(call.body, dict):
        raise ApiError(422, "validation_error", "The request body must be a JSON object.")
    return call.body


def add_months(day: dt.date, months: int) -> dt.date:
    y, m = divmod(day.month - 1 + months, 12)
    year, month = day.year + y, m + 1
    for d in range(day.day, 0, -1):
        try:
            return dt.date(year, month, d)
        except ValueError:
            continue
    raise AssertionError("unreachable")


def today() -> dt.date:
    return dt.datetime.now(dt.timezone.utc).date()


def is_int(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


HOSTNAME = re.compile(
    r"^(?=.{1,253}\.?$)([a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?\.)*" r"[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?\.?$",
    re.IGNORECASE,
)
