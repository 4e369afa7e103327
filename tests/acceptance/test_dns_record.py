"""quillbay_dns_record under the real Terraform CLI against the API stand-in."""

import json
import re

import pytest

from harness import SANDBOX_KEY, details, diagnostics, killed_apply, squash, wait_for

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


@pytest.mark.parametrize("ttl", [59, 604801])
def test_ttl_out_of_range_is_refused_by_the_api_in_its_words(tf, zone, ttl):
    tf.write(record("www", "www", "A", "192.0.2.10", ttl=ttl))
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["Could not create the DNS record"], r
    [detail] = details(r.text)["Could not create the DNS record"]
    assert re.fullmatch(
        r"Quillbay API error 422 invalid_record: ttl must be a whole number of seconds from 60 to 604800\. "
        r"\[correlation_id qb-[0-9a-f]+\]",
        detail,
    ), detail
    assert writable(zone) == [] and tf.resources() == {}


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


def test_record_changed_outside_terraform_is_named_not_doubled_in_silence(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    tf.apply()
    old = tf.resource("quillbay_dns_record.www")["id"]
    # Changed in QuillDesk: a new value, so a new id; the refresh finds it neither by id nor by value.
    with zone.lock:
        rec = writable(zone)[0]
        rec["value"], rec["id"] = "192.0.2.20", "changed00000001"
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text) == ["DNS record not found"], r
    text = squash(r.text)
    assert f"Record {old} (www A 192.0.2.10) is no longer in the zone of {DOMAIN}" in text
    assert "192.0.2.20 (id changed00000001)" in text
    assert f"terraform import ADDRESS {DOMAIN}/changed00000001" in text
    assert "Delete a record only if no other resource manages it" in text

    # Doing what it says: the changed record is taken over and set back, never doubled.
    tf.run("state", "rm", "quillbay_dns_record.www", check=True)
    tf.run("import", "-no-color", "quillbay_dns_record.www", f"{DOMAIN}/changed00000001", check=True)
    assert actions(tf.plan_json()) == {"quillbay_dns_record.www": ["update"]}
    tf.apply()
    assert [(r["name"], r["value"]) for r in writable(zone)] == [("www." + FULL, "192.0.2.10")]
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


def test_import_with_the_docs_notation_changes_nothing_in_the_zone(tf, zone):
    recs = [
        zone.add_dns_record(DOMAIN, "www", "A", "192.0.2.10"),
        zone.add_dns_record(DOMAIN, "@", "TXT", "v=spf1 -all"),
        zone.add_dns_record(DOMAIN, "@", "MX", "mail.acme-dns.com", priority=10),
    ]
    tf.write(
        record("www", "www", "A", "192.0.2.10")
        + record("spf", "@", "TXT", "v=spf1 -all")
        + record("mx", "@", "MX", "mail.acme-dns.com", priority=10)
    )
    for label, rec in zip(("www", "spf", "mx"), recs):
        tf.run("import", "-no-color", f"quillbay_dns_record.{label}", f"{DOMAIN}/{rec['id']}", check=True)
    # Import stores the API's forms; the configuration's are one in-place update away, of the
    # written form alone.
    plan = tf.plan_json()
    assert actions(plan) == {f"quillbay_dns_record.{label}": ["update"] for label in ("www", "spf", "mx")}
    for c in plan["resource_changes"]:
        before, after = c["change"]["before"], c["change"]["after"]
        assert {k for k in after if before.get(k) != after[k]} <= {"name", "value"}, c
        # The record stays, and the plan says so: its id and mode are known.
        assert after["id"] == before["id"] and after["simulated"] is False, c
        assert not c["change"]["after_unknown"], c
    backups = len(zone.zone_backups.get(DOMAIN, []))
    zone.clear_requests()
    tf.apply()
    # Not one request that changes the zone: the records keep their ids and no backup is taken.
    assert [c for c in zone.calls() if c["method"] != "GET"] == []
    assert len(zone.zone_backups.get(DOMAIN, [])) == backups
    assert sorted(r["id"] for r in writable(zone)) == sorted(r["id"] for r in recs)
    state = tf.resources()
    assert state["quillbay_dns_record.www"]["name"] == "www" and state["quillbay_dns_record.www"]["id"] == recs[0]["id"]
    assert state["quillbay_dns_record.spf"]["value"] == "v=spf1 -all"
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


