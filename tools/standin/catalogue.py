"""The catalogue: products with their billing cycles and options, and the domain extensions
(TLDs) sold with their prices."""

from __future__ import annotations

import copy

from .api import ApiError, Call, Reply, page, route


def _cycle(name: str, months: int | None, price: float, setup_fee: float = 0.0) -> dict:
    c = {"billing_cycle": name, "price": float(price), "setup_fee": float(setup_fee)}
    if months is not None:
        c["months"] = months
    return c


def _choice(cid: int, name: str, *prices: dict) -> dict:
    return {"id": cid, "name": name, "prices": list(prices)}


VPS_OPTIONS = [
    {
        "id": 11,
        "name": "Operating system",
        "default_choice_id": 111,
        "choices": [
            _choice(111, "Ubuntu 24.04"),
            _choice(112, "Debian 12"),
            _choice(113, "AlmaLinux 9"),
            _choice(114, "Windows Server 2022", _cycle("monthly", 1, 900), _cycle("annually", 12, 9600)),
        ],
    },
    {
        "id": 12,
        "name": "Data center",
        "default_choice_id": 121,
        "choices": [
            _choice(121, "Maputo"),
            _choice(122, "Johannesburg"),
            _choice(123, "Lisbon"),
        ],
    },
    {
        "id": 13,
        "name": "Extra IPv4 address",
        "default_choice_id": 131,
        "choices": [
            _choice(131, "None"),
            _choice(
                132,
                "One extra IPv4",
                _cycle("monthly", 1, 150),
                _cycle("quarterly", 3, 450),
                _cycle("annually", 12, 1800),
            ),
        ],
    },
]


def _product(
    pid,
    name,
    kind,
    group,
    cycles,
    *,
    options=(),
    purchasable=True,
    reason=None,
    free=False,
    accepts_domain=False,
    resources=None,
) -> dict:
    p = {
        "id": pid,
        "name": name,
        "kind": kind,
        "group": {"id": group[0], "name": group[1]},
        "free": free,
        "billing_cycles": list(cycles),
        "config_options": copy.deepcopy(list(options)),
        "accepts_domain": accepts_domain,
        "purchasable": purchasable,
    }
    if reason is not None:
        p["not_purchasable_reason"] = reason
    if resources is not None:
        p["resources"] = resources
    return p


