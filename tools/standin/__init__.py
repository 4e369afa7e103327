"""Local stand-in of the Quillbay REST API: one in-memory account served over HTTP/1.1.

The stand-in is one object, `StandIn`, put together from one class per concern:

    server.py     HttpMixin: construction options, start/stop, the path of a request, the
                  request log, the token bucket, the per-key rate limit, admin endpoints
    idempotency.py IdempotencyMixin: answers stored for replay, keys in flight
    faults.py     FaultsMixin: injected faults and their answers
    account.py    AccountMixin: settings, keys, credit and currencies, actions, delayed work
    catalogue.py  CatalogueMixin: products and TLDs
    servers.py    ServersMixin: servers, purchases, power, time zone, reverse DNS
    domains.py    DomainsMixin: availability, registration, nameservers, lock, auto-renew
    dns.py        DnsMixin: zones and records
    seeds.py      accounts to start from (demo)

api.py holds what the endpoint modules share (errors, replies, the route table) and
envelope.py the JSON envelope and headers of every answer. The mixins use one another only
through `self`; their state is created by their _reset_* method.
"""

from __future__ import annotations

import json

from .account import SETTINGS, AccountMixin
from .catalogue import CatalogueMixin
from .dns import DnsMixin
from .domains import DomainsMixin
from .faults import FaultsMixin, http_date
from .idempotency import IdempotencyMixin
from .seeds import seed_demo
from .server import HttpMixin
from .servers import ServersMixin

__all__ = ["StandIn", "http_date"]


class StandIn(
    HttpMixin, IdempotencyMixin, FaultsMixin, AccountMixin, CatalogueMixin, ServersMixin, DomainsMixin, DnsMixin
):
    """The Quillbay API over one in-memory account.

    State a test may read and change directly (hold `s.lock` when a request may run at the
    same time): `keys`, `products`, `tlds`, `servers` (id -> record), `domains` (name -> record),
    `zones` (name -> list of records), `zone_backups` (name -> list of copies), `purchases`,
    `registrations`, `actions` (id -> record), `requests` (the log), `faults`, and the
    settings listed in SETTINGS (`credit`, delays, ...).
    """

    def reset(self, seed: str | None = None) -> None:
        """A fresh account: default keys and catalogue, no servers or domains unless seeded."""
        with self.lock:
            self._reset_account()
            self._reset_catalogue()
            self._reset_servers()
            self._reset_domains()
            self._reset_dns()
            self._reset_faults()
            self._reset_traffic()
            self._reset_idempotency()
            if seed == "demo":
                seed_demo(self)
            elif seed not in (None, "", "none"):
                raise ValueError(f"unknown seed {seed!r}")

    def state(self) -> dict:
        """A JSON-ready copy of the account, for admin readers and debugging."""
        with self.lock:
            return json.loads(
                json.dumps(
                    {
                        "settings": {n: getattr(self, n) for n in SETTINGS},
                        "keys": {
                            k: {**v.token(), "spent": v.spent, "spending_limit": v.spending_limit}
                            for k, v in self.keys.items()
                        },
                        "servers": list(self.servers.values()),
                        "domains": list(self.domains.values()),
                        "zones": self.zones,
                        "zone_backups": self.zone_backups,
                        "purchases": self.purchases,
                        "registrations": self.registrations,
                        "actions": list(self.actions.values()),
                        "faults": [f.as_dict() for f in self.faults],
                        "rate_limit": self.rate_limit,
                        "token_bucket": self.token_bucket.as_dict() if self.token_bucket else None,
                        "pending": len(self._pending),
                    },
                    default=list,
                )
            )