# ---- a create whose answer is lost ----

THREE = [
    ("www", "www", "A", "192.0.2.10"),
    ("spf", "@", "TXT", "v=spf1 -all"),
    ("alias", "blog", "CNAME", "www.acme-dns.com"),
]


def each_once(zone):
    return sorted((r["type"], r["name"]) for r in writable(zone)) == sorted(
        [("A", "www." + FULL), ("TXT", FULL), ("CNAME", "blog." + FULL)]
    )


@pytest.mark.standin(equal_records=["refuse", "hold"])
def test_lost_answers_are_settled_in_the_same_apply(tf, zone):
    tf.write("".join(record(*x) for x in THREE))
    # The API makes every record, then the connection drops before the answer.
    zone.fault("POST", f"/v1/domains/{DOMAIN}/dns", "drop_after", times=3)
    r = tf.apply("-parallelism=3")
    assert set(diagnostics(r.text)) == {"DNS record found after a lost answer"}, r
    assert "The answer to the create was lost" in squash(r.text)
    assert each_once(zone)
    state = tf.resources()
    assert sorted(s["id"] for s in state.values()) == sorted(r["id"] for r in writable(zone))
    assert [s["simulated"] for s in state.values()] == [False] * 3
    tf.assert_no_changes()
    tf.destroy()
    assert writable(zone) == []


@pytest.mark.standin(equal_records=["refuse", "hold"])
def test_lost_answer_unsettled_at_once_is_settled_by_the_next_apply(tf, zone):
    tf.write(record("www", "www", "A", "192.0.2.10"))
    zone.fault("POST", f"/v1/domains/{DOMAIN}/dns", "drop_after")
    # ...and the zone cannot be read right then to find out (the first listing is answered).
    zone.fault("GET", f"/v1/domains/{DOMAIN}/dns", "slow", delay=0)
    zone.fault("GET", f"/v1/domains/{DOMAIN}/dns", status=403, code="key_ip_not_allowed", message="not now")
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["DNS record may have been made", "Could not create the DNS record"]
    assert "the next terraform apply takes it over instead of making a second one" in squash(r.text)
    assert tf.resources() == {}
    assert len(writable(zone)) == 1

    # The next apply finds the record the first one made, in place of making a second one.
    zone.clear_requests()
    r = tf.apply()
    assert diagnostics(r.text) == ["DNS record of an earlier run taken over"], r
    [rec] = writable(zone)
    assert tf.resource("quillbay_dns_record.www")["id"] == rec["id"]
    assert zone.calls("POST") == []
    tf.assert_no_changes()


@pytest.mark.standin(equal_records=["refuse", "hold"])
def test_a_run_killed_during_a_batch_of_creates_makes_each_record_once(tf, zone):
    """terraform apply and its plugin are killed in the middle of 20 creates, four at a time: some
    answers came back to the plugin and never reached the state, some creates were still being
    made. The next apply takes over what the killed run made and creates only the rest."""
    tf.write(
        f"""
resource "quillbay_dns_record" "many" {{
  count  = 20
  domain = "{DOMAIN}"
  name   = "host${{count.index}}"
  type   = "A"
  value  = "10.0.0.${{count.index + 1}}"
}}
"""
    )
    posts = f"/v1/domains/{DOMAIN}/dns"
    zone.fault("POST", posts, "slow", delay=0.3, times=20)
    killed_apply(
        tf, lambda: len([c for c in zone.calls("POST", posts) if c["status"] is not None]) >= 6, "-parallelism=4"
    )
    # The creates the API was still making when the run died end too.
    assert wait_for(lambda: all(c["status"] is not None for c in zone.calls("POST", posts)), timeout=30)
    made = len(writable(zone))
    assert 6 <= made < 20
    zone.clear_faults()
    zone.clear_requests()
    r = tf.apply("-parallelism=4")
    assert set(diagnostics(r.text)) <= {"DNS record of an earlier run taken over"}, r
    assert len(zone.calls("POST", posts)) == 20 - made
    assert sorted(x["name"] for x in writable(zone)) == sorted(f"host{i}.{FULL}" for i in range(20))
    state = tf.resources()
    assert sorted(s["id"] for s in state.values()) == sorted(x["id"] for x in writable(zone))
    tf.assert_no_changes()


