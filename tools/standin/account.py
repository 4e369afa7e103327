"""The account as a whole: settings, API keys, credit and prices in other currencies, promo
codes, actions, and the work that waits for a delay."""

from __future__ import annotations

import copy
import heapq
import itertools
import time
from typing import Callable

from .api import ApiError, Call, Key, Reply, invalid, route

SANDBOX_KEY_PREFIX = "qb_test_"  # keys with this prefix simulate every write

ALL_PERMISSIONS = (
    "catalog:read",
    "domains:read",
    "domains:write",
    "dns:read",
    "dns:write",
    "vps:read",
    "vps:write",
)
# Present after every reset, each with every permission.
DEFAULT_KEYS = ("qb_live_acceptance", "qb_test_sandbox")

ACCOUNT_CURRENCY = "MZN"
# Price in another currency = account price x rate, rounded to cents.
CURRENCY_RATES = {"MZN": 1.0, "USD": 0.016, "EUR": 0.015, "ZAR": 0.29}
DEFAULT_CREDIT = 100_000.0
ADD_FUNDS_URL = "https://desk.quillbay.com/billing/add-funds"
ACCOUNT_EMAIL = "owner@quillbay-customer.com"  # mail of this domain is changed only in QuillDesk
PROMO_CODES = {"WELCOME10": 0.10, "HALFPRICE": 0.50}  # code -> discount fraction

AVAILABILITY_CHECKS = 30  # per key ...
AVAILABILITY_WINDOW = 60.0  # ... in this many seconds

SETTINGS = {
    # name: default; change with configure() or by assigning the attribute
    "credit": DEFAULT_CREDIT,
    "account_email": ACCOUNT_EMAIL,
    "server_ready_delay": 0.0,  # seconds a bought server stays "pending" with power state "unknown"
    "power_delay": 0.0,  # seconds a power action stays running ("starting"/"stopping")
    "registration_delay": 0.0,  # seconds before a registered domain shows in the account
    "domain_active_delay": 0.0,  # seconds it then stays "pending_registration"
    "omit_service_id": False,  # purchase answers leave out service_id; follow the action
    "availability_limit": AVAILABILITY_CHECKS,
    "availability_window": AVAILABILITY_WINDOW,
    # A request with the idempotency key of one still in flight: "conflict" (409
    # idempotency_conflict) or "wait" (for the first one's answer, then replayed).
    "idempotency_in_flight": "conflict",
    "replay_refusals": False,  # refusals (4xx) are stored for replay too, not only successes
    # A name being registered in this account (not in it yet): its availability answers
    # "registered" or "unknown"; a new registration of it is refused (422
    # domain_not_available) or accepted and charged again.
    "pending_availability": "registered",
    "pending_registration": "refuse",
    # A DNS record equal to one of the zone (name, type, value, priority), on create or change:
    # "refuse" (409 with the code equal_record_code) or "hold" (the zone keeps both).
    "equal_records": "refuse",
    "equal_record_code": "duplicate_record",
    # Shapes of answers.
    "server_list_lag": 0.0,  # seconds the server list may lag behind the server records
    "page_size_limit": 100,  # items a page holds at most, whatever per_page asks
    "list_meta": "full",  # "absent": last pages without meta; "zero_when_empty": total_pages 0 when empty
    "purchase_outcome": "done",  # "failed": purchase actions fail (refunded, the server cancelled)
    "power_outcome": "done",  # "failed": power actions fail (the power state stays as it was)
    "domain_dates": "present",  # "absent" or "empty": registered_at, expires_at, next_due_date
    "power_known_delay": 0.0,  # seconds a bought server is "active" with power state "unknown"
}
# Settings that take one of a few values; configure() refuses any other.
CHOICES = {
    "idempotency_in_flight": ("conflict", "wait"),
    "replay_refusals": (False, True),
    "pending_availability": ("registered", "unknown"),
    "pending_registration": ("refuse", "accept"),
    "equal_records": ("refuse", "hold"),
    "list_meta": ("full", "absent", "zero_when_empty"),
    "purchase_outcome": ("done", "failed"),
    "power_outcome": ("done", "failed"),
    "domain_dates": ("present", "absent", "empty"),
}


