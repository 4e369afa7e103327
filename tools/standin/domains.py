"""The account's domains: availability, registration, nameservers, transfer lock and
auto-renew."""

from __future__ import annotations

import copy
import itertools
import math
import re
import secrets
import time
from collections import deque

from .account import ACCOUNT_CURRENCY
from .api import HOSTNAME, ApiError, Call, Reply, add_months, body_object, invalid, is_int, page, route, today

DEFAULT_NAMESERVERS = ("ns1.quillbay.net", "ns2.quillbay.net")
MIN_NAMESERVERS, MAX_NAMESERVERS = 2, 5  # a domain's nameservers
MIN_YEARS, MAX_YEARS = 1, 10  # of a registration
# Names that other accounts hold, and names whose availability the registry cannot confirm.
REGISTERED_ELSEWHERE = ("quillbay.com", "taken-elsewhere.com")
AVAILABILITY_UNKNOWN = ("unknown-status.com",)

FIRST_DOMAIN_ID = 3001
DOMAIN_FIELDS = (
    "id",
    "domain",
    "status",
    "type",
    "registered_at",
    "expires_at",
    "next_due_date",
    "period_years",
    "renewal_amount",
    "currency",
    "auto_renew",
    "premium",
    "features",
)

DATE_FIELDS = ("registered_at", "expires_at", "next_due_date")  # the setting domain_dates leaves them out

_DOMAIN = re.compile(r"^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$")


