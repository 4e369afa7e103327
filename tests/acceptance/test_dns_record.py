"""quillbay_dns_record under the real Terraform CLI against the API stand-in."""

import json

import pytest

from harness import SANDBOX_KEY, diagnostics, squash

DOMAIN = "acme-dns.com"
FULL = DOMAIN + "."


def record(label, name, type_, value, **extra):
    lines = [
        f'resource "quillbay_dns_record" "{label}" {{',
        f'  domain = "{DOMAIN}"',
        f"  name   = {json.dumps(name)}",
        f'  type   = "{type_}"',
        f"  value  = {json.dumps(value)}",
    ]
    lines += [f"  {k} = {json.dumps(v)}" for k, v in extra.items()]
    return "\n".join(lines) + "\n}\n"


def writable(api, domain=DOMAIN):
    """The zone's records that are not read-only, in zone order."""
    return [r for r in api.zones.get(domain, []) if not r["read_only"]]


def actions(plan):
    return {
        c["address"]: c["change"]["actions"] for c in plan["resource_changes"] if c["change"]["actions"] != ["no-op"]
    }


@pytest.fixture
def zone(api):
    api.add_domain(DOMAIN)
    return api


def test_schema(tf):
    tf.write("")
    schema = json.loads(tf.run("providers", "schema", "-json", check=True).out)
    block = schema["provider_schemas"]["registry.terraform.io/quillbay/quillbay"]["resource_schemas"][
        "quillbay_dns_record"
    ]["block"]
    assert block["description"] == (
        "One record of the DNS zone of a domain of your Quillbay account. The domain needs DNS management on. A copy "
        "of the zone is saved before each change. With a `qb_test_` key the changes are simulated."
    )
    attrs = block["attributes"]
    flags = {
        k: tuple(f for f in ("required", "optional", "computed", "sensitive") if v.get(f)) for k, v in attrs.items()
    }
    assert flags == {
        "id": ("computed",),
        "domain": ("required",),
        "name": ("required",),
        "type": ("required",),
        "value": ("required",),
        "ttl": ("optional", "computed"),
        "priority": ("optional", "computed"),
        "simulated": ("computed",),
    }
    assert {k: v["description"] for k, v in attrs.items()} == {
        "id": "Record id. It changes when the name, value or priority change.",
        "domain": "Domain of the zone, such as `example.com`.",
        "name": "Name, such as `www`. Use `@` for the domain itself.",
        "type": "`A`, `AAAA`, `CNAME`, `MX`, `TXT`, `NS`, `SRV` or `CAA`.",
        "value": "Value. SRV: `weight port target`. CAA: `tag value`.",
        "ttl": "TTL in seconds, from 60 to 604800. Default 14400.",
        "priority": "Priority for MX and SRV; the flag for CAA. Default 0.",
        "simulated": "True when the change was simulated (`qb_test_` key).",
    }


# Every type with a relative name or "@", written the way people write them, not the way the API does.
EVERY_TYPE = [
    ("v4", "www", "A", "192.0.2.10", {}),
    ("v6", "@", "AAAA", "2001:0DB8:0:0:0:0:0:10", {}),
    ("alias", "Blog", "CNAME", "Target.Example.NET", {}),
    ("mail", "@", "MX", "mail.acme-dns.com", {"priority": 10}),
    ("spf", "@", "TXT", "v=spf1 include:_spf.acme-dns.com -all", {}),
    ("sip", "_sip._tcp", "SRV", "10 5060 sip.acme-dns.com.", {"priority": 20, "ttl": 3600}),
    ("caa", "@", "CAA", "issue letsencrypt.org", {}),
]


def test_every_type_created_then_empty_plan(tf, zone):
    tf.write("".join(record(label, n, t, v, **x) for label, n, t, v, x in EVERY_TYPE))
    tf.apply()

    # The bodies carry the configuration as written, the type in capitals, the defaults filled in.
    bodies = sorted((c["body"] for c in zone.calls("POST", f"/v1/domains/{DOMAIN}/dns")), key=lambda b: b["type"])
    want = sorted(
        (
            {"name": n, "type": t, "value": v, "ttl": x.get("ttl", 14400), "priority": x.get("priority", 0)}
            for _, n, t, v, x in EVERY_TYPE
        ),
        key=lambda b: b["type"],
    )
    assert bodies == want

    # The API writes its own forms...
    written = {r["type"]: r for r in writable(zone)}
    assert written["A"]["name"] == "www." + FULL
    assert written["AAAA"]["name"] == FULL and written["AAAA"]["value"] == "2001:db8::10"
    assert written["CNAME"]["name"] == "blog." + FULL and written["CNAME"]["value"] == "target.example.net."
    assert written["MX"]["value"] == "mail.acme-dns.com."
    assert written["TXT"]["value"] == '"v=spf1 include:_spf.acme-dns.com -all"'
    # ...the state keeps the configured ones and the API's ids, and the next plan is empty.
    state = tf.resources()
    for label, n, t, v, x in EVERY_TYPE:
        s = state[f"quillbay_dns_record.{label}"]
        assert (s["name"], s["type"], s["value"]) == (n, t, v)
        assert s["id"] == written[t]["id"]
        assert s["simulated"] is False
        assert s["ttl"] == x.get("ttl", 14400) and s["priority"] == x.get("priority", 0)
    tf.assert_no_changes()