# ---- records this configuration did not make ----


@pytest.mark.standin(equal_records=["refuse", "hold"], equal_record_code=["duplicate_record", "record_exists"])
@pytest.mark.parametrize("holder", ["another configuration", "another resource of this one"])
def test_an_equal_record_in_the_zone_is_never_taken_over_or_deleted(tf, zone, standin_mode, holder):
    """The zone already holds the configured record, made elsewhere or held by another resource (a
    block copied). The create never takes it over: a zone that refuses equal records refuses the
    create, and the error names the record and how to adopt it; a zone that holds them gets a record
    of this resource's own. A destroy deletes only what this resource made."""
    if holder == "another configuration":
        theirs = zone.add_dns_record(DOMAIN, "www", "A", "192.0.2.10", ttl=300)
        tf.write(record("b", "www", "A", "192.0.2.10"))
    else:
        tf.write(record("a", "www", "A", "192.0.2.10"))
        tf.apply()
        [theirs] = writable(zone)
        tf.write(record("a", "www", "A", "192.0.2.10") + record("b", "www", "A", "192.0.2.10"))
    r = tf.apply(check=None)
    if standin_mode["equal_records"] == "refuse":
        assert r.code == 1 and diagnostics(r.text) == [
            "Equal DNS record in the zone",
            "Could not create the DNS record",
        ]
        text = squash(r.text)
        assert f"The zone of {DOMAIN} already holds www.{FULL} A 192.0.2.10 (id {theirs['id']})" in text
        assert f'import {{ to = ADDRESS, id = "{DOMAIN}/{theirs["id"]}" }}' in text
        assert "quillbay_dns_record.b" not in tf.resources()
    else:
        assert r.code == 0 and diagnostics(r.text) == [], r
        assert tf.resource("quillbay_dns_record.b")["id"] not in (theirs["id"], "")
        assert len(writable(zone)) == 2
    tf.write(record("a", "www", "A", "192.0.2.10") if holder != "another configuration" else "")
    tf.apply()
    assert [x["id"] for x in writable(zone)] == [theirs["id"]]


# ---- changes of one zone in one apply ----


def keyed(ips):
    return f"""
variable "ips" {{
  default = {json.dumps(ips)}
}}
resource "quillbay_dns_record" "rr" {{
  for_each = var.ips
  domain   = "{DOMAIN}"
  name     = "www"
  type     = "A"
  value    = each.value
}}
"""


def addresses(ips):
    return f"""
variable "ips" {{
  default = {json.dumps(ips)}
}}
resource "quillbay_dns_record" "rr" {{
  count  = length(var.ips)
  domain = "{DOMAIN}"
  name   = "www"
  type   = "A"
  value  = var.ips[count.index]
}}
"""


IP = "192.0.2."
ORDER = {
    "count shift at the front": (addresses, [IP + "201", IP + "202"], [IP + "200", IP + "201", IP + "202"]),
    "count shrink at the front": (addresses, [IP + "1", IP + "2", IP + "3"], [IP + "2", IP + "3"]),
    "swap between keys": (keyed, {"a": IP + "1", "b": IP + "2"}, {"a": IP + "2", "b": IP + "1"}),
    "reorder of a list": (
        addresses,
        [IP + "1", IP + "2", IP + "3", IP + "4"],
        [IP + "4", IP + "2", IP + "1", IP + "3"],
    ),
    "a value to another's old value": (keyed, {"a": IP + "1", "b": IP + "2"}, {"a": IP + "2", "b": IP + "5"}),
}


