#!/usr/bin/env python3
"""Local stand-in of the Quillbay REST API for the provider's acceptance tests and demo.

One in-memory account served over HTTP/1.1 on 127.0.0.1 (keep-alive supported), with the
endpoints the provider calls, keys with permissions, sandbox keys whose writes are simulated,
idempotent replays, rate limits and injectable faults.

In-process use (acceptance tests):

    from quillbay_standin import StandIn
    s = StandIn(port=0).start()        # port=0 picks a free port; s.base_url
    s.reset(seed="demo")               # or s.reset() for an empty account
    s.add_server(power_state="stopped")
    s.fault("POST", "/v1/services/purchase", "drop_after")
    ...
    s.stop()

As a program:

    python3 tools/quillbay_standin.py --port 18787 [--seed demo]

prints one line "ready <base url>" to stdout and serves until SIGINT or SIGTERM.

Admin endpoints for tests that run in another process live under /_standin/ (see
StandIn._admin); a request that carries an Authorization header never reaches them.
"""

from __future__ import annotations

import argparse
import copy
import datetime as dt
import email.utils
import fnmatch
import heapq
import http
import http.server
import ipaddress
import itertools
import json
import math
import re
import secrets
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable

# ---------------------------------------------------------------------------------------------
# Settings a test author looks for first.
# ---------------------------------------------------------------------------------------------

DEFAULT_PORT = 18787
SANDBOX_KEY_PREFIX = "qb_test_"      # keys with this prefix simulate every write

ALL_PERMISSIONS = (
    "catalog:read", "domains:read", "domains:write", "dns:read", "dns:write", "vps:read", "vps:write",
)
# Present after every reset, each with every permission.
DEFAULT_KEYS = ("qb_live_acceptance", "qb_test_sandbox")

ACCOUNT_CURRENCY = "MZN"
# Price in another currency = account price x rate, rounded to cents.
CURRENCY_RATES = {"MZN": 1.0, "USD": 0.016, "EUR": 0.015, "ZAR": 0.29}
DEFAULT_CREDIT = 100_000.0
ADD_FUNDS_URL = "https://desk.quillbay.com/billing/add-funds"
ACCOUNT_EMAIL = "owner@quillbay-customer.com"   # mail of this domain is changed only in QuillDesk
PROMO_CODES = {"WELCOME10": 0.10, "HALFPRICE": 0.50}  # code -> discount fraction

DEFAULT_NAMESERVERS = ("ns1.quillbay.net", "ns2.quillbay.net")
TIMEZONES = (
    "UTC", "Africa/Maputo", "Africa/Johannesburg", "Africa/Luanda", "Europe/Lisbon",
    "Europe/London", "Europe/Berlin", "America/Sao_Paulo", "America/New_York", "Asia/Tokyo",
)
DEFAULT_TIMEZONE = "UTC"
# Names that other accounts hold, and names whose availability the registry cannot confirm.
REGISTERED_ELSEWHERE = ("quillbay.com", "taken-elsewhere.com")
AVAILABILITY_UNKNOWN = ("unknown-status.com",)

AVAILABILITY_CHECKS = 30        # per key ...
AVAILABILITY_WINDOW = 60.0      # ... in this many seconds
DEFAULT_PER_PAGE = 20
MAX_PER_PAGE = 100
DEFAULT_TTL = 14400
# GET /v1/servers lists servers of these statuses (newest first); GET /v1/servers/{id} answers any.
LISTED_SERVER_STATUSES = ("active", "suspended")
RECORD_TYPES = ("A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA")

FIRST_SERVER_ID = 1001
FIRST_DOMAIN_ID = 3001
FIRST_ORDER_ID = 9001
FIRST_INVOICE_ID = 7001
FIRST_IP = ipaddress.IPv4Address("203.0.113.10")
BODY_LIMIT = 32 * 1024 * 1024   # what the client reads at most

# ---------------------------------------------------------------------------------------------
# Records and small helpers
# ---------------------------------------------------------------------------------------------


class ApiError(Exception):
    """An error answer: HTTP status plus the envelope's error object."""

    def __init__(self, status: int, code: str, message: str, details: dict | None = None,
                 headers: dict | None = None):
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
class Response:
    """Bytes on the wire, kept whole so that idempotent replays repeat them exactly."""
    status: int
    headers: list
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


@dataclass
class Key:
    key: str
    permissions: list
    type: str
    mode: str
    writes_simulated: bool
    refusal: ApiError | None = None         # every request with this key gets this error
    spending_limit: float | None = None     # in the account currency, over the key's lifetime
    spent: float = 0.0

    def token(self) -> dict:
        return {"type": self.type, "mode": self.mode, "permissions": list(self.permissions),
                "writes_simulated": self.writes_simulated}


FAULT_KINDS = ("status", "slow", "not_json", "drop_before", "drop_after", "huge", "wrong_type")
DROP_KINDS = ("drop_before", "drop_after")


@dataclass
class Fault:
    """One injected misbehaviour for the next `times` requests matching method and path."""
    method: str
    path: Any                    # fnmatch pattern on the raw path, or a compiled regex
    kind: str
    times: int = 1
    status: int = 500
    code: str | None = None
    message: str = ""
    details: dict | None = None
    error: Any = True            # True: error object from code/message; False: none; dict: as given
    retry_after: Any = None      # int seconds, or any text (an HTTP date) sent as is
    headers: dict = field(default_factory=dict)
    delay: float = 0.0           # seconds to wait before acting (every kind)
    body: Any = None             # raw body that replaces the whole answer of a "status" fault
    data: Any = ...              # for "wrong_type": the data to send instead
    partial: bool = False        # drops: send a cut-off answer instead of nothing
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


def _add_months(day: dt.date, months: int) -> dt.date:
    y, m = divmod(day.month - 1 + months, 12)
    year, month = day.year + y, m + 1
    for d in range(day.day, 0, -1):
        try:
            return dt.date(year, month, d)
        except ValueError:
            continue
    raise AssertionError("unreachable")


def _today() -> dt.date:
    return dt.datetime.now(dt.timezone.utc).date()