def test_value_and_ttl_change_in_place_and_the_state_follows_the_id(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    first = tf.resource("quillbay_dns_record.www")["id"]

    # A new value: an update in place; the API gives the record a new id and the state takes it.
    tf.write(record("www", "www", "A", "192.0.2.11"))
    assert actions(tf.plan_json()) == {"quillbay_dns_record.www": ["update"]}
    zone.clear_requests()
    tf.apply()
    puts = zone.calls("PUT")
    assert [c["path"] for c in puts] == [f"/v1/domains/{DOMAIN}/dns/{first}"]
    [rec] = writable(zone)
    assert rec["value"] == "192.0.2.11" and rec["id"] != first
    second = tf.resource("quillbay_dns_record.www")["id"]
    assert second == rec["id"]
    tf.assert_no_changes()

    # A new TTL: in place again, to the current id; the API keeps the id.
    tf.write(record("www", "www", "A", "192.0.2.11", ttl=300))
    assert actions(tf.plan_json()) == {"quillbay_dns_record.www": ["update"]}
    zone.clear_requests()
    tf.apply()
    assert [c["path"] for c in zone.calls("PUT")] == [f"/v1/domains/{DOMAIN}/dns/{second}"]
    assert writable(zone)[0]["ttl"] == 300
    assert tf.resource("quillbay_dns_record.www")["id"] == second
    tf.assert_no_changes()


def test_type_change_replaces(tf, zone):
    tf.write(record("r", "www", "A", "192.0.2.10"))
    tf.apply()
    tf.write(record("r", "www", "AAAA", "2001:db8::10"))
    assert actions(tf.plan_json())["quillbay_dns_record.r"] in (["delete", "create"], ["create", "delete"])
    tf.apply()
    assert [(r["type"], r["value"]) for r in writable(zone)] == [("AAAA", "2001:db8::10")]
    tf.assert_no_changes()


def test_lower_case_type_is_refused(tf, zone):
    tf.write(record("r", "www", "a", "192.0.2.10"))
    r = tf.plan()
    assert r.code == 1 and diagnostics(r.text) == ["Invalid value"]
    assert '"a" is not valid: value must be one of: A, AAAA, CNAME, MX, TXT, NS, SRV, CAA.' in squash(r.text)
    assert zone.calls("POST") == []


def test_id_changed_outside_terraform_is_found_by_content(tf, zone):
    tf.write(record("mx", "@", "MX", "Mail.Acme-DNS.com", priority=10))
    tf.apply()
    with zone.lock:
        writable(zone)[0]["id"] = "renumbered000001"
    tf.assert_no_changes()
    tf.apply("-refresh-only")
    s = tf.resource("quillbay_dns_record.mx")
    assert s["id"] == "renumbered000001"
    assert s["name"] == "@" and s["value"] == "Mail.Acme-DNS.com"
    tf.assert_no_changes()


def test_record_deleted_outside_terraform_is_planned_again(tf, zone):
    tf.write(record("txt", "@", "TXT", "hello"))
    tf.apply()
    with zone.lock:
        zone.zones[DOMAIN][:] = [r for r in zone.zones[DOMAIN] if r["read_only"]]
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text) == [], r
    assert actions(tf.plan_json()) == {"quillbay_dns_record.txt": ["create"]}
    tf.apply()
    assert [r["value"] for r in writable(zone)] == ['"hello"']
    tf.assert_no_changes()