def values_of(config):
    return sorted(config.values() if isinstance(config, dict) else config)


@pytest.mark.standin(equal_records=["refuse", "hold"])
@pytest.mark.parametrize("parallelism", [10, 1])
@pytest.mark.parametrize("case", list(ORDER))
def test_changes_to_one_zone_converge(tf, zone, case, parallelism):
    """Whether the zone refuses equal records or holds them: at Terraform's default parallelism the
    changes of one apply see one another, take over each other's records instead of writing, and the
    zone ends as configured with no value deleted and made again. One at a time the provider cannot
    see the changes still to come: a change that meets a record held by one of them fails, says that
    the next apply finishes it, and the next apply does."""
    make, before, after = ORDER[case]
    tf.write(make(before))
    tf.apply()
    ids_before = {x["value"]: x["id"] for x in writable(zone)}
    tf.write(make(after))
    r = tf.apply(f"-parallelism={parallelism}", check=None)
    if parallelism == 10 or r.code == 0:
        assert r.code == 0 and diagnostics(r.text) == [], r
    else:
        assert "the next apply finishes this change" in squash(r.text), r
        r = tf.apply(f"-parallelism={parallelism}")
        assert diagnostics(r.text) == [], r
    records = writable(zone)
    assert sorted(x["value"] for x in records) == values_of(after), r
    ids = {x["value"]: x["id"] for x in records}
    state = tf.resources()
    assert sorted((s["value"], s["id"]) for s in state.values()) == sorted(ids.items())
    if parallelism == 10:
        # A value wanted before and after stays in the record that held it.
        for value in set(ids_before) & set(ids):
            assert ids[value] == ids_before[value], (value, r)
    tf.assert_no_changes()


@pytest.mark.standin(equal_records=["refuse", "hold"])
def test_renamed_resource_takes_its_record_over(tf, zone):
    """A resource renamed without a moved block: the new address creates, the old one destroys, in
    one apply; the new one takes the record over, and nothing is written."""
    tf.write(record("old", "www", "A", "192.0.2.10"))
    tf.apply()
    [rec] = writable(zone)
    zone.clear_requests()
    tf.write(record("new", "www", "A", "192.0.2.10"))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert [c for c in zone.calls() if c["method"] != "GET"] == []
    assert writable(zone) == [rec]
    assert tf.resource("quillbay_dns_record.new")["id"] == rec["id"]
    tf.assert_no_changes()


# ---- quillbay_dns_records ----

ZONE = [
    ("www", "A", "192.0.2.10", {}),
    ("@", "MX", "mail.acme-dns.com", {"priority": 10}),
    ("@", "TXT", "v=spf1 -all", {}),
    ("blog", "CNAME", "www.acme-dns.com", {"ttl": 300}),
]


def seed_zone(zone):
    return [zone.add_dns_record(DOMAIN, n, t, v, **x) for n, t, v, x in ZONE]


def test_records_data_source(tf, zone):
    seed_zone(zone)
    tf.write(
        f"""
data "quillbay_dns_records" "all" {{
  domain = "ACME-dns.com"
}}
data "quillbay_dns_records" "apex_mx" {{
  domain = "{DOMAIN}"
  name   = "@"
  type   = "mx"
}}
output "all" {{
  value = data.quillbay_dns_records.all.records
}}
output "mx" {{
  value = data.quillbay_dns_records.apex_mx.records
}}
"""
    )
    tf.apply()
    everything = tf.output("all")
    assert [(r["name"], r["fqdn"], r["type"], r["read_only"]) for r in everything] == [
        ("@", FULL, "SOA", True),
        ("@", FULL, "NS", True),
        ("@", FULL, "NS", True),
        ("www", "www." + FULL, "A", False),
        ("@", FULL, "MX", False),
        ("@", FULL, "TXT", False),
        ("blog", "blog." + FULL, "CNAME", False),
    ]
    assert [r["id"] for r in everything] == [r["id"] for r in zone.zones[DOMAIN]]
    [mx] = tf.output("mx")
    assert (mx["value"], mx["priority"], mx["ttl"]) == ("mail.acme-dns.com.", 10, 14400)


