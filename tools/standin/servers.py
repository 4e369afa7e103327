"""The account's servers (VPS): listing, purchases, power actions, time zone and reverse DNS."""

from __future__ import annotations

import copy
import ipaddress
import itertools
import re
import secrets
from typing import Any

from .account import ACCOUNT_CURRENCY
from .api import HOSTNAME, ApiError, Call, Reply, add_months, body_object, invalid, is_int, page, route, today

TIMEZONES = (
    "UTC",
    "Africa/Maputo",
    "Africa/Johannesburg",
    "Africa/Luanda",
    "Europe/Lisbon",
    "Europe/London",
    "Europe/Berlin",
    "America/Sao_Paulo",
    "America/New_York",
    "Asia/Tokyo",
)
DEFAULT_TIMEZONE = "UTC"
# GET /v1/servers lists servers of these statuses (newest first); GET /v1/servers/{id} answers any.
LISTED_SERVER_STATUSES = ("active", "suspended")

FIRST_SERVER_ID = 1001
FIRST_ORDER_ID = 9001
FIRST_INVOICE_ID = 7001
FIRST_IP = ipaddress.IPv4Address("203.0.113.10")

SERVER_FIELDS = (
    "id",
    "name",
    "status",
    "product",
    "ip",
    "power_state",
    "next_due_date",
    "additional_ips",
    "operating_system",
    "location",
    "resources",
    "billing_cycle",
    "state_stale",
)