def default_products() -> list:
    vps, hosting = (1, "Cloud VPS"), (2, "Web Hosting")
    return [
        _product(
            101,
            "VPS Start",
            "vps",
            vps,
            [
                _cycle("monthly", 1, 450),
                _cycle("quarterly", 3, 1290),
                _cycle("semi_annually", 6, 2520),
                _cycle("annually", 12, 4800),
            ],
            options=VPS_OPTIONS,
            resources={"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000},
        ),
        _product(
            102,
            "VPS Plus",
            "vps",
            vps,
            [_cycle("monthly", 1, 850), _cycle("annually", 12, 9000)],
            options=VPS_OPTIONS,
            resources={"vcpu": 2, "ram_gb": 4, "disk_gb": 80, "traffic_gb": 2000},
        ),
        _product(
            103,
            "VPS Pro",
            "vps",
            vps,
            [_cycle("monthly", 1, 1650, 500), _cycle("annually", 12, 17400)],
            options=VPS_OPTIONS,
            resources={"vcpu": 4, "ram_gb": 8, "disk_gb": 160, "traffic_gb": 4000},
        ),
        _product(
            104,
            "VPS Classic",
            "vps",
            vps,
            [_cycle("monthly", 1, 700)],
            options=VPS_OPTIONS,
            purchasable=False,
            reason="This plan is no longer sold; choose VPS Start or VPS Plus.",
            resources={"vcpu": 1, "ram_gb": 1, "disk_gb": 25, "traffic_gb": 500},
        ),
        _product(
            201,
            "Hosting Starter",
            "hosting",
            hosting,
            [_cycle("monthly", 1, 250), _cycle("annually", 12, 2400)],
            accepts_domain=True,
        ),
        _product(202, "Hosting Free", "hosting", hosting, [_cycle("free", None, 0)], free=True, accepts_domain=True),
        _product(
            301,
            "Dedicated E-2236",
            "dedicated",
            (3, "Dedicated Servers"),
            [_cycle("monthly", 1, 9500, 2500)],
            purchasable=False,
            reason="Dedicated servers are ordered in QuillDesk.",
        ),
        _product(401, "Reseller 10", "reseller_hosting", (4, "Reseller Hosting"), [_cycle("monthly", 1, 1200)]),
        _product(501, "Radio Stream 128", "radio", (5, "Radio"), [_cycle("monthly", 1, 600)]),
        _product(601, "AI Assistant", "ai_plan", (6, "AI Plans"), [_cycle("monthly", 1, 990)]),
        _product(
            701, "Daily Backup", "extra", (7, "Extras"), [_cycle("one_time", None, 300), _cycle("monthly", 1, 100)]
        ),
        _product(
            801, "SSL Certificate", "other", (8, "Other"), [_cycle("annually", 12, 900), _cycle("biennially", 24, 1600)]
        ),
    ]


def _prices(*pairs) -> dict:
    return {str(years): float(price) for years, price in pairs}


def _tld(ext, register, renew, transfer, *, dns=True, email=True, privacy=True, code=True, portal_only=False) -> dict:
    return {
        "extension": ext,
        "register": register,
        "renew": renew,
        "transfer": transfer,
        "features": {
            "dns_management": dns,
            "email_forwarding": email,
            "id_protection": privacy,
            "transfer_code_required": code,
        },
        "portal_only": portal_only,
    }


def default_tlds() -> list:
    return [
        _tld(
            ".com",
            _prices((1, 1100), (2, 2200), (3, 3300), (5, 5500)),
            _prices((1, 1200), (2, 2400), (3, 3600), (5, 6000)),
            _prices((1, 1100)),
        ),
        _tld(".net", _prices((1, 1250), (2, 2500)), _prices((1, 1350), (2, 2700)), _prices((1, 1250))),
        _tld(".org", _prices((1, 1150), (2, 2300)), _prices((1, 1250), (2, 2500)), _prices((1, 1150))),
        _tld(".io", _prices((1, 3500), (2, 7000)), _prices((1, 3500)), _prices((1, 3500))),
        # No transfer price: availability answers leave that price out.
        _tld(".dev", _prices((1, 1000)), _prices((1, 1000)), {}, privacy=False),
        _tld(".co.mz", _prices((1, 1500)), _prices((1, 1500)), _prices((1, 0)), code=False),
        _tld(".mz", _prices((1, 2500)), _prices((1, 2500)), _prices((1, 2500)), portal_only=True),
        # No DNS management: domains here have no zone.
        _tld(
            ".xyz",
            _prices((1, 150), (2, 1050)),
            _prices((1, 900)),
            _prices((1, 900)),
            dns=False,
            email=False,
            privacy=False,
        ),
    ]


class CatalogueMixin:
    """Products and TLDs: seeding, lookups and the /v1/catalog endpoints."""

    def _reset_catalogue(self) -> None:
        self.products: dict = {p["id"]: p for p in default_products()}
        self.tlds: dict = {t["extension"]: t for t in default_tlds()}

    def add_product(
        self,
        id: int | None = None,
        name: str | None = None,
        kind: str = "vps",
        *,
        group=(1, "Cloud VPS"),
        billing_cycles=None,
        config_options=None,
        purchasable: bool = True,
        not_purchasable_reason: str | None = None,
        free: bool = False,
        accepts_domain: bool = False,
        resources=None,
    ) -> dict:
        """Add a product. Defaults: a monthly and an annual cycle; VPS products get the VPS options."""
        with self.lock:
            pid = id if id is not None else max(self.products, default=1000) + 1
            if billing_cycles is None:
                billing_cycles = [_cycle("monthly", 1, 500), _cycle("annually", 12, 5400)]
            if config_options is None:
                config_options = VPS_OPTIONS if kind == "vps" else []
            if kind == "vps" and resources is None:
                resources = {"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000}
            p = _product(
                pid,
                name or f"Product {pid}",
                kind,
                group,
                billing_cycles,
                options=config_options,
                purchasable=purchasable,
                reason=not_purchasable_reason,
                free=free,
                accepts_domain=accepts_domain,
                resources=resources,
            )
            self.products[pid] = p
            return p

    def add_products(self, count: int, kind: str = "extra", group=(9, "Bulk")) -> list:
        """Add `count` plain products, enough to make the list span several pages."""
        return [self.add_product(name=f"Bulk item {i + 1}", kind=kind, group=group) for i in range(count)]

    def add_tld(
        self,
        extension: str,
        register=None,
        renew=None,
        transfer=None,
        *,
        dns_management: bool = True,
        transfer_code_required: bool = True,
        portal_only: bool = False,
    ) -> dict:
        with self.lock:
            t = _tld(
                extension,
                register or _prices((1, 1000)),
                renew or _prices((1, 1000)),
                transfer if transfer is not None else _prices((1, 1000)),
                dns=dns_management,
                code=transfer_code_required,
                portal_only=portal_only,
            )
            self.tlds[extension] = t
            return t

    def _tld_of(self, name: str) -> dict | None:
        best = None
        for ext, t in self.tlds.items():
            longer = best is None or len(ext) > len(best["extension"])
            if name.endswith(ext.lower()) and len(name) > len(ext) and longer:
                best = t
        return best

    @staticmethod
    def _registration_price(tld: dict, years: int) -> float | None:
        """The price of registering for `years`: the TLD's price for that many years when it lists
        one, else its one-year price plus its one-year renewal price for each further year (None
        when it has no one-year price)."""
        register = tld["register"]
        if str(years) in register:
            return register[str(years)]
        if "1" not in register:
            return None
        return round(register["1"] + tld["renew"].get("1", register["1"]) * (years - 1), 2)

    @staticmethod
    def _renewal_price(tld: dict | None, years: int) -> float:
        if not tld:
            return 0.0
        renew = tld["renew"]
        if str(years) in renew:
            return renew[str(years)]
        return round(renew.get("1", 0.0) * years, 2)

    def _product_item(self, p: dict, cur: str, rate: float) -> dict:
        return {
            "id": p["id"],
            "name": p["name"],
            "kind": p["kind"],
            "group": dict(p["group"]),
            "free": p["free"],
            "currency": cur,
            "prices": self._convert(p["billing_cycles"], rate),
            "purchasable": p["purchasable"],
        }

    @route("GET", "/v1/catalog/products", "catalog:read")
    def _products(self, call: Call) -> Reply:
        cur, rate = self._currency(call)
        kind = call.q("kind")
        items = [self._product_item(p, cur, rate) for p in self.products.values() if not kind or p["kind"] == kind]
        return page(call, items, self)

    @route("GET", "/v1/catalog/products/{id}", "catalog:read")
    def _product_detail(self, call: Call, id: str) -> Reply:
        p = self.products.get(int(id)) if id.isdigit() else None
        if p is None:
            raise ApiError(404, "product_not_found", f"There is no product {id}.")
        cur, rate = self._currency(call)
        detail = {
            "id": p["id"],
            "name": p["name"],
            "kind": p["kind"],
            "group": dict(p["group"]),
            "currency": cur,
            "billing_cycles": self._convert(p["billing_cycles"], rate),
            "config_options": [
                {**o, "choices": [{**c, "prices": self._convert(c["prices"], rate)} for c in o["choices"]]}
                for o in p["config_options"]
            ],
            "accepts_domain": p["accepts_domain"],
            "purchasable": p["purchasable"],
        }
        if p.get("not_purchasable_reason") is not None:
            detail["not_purchasable_reason"] = p["not_purchasable_reason"]
        return Reply(detail)

    @route("GET", "/v1/catalog/tlds", "catalog:read")
    def _tlds(self, call: Call) -> Reply:
        cur, rate = self._currency(call)
        ext = (call.q("extension") or "").lower()
        conv = lambda m: {y: round(v * rate, 2) for y, v in m.items()}  # noqa: E731
        return page(
            call,
            [
                {
                    "extension": t["extension"],
                    "currency": cur,
                    "register": conv(t["register"]),
                    "renew": conv(t["renew"]),
                    "transfer": conv(t["transfer"]),
                    "features": dict(t["features"]),
                }
                for t in self.tlds.values()
                if not ext or t["extension"].lower() == ext
            ],
            self,
        )