def test_records_data_source_of_a_domain_not_in_the_account(tf, zone):
    tf.write('data "quillbay_dns_records" "x" {\n  domain = "not-mine.com"\n}\n')
    r = tf.plan()
    assert r.code == 1 and diagnostics(r.text) == ["DNS zone not found"], r
    assert "The account has no domain not-mine.com" in squash(r.text)


ADOPT_ZONE = f"""
data "quillbay_dns_records" "zone" {{
  domain = "{DOMAIN}"
}}

locals {{
  records = {{ for r in data.quillbay_dns_records.zone.records : r.id => r if !r.read_only }}
}}
"""


def test_for_each_import_adopts_a_whole_zone(tf, zone):
    seeded = seed_zone(zone)
    tf.write(
        ADOPT_ZONE
        + f"""
import {{
  for_each = local.records
  to       = quillbay_dns_record.zone[each.key]
  id       = "{DOMAIN}/${{each.key}}"
}}

resource "quillbay_dns_record" "zone" {{
  for_each = local.records

  domain   = "{DOMAIN}"
  name     = each.value.name
  type     = each.value.type
  value    = each.value.value
  ttl      = each.value.ttl
  priority = each.value.priority
}}
"""
    )
    r = tf.plan()
    assert "Plan: 4 to import, 0 to add" in r.out, r
    # The records stay what they are, and the plan says so: no id or mode is left to the apply.
    for c in tf.plan_json()["resource_changes"]:
        if c["type"] == "quillbay_dns_record":
            assert not c["change"]["after_unknown"], c
    zone.clear_requests()
    tf.apply()
    # Adopted as they are: nothing written to the zone, the read-only records left out.
    assert [c for c in zone.calls() if c["method"] != "GET"] == []
    state = {a: v for a, v in tf.resources().items() if a.startswith("quillbay_dns_record.")}
    assert sorted(state) == sorted(f'quillbay_dns_record.zone["{r["id"]}"]' for r in seeded)
    assert state[f'quillbay_dns_record.zone["{seeded[0]["id"]}"]']["name"] == "www"
    tf.assert_no_changes()


def test_generated_configuration_adopts_a_whole_zone(tf, zone):
    """Terraform generates configuration only for import blocks without for_each: the data source
    writes one block per record, then -generate-config-out writes the resources."""
    seeded = seed_zone(zone)
    # As the guide "Adopting an existing account" writes it.
    tf.write(
        f"""
data "quillbay_dns_records" "zone" {{
  domain = "{DOMAIN}"
}}

output "import_blocks" {{
  value = join("", [for r in data.quillbay_dns_records.zone.records : <<-EOT
    import {{
      to = quillbay_dns_record.r_${{r.id}}
      id = "{DOMAIN}/${{r.id}}"
    }}
    EOT
    if !r.read_only
  ])
}}
"""
    )
    tf.apply()
    (tf.dir / "imports.tf").write_text(tf.run("output", "-raw", "import_blocks", check=True).out)
    r = tf.run("plan", "-no-color", "-input=false", "-generate-config-out=generated.tf", check=True)
    assert "Plan: 4 to import, 0 to add, 0 to change, 0 to destroy." in r.out, r
    zone.clear_requests()
    tf.apply()
    assert [c for c in zone.calls() if c["method"] != "GET"] == []
    managed = [a for a in tf.resources() if a.startswith("quillbay_dns_record.")]
    assert sorted(managed) == sorted(f"quillbay_dns_record.r_{r['id']}" for r in seeded)
    tf.assert_no_changes()