def _is_int(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _fingerprint(body: bytes) -> str:
    try:
        return json.dumps(json.loads(body), sort_keys=True, separators=(",", ":"))
    except ValueError:
        return body.decode("latin-1")


_LABEL = re.compile(r"^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$")
_HOSTNAME = re.compile(r"^(?=.{1,253}\.?$)([a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?\.)*"
                       r"[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?\.?$", re.IGNORECASE)
_DOMAIN = re.compile(r"^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$")


def _cycle(name: str, months: int | None, price: float, setup_fee: float = 0.0) -> dict:
    c = {"billing_cycle": name, "price": float(price), "setup_fee": float(setup_fee)}
    if months is not None:
        c["months"] = months
    return c


def _choice(cid: int, name: str, *prices: dict) -> dict:
    return {"id": cid, "name": name, "prices": list(prices)}


# ---------------------------------------------------------------------------------------------
# Default catalogue
# ---------------------------------------------------------------------------------------------

VPS_OPTIONS = [
    {"id": 11, "name": "Operating system", "default_choice_id": 111, "choices": [
        _choice(111, "Ubuntu 24.04"), _choice(112, "Debian 12"), _choice(113, "AlmaLinux 9"),
        _choice(114, "Windows Server 2022", _cycle("monthly", 1, 900), _cycle("annually", 12, 9600)),
    ]},
    {"id": 12, "name": "Data center", "default_choice_id": 121, "choices": [
        _choice(121, "Maputo"), _choice(122, "Johannesburg"), _choice(123, "Lisbon"),
    ]},
    {"id": 13, "name": "Extra IPv4 address", "default_choice_id": 131, "choices": [
        _choice(131, "None"),
        _choice(132, "One extra IPv4", _cycle("monthly", 1, 150), _cycle("quarterly", 3, 450),
                _cycle("annually", 12, 1800)),
    ]},
]


def _product(pid, name, kind, group, cycles, *, options=(), purchasable=True, reason=None,
             free=False, accepts_domain=False, resources=None) -> dict:
    p = {"id": pid, "name": name, "kind": kind, "group": {"id": group[0], "name": group[1]},
         "free": free, "billing_cycles": list(cycles), "config_options": copy.deepcopy(list(options)),
         "accepts_domain": accepts_domain, "purchasable": purchasable}
    if reason is not None:
        p["not_purchasable_reason"] = reason
    if resources is not None:
        p["resources"] = resources
    return p


def default_products() -> list:
    vps, hosting = (1, "Cloud VPS"), (2, "Web Hosting")
    return [
        _product(101, "VPS Start", "vps", vps,
                 [_cycle("monthly", 1, 450), _cycle("quarterly", 3, 1290),
                  _cycle("semi_annually", 6, 2520), _cycle("annually", 12, 4800)],
                 options=VPS_OPTIONS, resources={"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000}),
        _product(102, "VPS Plus", "vps", vps,
                 [_cycle("monthly", 1, 850), _cycle("annually", 12, 9000)],
                 options=VPS_OPTIONS, resources={"vcpu": 2, "ram_gb": 4, "disk_gb": 80, "traffic_gb": 2000}),
        _product(103, "VPS Pro", "vps", vps,
                 [_cycle("monthly", 1, 1650, 500), _cycle("annually", 12, 17400)],
                 options=VPS_OPTIONS, resources={"vcpu": 4, "ram_gb": 8, "disk_gb": 160, "traffic_gb": 4000}),
        _product(104, "VPS Classic", "vps", vps, [_cycle("monthly", 1, 700)], options=VPS_OPTIONS,
                 purchasable=False, reason="This plan is no longer sold; choose VPS Start or VPS Plus.",
                 resources={"vcpu": 1, "ram_gb": 1, "disk_gb": 25, "traffic_gb": 500}),
        _product(201, "Hosting Starter", "hosting", hosting,
                 [_cycle("monthly", 1, 250), _cycle("annually", 12, 2400)], accepts_domain=True),
        _product(202, "Hosting Free", "hosting", hosting, [_cycle("free", None, 0)], free=True,
                 accepts_domain=True),
        _product(301, "Dedicated E-2236", "dedicated", (3, "Dedicated Servers"),
                 [_cycle("monthly", 1, 9500, 2500)], purchasable=False,
                 reason="Dedicated servers are ordered in QuillDesk."),
        _product(401, "Reseller 10", "reseller_hosting", (4, "Reseller Hosting"), [_cycle("monthly", 1, 1200)]),
        _product(501, "Radio Stream 128", "radio", (5, "Radio"), [_cycle("monthly", 1, 600)]),
        _product(601, "AI Assistant", "ai_plan", (6, "AI Plans"), [_cycle("monthly", 1, 990)]),
        _product(701, "Daily Backup", "extra", (7, "Extras"),
                 [_cycle("one_time", None, 300), _cycle("monthly", 1, 100)]),
        _product(801, "SSL Certificate", "other", (8, "Other"),
                 [_cycle("annually", 12, 900), _cycle("biennially", 24, 1600)]),
    ]


def _prices(*pairs) -> dict:
    return {str(years): float(price) for years, price in pairs}


def _tld(ext, register, renew, transfer, *, dns=True, email=True, privacy=True, code=True,
         portal_only=False) -> dict:
    return {"extension": ext, "register": register, "renew": renew, "transfer": transfer,
            "features": {"dns_management": dns, "email_forwarding": email, "id_protection": privacy,
                         "transfer_code_required": code},
            "portal_only": portal_only}


def default_tlds() -> list:
    return [
        _tld(".com", _prices((1, 1100), (2, 2200), (3, 3300), (5, 5500)),
             _prices((1, 1200), (2, 2400), (3, 3600), (5, 6000)), _prices((1, 1100))),
        _tld(".net", _prices((1, 1250), (2, 2500)), _prices((1, 1350), (2, 2700)), _prices((1, 1250))),
        _tld(".org", _prices((1, 1150), (2, 2300)), _prices((1, 1250), (2, 2500)), _prices((1, 1150))),
        _tld(".io", _prices((1, 3500), (2, 7000)), _prices((1, 3500)), _prices((1, 3500))),
        # No transfer price: availability answers leave that price out.
        _tld(".dev", _prices((1, 1000)), _prices((1, 1000)), {}, privacy=False),
        _tld(".co.mz", _prices((1, 1500)), _prices((1, 1500)), _prices((1, 0)), code=False),
        _tld(".mz", _prices((1, 2500)), _prices((1, 2500)), _prices((1, 2500)), portal_only=True),
        # No DNS management: domains here have no zone.
        _tld(".xyz", _prices((1, 150), (2, 1050)), _prices((1, 900)), _prices((1, 900)),
             dns=False, email=False, privacy=False),
    ]


SERVER_FIELDS = ("id", "name", "status", "product", "ip", "power_state", "next_due_date", "additional_ips",
                 "operating_system", "location", "resources", "billing_cycle", "state_stale")
DOMAIN_FIELDS = ("id", "domain", "status", "type", "registered_at", "expires_at", "next_due_date",
                 "period_years", "renewal_amount", "currency", "auto_renew", "premium", "features")
RECORD_FIELDS = ("id", "name", "type", "value", "ttl", "priority", "read_only")
SETTINGS = {
    # name: default; change with configure() or by assigning the attribute
    "credit": DEFAULT_CREDIT,
    "account_email": ACCOUNT_EMAIL,
    "server_ready_delay": 0.0,      # seconds a bought server stays "pending" with power state "unknown"
    "power_delay": 0.0,             # seconds a power action stays running ("starting"/"stopping")
    "registration_delay": 0.0,      # seconds before a registered domain shows in the account
    "domain_active_delay": 0.0,     # seconds it then stays "pending_registration"
    "omit_service_id": False,       # purchase answers leave out service_id; follow the action
    "availability_limit": AVAILABILITY_CHECKS,
    "availability_window": AVAILABILITY_WINDOW,
}

# ---------------------------------------------------------------------------------------------
# Routing
# ---------------------------------------------------------------------------------------------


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


ROUTES: list = []


def route(method: str, pattern: str, permission: str | None = None):
    def register(fn):
        ROUTES.append(Route(method, tuple(pattern.strip("/").split("/")), fn, permission))
        return fn
    return register


# ---------------------------------------------------------------------------------------------
# The stand-in
# ---------------------------------------------------------------------------------------------


class StandIn:
    """The Quillbay API over one in-memory account.

    State a test may read and change directly (hold `s.lock` when a request may run at the
    same time): `keys`, `products`, `tlds`, `servers` (id -> record), `domains` (name -> record),
    `zones` (name -> list of records), `zone_backups` (name -> list of copies), `purchases`,
    `registrations`, `actions` (id -> record), `requests` (the log), `faults`, and the
    settings listed in SETTINGS (`credit`, delays, ...).
    """

    def __init__(self, port: int = DEFAULT_PORT, *, seed: str | None = None, verbose: bool = False):
        self.lock = threading.RLock()
        self.verbose = verbose
        self._requested_port = port
        self.port = port
        self._httpd = None
        self._thread = None
        self.reset(seed=seed)

    # -- lifecycle ---------------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "StandIn":
        self._httpd = _Server(("127.0.0.1", self._requested_port), self)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"quillbay-standin-{self.port}", daemon=True)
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

    def reset(self, seed: str | None = None) -> None:
        """A fresh account: default keys and catalogue, no servers or domains unless seeded."""
        with self.lock:
            for name, default in SETTINGS.items():
                setattr(self, name, default)
            self.keys: dict = {}
            for k in DEFAULT_KEYS:
                self.add_key(k)
            self.products: dict = {p["id"]: p for p in default_products()}
            self.tlds: dict = {t["extension"]: t for t in default_tlds()}
            self.servers: dict = {}
            self.domains: dict = {}
            self.zones: dict = {}
            self.zone_backups: dict = {}
            self.purchases: list = []
            self.registrations: list = []
            self.actions: dict = {}
            self.registered_elsewhere: set = set(REGISTERED_ELSEWHERE)
            self.availability_unknown: set = set(AVAILABILITY_UNKNOWN)
            self.availability_overrides: dict = {}
            self.next_action_ids: list = []     # ids to give the next actions, in order
            self.next_record_ids: list = []     # ids to give the next DNS records, in order
            self.requests: list = []
            self.faults: list = []
            self.rate_limit: tuple | None = None
            self._rate_hits: dict = {}
            self._availability_hits: dict = {}
            self._idempotency: dict = {}
            self._pending: list = []            # heap of (due, seq, fn)
            self._registering: set = set()
            self._seq = itertools.count()
            self._ids = {"server": itertools.count(FIRST_SERVER_ID), "domain": itertools.count(FIRST_DOMAIN_ID),
                         "order": itertools.count(FIRST_ORDER_ID), "invoice": itertools.count(FIRST_INVOICE_ID),
                         "ip": itertools.count(0), "action": itertools.count(1)}
            if seed == "demo":
                seed_demo(self)
            elif seed not in (None, "", "none"):
                raise ValueError(f"unknown seed {seed!r}")

    def configure(self, **settings) -> dict:
        """Change settings by name (see SETTINGS); answers all settings."""
        with self.lock:
            for name, value in settings.items():
                if name not in SETTINGS:
                    raise ValueError(f"unknown setting {name!r}; known: {', '.join(SETTINGS)}")
                setattr(self, name, value)
            return {name: getattr(self, name) for name in SETTINGS}

    # -- keys --------------------------------------------------------------------------------

    def add_key(self, key: str, permissions=ALL_PERMISSIONS, *, writes_simulated: bool | None = None,
                type: str | None = None, mode: str | None = None, refuse=None,
                spending_limit: float | None = None) -> Key:
        """Register an API key. Keys with the sandbox prefix simulate writes unless told otherwise.

        refuse: (status, code, message) or a dict with those keys (and details): every request
        with the key is answered with that error, e.g. (403, "key_ip_not_allowed", "...").
        """
        sandbox = key.startswith(SANDBOX_KEY_PREFIX)
        if writes_simulated is None:
            writes_simulated = sandbox
        refusal = None
        if isinstance(refuse, dict):
            refusal = ApiError(refuse["status"], refuse["code"], refuse.get("message", ""), refuse.get("details"))
        elif refuse is not None:
            refusal = ApiError(*refuse)
        k = Key(key, list(permissions), type or ("sandbox" if sandbox else "production"),
                mode or ("sandbox" if sandbox else "live"), writes_simulated, refusal, spending_limit)
        with self.lock:
            self.keys[key] = k
        return k

    # -- seeding -----------------------------------------------------------------------------

    def add_product(self, id: int | None = None, name: str | None = None, kind: str = "vps", *,
                    group=(1, "Cloud VPS"), billing_cycles=None, config_options=None, purchasable: bool = True,
                    not_purchasable_reason: str | None = None, free: bool = False,
                    accepts_domain: bool = False, resources=None) -> dict:
        """Add a product. Defaults: a monthly and an annual cycle; VPS products get the VPS options."""
        with self.lock:
            pid = id if id is not None else max(self.products, default=1000) + 1
            if billing_cycles is None:
                billing_cycles = [_cycle("monthly", 1, 500), _cycle("annually", 12, 5400)]
            if config_options is None:
                config_options = VPS_OPTIONS if kind == "vps" else []
            if kind == "vps" and resources is None:
                resources = {"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000}
            p = _product(pid, name or f"Product {pid}", kind, group, billing_cycles, options=config_options,
                         purchasable=purchasable, reason=not_purchasable_reason, free=free,
                         accepts_domain=accepts_domain, resources=resources)
            self.products[pid] = p
            return p

    def add_products(self, count: int, kind: str = "extra", group=(9, "Bulk")) -> list:
        """Add `count` plain products, enough to make the list span several pages."""
        return [self.add_product(name=f"Bulk item {i + 1}", kind=kind, group=group) for i in range(count)]

    def add_tld(self, extension: str, register=None, renew=None, transfer=None, *, dns_management: bool = True,
                transfer_code_required: bool = True, portal_only: bool = False) -> dict:
        with self.lock:
            t = _tld(extension, register or _prices((1, 1000)), renew or _prices((1, 1000)),
                     transfer if transfer is not None else _prices((1, 1000)), dns=dns_management,
                     code=transfer_code_required, portal_only=portal_only)
            self.tlds[extension] = t
            return t

    def add_server(self, id: int | None = None, *, name: str | None = None, status: str = "active",
                   product_id: int = 101, product: str | None = None, ip: str | None = None,
                   power_state: str = "running", next_due_date: Any = ..., additional_ips=(),
                   operating_system=("Ubuntu", "24.04"), location: str = "Maputo", resources=None,
                   billing_cycle: str = "monthly", state_stale: bool = False,
                   timezone: str | None = DEFAULT_TIMEZONE, reverse_dns: dict | None = None) -> dict:
        """Put a server into the account. Answers the stored record (API fields plus
        `timezone`, `reverse_dns` {ip: hostname, None for a null name} and `product_id`)."""
        with self.lock:
            sid = id if id is not None else self._next_server_id()
            p = self.products.get(product_id, {})
            rec = {
                "id": sid, "name": name if name is not None else f"vps-{sid}.quillbay.cloud",
                "status": status, "product": product if product is not None else p.get("name", "VPS"),
                "ip": ip if ip is not None else self._next_ip(), "power_state": power_state,
                "next_due_date": (_add_months(_today(), 1).isoformat() if next_due_date is ... else next_due_date),
                "additional_ips": list(additional_ips),
                "operating_system": {"name": operating_system[0], "version": operating_system[1]},
                "location": location,
                "resources": dict(resources or p.get("resources") or
                                  {"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000}),
                "billing_cycle": billing_cycle, "state_stale": state_stale,
                "timezone": timezone, "reverse_dns": dict(reverse_dns or {}), "product_id": product_id,
            }
            self.servers[sid] = rec
            return rec

    def add_domain(self, name: str, *, status: str = "active", type: str = "register", years: int = 1,
                   registered_at: str | None = None, expires_at: str | None = None,
                   next_due_date: str | None = None, renewal_amount: float | None = None,
                   auto_renew: bool = True, premium: bool = False, dns_management: bool | None = None,
                   nameservers=DEFAULT_NAMESERVERS, locked: bool = True, id: int | None = None) -> dict:
        """Put a domain into the account, with a zone (SOA and NS records) when it has DNS
        management (by default when its extension offers it). Answers the stored record (API
        fields plus `nameservers` and `locked`)."""
        name = name.strip().lower()
        with self.lock:
            tld = self._tld_of(name)
            if dns_management is None:
                dns_management = tld["features"]["dns_management"] if tld else True
            if renewal_amount is None:
                renewal_amount = self._renewal_price(tld, years)
            today = _today()
            expires = _add_months(today, 12 * years).isoformat()
            rec = {
                "id": id if id is not None else next(self._ids["domain"]), "domain": name, "status": status,
                "type": type, "registered_at": registered_at or today.isoformat(),
                "expires_at": expires_at or expires, "next_due_date": next_due_date or expires_at or expires,
                "period_years": years, "renewal_amount": renewal_amount, "currency": ACCOUNT_CURRENCY,
                "auto_renew": auto_renew, "premium": premium, "features": {"dns_management": dns_management},
                "nameservers": list(nameservers), "locked": locked,
            }
            self.domains[name] = rec
            if dns_management and name not in self.zones:
                self.zones[name] = self._new_zone(name)
            return rec

    def add_dns_record(self, domain: str, name: str, type: str, value: str, *, ttl: int = DEFAULT_TTL,
                       priority: int = 0, id: str | None = None, read_only: bool = False,
                       normalize: bool = True) -> dict:
        """Add a record to a domain's zone (creating the zone if needed), written as the API
        writes it (full name, quoted TXT...) unless normalize is False. No backup is taken."""
        domain = domain.strip().lower()
        with self.lock:
            zone = self.zones.setdefault(domain, self._new_zone(domain))
            if normalize:
                fields = self._record_input(domain, {"name": name, "type": type, "value": value, "ttl": ttl,
                                                     "priority": priority}, check_limits=False)
            else:
                fields = {"name": name, "type": type, "value": value, "ttl": ttl, "priority": priority}
            rec = {"id": id if id is not None else self._record_id(zone), **fields, "read_only": read_only}
            zone.append(rec)
            return rec

    def set_availability(self, domain: str, **fields) -> dict:
        """Override members of the availability answer for one name (None removes a member),
        e.g. set_availability("x.com", status="unknown", available=False, one_year_price=None)."""
        with self.lock:
            self.availability_overrides.setdefault(domain.strip().lower(), {}).update(fields)
            return self.availability_overrides[domain.strip().lower()]

    # -- faults, limits, log -----------------------------------------------------------------

    def fault(self, method: str, path, kind: str = "status", *, times: int = 1, status: int | None = None,
              code: str | None = None, message: str = "", details: dict | None = None, error=True,
              retry_after=None, headers: dict | None = None, delay: float = 0.0, body=None, data=...,
              partial: bool = False) -> Fault:
        """Make the next `times` requests matching method ("*" for any) and path (fnmatch
        pattern on the raw path, or a compiled regex) misbehave. Faults fire in the order they
        were added, each until used up. Kinds:

        status       answer `status` (default 500) with an error object from code/message/details
                     (code defaults from the status), or none (error=False), or `error` as given
                     (a dict), or a raw `body`; `retry_after` (seconds or a text such as
                     http_date()) and `headers` are added. Nothing changes.
        slow         wait `delay` seconds, then answer normally.
        not_json     answer 200 with a body that is not JSON. Nothing changes.
        drop_before  close the connection without an answer. Nothing changes.
        drop_after   make the change, then close without an answer (a retry with the same
                     idempotency key replays the answer).
        huge         answer 200 with a valid JSON body over 32 MiB. Nothing changes.
        wrong_type   make the change, then answer with `data` of another JSON type (or `data`).

        `delay` applies before any kind acts. A drop with partial=True sends a cut-off answer
        instead of nothing.

        A keep-alive client (libcurl) silently resends a request once when a reused connection
        closes before any byte came back, which would hide a drop. So while a drop is pending,
        idle connections are closed and every answer says "Connection: close": the dropped
        request always comes on a fresh connection and the client sees the failure.
        """
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}; known: {', '.join(FAULT_KINDS)}")
        f = Fault(method.upper(), path, kind, times, status or 500, code, message, details, error, retry_after,
                  dict(headers or {}), delay, body, data, partial)
        with self.lock:
            self.faults.append(f)
        if f.kind in DROP_KINDS and self._httpd is not None:
            self._httpd.close_idle_connections()
        return f

    def _drop_pending(self) -> bool:
        with self.lock:
            return any(f.kind in DROP_KINDS and f.remaining > 0 for f in self.faults)

    def clear_faults(self) -> None:
        with self.lock:
            self.faults.clear()

    def set_rate_limit(self, requests: int | None, window: float = 1.0) -> None:
        """At most `requests` API requests per key in any `window` seconds, then 429
        rate_limited with Retry-After; None switches the limit off."""
        with self.lock:
            self.rate_limit = None if requests is None else (requests, window)
            self._rate_hits.clear()

    def reset_limits(self) -> None:
        """Forget the requests counted by the rate limit and the availability limit."""
        with self.lock:
            self._rate_hits.clear()
            self._availability_hits.clear()

    def calls(self, method: str | None = None, path: str | None = None) -> list:
        """Logged requests, optionally only of a method and a raw path (fnmatch pattern)."""
        with self.lock:
            return [e for e in self.requests if (method is None or e["method"] == method.upper())
                    and (path is None or fnmatch.fnmatchcase(e["path"], path))]

    def clear_requests(self) -> None:
        with self.lock:
            self.requests.clear()

    def complete_pending(self) -> None:
        """Finish at once everything that waits for a delay (servers, power actions, domains)."""
        with self.lock:
            while self._pending:
                heapq.heappop(self._pending)[2]()

    def state(self) -> dict:
        """A JSON-ready copy of the account, for admin readers and debugging."""
        with self.lock:
            return json.loads(json.dumps({
                "settings": {n: getattr(self, n) for n in SETTINGS},
                "keys": {k: {**v.token(), "spent": v.spent, "spending_limit": v.spending_limit}
                         for k, v in self.keys.items()},
                "servers": list(self.servers.values()), "domains": list(self.domains.values()),
                "zones": self.zones, "zone_backups": self.zone_backups, "purchases": self.purchases,
                "registrations": self.registrations, "actions": list(self.actions.values()),
                "faults": [f.as_dict() for f in self.faults], "rate_limit": self.rate_limit,
                "pending": len(self._pending),
            }, default=list))

    # -- internal helpers --------------------------------------------------------------------

    def _next_server_id(self) -> int:
        sid = next(self._ids["server"])
        while sid in self.servers:
            sid = next(self._ids["server"])
        return sid

    def _next_ip(self) -> str:
        return str(FIRST_IP + next(self._ids["ip"]))

    def _schedule(self, delay: float, fn: Callable) -> None:
        if delay and delay > 0:
            heapq.heappush(self._pending, (time.monotonic() + delay, next(self._seq), fn))
        else:
            fn()

    def _tick(self) -> None:
        now = time.monotonic()
        while self._pending and self._pending[0][0] <= now:
            heapq.heappop(self._pending)[2]()

    def _new_action(self, type_: str, target: str, status: str = "running", result=None) -> dict:
        aid = self.next_action_ids.pop(0) if self.next_action_ids else f"act_{next(self._ids['action']):06d}"
        action = {"id": aid, "type": type_, "target": target, "status": status}
        if result is not None:
            action["result"] = result
        self.actions[aid] = action
        return action

    @staticmethod
    def _finish(action: dict, result=None) -> None:
        if action["status"] == "running":     # a test may have failed it meanwhile
            action["status"] = "done"
            if result is not None:
                action["result"] = result

    def _record_id(self, zone: list) -> str:
        taken = {r["id"] for r in zone}
        while True:
            rid = self.next_record_ids.pop(0) if self.next_record_ids else secrets.token_hex(8)
            if rid not in taken:
                return rid

    def _new_zone(self, domain: str) -> list:
        serial = _today().strftime("%Y%m%d") + "01"
        zone = [{"id": secrets.token_hex(8), "name": f"{domain}.", "type": "SOA",
                 "value": f"ns1.quillbay.net. hostmaster.quillbay.net. {serial} 7200 3600 1209600 3600",
                 "ttl": 3600, "priority": 0, "read_only": True}]
        zone += [{"id": secrets.token_hex(8), "name": f"{domain}.", "type": "NS", "value": f"{ns}.",
                  "ttl": 86400, "priority": 0, "read_only": True} for ns in DEFAULT_NAMESERVERS]
        return zone

    def _tld_of(self, name: str) -> dict | None:
        best = None
        for ext, t in self.tlds.items():
            longer = best is None or len(ext) > len(best["extension"])
            if name.endswith(ext.lower()) and len(name) > len(ext) and longer:
                best = t
        return best

    @staticmethod
    def _renewal_price(tld: dict | None, years: int) -> float:
        if not tld:
            return 0.0
        renew = tld["renew"]
        if str(years) in renew:
            return renew[str(years)]
        return round(renew.get("1", 0.0) * years, 2)

    def _currency(self, call: Call) -> tuple:
        cur = (call.q("currency") or ACCOUNT_CURRENCY).strip().upper()
        if cur not in CURRENCY_RATES:
            raise ApiError(422, "unsupported_currency", f"Prices are not available in {cur}.",
                           {"field": "currency", "supported": sorted(CURRENCY_RATES)})
        return cur, CURRENCY_RATES[cur]

    @staticmethod
    def _convert(prices: list, rate: float) -> list:
        return [{**p, "price": round(p["price"] * rate, 2), "setup_fee": round(p["setup_fee"] * rate, 2)}
                for p in prices]

    @staticmethod
    def _page(call: Call, items: list) -> Reply:
        def number(name, default):
            text = call.q(name)
            if text is None or text == "":
                return default
            if not text.isdigit() or int(text) < 1:
                raise invalid(name, f"{name} must be a whole number of 1 or more.")
            return int(text)
        page, per_page = number("page", 1), min(number("per_page", DEFAULT_PER_PAGE), MAX_PER_PAGE)
        total = len(items)
        start = (page - 1) * per_page
        return Reply(items[start:start + per_page],
                     {"page": page, "per_page": per_page, "total": total,
                      "total_pages": max(1, math.ceil(total / per_page))})

    @staticmethod
    def _body(call: Call) -> dict:
        if not isinstance(call.body, dict):
            raise ApiError(422, "validation_error", "The request body must be a JSON object.")
        return call.body

    def _charge(self, call: Call, amount: float) -> None:
        if amount > self.credit + 1e-9:
            raise ApiError(402, "insufficient_credit",
                           f"The account has {self.credit:.2f} {ACCOUNT_CURRENCY} of credit; "
                           f"{amount:.2f} {ACCOUNT_CURRENCY} is needed.",
                           {"add_funds_url": ADD_FUNDS_URL, "required": amount, "available": self.credit,
                            "currency": ACCOUNT_CURRENCY})
        limit = call.key.spending_limit
        if limit is not None and call.key.spent + amount > limit + 1e-9:
            raise ApiError(402, "spending_limit_exceeded",
                           f"This key may spend {limit:.2f} {ACCOUNT_CURRENCY}; it has spent {call.key.spent:.2f}.",
                           {"spending_limit": limit, "spent": call.key.spent, "required": amount})

    def _pay(self, call: Call, amount: float) -> None:
        self.credit = round(self.credit - amount, 2)
        call.key.spent = round(call.key.spent + amount, 2)

    @staticmethod
    def _promo(body: dict) -> float:
        code = body.get("promo_code")
        if code is None or code == "":
            return 0.0
        if not isinstance(code, str) or code.upper() not in PROMO_CODES:
            raise invalid("promo_code", f"The promo code {code!r} is not valid.", "invalid_promo_code")
        return PROMO_CODES[code.upper()]

    # =========================================================================================
    # Endpoints
    # =========================================================================================

    @route("GET", "/v1/token")
    def _token(self, call: Call) -> Reply:
        return Reply(call.key.token())

    @route("GET", "/v1/actions/{id}")
    def _action(self, call: Call, id: str) -> Reply:
        action = self.actions.get(id)
        if action is None:
            raise ApiError(404, "action_not_found", f"There is no action {id}.")
        return Reply(copy.deepcopy(action))

    # -- catalogue ---------------------------------------------------------------------------

    def _product_item(self, p: dict, cur: str, rate: float) -> dict:
        return {"id": p["id"], "name": p["name"], "kind": p["kind"], "group": dict(p["group"]), "free": p["free"],
                "currency": cur, "prices": self._convert(p["billing_cycles"], rate),
                "purchasable": p["purchasable"]}

    @route("GET", "/v1/catalog/products", "catalog:read")
    def _products(self, call: Call) -> Reply:
        cur, rate = self._currency(call)
        kind = call.q("kind")
        return self._page(call, [self._product_item(p, cur, rate) for p in self.products.values()
                                 if not kind or p["kind"] == kind])

    @route("GET", "/v1/catalog/products/{id}", "catalog:read")
    def _product_detail(self, call: Call, id: str) -> Reply:
        p = self.products.get(int(id)) if id.isdigit() else None
        if p is None:
            raise ApiError(404, "product_not_found", f"There is no product {id}.")
        cur, rate = self._currency(call)
        detail = {"id": p["id"], "name": p["name"], "kind": p["kind"], "group": dict(p["group"]), "currency": cur,
                  "billing_cycles": self._convert(p["billing_cycles"], rate),
                  "config_options": [{**o, "choices": [{**c, "prices": self._convert(c["prices"], rate)}
                                                       for c in o["choices"]]} for o in p["config_options"]],
                  "accepts_domain": p["accepts_domain"], "purchasable": p["purchasable"]}
        if p.get("not_purchasable_reason") is not None:
            detail["not_purchasable_reason"] = p["not_purchasable_reason"]
        return Reply(detail)

    @route("GET", "/v1/catalog/tlds", "catalog:read")
    def _tlds(self, call: Call) -> Reply:
        cur, rate = self._currency(call)
        ext = (call.q("extension") or "").lower()
        conv = lambda m: {y: round(v * rate, 2) for y, v in m.items()}  # noqa: E731
        return self._page(call, [
            {"extension": t["extension"], "currency": cur, "register": conv(t["register"]),
             "renew": conv(t["renew"]), "transfer": conv(t["transfer"]), "features": dict(t["features"])}
            for t in self.tlds.values() if not ext or t["extension"].lower() == ext])

    def _availability_of(self, name: str, rate: float = 1.0, cur: str = ACCOUNT_CURRENCY) -> dict:
        if not _DOMAIN.match(name) or len(name) > 253:
            raise invalid("domain", f"{name!r} is not a domain name.", "invalid_domain")
        tld = self._tld_of(name)
        answer = {"domain": name, "extension": tld["extension"] if tld else "." + name.rsplit(".", 1)[1],
                  "currency": cur, "portal_only": bool(tld and tld["portal_only"])}
        taken = name in self.domains or name in self.registered_elsewhere or name in self._registering
        if tld is None or (name in self.availability_unknown and not taken):
            answer.update(status="unknown", available=False)
        else:
            answer.update(status="registered" if taken else "available", available=not taken)
            wanted = ("renew", "transfer") if taken else ("register", "renew", "transfer")
            answer["one_year_price"] = {w: round(tld[w]["1"] * rate, 2) for w in wanted if "1" in tld[w]}
        for k, v in self.availability_overrides.get(name, {}).items():
            if v is None:
                answer.pop(k, None)
            else:
                answer[k] = v
        return answer

    @route("GET", "/v1/domains/availability", "domains:read")
    def _availability(self, call: Call) -> Reply:
        self._count_availability(call.key.key)
        cur, rate = self._currency(call)
        return Reply(self._availability_of((call.q("domain") or "").strip().lower(), rate, cur))

    def _count_availability(self, key: str) -> None:
        now = time.monotonic()
        hits = self._availability_hits.setdefault(key, deque())
        while hits and hits[0] <= now - self.availability_window:
            hits.popleft()
        if len(hits) >= self.availability_limit:
            wait = max(1, math.ceil(hits[0] + self.availability_window - now))
            raise ApiError(429, "rate_limited",
                           f"At most {self.availability_limit} availability checks per "
                           f"{self.availability_window:g} seconds.",
                           {"limit": self.availability_limit, "window_seconds": self.availability_window},
                           {"Retry-After": str(wait)})
        hits.append(now)

    # -- servers -----------------------------------------------------------------------------

    @staticmethod
    def _server_view(rec: dict) -> dict:
        return {k: copy.deepcopy(rec[k]) for k in SERVER_FIELDS if k in rec}

    def _server(self, id: str) -> dict:
        rec = self.servers.get(int(id)) if id.isdigit() else None
        if rec is None:
            raise ApiError(404, "server_not_found", f"There is no server {id} in this account.")
        return rec

    @route("GET", "/v1/servers", "vps:read")
    def _servers(self, call: Call) -> Reply:
        status = call.q("status") or None
        if status is not None and status not in LISTED_SERVER_STATUSES:
            raise invalid("status", f"status must be one of {', '.join(LISTED_SERVER_STATUSES)}.")
        wanted = (status,) if status else LISTED_SERVER_STATUSES
        return self._page(call, [self._server_view(s) for s in reversed(list(self.servers.values()))
                                 if s["status"] in wanted])

    @route("GET", "/v1/servers/{id}", "vps:read")
    def _server_get(self, call: Call, id: str) -> Reply:
        return Reply(self._server_view(self._server(id)))

    @route("POST", "/v1/services/purchase", "vps:write")
    def _purchase(self, call: Call) -> Reply:
        body = self._body(call)
        pid = body.get("product_id")
        if not _is_int(pid):
            raise invalid("product_id", "product_id must be a whole number.")
        p = self.products.get(pid)
        if p is None:
            raise invalid("product_id", f"There is no product {pid}.", "product_not_found")
        if not p["purchasable"]:
            raise invalid("product_id", p.get("not_purchasable_reason")
                          or "This product cannot be bought through the API.", "product_not_purchasable")
        cycle_name = body.get("billing_cycle")
        cycle = next((c for c in p["billing_cycles"] if c["billing_cycle"] == cycle_name), None)
        if cycle is None:
            raise ApiError(422, "invalid_billing_cycle",
                           f"{p['name']} is not sold with the billing cycle {cycle_name!r}.",
                           {"field": "billing_cycle", "offered": [c["billing_cycle"] for c in p["billing_cycles"]]})
        chosen = self._choices(p, body.get("config_options"))
        amount = cycle["price"] + cycle["setup_fee"]
        for choice in chosen.values():
            price = next((c for c in choice["prices"] if c["billing_cycle"] == cycle_name), None)
            amount += (price["price"] + price["setup_fee"]) if price else 0.0
        amount = round(amount * (1 - self._promo(body)), 2)
        name = p["name"]
        if call.simulated:
            return Reply({"action_id": f"sim_{secrets.token_hex(6)}", "status": "simulated", "simulated": True,
                          "name": name, "kind": p["kind"], "order_id": 0, "invoice_id": 0, "service_id": 0,
                          "amount": amount, "currency": ACCOUNT_CURRENCY}, status=201, simulated=True)
        self._charge(call, amount)
        self._pay(call, amount)
        order_id, invoice_id = next(self._ids["order"]), next(self._ids["invoice"])
        service_id = self._next_server_id()
        result = {"order_id": order_id, "invoice_id": invoice_id, "service_id": service_id}
        action = self._new_action("service.purchase", f"service/{service_id}", result=None)
        if p["kind"] == "vps":
            srv = self._bought_server(service_id, p, cycle, chosen)
            name = srv["name"]

            def ready():
                srv.update(status="active", power_state="running")
                self._finish(action, result)
            self._schedule(self.server_ready_delay, ready)
        else:
            self._finish(action, result)
        answer = {"action_id": action["id"], "status": "accepted", "simulated": False, "name": name,
                  "kind": p["kind"], "order_id": order_id, "invoice_id": invoice_id, "service_id": service_id,
                  "amount": amount, "currency": ACCOUNT_CURRENCY}
        if self.omit_service_id:
            del answer["service_id"]
        self.purchases.append({**answer, "service_id": service_id, "product_id": pid, "billing_cycle": cycle_name,
                               "body": copy.deepcopy(body), "key": call.key.key,
                               "idempotency_key": call.headers.get("idempotency-key")})
        return Reply(answer, status=201)

    @staticmethod
    def _choices(p: dict, options) -> dict:
        """The choice of every option of the product: as asked, else the default."""
        if options is None:
            options = {}
        if not isinstance(options, dict):
            raise invalid("config_options", "config_options must be an object of option id to choice id.")
        by_id = {str(o["id"]): o for o in p["config_options"]}
        for oid, cid in options.items():
            if oid not in by_id:
                raise ApiError(422, "invalid_config_option", f"{p['name']} has no option {oid}.",
                               {"field": "config_options", "option_id": oid})
            if not _is_int(cid) or all(c["id"] != cid for c in by_id[oid]["choices"]):
                raise ApiError(422, "invalid_config_option", f"Option {oid} has no choice {cid!r}.",
                               {"field": "config_options", "option_id": oid, "choice_id": cid})
        chosen = {}
        for oid, o in by_id.items():
            cid = options.get(oid, o["default_choice_id"])
            chosen[o["name"]] = next(c for c in o["choices"] if c["id"] == cid)
        return chosen

    def _bought_server(self, sid: int, p: dict, cycle: dict, chosen: dict) -> dict:
        os_name = chosen.get("Operating system", {"name": "Ubuntu 24.04"})["name"]
        os_parts = os_name.rsplit(" ", 1) if " " in os_name else (os_name, "")
        ip = self._next_ip()
        extra = [self._next_ip()] if chosen.get("Extra IPv4 address", {}).get("name", "None") != "None" else []
        months = cycle.get("months")
        due = _add_months(_today(), months).isoformat() if months else None
        return self.add_server(sid, status="pending", product_id=p["id"], ip=ip, power_state="unknown",
                               next_due_date=due, additional_ips=extra, operating_system=tuple(os_parts),
                               location=chosen.get("Data center", {"name": "Maputo"})["name"],
                               resources=p.get("resources"), billing_cycle=cycle["billing_cycle"])

    def _power(self, call: Call, id: str, action_word: str) -> Reply:
        srv = self._server(id)
        if srv["status"] != "active":
            raise ApiError(409, "server_not_active",
                           f"Server {id} is {srv['status']}; power actions need an active server.")
        state = srv["power_state"]
        if action_word == "start" and state in ("running", "starting", "restarting"):
            raise ApiError(409, "already_running", f"Server {id} is already {state}.")
        if action_word == "stop" and state in ("stopped", "stopping"):
            raise ApiError(409, "already_stopped", f"Server {id} is already {state}.")
        if call.simulated:
            return Reply({"action_id": f"sim_{secrets.token_hex(6)}", "status": "done", "simulated": True},
                         simulated=True)
        final = "running" if action_word == "start" else "stopped"
        action = self._new_action(f"server.{action_word}", f"server/{srv['id']}")
        srv["power_state"] = "starting" if action_word == "start" else "stopping"

        def done():
            srv["power_state"] = final
            self._finish(action, {"power_state": final})
        self._schedule(self.power_delay, done)
        return Reply({"action_id": action["id"], "status": action["status"], "simulated": False})

    @route("POST", "/v1/servers/{id}/start", "vps:write")
    def _start(self, call: Call, id: str) -> Reply:
        return self._power(call, id, "start")

    @route("POST", "/v1/servers/{id}/stop", "vps:write")
    def _stop(self, call: Call, id: str) -> Reply:
        return self._power(call, id, "stop")

    @route("GET", "/v1/servers/{id}/timezone", "vps:read")
    def _timezone(self, call: Call, id: str) -> Reply:
        return Reply({"timezone": self._server(id).get("timezone"), "available": list(TIMEZONES)})

    @route("PUT", "/v1/servers/{id}/timezone", "vps:write")
    def _set_timezone(self, call: Call, id: str) -> Reply:
        srv = self._server(id)
        tz = self._body(call).get("timezone")
        if tz not in TIMEZONES:
            raise ApiError(422, "invalid_timezone", f"{tz!r} is not an available time zone.",
                           {"field": "timezone", "available": list(TIMEZONES)})
        if call.simulated:
            return Reply({"action_id": f"sim_{secrets.token_hex(6)}", "status": "done", "simulated": True},
                         simulated=True)
        srv["timezone"] = tz
        action = self._new_action("server.timezone", f"server/{srv['id']}", "done", {"timezone": tz})
        return Reply({"action_id": action["id"], "status": "done", "simulated": False})

    @staticmethod
    def default_reverse_name(ip: str) -> str:
        return re.sub(r"[.:]+", "-", ip).strip("-") + ".rev.quillbay.net"

    @classmethod
    def _reverse_records(cls, srv: dict) -> list:
        rdns = srv["reverse_dns"]
        return [{"ip": ip, "hostname": rdns.get(ip, cls.default_reverse_name(ip))}
                for ip in [srv["ip"], *srv["additional_ips"]] if ip]

    @route("GET", "/v1/servers/{id}/reverse-dns", "vps:read")
    def _reverse_dns(self, call: Call, id: str) -> Reply:
        return Reply({"records": self._reverse_records(self._server(id))})

    @route("PUT", "/v1/servers/{id}/reverse-dns", "vps:write")
    def _set_reverse_dns(self, call: Call, id: str) -> Reply:
        srv = self._server(id)
        records = self._body(call).get("records")
        if not isinstance(records, list) or not records:
            raise invalid("records", "records must be a list of at least one {ip, hostname}.")
        own = {}
        for ip in [srv["ip"], *srv["additional_ips"]]:
            try:
                own[ipaddress.ip_address(ip)] = ip
            except ValueError:
                own[ip] = ip
        changes = {}
        for r in records:
            if not isinstance(r, dict) or not isinstance(r.get("ip"), str):
                raise invalid("records", "Every record needs an ip.")
            try:
                ip = own.get(ipaddress.ip_address(r["ip"]))
            except ValueError:
                ip = None
            if ip is None:
                raise ApiError(422, "ip_not_on_server", f"{r['ip']} is not an address of server {id}.",
                               {"field": "records", "ip": r["ip"]})
            host = r.get("hostname") or ""
            if not isinstance(host, str) or (host and not _HOSTNAME.match(host)):
                raise ApiError(422, "invalid_hostname", f"{host!r} is not a host name.",
                               {"field": "records", "ip": r["ip"]})
            changes[ip] = host
        if not call.simulated:
            for ip, host in changes.items():
                if host:
                    srv["reverse_dns"][ip] = host
                else:
                    srv["reverse_dns"].pop(ip, None)     # back to the default name
        return Reply({"records": self._reverse_records(srv), "simulated": call.simulated},
                     simulated=call.simulated)

    # -- domains -----------------------------------------------------------------------------

    @staticmethod
    def _domain_view(rec: dict) -> dict:
        return {k: copy.deepcopy(rec[k]) for k in DOMAIN_FIELDS if k in rec}

    def _domain(self, name: str) -> dict:
        rec = self.domains.get(name.lower())
        if rec is None:
            raise ApiError(404, "domain_not_found", f"The domain {name} is not in this account.")
        return rec

    def _guard_account_mail(self, name: str, what: str) -> None:
        if name == self.account_email.rsplit("@", 1)[-1].lower():
            raise ApiError(403, "account_email_domain",
                           f"{name} receives the account's email; {what} must be changed in QuillDesk.",
                           {"portal_url": "https://desk.quillbay.com/domains"})

    @route("GET", "/v1/domains", "domains:read")
    def _domains(self, call: Call) -> Reply:
        return self._page(call, [self._domain_view(d) for d in self.domains.values()])

    @route("GET", "/v1/domains/{name}", "domains:read")
    def _domain_get(self, call: Call, name: str) -> Reply:
        return Reply(self._domain_view(self._domain(name)))

    @staticmethod
    def _nameserver_list(value, field_name: str = "nameservers") -> list:
        if (not isinstance(value, list) or not 1 <= len(value) <= 13
                or not all(isinstance(n, str) and _HOSTNAME.match(n) for n in value)):
            raise invalid(field_name, "nameservers must be a list of 1 to 13 host names.", "invalid_nameservers")
        return list(value)

    @route("POST", "/v1/domains/register", "domains:write")
    def _register(self, call: Call) -> Reply:
        body = self._body(call)
        name = body.get("domain")
        if not isinstance(name, str):
            raise invalid("domain", "domain must be a text.", "invalid_domain")
        name = name.strip().lower()
        years = body.get("years")
        if name in self.domains:
            raise ApiError(409, "domain_already_in_account", f"{name} is already in this account.")
        avail = self._availability_of(name)
        if avail.get("portal_only"):
            raise ApiError(422, "portal_only", f"{name} can only be registered in QuillDesk.", {"field": "domain"})
        if avail.get("status") != "available":
            raise ApiError(422, "domain_not_available", f"{name} cannot be registered ({avail.get('status')}).",
                           {"field": "domain", "status": avail.get("status")})
        tld = self._tld_of(name)
        if tld is None:
            raise invalid("domain", f"Quillbay does not sell the extension of {name}.", "unsupported_tld")
        if not _is_int(years) or str(years) not in tld["register"]:
            raise ApiError(422, "invalid_years", f"{tld['extension']} is registered for "
                           f"{', '.join(sorted(tld['register'], key=int))} years.",
                           {"field": "years", "offered": sorted(map(int, tld["register"]))})
        nameservers = self._nameserver_list(body["nameservers"]) if body.get("nameservers") is not None else None
        locked = body.get("locked")
        if locked is not None and not isinstance(locked, bool):
            raise invalid("locked", "locked must be true or false.")
        amount = round(tld["register"][str(years)] * (1 - self._promo(body)), 2)
        answer = {"status": "pending", "domain": name, "years": years, "amount": amount, "currency": ACCOUNT_CURRENCY}
        if locked is not None:
            answer["locked"] = locked
        if call.simulated:
            return Reply({"action_id": f"sim_{secrets.token_hex(6)}", **answer, "status": "simulated",
                          "simulated": True}, status=201, simulated=True)
        self._charge(call, amount)
        self._pay(call, amount)
        action = self._new_action("domain.register", f"domain/{name}")
        self._registering.add(name)

        def appear():
            self._registering.discard(name)
            rec = self.add_domain(name, status="pending_registration", years=years,
                                  nameservers=nameservers or DEFAULT_NAMESERVERS,
                                  locked=True if locked is None else locked)

            def active():
                rec["status"] = "active"
                self._finish(action, {"domain_id": rec["id"]})
            self._schedule(self.domain_active_delay, active)
        self._schedule(self.registration_delay, appear)
        answer = {"action_id": action["id"], **answer, "simulated": False}
        self.registrations.append({**answer, "body": copy.deepcopy(body), "key": call.key.key,
                                   "idempotency_key": call.headers.get("idempotency-key")})
        return Reply(answer, status=201)

    @route("GET", "/v1/domains/{name}/nameservers", "domains:read")
    def _nameservers(self, call: Call, name: str) -> Reply:
        return Reply({"nameservers": list(self._domain(name)["nameservers"])})

    @route("PUT", "/v1/domains/{name}/nameservers", "domains:write")
    def _set_nameservers(self, call: Call, name: str) -> Reply:
        rec = self._domain(name)
        wanted = self._nameserver_list(self._body(call).get("nameservers"))
        self._guard_account_mail(rec["domain"], "its nameservers")
        if not call.simulated:
            rec["nameservers"] = wanted
        return Reply({"nameservers": wanted, "simulated": call.simulated}, simulated=call.simulated)

    def _set_flag(self, call: Call, name: str, member: str) -> Reply:
        rec = self._domain(name)
        value = self._body(call).get(member)
        if not isinstance(value, bool):
            raise invalid(member, f"{member} must be true or false.")
        if not call.simulated:
            rec[member] = value
        return Reply({member: value, "simulated": call.simulated}, simulated=call.simulated)

    @route("GET", "/v1/domains/{name}/lock", "domains:read")
    def _lock(self, call: Call, name: str) -> Reply:
        return Reply({"locked": self._domain(name)["locked"]})

    @route("PUT", "/v1/domains/{name}/lock", "domains:write")
    def _set_lock(self, call: Call, name: str) -> Reply:
        return self._set_flag(call, name, "locked")

    @route("GET", "/v1/domains/{name}/auto-renew", "domains:read")
    def _auto_renew(self, call: Call, name: str) -> Reply:
        return Reply({"auto_renew": self._domain(name)["auto_renew"]})

    @route("PUT", "/v1/domains/{name}/auto-renew", "domains:write")
    def _set_auto_renew(self, call: Call, name: str) -> Reply:
        return self._set_flag(call, name, "auto_renew")

    # -- DNS ---------------------------------------------------------------------------------

    def _zone(self, name: str) -> tuple:
        rec = self._domain(name)
        zone = self.zones.get(rec["domain"])
        if not rec["features"]["dns_management"] or zone is None:
            raise ApiError(409, "dns_management_disabled",
                           f"{rec['domain']} has no DNS management; its zone cannot be read or changed.")
        return rec["domain"], zone

    @staticmethod
    def full_name(name: str, domain: str) -> str:
        """A record name as the API writes it: lower case, absolute, with a final dot."""
        n = name.strip().lower()
        if n in ("", "@", domain, domain + "."):
            return domain + "."
        absolute = n.endswith(".")
        if absolute:
            n = n[:-1]
        if n.endswith("." + domain):
            n = n[: -len(domain) - 1]
        elif absolute:
            raise invalid("name", f"{name!r} is not inside the zone {domain}.", "invalid_record")
        labels = n.split(".")
        if not all(_LABEL.match(lb) or (lb == "*" and i == 0) for i, lb in enumerate(labels)):
            raise invalid("name", f"{name!r} is not a record name in {domain}.", "invalid_record")
        return f"{n}.{domain}."

    @staticmethod
    def written_value(type_: str, value: str) -> str:
        """A record value as the API writes it."""
        if type_ in ("A", "AAAA"):
            try:
                ip = ipaddress.ip_address(value.strip())
            except ValueError:
                ip = None
            if ip is None or ip.version != (4 if type_ == "A" else 6):
                raise invalid("value", f"{value!r} is not an IPv{4 if type_ == 'A' else 6} address.", "invalid_record")
            return str(ip)
        if type_ in ("CNAME", "MX", "NS"):
            v = value.strip().lower()
            if not _HOSTNAME.match(v):
                raise invalid("value", f"{value!r} is not a host name.", "invalid_record")
            return v if v.endswith(".") else v + "."
        if type_ == "TXT":
            if value == "":
                raise invalid("value", "A TXT record needs a text.", "invalid_record")
            quoted = len(value) >= 2 and value.startswith('"') and value.endswith('"')
            return value if quoted else f'"{value}"'
        v = value.strip()
        parts = v.split()
        if type_ == "SRV" and (len(parts) != 3 or not all(p.isdigit() and int(p) < 65536 for p in parts[:2])):
            raise invalid("value", "An SRV value is 'weight port target'.", "invalid_record")
        if type_ == "CAA" and (len(parts) < 2 or parts[0].lower() not in ("issue", "issuewild", "iodef")):
            raise invalid("value", "A CAA value is 'tag value' with the tag issue, issuewild or iodef.",
                          "invalid_record")
        return v

    def _record_input(self, domain: str, body: dict, check_limits: bool = True) -> dict:
        type_ = body.get("type")
        if not isinstance(type_, str) or type_.upper() not in RECORD_TYPES:
            raise invalid("type", f"type must be one of {', '.join(RECORD_TYPES)}.", "invalid_record")
        type_ = type_.upper()
        name, value = body.get("name", ""), body.get("value")
        if not isinstance(name, str) or not isinstance(value, str):
            raise invalid("value", "name and value must be texts.", "invalid_record")
        ttl = body.get("ttl", DEFAULT_TTL)
        priority = body.get("priority", 0)
        if not _is_int(ttl) or (check_limits and not 60 <= ttl <= 604800):
            raise invalid("ttl", "ttl must be a whole number of seconds from 60 to 604800.", "invalid_record")
        if not _is_int(priority) or not 0 <= priority <= 65535:
            raise invalid("priority", "priority must be a whole number from 0 to 65535.", "invalid_record")
        return {"name": self.full_name(name, domain), "type": type_, "value": self.written_value(type_, value),
                "ttl": ttl, "priority": priority}

    def _backup(self, domain: str, zone: list, reason: str) -> None:
        self.zone_backups.setdefault(domain, []).append(
            {"taken_at": dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds"),
             "reason": reason, "records": copy.deepcopy(zone)})

    @staticmethod
    def _duplicate(zone: list, rec: dict, skip_id: str | None = None) -> None:
        for r in zone:
            if r["id"] != skip_id and all(r[k] == rec[k] for k in ("name", "type", "value", "priority")):
                raise ApiError(409, "duplicate_record", f"The zone already has this record (id {r['id']}).",
                               {"id": r["id"]})

    def _record(self, zone: list, id: str) -> dict:
        rec = next((r for r in zone if r["id"] == id), None)
        if rec is None:
            raise ApiError(404, "record_not_found", f"There is no record {id} in this zone.")
        return rec

    @staticmethod
    def _record_view(rec: dict, simulated: bool | None = None) -> dict:
        view = {k: rec[k] for k in RECORD_FIELDS}
        if simulated is not None:
            view["simulated"] = simulated
        return view

    @route("GET", "/v1/domains/{name}/dns", "dns:read")
    def _dns(self, call: Call, name: str) -> Reply:
        return Reply([self._record_view(r) for r in self._zone(name)[1]])

    @route("GET", "/v1/domains/{name}/dns/{id}", "dns:read")
    def _dns_get(self, call: Call, name: str, id: str) -> Reply:
        return Reply(self._record_view(self._record(self._zone(name)[1], id)))

    @route("POST", "/v1/domains/{name}/dns", "dns:write")
    def _dns_create(self, call: Call, name: str) -> Reply:
        domain, zone = self._zone(name)
        fields = self._record_input(domain, self._body(call))
        if fields["type"] == "MX":
            self._guard_account_mail(domain, "its MX records")
        rec = {"id": self._record_id(zone), **fields, "read_only": False}
        self._duplicate(zone, rec)
        if not call.simulated:
            self._backup(domain, zone, f"create {rec['id']}")
            zone.append(rec)
        return Reply(self._record_view(rec, call.simulated), status=201, simulated=call.simulated)

    @route("PUT", "/v1/domains/{name}/dns/{id}", "dns:write")
    def _dns_update(self, call: Call, name: str, id: str) -> Reply:
        domain, zone = self._zone(name)
        old = self._record(zone, id)
        if old["read_only"]:
            raise ApiError(409, "record_read_only", f"Record {id} ({old['type']}) cannot be changed.")
        fields = self._record_input(domain, self._body(call))
        if fields["type"] != old["type"]:
            raise invalid("type", f"The type of a record cannot change ({old['type']} to {fields['type']}); "
                          "delete it and create another.", "type_change_not_allowed")
        if "MX" in (fields["type"], old["type"]):
            self._guard_account_mail(domain, "its MX records")
        identity_changed = any(fields[k] != old[k] for k in ("name", "value", "priority"))
        new = {**old, **fields, "id": self._record_id(zone) if identity_changed else old["id"]}
        self._duplicate(zone, new, skip_id=old["id"])
        if not call.simulated:
            self._backup(domain, zone, f"update {id}")
            zone[zone.index(old)] = new
        return Reply(self._record_view(new, call.simulated), simulated=call.simulated)

    @route("DELETE", "/v1/domains/{name}/dns/{id}", "dns:write")
    def _dns_delete(self, call: Call, name: str, id: str) -> Reply:
        domain, zone = self._zone(name)
        rec = self._record(zone, id)
        if rec["read_only"]:
            raise ApiError(409, "record_read_only", f"Record {id} ({rec['type']}) cannot be deleted.")
        if rec["type"] == "MX":
            self._guard_account_mail(domain, "its MX records")
        if not call.simulated:
            self._backup(domain, zone, f"delete {id}")
            zone.remove(rec)
        return Reply({"id": id, "deleted": True, "simulated": call.simulated}, simulated=call.simulated)

    # =========================================================================================
    # Request processing (called by the HTTP handler)
    # =========================================================================================

    def _log(self, method: str, raw_path: str, raw_query: str, headers, body: bytes) -> dict:
        key = _bearer(headers.get("Authorization"))
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        entry = {"seq": None, "time": time.time(), "method": method, "path": raw_path,
                 "query": urllib.parse.parse_qs(raw_query, keep_blank_values=True), "raw_query": raw_query,
                 "headers": {k.lower(): v for k, v in headers.items()}, "body": parsed, "key": key,
                 "status": None, "fault": None, "replayed": False, "correlation_id": None,
                 "response_bytes": None, "served_in": None}
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
        return entry

    def _take_fault(self, method: str, raw_path: str) -> Fault | None:
        with self.lock:
            for f in self.faults:
                if f.matches(method, raw_path):
                    f.fired += 1
                    return f
        return None

    def _serve(self, method: str, raw_path: str, headers, body: bytes, entry: dict) -> Response:
        """Everything but faults: rate limit, key, route, permission, idempotency, endpoint."""
        key_text = entry["key"]
        with self.lock:
            self._tick()
            key = None
            try:
                self._check_rate(key_text)
                key = self._authenticate(key_text)
                rt, params = self._route(method, raw_path)
                if rt.permission and rt.permission not in key.permissions:
                    raise ApiError(403, "insufficient_scope", rt.permission,
                                   {"required": rt.permission, "granted": list(key.permissions)})
                idem = headers.get("Idempotency-Key") if method != "GET" else None
                slot = (key.key, method, raw_path, idem)
                if idem:
                    stored = self._idempotency.get(slot)
                    if stored is not None:
                        if stored[0] != _fingerprint(body):
                            raise ApiError(409, "idempotency_conflict",
                                           "This Idempotency-Key was used with another request body.")
                        entry["replayed"] = True
                        return stored[1]
                parsed = None
                if method in ("POST", "PUT", "PATCH") and body:
                    try:
                        parsed = json.loads(body)
                    except ValueError:
                        raise ApiError(400, "invalid_json", "The request body is not JSON.")
                call = Call(entry["query"], entry["headers"], parsed, key)
                reply = rt.handler(self, call, **params)
                resp = _reply_response(reply, key)
                if idem and resp.status < 500:
                    self._idempotency[slot] = (_fingerprint(body), resp)
                return resp
            except ApiError as e:
                return _error_response(e, key)
            except Exception as e:  # a bug here must show as a 500, not as a dropped connection
                traceback.print_exc()
                return _error_response(ApiError(500, "internal_error", f"stand-in failure: {e!r}"), key)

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
            raise ApiError(429, "rate_limited", f"At most {limit} requests per {window:g} seconds.",
                           {"limit": limit, "window_seconds": window}, {"Retry-After": str(wait)})
        hits.append(now)

    def _authenticate(self, key_text: str | None) -> Key:
        if not key_text:
            raise ApiError(401, "unauthorized", "Send the API key as 'Authorization: Bearer <key>'.")
        key = self.keys.get(key_text)
        if key is None:
            raise ApiError(401, "unauthorized", "The API key is not valid, revoked or expired.")
        if key.refusal is not None:
            r = key.refusal
            raise ApiError(r.status, r.code, r.message, r.details, r.headers)
        return key

    @staticmethod
    def _route(method: str, raw_path: str) -> tuple:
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

    # -- admin -------------------------------------------------------------------------------

    # Methods that POST /_standin/call/<name> may run, with the JSON body as keyword arguments.
    ADMIN_CALLS = ("reset", "configure", "add_key", "add_product", "add_products", "add_tld", "add_server",
                   "add_domain", "add_dns_record", "set_availability", "fault", "clear_faults",
                   "set_rate_limit", "reset_limits", "complete_pending", "clear_requests")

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


def _bearer(value: str | None) -> str | None:
    if not value:
        return None
    scheme, _, token = value.strip().partition(" ")
    if scheme.lower() != "bearer":
        return None
    return token.strip() or None


def _json_response(status: int, payload: dict, key: Key | None, simulated: bool = False,
                   extra: dict | None = None) -> Response:
    body = json.dumps(payload).encode()
    extra = dict(extra or {})
    # A test can set the correlation header itself, or leave it out by giving None.
    cid = extra.pop("X-Correlation-ID") if "X-Correlation-ID" in extra else (
        payload.get("error", {}).get("correlation_id") or _correlation_id())
    headers = [("Content-Type", "application/json; charset=utf-8"), ("Content-Length", str(len(body))),
               ("Date", email.utils.formatdate(usegmt=True))]
    if cid is not None:
        headers.append(("X-Correlation-ID", cid))
    if key is not None:
        headers.append(("X-API-Mode", key.mode))
    if simulated:
        headers.append(("X-API-Simulated", "true"))
    headers += list(extra.items())
    return Response(status, headers, body)


def _correlation_id() -> str:
    return "qb-" + secrets.token_hex(8)


def _reply_response(reply: Reply, key: Key) -> Response:
    payload = {"data": reply.data}
    if reply.meta is not None:
        payload["meta"] = reply.meta
    return _json_response(reply.status, payload, key, reply.simulated)


def _error_response(e: ApiError, key: Key | None) -> Response:
    err = {"code": e.code, "message": e.message, "correlation_id": _correlation_id()}
    if e.details:
        err["details"] = e.details
    return _json_response(e.status, {"error": err}, key, extra=e.headers)


def _default_code(status: int) -> str:
    special = {429: "rate_limited", 500: "internal_error"}
    if status in special:
        return special[status]
    try:
        return re.sub(r"[^a-z0-9]+", "_", http.HTTPStatus(status).phrase.lower()).strip("_")
    except ValueError:
        return f"http_{status}"


def _fault_response(f: Fault) -> Response:
    extra = dict(f.headers)
    if f.retry_after is not None:
        extra["Retry-After"] = (str(int(f.retry_after)) if isinstance(f.retry_after, (int, float))
                                else str(f.retry_after))
    if f.kind == "not_json":
        body = b"<html><body>Bad gateway: the upstream answered nothing useful</body></html>"
        return Response(200, [("Content-Type", "text/html"), ("Content-Length", str(len(body))),
                              ("X-Correlation-ID", _correlation_id()), *extra.items()], body)
    if f.kind == "huge":
        return Response(200, [("Content-Type", "application/json"), ("Content-Length", str(len(_huge_body()))),
                              ("X-Correlation-ID", _correlation_id()), *extra.items()], _huge_body())
    if f.body is not None:
        body = f.body.encode() if isinstance(f.body, str) else bytes(f.body)
        ctype = "application/json" if body[:1] in (b"{", b"[") else "text/plain"
        return Response(f.status, [("Content-Type", ctype), ("Content-Length", str(len(body))),
                                   ("X-Correlation-ID", _correlation_id()), *extra.items()], body)
    if f.error is False:
        return _json_response(f.status, {}, None, extra=extra)
    if isinstance(f.error, dict):
        return _json_response(f.status, {"error": f.error}, None, extra=extra)
    message = f.message
    if not message:
        try:
            message = http.HTTPStatus(f.status).phrase
        except ValueError:
            message = ""
    return _error_response(ApiError(f.status, f.code or _default_code(f.status), message, f.details, extra), None)


_HUGE: list = []


def _huge_body() -> bytes:
    if not _HUGE:
        filler = BODY_LIMIT + 64 * 1024
        _HUGE.append(b'{"data":{"padding":"' + b"x" * filler + b'"}}')
    return _HUGE[0]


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


# ---------------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------------


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128    # Terraform opens many connections at once

    def __init__(self, address, standin: StandIn):
        self.standin = standin
        self._connections: dict = {}    # socket -> busy with a request
        self._conn_lock = threading.Lock()
        super().__init__(address, _Handler)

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
    timeout = 300   # an idle kept-alive connection is closed after this many seconds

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
        s: StandIn = self.server.standin
        raw_path, _, raw_query = self.path.partition("?")
        body = self._read_body()
        if raw_path.startswith("/_standin/"):
            return self._admin(s, method, raw_path, raw_query, body)
        entry = s._log(method, raw_path, raw_query, self.headers, body)
        fault = s._take_fault(method, raw_path)
        if fault is not None:
            entry["fault"] = fault.kind
            if fault.delay:
                time.sleep(fault.delay)
            if fault.kind == "drop_before":
                return self._drop(fault)
            if fault.kind in ("status", "not_json", "huge"):
                return self._send(_fault_response(fault), entry)
        resp = s._serve(method, raw_path, self.headers, body, entry)
        if fault is not None and fault.kind == "drop_after":
            entry["status"] = resp.status     # what the client would have seen
            return self._drop(fault)
        if fault is not None and fault.kind == "wrong_type":
            resp = _wrong_type(resp, fault.data)
        self._send(resp, entry)

    def _send(self, resp: Response, entry: dict | None = None) -> None:
        if entry is not None:
            entry["status"] = resp.status
            entry["correlation_id"] = resp.header("X-Correlation-ID")
        try:
            self.send_response_only(resp.status)
            for k, v in resp.headers:
                self.send_header(k, v)
            if self.server.standin._drop_pending():
                self.send_header("Connection", "close")
            self.end_headers()
            view = memoryview(resp.body)
            for i in range(0, len(view), 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        if entry is not None:
            entry["response_bytes"] = len(resp.body)
            entry["served_in"] = time.time() - entry["time"]

    def _drop(self, fault: Fault) -> None:
        self.close_connection = True
        try:
            if fault.partial:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 4096\r\n\r\n{\"data\":")
                self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _admin(self, s: StandIn, method: str, raw_path: str, raw_query: str, body: bytes) -> None:
        if self.headers.get("Authorization"):
            status, payload = 404, {"error": "admin endpoints take no API key"}
        else:
            try:
                status, payload = s._admin(method, raw_path, raw_query, body)
            except (TypeError, ValueError, KeyError) as e:
                status, payload = 400, {"error": f"{type(e).__name__}: {e}"}
        data = json.dumps(payload).encode()
        self._send(Response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))], data))


# ---------------------------------------------------------------------------------------------
# Demo account
# ---------------------------------------------------------------------------------------------

DEMO_DOMAIN = "quillbay-demo.com"


def seed_demo(s: StandIn) -> None:
    """An account for examples/quickstart: credit to buy a VPS and register a domain, and a few
    existing servers and a domain with records to adopt, import or list."""
    s.credit = 500_000.0
    s.add_server(4101, name="demo-web-1", product_id=101, power_state="running", location="Maputo",
                 additional_ips=["198.51.100.21"], reverse_dns={"203.0.113.200": "web.quillbay-demo.com"},
                 ip="203.0.113.200")
    s.add_server(4102, name="demo-db-1", product_id=103, power_state="stopped", location="Johannesburg",
                 operating_system=("Debian", "12"), timezone="Africa/Maputo", ip="203.0.113.201")
    s.add_server(4103, name="demo-old-1", product_id=104, status="suspended", power_state="stopped",
                 location="Lisbon", ip="203.0.113.202")
    s.add_domain(DEMO_DOMAIN, years=2, auto_renew=True, locked=True)
    s.add_dns_record(DEMO_DOMAIN, "www", "A", "203.0.113.200", ttl=3600)
    s.add_dns_record(DEMO_DOMAIN, "@", "MX", "mail.quillbay-demo.com", priority=10)
    s.add_dns_record(DEMO_DOMAIN, "@", "TXT", "v=spf1 include:_spf.quillbay.net ~all")
    s.add_domain("quillbay-demo.xyz", auto_renew=False, locked=False)


# ---------------------------------------------------------------------------------------------
# Program
# ---------------------------------------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve the local stand-in of the Quillbay API on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT}; 0 = any free)")
    parser.add_argument("--seed", choices=("none", "demo"), default="none", help="initial account")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)
    s = StandIn(port=args.port, seed=args.seed, verbose=args.verbose).start()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print(f"ready {s.base_url}", flush=True)
    while not stop.wait(0.5):
        pass
    s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