class AccountMixin:
    """Settings, keys, money, actions and delayed work of the stand-in's one account."""

    def _reset_account(self) -> None:
        for name, default in SETTINGS.items():
            setattr(self, name, default)
        self.keys: dict = {}
        for k in DEFAULT_KEYS:
            self.add_key(k)
        self.actions: dict = {}
        self.next_action_ids: list = []  # ids to give the next actions, in order
        self._action_numbers = itertools.count(1)
        self._pending: list = []  # heap of (due, seq, fn)
        self._seq = itertools.count()

    def configure(self, **settings) -> dict:
        """Change settings by name (see SETTINGS); answers all settings."""
        with self.lock:
            for name, value in settings.items():
                if name not in SETTINGS:
                    raise ValueError(f"unknown setting {name!r}; known: {', '.join(SETTINGS)}")
                if name in CHOICES and value not in CHOICES[name]:
                    raise ValueError(f"{name} takes one of {', '.join(map(repr, CHOICES[name]))}, not {value!r}")
                setattr(self, name, value)
                hook = getattr(self, f"_on_{name}", None)  # a setting that acts when it is set
                if hook is not None:
                    hook()
            return {name: getattr(self, name) for name in SETTINGS}

    # -- keys --------------------------------------------------------------------------------

    def add_key(
        self,
        key: str,
        permissions=ALL_PERMISSIONS,
        *,
        writes_simulated: bool | None = None,
        type: str | None = None,
        mode: str | None = None,
        refuse=None,
        spending_limit: float | None = None,
    ) -> Key:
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
        k = Key(
            key,
            list(permissions),
            type or ("sandbox" if sandbox else "production"),
            mode or ("sandbox" if sandbox else "live"),
            writes_simulated,
            refusal,
            spending_limit,
        )
        with self.lock:
            self.keys[key] = k
        return k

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

    @route("GET", "/v1/token")
    def _token(self, call: Call) -> Reply:
        return Reply(call.key.token())

    # -- money -------------------------------------------------------------------------------

    def _currency(self, call: Call) -> tuple:
        cur = (call.q("currency") or ACCOUNT_CURRENCY).strip().upper()
        if cur not in CURRENCY_RATES:
            raise ApiError(
                422,
                "unsupported_currency",
                f"Prices are not available in {cur}.",
                {"field": "currency", "supported": sorted(CURRENCY_RATES)},
            )
        return cur, CURRENCY_RATES[cur]

    @staticmethod
    def _convert(prices: list, rate: float) -> list:
        return [
            {**p, "price": round(p["price"] * rate, 2), "setup_fee": round(p["setup_fee"] * rate, 2)} for p in prices
        ]

    def _charge(self, call: Call, amount: float) -> None:
        if amount > self.credit + 1e-9:
            raise ApiError(
                402,
                "insufficient_credit",
                f"The account has {self.credit:.2f} {ACCOUNT_CURRENCY} of credit; "
                f"{amount:.2f} {ACCOUNT_CURRENCY} is needed.",
                {
                    "add_funds_url": ADD_FUNDS_URL,
                    "required": amount,
                    "available": self.credit,
                    "currency": ACCOUNT_CURRENCY,
                },
            )
        limit = call.key.spending_limit
        if limit is not None and call.key.spent + amount > limit + 1e-9:
            raise ApiError(
                402,
                "spending_limit_exceeded",
                f"This key may spend {limit:.2f} {ACCOUNT_CURRENCY}; it has spent {call.key.spent:.2f}.",
                {"spending_limit": limit, "spent": call.key.spent, "required": amount},
            )

    def _pay(self, call: Call, amount: float) -> None:
        self.credit = round(self.credit - amount, 2)
        call.key.spent = round(call.key.spent + amount, 2)

    def _refund(self, key: Key, amount: float) -> None:
        self.credit = round(self.credit + amount, 2)
        key.spent = round(key.spent - amount, 2)

    @staticmethod
    def _promo(body: dict) -> float:
        code = body.get("promo_code")
        if code is None or code == "":
            return 0.0
        if not isinstance(code, str) or code.upper() not in PROMO_CODES:
            raise invalid("promo_code", f"The promo code {code!r} is not valid.", "invalid_promo_code")
        return PROMO_CODES[code.upper()]

    # -- actions and delayed work ------------------------------------------------------------

    def _new_action(self, type_: str, target: str, status: str = "running", result=None) -> dict:
        aid = self.next_action_ids.pop(0) if self.next_action_ids else f"act_{next(self._action_numbers):06d}"
        action = {"id": aid, "type": type_, "target": target, "status": status}
        if result is not None:
            action["result"] = result
        self.actions[aid] = action
        return action

    @staticmethod
    def _finish(action: dict, result=None) -> None:
        if action["status"] == "running":  # a test may have failed it meanwhile
            action["status"] = "done"
            if result is not None:
                action["result"] = result

    @staticmethod
    def _fail(action: dict, result: dict) -> None:
        if action["status"] == "running":
            action["status"] = "failed"
            action["result"] = result

    @route("GET", "/v1/actions/{id}")
    def _action(self, call: Call, id: str) -> Reply:
        action = self.actions.get(id)
        if action is None:
            raise ApiError(404, "action_not_found", f"There is no action {id}.")
        return Reply(copy.deepcopy(action))

    def _schedule(self, delay: float, fn: Callable) -> None:
        if delay and delay > 0:
            heapq.heappush(self._pending, (time.monotonic() + delay, next(self._seq), fn))
        else:
            fn()

    def _tick(self) -> None:
        now = time.monotonic()
        while self._pending and self._pending[0][0] <= now:
            heapq.heappop(self._pending)[2]()

    def complete_pending(self) -> None:
        """Finish at once everything that waits for a delay (servers, power actions, domains)."""
        with self.lock:
            while self._pending:
                heapq.heappop(self._pending)[2]()