class DomainsMixin:
    """Domains: seeding and the /v1/domains endpoints other than DNS."""

    def _reset_domains(self) -> None:
        self.domains: dict = {}
        self.registrations: list = []
        self.registered_elsewhere: set = set(REGISTERED_ELSEWHERE)
        self.availability_unknown: set = set(AVAILABILITY_UNKNOWN)
        self.availability_overrides: dict = {}
        self._availability_hits: dict = {}
        self._registering: set = set()
        self._domain_ids = itertools.count(FIRST_DOMAIN_ID)

    def add_domain(
        self,
        name: str,
        *,
        status: str = "active",
        type: str = "register",
        years: int = 1,
        registered_at: str | None = None,
        expires_at: str | None = None,
        next_due_date: str | None = None,
        renewal_amount: float | None = None,
        auto_renew: bool = True,
        premium: bool = False,
        dns_management: bool | None = None,
        nameservers=DEFAULT_NAMESERVERS,
        locked: bool = True,
        id: int | None = None,
    ) -> dict:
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
            day = today()
            expires = add_months(day, 12 * years).isoformat()
            rec = {
                "id": id if id is not None else next(self._domain_ids),
                "domain": name,
                "status": status,
                "type": type,
                "registered_at": registered_at or day.isoformat(),
                "expires_at": expires_at or expires,
                "next_due_date": next_due_date or expires_at or expires,
                "period_years": years,
                "renewal_amount": renewal_amount,
                "currency": ACCOUNT_CURRENCY,
                "auto_renew": auto_renew,
                "premium": premium,
                "features": {"dns_management": dns_management},
                "nameservers": list(nameservers),
                "locked": locked,
            }
            self.domains[name] = rec
            if dns_management and name not in self.zones:
                self.zones[name] = self._new_zone(name)
            return rec

    def set_availability(self, domain: str, **fields) -> dict:
        """Override members of the availability answer for one name (None removes a member),
        e.g. set_availability("x.com", status="unknown", available=False, one_year_price=None)."""
        with self.lock:
            self.availability_overrides.setdefault(domain.strip().lower(), {}).update(fields)
            return self.availability_overrides[domain.strip().lower()]

    # -- availability ------------------------------------------------------------------------

    def _availability_of(self, name: str, rate: float = 1.0, cur: str = ACCOUNT_CURRENCY) -> dict:
        if not _DOMAIN.match(name) or len(name) > 253:
            raise invalid("domain", f"{name!r} is not a domain name.", "invalid_domain")
        tld = self._tld_of(name)
        answer = {
            "domain": name,
            "extension": tld["extension"] if tld else "." + name.rsplit(".", 1)[1],
            "currency": cur,
            "portal_only": bool(tld and tld["portal_only"]),
        }
        pending = name in self._registering and name not in self.domains
        if pending and self.pending_availability == "unknown":
            taken, unknown = False, True
        else:
            taken = name in self.domains or name in self.registered_elsewhere or pending
            unknown = name in self.availability_unknown and not taken
        if tld is None or unknown:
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

    # Registered before /v1/domains/{name}, which would take this path otherwise.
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
            raise ApiError(
                429,
                "rate_limited",
                f"At most {self.availability_limit} availability checks per " f"{self.availability_window:g} seconds.",
                {"limit": self.availability_limit, "window_seconds": self.availability_window},
                {"Retry-After": str(wait)},
            )
        hits.append(now)

    # -- domains -----------------------------------------------------------------------------

    def _domain_view(self, rec: dict) -> dict:
        view = {k: copy.deepcopy(rec[k]) for k in DOMAIN_FIELDS if k in rec}
        for k in DATE_FIELDS if self.domain_dates != "present" else ():
            if self.domain_dates == "absent":
                view.pop(k, None)
            else:
                view[k] = ""
        return view

    def _domain(self, name: str) -> dict:
        rec = self.domains.get(name.lower())
        if rec is None:
            raise ApiError(404, "domain_not_found", f"The domain {name} is not in this account.")
        return rec

    def _guard_account_mail(self, name: str, what: str) -> None:
        if name == self.account_email.rsplit("@", 1)[-1].lower():
            raise ApiError(
                403,
                "account_email_domain",
                f"{name} receives the account's email; {what} must be changed in QuillDesk.",
                # A reason, which the API documentation has the client leave out of this error's text.
                {"reason": "account_email_mail", "portal_url": "https://desk.quillbay.com/domains"},
            )

    @route("GET", "/v1/domains", "domains:read")
    def _domains(self, call: Call) -> Reply:
        return page(call, [self._domain_view(d) for d in self.domains.values()], self)

    @route("GET", "/v1/domains/{name}", "domains:read")
    def _domain_get(self, call: Call, name: str) -> Reply:
        return Reply(self._domain_view(self._domain(name)))

    @staticmethod
    def _nameserver_list(value, field_name: str = "nameservers") -> list:
        if (
            not isinstance(value, list)
            or not MIN_NAMESERVERS <= len(value) <= MAX_NAMESERVERS
            or not all(isinstance(n, str) and HOSTNAME.match(n) for n in value)
        ):
            raise invalid(
                field_name,
                f"nameservers must be a list of {MIN_NAMESERVERS} to {MAX_NAMESERVERS} host names.",
                "invalid_nameservers",
            )
        return list(value)

    @route("POST", "/v1/domains/register", "domains:write")
    def _register(self, call: Call) -> Reply:
        body = body_object(call)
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
        again = name in self._registering and self.pending_registration == "accept"
        if avail.get("status") != "available" and not again:
            raise ApiError(
                422,
                "domain_not_available",
                f"{name} cannot be registered ({avail.get('status')}).",
                {"field": "domain", "status": avail.get("status")},
            )
        tld = self._tld_of(name)
        if tld is None:
            raise invalid("domain", f"Quillbay does not sell the extension of {name}.", "unsupported_tld")
        price = self._registration_price(tld, years) if is_int(years) and MIN_YEARS <= years <= MAX_YEARS else None
        if price is None:
            raise invalid("years", f"years must be a whole number from {MIN_YEARS} to {MAX_YEARS}.", "invalid_years")
        nameservers = self._nameserver_list(body["nameservers"]) if body.get("nameservers") is not None else None
        locked = body.get("locked")
        if locked is not None and not isinstance(locked, bool):
            raise invalid("locked", "locked must be true or false.")
        amount = round(price * (1 - self._promo(body)), 2)
        answer = {"status": "pending", "domain": name, "years": years, "amount": amount, "currency": ACCOUNT_CURRENCY}
        if locked is not None:
            answer["locked"] = locked
        if call.simulated:
            return Reply(
                {"action_id": f"sim_{secrets.token_hex(6)}", **answer, "status": "simulated", "simulated": True},
                status=201,
                simulated=True,
            )
        self._charge(call, amount)
        self._pay(call, amount)
        action = self._new_action("domain.register", f"domain/{name}")
        self._registering.add(name)

        def appear():
            self._registering.discard(name)
            if name in self.domains:  # registered twice while pending: the name came once
                self._finish(action, {"domain_id": self.domains[name]["id"]})
                return
            rec = self.add_domain(
                name,
                status="pending_registration",
                years=years,
                nameservers=nameservers or DEFAULT_NAMESERVERS,
                locked=True if locked is None else locked,
            )

            def active():
                rec["status"] = "active"
                self._finish(action, {"domain_id": rec["id"]})

            self._schedule(self.domain_active_delay, active)

        self._schedule(self.registration_delay, appear)
        answer = {"action_id": action["id"], **answer, "simulated": False}
        self.registrations.append(
            {
                **answer,
                "body": copy.deepcopy(body),
                "key": call.key.key,
                "idempotency_key": call.headers.get("idempotency-key"),
            }
        )
        return Reply(answer, status=201)

    @route("GET", "/v1/domains/{name}/nameservers", "domains:read")
    def _nameservers(self, call: Call, name: str) -> Reply:
        return Reply({"nameservers": list(self._domain(name)["nameservers"])})

    @route("PUT", "/v1/domains/{name}/nameservers", "domains:write")
    def _set_nameservers(self, call: Call, name: str) -> Reply:
        rec = self._domain(name)
        wanted = self._nameserver_list(body_object(call).get("nameservers"))
        self._guard_account_mail(rec["domain"], "its nameservers")
        if not call.simulated:
            rec["nameservers"] = wanted
        return Reply({"nameservers": wanted, "simulated": call.simulated}, simulated=call.simulated)

    def _set_flag(self, call: Call, name: str, member: str) -> Reply:
        rec = self._domain(name)
        value = body_object(call).get(member)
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