def test_zone_gone_leaves_the_state(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    with zone.lock:
        del zone.domains[DOMAIN]
        del zone.zones[DOMAIN]
    r = tf.apply("-refresh-only")
    assert diagnostics(r.text) == []
    assert "quillbay_dns_record.www" not in tf.resources()


def test_failed_change_keeps_the_record_in_the_state(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    before = tf.resource("quillbay_dns_record.www")
    zone.fault("PUT", f"/v1/domains/{DOMAIN}/dns/*", status=409, code="duplicate_record", message="taken")
    tf.write(record("www", "www", "A", "192.0.2.11"))
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["Could not change the DNS record"], r
    # The record is still in the zone, so it must still be managed.
    after = tf.resource("quillbay_dns_record.www")
    assert after["id"] == before["id"] and after["value"] == "192.0.2.10"
    tf.apply()
    assert tf.resource("quillbay_dns_record.www")["value"] == "192.0.2.11"
    tf.assert_no_changes()


def test_import_then_empty_plan(tf, zone):
    rec = zone.add_dns_record(DOMAIN, "mail", "MX", "mx1.acme-dns.com", priority=5, ttl=3600)
    # Written as the API writes the record, the configuration matches the imported state at once.
    tf.write(record("mx", "mail.acme-dns.com.", "MX", "mx1.acme-dns.com.", priority=5, ttl=3600))
    r = tf.run("import", "-no-color", "quillbay_dns_record.mx", f"ACME-dns.com/{rec['id']}", check=True)
    assert diagnostics(r.text) == []
    s = tf.resource("quillbay_dns_record.mx")
    assert s["id"] == rec["id"] and s["domain"] == DOMAIN and s["simulated"] is False
    assert (s["name"], s["type"], s["value"], s["ttl"], s["priority"]) == (
        "mail.acme-dns.com.",
        "MX",
        "mx1.acme-dns.com.",
        3600,
        5,
    )
    tf.assert_no_changes()


def test_import_with_a_relative_name_plans_only_the_written_form(tf, zone):
    rec = zone.add_dns_record(DOMAIN, "www", "A", "192.0.2.10")
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.run("import", "-no-color", "quillbay_dns_record.www", f"{DOMAIN}/{rec['id']}", check=True)
    # Import stores the API's full name; the configuration's relative name is one in-place update
    # away, which the API applies without a new record or id.
    plan = tf.plan_json()
    assert actions(plan) == {"quillbay_dns_record.www": ["update"]}
    [change] = [c["change"] for c in plan["resource_changes"]]
    changed = {k for k in change["after"] if change["before"].get(k) != change["after"][k]}
    assert changed == {"name"}
    tf.apply()
    assert [r["id"] for r in writable(zone)] == [rec["id"]]
    assert tf.resource("quillbay_dns_record.www")["id"] == rec["id"]
    tf.assert_no_changes()


@pytest.mark.parametrize(
    "import_id,summary,detail",
    [
        (DOMAIN, "Invalid import id", "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."),
        (f"/{'a' * 16}", "Invalid import id", "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."),
        (f"{DOMAIN}/", "Invalid import id", "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."),
        (
            "Acme-DNS.com/0123456789abcdef",
            "Record not found",
            "There is no record 0123456789abcdef in the zone of Acme-DNS.com.",
        ),
    ],
)
def test_import_errors(tf, zone, import_id, summary, detail):
    tf.write(record("r", "www", "A", "192.0.2.10"))
    r = tf.run("import", "-no-color", "quillbay_dns_record.r", import_id)
    assert r.code == 1
    assert diagnostics(r.text) == [summary]
    assert detail in squash(r.text)
    assert tf.resources() == {}


def test_sandbox_key_simulates_and_leaves_the_record_alone(tf, zone):
    tf.env["QUILLBAY_API_KEY"] = SANDBOX_KEY
    tf.write(record("www", "www", "A", "192.0.2.10"))
    r = tf.apply()
    assert diagnostics(r.text) == []  # a simulated create gives no warning
    s = tf.resource("quillbay_dns_record.www")
    assert s["simulated"] is True and s["id"]
    assert writable(zone) == [] and zone.zone_backups.get(DOMAIN) is None
    # The record is not in the zone, but a simulated one stays.
    tf.assert_no_changes()

    # A change writes the plan and keeps the id, without a call.
    zone.clear_requests()
    tf.write(record("www", "www", "A", "192.0.2.11", ttl=600))
    tf.apply()
    assert zone.calls("PUT") == [] and zone.calls("POST") == []
    s2 = tf.resource("quillbay_dns_record.www")
    assert s2["id"] == s["id"] and s2["value"] == "192.0.2.11" and s2["ttl"] == 600 and s2["simulated"] is True

    # Destroy calls nothing.
    zone.clear_requests()
    tf.destroy()
    assert zone.calls("DELETE") == []
    assert tf.resources() == {}


def test_simulated_record_turns_real_when_the_zone_holds_it(tf, zone):
    tf.env["QUILLBAY_API_KEY"] = SANDBOX_KEY
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    real = zone.add_dns_record(DOMAIN, "www", "A", "192.0.2.10")
    tf.apply("-refresh-only")
    s = tf.resource("quillbay_dns_record.www")
    assert s["simulated"] is False and s["id"] == real["id"]


def test_destroy_of_a_record_already_gone_succeeds(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    rid = tf.resource("quillbay_dns_record.www")["id"]
    with zone.lock:
        zone.zones[DOMAIN][:] = [r for r in zone.zones[DOMAIN] if r["id"] != rid]
    zone.clear_requests()
    # Without a refresh, so that the delete itself meets the 404.
    r = tf.destroy("-refresh=false")
    assert diagnostics(r.text) == []
    [delete] = zone.calls("DELETE")
    assert delete["path"] == f"/v1/domains/{DOMAIN}/dns/{rid}" and delete["status"] == 404
    assert tf.resources() == {}


def test_destroy_deletes_the_record(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10") + record("txt", "@", "TXT", "hello"))
    tf.apply()
    tf.destroy()
    assert writable(zone) == []
    assert len(zone.calls("DELETE")) == 2


def test_key_without_dns_permissions(tf, zone):
    zone.add_key("qb_live_vps_only", permissions=["vps:read", "vps:write"])
    tf.env["QUILLBAY_API_KEY"] = "qb_live_vps_only"
    tf.write(record("www", "www", "A", "192.0.2.10"))
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["API key without the needed permissions"]
    assert (
        "The API key does not have dns:read, dns:write, which quillbay_dns_record needs. Add them to the key "
        "in QuillDesk (https://desk.quillbay.com) and run again."
    ) in squash(r.text)
    assert zone.calls(path=f"/v1/domains/{DOMAIN}/dns*") == []


# ---- scale ----

SCALE = 300


def test_many_records_in_one_zone_under_a_rate_limit(tf, zone, capsys):
    tf.write(
        f"""
resource "quillbay_dns_record" "many" {{
  count  = {SCALE}
  domain = "{DOMAIN}"
  name   = "host${{count.index}}"
  type   = "A"
  value  = "10.0.${{floor(count.index / 250)}}.${{count.index % 250 + 1}}"
}}
"""
    )
    zone.set_rate_limit(20, window=1.0)
    par = "-parallelism=10"

    r = tf.apply(par, timeout=1800)
    assert diagnostics(r.text) == [], r
    assert len(writable(zone)) == SCALE
    limited_apply = len([c for c in zone.calls() if c["status"] == 429])

    zone.clear_requests()
    r = tf.apply("-refresh-only", par, timeout=1800)
    assert diagnostics(r.text) == [], r
    refresh = zone.calls()
    lists = [
        c for c in refresh if c["method"] == "GET" and c["path"] == f"/v1/domains/{DOMAIN}/dns" and c["status"] == 200
    ]
    limited_refresh = len([c for c in refresh if c["status"] == 429])
    key_checks = [c for c in refresh if c["path"] == "/v1/token" and c["status"] == 200]
    others = [c for c in refresh if c["status"] != 429 and c not in lists and c not in key_checks]
    # The records of one zone share its listings: a few for the whole refresh, not one per record.
    assert 1 <= len(lists) <= 3
    assert others == []
    listing_bytes = len(
        json.dumps(
            {
                "data": [
                    {k: r[k] for k in ("id", "name", "type", "value", "ttl", "priority", "read_only")}
                    for r in zone.zones[DOMAIN]
                ]
            }
        )
    )

    r = tf.plan(par)
    assert r.code == 0, r

    zone.clear_requests()
    r = tf.destroy(par)
    assert diagnostics(r.text) == [], r
    assert writable(zone) == []
    limited_destroy = len([c for c in zone.calls() if c["status"] == 429])
    assert limited_apply + limited_refresh + limited_destroy > 0, "the rate limit never bit"

    with capsys.disabled():
        print(
            f"\nrefresh of {SCALE} records: {len(lists)} zone listings of {SCALE + 3} records each "
            f"(about {listing_bytes * len(lists) / 1e3:.0f} kB of answers), "
            f"{len(key_checks)} key checks, {limited_refresh} answers of 429 retried; "
            f"429s retried during apply {limited_apply}, destroy {limited_destroy}"
        )
