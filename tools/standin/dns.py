"""DNS zones of the account's domains: records written as the API writes them, a backup before
every change, and the /v1/domains/{name}/dns endpoints."""

from __future__ import annotations

import copy
import datetime as dt
import ipaddress
import re
import secrets

from .api import HOSTNAME, ApiError, Call, Reply, body_object, invalid, is_int, route, today
from .domains import DEFAULT_NAMESERVERS

DEFAULT_TTL = 14400
RECORD_TYPES = ("A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA")
RECORD_FIELDS = ("id", "name", "type", "value", "ttl", "priority", "read_only")

_LABEL = re.compile(r"^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$")


class DnsMixin:
    """Zones and records: seeding, normalising and the DNS endpoints."""

    def _reset_dns(self) -> None:
        self.zones: dict = {}
        self.zone_backups: dict = {}
        self.next_record_ids: list = []  # ids to give the next DNS records, in order

    def add_dns_record(
        self,
        domain: str,
        name: str,
        type: str,
        value: str,
        *,
        ttl: int = DEFAULT_TTL,
        priority: int = 0,
        id: str | None = None,
        read_only: bool = False,
        normalize: bool = True,
    ) -> dict:
        """Add a record to a domain's zone (creating the zone if needed), written as the API
        writes it (full name, quoted TXT...) unless normalize is False. No backup is taken."""
        domain = domain.strip().lower()
        with self.lock:
            zone = self.zones.setdefault(domain, self._new_zone(domain))
            if normalize:
                fields = self._record_input(
                    domain,
                    {"name": name, "type": type, "value": value, "ttl": ttl, "priority": priority},
                    check_limits=False,
                )
            else:
                fields = {"name": name, "type": type, "value": value, "ttl": ttl, "priority": priority}
            rec = {"id": id if id is not None else self._record_id(zone), **fields, "read_only": read_only}
            zone.append(rec)
            return rec

    def _record_id(self, zone: list) -> str:
        taken = {r["id"] for r in zone}
        while True:
            rid = self.next_record_ids.pop(0) if self.next_record_ids else secrets.token_hex(8)
            if rid not in taken:
                return rid

    def _new_zone(self, domain: str) -> list:
        serial = today().strftime("%Y%m%d") + "01"
        zone = [
            {
                "id": secrets.token_hex(8),
                "name": f"{domain}.",
                "type": "SOA",
                "value": f"ns1.quillbay.net. hostmaster.quillbay.net. {serial} 7200 3600 1209600 3600",
                "ttl": 3600,
                "priority": 0,
                "read_only": True,
            }
        ]
        zone += [
            {
                "id": secrets.token_hex(8),
                "name": f"{domain}.",
                "type": "NS",
                "value": f"{ns}.",
                "ttl": 86400,
                "priority": 0,
                "read_only": True,
            }
            for ns in DEFAULT_NAMESERVERS
        ]
        return zone

    def _zone(self, name: str) -> tuple:
        rec = self._domain(name)
        zone = self.zones.get(rec["domain"])
        if not rec["features"]["dns_management"] or zone is None:
            raise ApiError(
                409,
                "dns_management_disabled",
                f"{rec['domain']} has no DNS management; its zone cannot be read or changed.",
            )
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
            if not HOSTNAME.match(v):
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
            raise invalid(
                "value", "A CAA value is 'tag value' with the tag issue, issuewild or iodef.", "invalid_record"
            )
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
        if not is_int(ttl) or (check_limits and not 60 <= ttl <= 604800):
            raise invalid("ttl", "ttl must be a whole number of seconds from 60 to 604800.", "invalid_record")
        if not is_int(priority) or not 0 <= priority <= 65535:
            raise invalid("priority", "priority must be a whole number from 0 to 65535.", "invalid_record")
        return {
            "name": self.full_name(name, domain),
            "type": type_,
            "value": self.written_value(type_, value),
            "ttl": ttl,
            "priority": priority,
        }

    def _backup(self, domain: str, zone: list, reason: str) -> None:
        self.zone_backups.setdefault(domain, []).append(
            {
                "taken_at": dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds"),
                "reason": reason,
                "records": copy.deepcopy(zone),
            }
        )

    def _duplicate(self, zone: list, rec: dict, skip_id: str | None = None) -> None:
        """Refuses a record equal to another of the zone (name, type, value and priority), unless
        the setting equal_records is "hold"."""
        if self.equal_records == "hold":
            return
        for r in zone:
            if r["id"] != skip_id and all(r[k] == rec[k] for k in ("name", "type", "value", "priority")):
                raise ApiError(
                    409, self.equal_record_code, f"The zone already has this record (id {r['id']}).", {"id": r["id"]}
                )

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
        fields = self._record_input(domain, body_object(call))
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
        fields = self._record_input(domain, body_object(call))
        if fields["type"] != old["type"]:
            raise invalid(
                "type",
                f"The type of a record cannot change ({old['type']} to {fields['type']}); "
                "delete it and create another.",
                "type_change_not_allowed",
            )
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