class ServersMixin:
    """Servers and purchases: seeding and the /v1/servers and /v1/services endpoints."""

    def _reset_servers(self) -> None:
        self.servers: dict = {}
        self.purchases: list = []
        self._list_copy: list | None = None  # what the server list shows under server_list_lag
        self._server_ids = itertools.count(FIRST_SERVER_ID)
        self._ip_numbers = itertools.count(0)
        self._order_ids = itertools.count(FIRST_ORDER_ID)
        self._invoice_ids = itertools.count(FIRST_INVOICE_ID)

    def add_server(
        self,
        id: int | None = None,
        *,
        name: str | None = None,
        status: str = "active",
        product_id: int = 101,
        product: str | None = None,
        ip: str | None = None,
        power_state: str = "running",
        next_due_date: Any = ...,
        additional_ips=(),
        operating_system=("Ubuntu", "24.04"),
        location: str = "Maputo",
        resources=None,
        billing_cycle: str = "monthly",
        state_stale: bool = False,
        timezone: str | None = DEFAULT_TIMEZONE,
        reverse_dns: dict | None = None,
    ) -> dict:
        """Put a server into the account. Answers the stored record (API fields plus
        `timezone`, `reverse_dns` {ip: hostname, None for a null name} and `product_id`)."""
        with self.lock:
            sid = id if id is not None else self._next_server_id()
            p = self.products.get(product_id, {})
            rec = {
                "id": sid,
                "name": name if name is not None else f"vps-{sid}.quillbay.cloud",
                "status": status,
                "product": product if product is not None else p.get("name", "VPS"),
                "ip": ip if ip is not None else self._next_ip(),
                "power_state": power_state,
                "next_due_date": (add_months(today(), 1).isoformat() if next_due_date is ... else next_due_date),
                "additional_ips": list(additional_ips),
                "operating_system": {"name": operating_system[0], "version": operating_system[1]},
                "location": location,
                "resources": dict(
                    resources or p.get("resources") or {"vcpu": 1, "ram_gb": 2, "disk_gb": 40, "traffic_gb": 1000}
                ),
                "billing_cycle": billing_cycle,
                "state_stale": state_stale,
                "timezone": timezone,
                "reverse_dns": dict(reverse_dns or {}),
                "product_id": product_id,
            }
            self.servers[sid] = rec
            return rec

    def _next_server_id(self) -> int:
        sid = next(self._server_ids)
        while sid in self.servers:
            sid = next(self._server_ids)
        return sid

    def _next_ip(self) -> str:
        return str(FIRST_IP + next(self._ip_numbers))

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
        return page(call, [v for v in self._listed_servers() if v["status"] in wanted], self)

    def _listed_servers(self) -> list:
        """Every server as the list shows it, newest first: the records as they are, or with
        server_list_lag a copy of them up to that many seconds old, with state_stale true on
        each server whose record has changed since (a server bought since is not in it)."""
        if not self.server_list_lag:
            return [self._server_view(s) for s in reversed(list(self.servers.values()))]
        if self._list_copy is None:
            self._on_server_list_lag()
        now = {sid: self._server_view(s) for sid, s in self.servers.items()}
        return [{**v, "state_stale": v["state_stale"] or v != now.get(v["id"])} for v in self._list_copy]

    def _on_server_list_lag(self) -> None:
        """Takes the copy that the server list shows (configure() calls it when the lag is set);
        it is dropped once server_list_lag seconds old, and the next listing takes another."""
        listed = self._list_copy = [self._server_view(s) for s in reversed(list(self.servers.values()))]

        def expire():
            if self._list_copy is listed:
                self._list_copy = None

        self._schedule(self.server_list_lag, expire)

    @route("GET", "/v1/servers/{id}", "vps:read")
    def _server_get(self, call: Call, id: str) -> Reply:
        return Reply(self._server_view(self._server(id)))

    # -- purchases ---------------------------------------------------------------------------

    @route("POST", "/v1/services/purchase", "vps:write")
    def _purchase(self, call: Call) -> Reply:
        body = body_object(call)
        pid = body.get("product_id")
        if not is_int(pid):
            raise invalid("product_id", "product_id must be a whole number.")
        p = self.products.get(pid)
        if p is None:
            raise invalid("product_id", f"There is no product {pid}.", "product_not_found")
        if not p["purchasable"]:
            raise invalid(
                "product_id",
                p.get("not_purchasable_reason") or "This product cannot be bought through the API.",
                "product_not_purchasable",
            )
        cycle_name = body.get("billing_cycle")
        cycle = next((c for c in p["billing_cycles"] if c["billing_cycle"] == cycle_name), None)
        if cycle is None:
            raise ApiError(
                422,
                "invalid_billing_cycle",
                f"{p['name']} is not sold with the billing cycle {cycle_name!r}.",
                {"field": "billing_cycle", "offered": [c["billing_cycle"] for c in p["billing_cycles"]]},
            )
        chosen = self._choices(p, body.get("config_options"))
        amount = cycle["price"] + cycle["setup_fee"]
        for choice in chosen.values():
            price = next((c for c in choice["prices"] if c["billing_cycle"] == cycle_name), None)
            amount += (price["price"] + price["setup_fee"]) if price else 0.0
        amount = round(amount * (1 - self._promo(body)), 2)
        name = p["name"]
        if call.simulated:
            return Reply(
                {
                    "action_id": f"sim_{secrets.token_hex(6)}",
                    "status": "simulated",
                    "simulated": True,
                    "name": name,
                    "kind": p["kind"],
                    "order_id": 0,
                    "invoice_id": 0,
                    "service_id": 0,
                    "amount": amount,
                    "currency": ACCOUNT_CURRENCY,
                },
                status=201,
                simulated=True,
            )
        self._charge(call, amount)
        self._pay(call, amount)
        order_id, invoice_id = next(self._order_ids), next(self._invoice_ids)
        service_id = self._next_server_id()
        result = {"order_id": order_id, "invoice_id": invoice_id, "service_id": service_id}
        action = self._new_action("service.purchase", f"service/{service_id}", result=None)
        srv = self._bought_server(service_id, p, cycle, chosen) if p["kind"] == "vps" else None
        answer = {
            "action_id": action["id"],
            "status": "accepted",
            "simulated": False,
            "name": srv["name"] if srv else name,
            "kind": p["kind"],
            "order_id": order_id,
            "invoice_id": invoice_id,
            "service_id": service_id,
            "amount": amount,
            "currency": ACCOUNT_CURRENCY,
        }
        if self.omit_service_id:
            del answer["service_id"]
        made = {
            **answer,
            "service_id": service_id,
            "product_id": pid,
            "billing_cycle": cycle_name,
            "body": copy.deepcopy(body),
            "key": call.key.key,
            "idempotency_key": call.headers.get("idempotency-key"),
            "refunded": False,
        }
        self.purchases.append(made)
        failed, key = self.purchase_outcome == "failed", call.key

        def ready():
            if failed:  # the charge goes back; a server record stays, cancelled
                self._refund(key, amount)
                made["refunded"] = True
                if srv is not None:
                    srv["status"] = "cancelled"
                self._fail(action, {"reason": "provisioning_failed", "refunded": amount, **result})
                return
            if srv is not None:
                srv["status"] = "active"
                self._schedule(self.power_known_delay, powered)
            self._finish(action, result)

        def powered():
            if srv["power_state"] == "unknown":
                srv["power_state"] = "running"

        self._schedule(self.server_ready_delay if srv is not None else 0, ready)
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
                raise ApiError(
                    422,
                    "invalid_config_option",
                    f"{p['name']} has no option {oid}.",
                    {"field": "config_options", "option_id": oid},
                )
            if not is_int(cid) or all(c["id"] != cid for c in by_id[oid]["choices"]):
                raise ApiError(
                    422,
                    "invalid_config_option",
                    f"Option {oid} has no choice {cid!r}.",
                    {"field": "config_options", "option_id": oid, "choice_id": cid},
                )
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
        due = add_months(today(), months).isoformat() if months else None
        return self.add_server(
            sid,
            status="pending",
            product_id=p["id"],
            ip=ip,
            power_state="unknown",
            next_due_date=due,
            additional_ips=extra,
            operating_system=tuple(os_parts),
            location=chosen.get("Data center", {"name": "Maputo"})["name"],
            resources=p.get("resources"),
            billing_cycle=cycle["billing_cycle"],
        )

    # -- power -------------------------------------------------------------------------------

    def _power(self, call: Call, id: str, action_word: str) -> Reply:
        srv = self._server(id)
        if srv["status"] != "active":
            raise ApiError(
                409, "server_not_active", f"Server {id} is {srv['status']}; power actions need an active server."
            )
        state = srv["power_state"]
        if action_word == "start" and state in ("running", "starting", "restarting"):
            raise ApiError(409, "already_running", f"Server {id} is already {state}.")
        if action_word == "stop" and state in ("stopped", "stopping"):
            raise ApiError(409, "already_stopped", f"Server {id} is already {state}.")
        if call.simulated:
            return Reply(
                {"action_id": f"sim_{secrets.token_hex(6)}", "status": "done", "simulated": True}, simulated=True
            )
        final = "running" if action_word == "start" else "stopped"
        action = self._new_action(f"server.{action_word}", f"server/{srv['id']}")
        srv["power_state"] = "starting" if action_word == "start" else "stopping"
        failed = self.power_outcome == "failed"

        def done():
            if failed:  # the server stays as it was
                srv["power_state"] = state
                self._fail(action, {"reason": "power_action_failed", "power_state": state})
                return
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

    # -- time zone ---------------------------------------------------------------------------

    @route("GET", "/v1/servers/{id}/timezone", "vps:read")
    def _timezone(self, call: Call, id: str) -> Reply:
        return Reply({"timezone": self._server(id).get("timezone"), "available": list(TIMEZONES)})

    @route("PUT", "/v1/servers/{id}/timezone", "vps:write")
    def _set_timezone(self, call: Call, id: str) -> Reply:
        srv = self._server(id)
        tz = body_object(call).get("timezone")
        if tz not in TIMEZONES:
            raise ApiError(
                422,
                "invalid_timezone",
                f"{tz!r} is not an available time zone.",
                {"field": "timezone", "available": list(TIMEZONES)},
            )
        if call.simulated:
            return Reply(
                {"action_id": f"sim_{secrets.token_hex(6)}", "status": "done", "simulated": True}, simulated=True
            )
        srv["timezone"] = tz
        action = self._new_action("server.timezone", f"server/{srv['id']}", "done", {"timezone": tz})
        return Reply({"action_id": action["id"], "status": "done", "simulated": False})

    # -- reverse DNS -------------------------------------------------------------------------

    @staticmethod
    def default_reverse_name(ip: str) -> str:
        return re.sub(r"[.:]+", "-", ip).strip("-") + ".rev.quillbay.net"

    @classmethod
    def _reverse_records(cls, srv: dict) -> list:
        rdns = srv["reverse_dns"]
        return [
            {"ip": ip, "hostname": rdns.get(ip, cls.default_reverse_name(ip))}
            for ip in [srv["ip"], *srv["additional_ips"]]
            if ip
        ]

    @route("GET", "/v1/servers/{id}/reverse-dns", "vps:read")
    def _reverse_dns(self, call: Call, id: str) -> Reply:
        return Reply({"records": self._reverse_records(self._server(id))})

    @route("PUT", "/v1/servers/{id}/reverse-dns", "vps:write")
    def _set_reverse_dns(self, call: Call, id: str) -> Reply:
        srv = self._server(id)
        records = body_object(call).get("records")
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
                raise ApiError(
                    422,
                    "ip_not_on_server",
                    f"{r['ip']} is not an address of server {id}.",
                    {"field": "records", "ip": r["ip"]},
                )
            host = r.get("hostname") or ""
            if not isinstance(host, str) or (host and not HOSTNAME.match(host)):
                raise ApiError(
                    422, "invalid_hostname", f"{host!r} is not a host name.", {"field": "records", "ip": r["ip"]}
                )
            changes[ip] = host
        if not call.simulated:
            for ip, host in changes.items():
                if host:
                    srv["reverse_dns"][ip] = host
                else:
                    srv["reverse_dns"].pop(ip, None)  # back to the default name
        return Reply({"records": self._reverse_records(srv), "simulated": call.simulated}, simulated=call.simulated)
