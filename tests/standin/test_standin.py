"""Rules of the API stand-in that the provider's acceptance tests rely on."""

import http.client
import json
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.error

import pytest

from calls import LIVE, PURCHASE, SANDBOX, TOOLS, api, in_background, purchase, until
from quillbay_standin import ADD_FUNDS_URL, BODY_LIMIT, DEFAULT_NAMESERVERS, http_date

# -- envelope, keys ---------------------------------------------------------------------------


def _refused_key(s):
    s.add_key("qb_live_office", refuse=(403, "key_ip_not_allowed", "This key is limited to 192.0.2.10."))
    return "qb_live_office"


def _read_only_key(s):
    s.add_key("qb_live_ro", permissions=["vps:read"])
    return "qb_live_ro"


@pytest.mark.parametrize(
    "make_key, method, path, status, code",
    [
        (lambda s: None, "GET", "/v1/token", 401, "unauthorized"),
        (lambda s: "qb_live_unknown", "GET", "/v1/servers", 401, "unauthorized"),
        (_read_only_key, "POST", "/v1/services/purchase", 403, "insufficient_scope"),
        (_refused_key, "GET", "/v1/token", 403, "key_ip_not_allowed"),
        (lambda s: LIVE, "GET", "/v1/servers/999999", 404, "server_not_found"),
        (lambda s: LIVE, "GET", "/v1/domains/not-mine.com", 404, "domain_not_found"),
        (lambda s: LIVE, "GET", "/v1/domains/nodns.xyz/dns", 409, "dns_management_disabled"),
    ],
)
def test_errors_come_in_the_envelope_with_a_correlation_id(s, make_key, method, path, status, code):
    s.add_domain("nodns.xyz")
    a = api(s, method, path, body=PURCHASE if method == "POST" else None, key=make_key(s))
    assert a.status == status
    assert set(a.json) == {"error"}
    assert a.error["code"] == code
    assert a.error["correlation_id"] and a.error["correlation_id"] == a.headers["X-Correlation-ID"]
    assert not s.purchases


def test_missing_permission_is_named_in_the_message(s):
    a = api(s, "POST", "/v1/services/purchase", PURCHASE, key=_read_only_key(s))
    assert a.error["message"] == "vps:write"


@pytest.mark.parametrize("key, mode, simulated", [(LIVE, "live", False), (SANDBOX, "sandbox", True)])
def test_token_describes_the_key(s, key, mode, simulated):
    a = api(s, "GET", "/v1/token", key=key)
    assert a.data["mode"] == mode and a.headers["X-API-Mode"] == mode
    assert a.data["writes_simulated"] is simulated
    assert "vps:write" in a.data["permissions"]


# -- paging -----------------------------------------------------------------------------------


def test_pages_cover_every_product_once(s):
    s.add_products(150)
    seen, page, total_pages = [], 1, None
    while total_pages is None or page <= total_pages:
        a = api(s, "GET", f"/v1/catalog/products?page={page}&per_page=100")
        total_pages = a.json["meta"]["total_pages"]
        assert a.json["meta"]["page"] == page and a.json["meta"]["total"] == len(s.products)
        seen += [p["id"] for p in a.data]
        page += 1
    assert total_pages == 2
    assert sorted(seen) == sorted(s.products)


def test_per_page_is_capped_at_100(s):
    s.add_products(120)
    a = api(s, "GET", "/v1/catalog/products?per_page=500")
    assert a.json["meta"]["per_page"] == 100 and len(a.data) == 100


# -- idempotency ------------------------------------------------------------------------------


def test_repeated_idempotency_key_replays_the_first_answer(s):
    credit = s.credit
    first, second = purchase(s), purchase(s)
    assert first.status == 201
    assert (second.status, second.raw) == (first.status, first.raw)
    assert second.headers.items() == first.headers.items()
    assert len(s.purchases) == 1 and len(s.servers) == 1
    assert s.credit == credit - first.data["amount"]


def test_idempotency_key_with_another_body_is_a_conflict(s):
    purchase(s)
    a = purchase(s, {**PURCHASE, "billing_cycle": "annually"})
    assert (a.status, a.error["code"]) == (409, "idempotency_conflict")
    assert len(s.purchases) == 1


def test_same_idempotency_key_on_another_endpoint_is_independent(s):
    srv = s.add_server(power_state="stopped")
    purchase(s, idem="shared")
    a = api(s, "POST", f"/v1/servers/{srv['id']}/start", headers={"Idempotency-Key": "shared"})
    assert a.status == 200 and srv["power_state"] == "running"


@pytest.mark.parametrize("mode", ["conflict", "wait"])
def test_a_key_in_flight_is_not_processed_twice(s, mode):
    """While the first request is being processed, its key is in flight: the same request again
    gets 409 idempotency_conflict (or waits for the first answer); after it, the stored answer."""
    s.configure(idempotency_in_flight=mode)
    s.fault("POST", "/v1/services/purchase", "slow", delay=0.5)
    first = in_background(purchase, s)
    until(lambda: s.requests)
    started = time.monotonic()
    # Other requests go on meanwhile: the sleep holds no lock.
    assert api(s, "GET", "/v1/token").status == 200 and time.monotonic() - started < 0.4
    again = purchase(s)
    other_body = purchase(s, {**PURCHASE, "billing_cycle": "annually"})
    first = first()
    assert first.status == 201
    if mode == "conflict":
        assert (again.status, again.error["code"]) == (409, "idempotency_conflict")
        assert "still being processed" in again.error["message"]
    else:
        assert (again.status, again.raw) == (201, first.raw)
    assert (other_body.status, other_body.error["code"]) == (409, "idempotency_conflict")
    assert purchase(s).raw == first.raw
    assert len(s.purchases) == 1
    assert [e["replayed"] for e in s.requests] == [False, False, mode == "wait", False, True]


def test_a_hold_keeps_the_key_in_flight_after_a_lost_answer(s):
    """drop_after with a hold: the purchase is made and the connection drops at once, but the
    answer is stored only after the hold; retries meet 409 until then, the stored answer after."""
    s.fault("POST", "/v1/services/purchase", "drop_after", hold=0.5)
    started = time.monotonic()
    with pytest.raises((http.client.HTTPException, ConnectionError, urllib.error.URLError)):
        purchase(s)
    assert time.monotonic() - started < 0.4 and len(s.purchases) == 1
    assert purchase(s).error["code"] == "idempotency_conflict"
    until(lambda: time.monotonic() - started > 0.6)
    retry = purchase(s)
    assert retry.status == 201 and retry.data["service_id"] == s.purchases[0]["service_id"]
    assert [e["status"] for e in s.requests] == [201, 409, 201] and len(s.purchases) == 1


@pytest.mark.parametrize("replay_refusals", [False, True])
def test_refusals_are_replayed_only_when_set(s, replay_refusals):
    s.configure(replay_refusals=replay_refusals, credit=10)
    assert purchase(s).error["code"] == "insufficient_credit"
    s.credit = 100_000
    again = purchase(s)
    if replay_refusals:
        assert again.error["code"] == "insufficient_credit" and s.requests[-1]["replayed"] and not s.purchases
    else:
        assert again.status == 201 and len(s.purchases) == 1
    # Server errors are never stored.
    s.fault("POST", "/v1/domains/register", status=503)
    body = {"domain": "fresh-name.com", "years": 1}
    api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "r"})
    assert api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "r"}).status == 201


def test_a_request_that_outlives_a_reset_changes_nothing(s):
    s.fault("POST", "/v1/services/purchase", "slow", delay=0.3)
    first = in_background(purchase, s)
    until(lambda: s.requests)
    s.reset()
    assert first().status == 503
    assert not s.purchases and not s.servers and s.credit == 100_000
    assert purchase(s).status == 201


# -- DNS --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, type_, value, written_name, written_value",
    [
        ("www", "A", "192.0.2.1", "www.example.com.", "192.0.2.1"),
        ("@", "MX", "Mail.Example.com", "example.com.", "mail.example.com."),
        ("", "TXT", "hello world", "example.com.", '"hello world"'),
        ("note", "TXT", '"already quoted"', "note.example.com.", '"already quoted"'),
        ("WWW2.Example.com.", "cname", "Target.Example.NET", "www2.example.com.", "target.example.net."),
        ("v6", "AAAA", "2001:DB8:0:0::1", "v6.example.com.", "2001:db8::1"),
        ("_sip._tcp", "SRV", " 5 5060 sip.example.com. ", "_sip._tcp.example.com.", "5 5060 sip.example.com."),
    ],
)
def test_records_are_written_in_the_api_form(s, name, type_, value, written_name, written_value):
    s.add_domain("example.com")
    a = api(
        s,
        "POST",
        "/v1/domains/example.com/dns",
        {"name": name, "type": type_, "value": value, "ttl": 300, "priority": 0},
    )
    assert a.status == 201
    assert (a.data["name"], a.data["type"], a.data["value"]) == (written_name, type_.upper(), written_value)
    listed = api(s, "GET", "/v1/domains/example.com/dns").data
    assert {k: v for k, v in a.data.items() if k != "simulated"} in listed


@pytest.mark.parametrize("code", ["duplicate_record", "record_exists"])
@pytest.mark.parametrize("mode", ["refuse", "hold"])
def test_equal_records_are_refused_or_held(s, mode, code):
    """Records equal in name, type, value and priority (as the API writes them), on create and on a
    change: refused with a 409 of the configured code, or held, each under its own id."""
    s.configure(equal_records=mode, equal_record_code=code)
    s.add_domain("example.com")
    path = "/v1/domains/example.com/dns"
    first = api(s, "POST", path, {"name": "www", "type": "A", "value": "192.0.2.1", "ttl": 300, "priority": 0})
    # The same record written another way, and with another TTL.
    again = api(s, "POST", path, {"name": "WWW.example.com.", "type": "a", "value": "192.0.2.1", "ttl": 60})
    other = api(s, "POST", path, {"name": "www", "type": "A", "value": "192.0.2.2", "ttl": 300, "priority": 0})
    changed = api(s, "PUT", f"{path}/{other.data['id']}", {"name": "www", "type": "A", "value": "192.0.2.1"})
    values = sorted(r["value"] for r in s.zones["example.com"] if r["type"] == "A")
    if mode == "refuse":
        for refused in (again, changed):
            assert (refused.status, refused.error["code"]) == (409, code)
            assert refused.error["details"] == {"id": first.data["id"]}
        assert values == ["192.0.2.1", "192.0.2.2"]
    else:
        assert again.status == 201 and changed.status == 200
        assert values == ["192.0.2.1"] * 3
        assert len({first.data["id"], again.data["id"], changed.data["id"]}) == 3


def test_every_zone_has_read_only_soa_and_ns_records(s):
    s.add_domain("example.com")
    records = api(s, "GET", "/v1/domains/example.com/dns").data
    assert [(r["type"], r["read_only"]) for r in records] == [("SOA", True)] + [("NS", True)] * 2
    assert [r["value"] for r in records[1:]] == [ns + "." for ns in DEFAULT_NAMESERVERS]
    a = api(s, "DELETE", f"/v1/domains/example.com/dns/{records[1]['id']}")
    assert (a.status, a.error["code"]) == (409, "record_read_only")


@pytest.mark.parametrize(
    "change, new_id",
    [
        ({"ttl": 600}, False),
        ({"name": "web"}, True),
        ({"value": "192.0.2.99"}, True),
        ({"priority": 5}, True),
    ],
)
def test_record_gets_a_new_id_when_name_value_or_priority_change(s, change, new_id):
    s.add_domain("example.com")
    rec = s.add_dns_record("example.com", "www", "A", "192.0.2.1")
    before = [dict(r) for r in s.zones["example.com"]]
    body = {"name": "www", "type": "A", "value": "192.0.2.1", "ttl": 14400, "priority": 0, **change}
    a = api(s, "PUT", f"/v1/domains/example.com/dns/{rec['id']}", body)
    assert a.status == 200
    assert (a.data["id"] != rec["id"]) is new_id
    ids = [r["id"] for r in s.zones["example.com"]]
    assert a.data["id"] in ids and (rec["id"] in ids) is not new_id
    assert [b["records"] for b in s.zone_backups["example.com"]] == [before]


def test_record_ids_arrive_escaped_in_one_segment(s):
    s.add_domain("example.com")
    s.add_dns_record("example.com", "www", "A", "192.0.2.1", id="ab/CD")
    first = api(s, "DELETE", "/v1/domains/example.com/dns/ab%2FCD")
    again = api(s, "DELETE", "/v1/domains/example.com/dns/ab%2FCD")
    assert first.status == 200 and again.status == 404
    assert again.error["code"] == "record_not_found"
    assert s.requests[-1]["path"] == "/v1/domains/example.com/dns/ab%2FCD"
    assert len(s.zone_backups["example.com"]) == 1


def test_domain_names_in_paths_are_decoded(s):
    s.add_domain("example.com")
    assert api(s, "GET", "/v1/domains/example%2Ecom").data["domain"] == "example.com"


# -- sandbox keys -----------------------------------------------------------------------------

DNS_INPUT = {"name": "x", "type": "A", "value": "192.0.2.7", "ttl": 60, "priority": 0}
# write -> (method, path, body), given the seeded server and DNS record
SANDBOX_WRITES = {
    "purchase": lambda srv, rec: ("POST", "/v1/services/purchase", PURCHASE),
    "register": lambda srv, rec: ("POST", "/v1/domains/register", {"domain": "fresh-name.com", "years": 1}),
    "power": lambda srv, rec: ("POST", f"/v1/servers/{srv['id']}/stop", None),
    "timezone": lambda srv, rec: ("PUT", f"/v1/servers/{srv['id']}/timezone", {"timezone": "Europe/Lisbon"}),
    "reverse_dns": lambda srv, rec: (
        "PUT",
        f"/v1/servers/{srv['id']}/reverse-dns",
        {"records": [{"ip": srv["ip"], "hostname": "a.example.com"}]},
    ),
    "nameservers": lambda srv, rec: (
        "PUT",
        "/v1/domains/example.com/nameservers",
        {"nameservers": ["ns1.other.net", "ns2.other.net"]},
    ),
    "lock": lambda srv, rec: ("PUT", "/v1/domains/example.com/lock", {"locked": False}),
    "auto_renew": lambda srv, rec: ("PUT", "/v1/domains/example.com/auto-renew", {"auto_renew": False}),
    "dns_create": lambda srv, rec: ("POST", "/v1/domains/example.com/dns", DNS_INPUT),
    "dns_update": lambda srv, rec: ("PUT", f"/v1/domains/example.com/dns/{rec['id']}", DNS_INPUT),
    "dns_delete": lambda srv, rec: ("DELETE", f"/v1/domains/example.com/dns/{rec['id']}", None),
}


@pytest.mark.parametrize("write", sorted(SANDBOX_WRITES))
def test_sandbox_key_simulates_writes_and_changes_nothing(s, write):
    srv = s.add_server()
    s.add_domain("example.com")
    rec = s.add_dns_record("example.com", "www", "A", "192.0.2.1")
    method, path, body = SANDBOX_WRITES[write](srv, rec)
    before = s.state()
    a = api(s, method, path, body, key=SANDBOX, headers={"Idempotency-Key": "sb"})
    assert a.status < 300, a.raw
    assert a.headers["X-API-Simulated"] == "true" and a.headers["X-API-Mode"] == "sandbox"
    assert a.data["simulated"] is True
    assert s.state() == before


# -- faults -----------------------------------------------------------------------------------


def test_faults_fire_in_order_then_stop(s):
    date = http_date(120)
    first = s.fault("GET", "/v1/servers", status=503, times=2, retry_after=7)
    second = s.fault("GET", "/v1/servers", status=429, error=False, retry_after=date)
    answers = [api(s, "GET", "/v1/servers") for _ in range(4)]
    assert [a.status for a in answers] == [503, 503, 429, 200]
    assert answers[0].error["code"] == "service_unavailable" and answers[0].headers["Retry-After"] == "7"
    assert "error" not in answers[2].json and answers[2].headers["Retry-After"] == date
    assert (first.fired, first.remaining, second.fired) == (2, 0, 1)
    assert [e["fault"] for e in s.requests] == ["status", "status", "status", None]


def test_fault_path_patterns_and_error_object_as_given(s):
    s.fault("*", "/v1/servers/*", status=404, error={"message": "gone"})
    a = api(s, "GET", "/v1/servers/42")
    assert (a.status, a.json) == (404, {"error": {"message": "gone"}})
    assert api(s, "GET", "/v1/servers").status == 200


def test_drop_after_change_keeps_the_purchase_and_a_retry_replays_it(s):
    f = s.fault("POST", "/v1/services/purchase", "drop_after")
    with pytest.raises((http.client.HTTPException, ConnectionError, urllib.error.URLError)):
        purchase(s)
    assert f.fired == 1 and len(s.purchases) == 1 and len(s.servers) == 1
    retry = purchase(s)
    assert retry.status == 201 and retry.data["service_id"] == s.purchases[0]["service_id"]
    assert len(s.purchases) == 1


def test_drop_after_of_a_replay_drops_it_too(s):
    s.fault("POST", "/v1/services/purchase", "drop_after", times=2)
    for _ in range(2):
        with pytest.raises((http.client.HTTPException, ConnectionError, urllib.error.URLError)):
            purchase(s)
    assert [e["replayed"] for e in s.requests] == [False, True] and len(s.purchases) == 1
    assert purchase(s).data["service_id"] == s.purchases[0]["service_id"]


def test_drop_before_change_buys_nothing(s):
    s.fault("POST", "/v1/services/purchase", "drop_before")
    with pytest.raises((http.client.HTTPException, ConnectionError, urllib.error.URLError)):
        purchase(s)
    assert not s.purchases and not s.servers
    assert purchase(s).status == 201


def test_drop_is_seen_even_by_a_client_that_keeps_connections_alive(s):
    # A keep-alive client sends a GET again, silently, when its reused connection closed before any
    # byte came back; the drop must therefore meet a fresh connection.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    auth = {"Authorization": f"Bearer {LIVE}"}
    try:
        conn.request("GET", "/v1/token", headers=auth)
        assert conn.getresponse().read()
        s.fault("GET", "/v1/servers", "drop_before")
        s.fault("GET", "/v1/servers", "drop_before")
        conn.sock.settimeout(5)
        assert conn.sock.recv(1) == b""  # the idle kept-alive connection was closed
        conn.close()
        conn.request("GET", "/v1/token", headers=auth)
        resp = conn.getresponse()
        assert resp.getheader("Connection") == "close" and resp.read()
        conn.close()
        conn.request("GET", "/v1/servers", headers=auth)
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            conn.getresponse()
    finally:
        conn.close()


def test_not_json_fault_answers_200_with_another_body(s):
    s.fault("GET", "/v1/token", "not_json")
    a = api(s, "GET", "/v1/token")
    assert a.status == 200
    with pytest.raises(ValueError):
        a.json


def test_huge_fault_answers_more_than_the_client_reads(s):
    s.fault("GET", "/v1/token", "huge")
    a = api(s, "GET", "/v1/token")
    assert a.status == 200 and len(a.raw) > BODY_LIMIT
    assert isinstance(a.data, dict)


@pytest.mark.parametrize("path, wrong", [("/v1/servers/{id}", list), ("/v1/servers", dict)])
def test_wrong_type_fault_changes_the_type_of_data(s, path, wrong):
    srv = s.add_server()
    s.fault("GET", path.format(id=srv["id"]), "wrong_type")
    assert isinstance(api(s, "GET", path.format(id=srv["id"])).data, wrong)


def test_wrong_type_fault_still_makes_the_change(s):
    s.fault("POST", "/v1/services/purchase", "wrong_type", data="oops")
    assert purchase(s).data == "oops"
    assert len(s.purchases) == 1
    assert purchase(s).data["service_id"] == s.purchases[0]["service_id"]


def test_fault_headers_go_with_an_answer_that_makes_the_change(s):
    s.fault("POST", "/v1/services/purchase", "slow", headers={"X-Padding": "pad"})
    first = purchase(s)
    assert first.status == 201 and first.headers["X-Padding"] == "pad"
    assert len(s.purchases) == 1
    # The replay repeats the answer as it was stored, without them.
    replay = purchase(s)
    assert replay.data == first.data and replay.headers["X-Padding"] is None
    assert len(s.purchases) == 1


# -- rate limits ------------------------------------------------------------------------------


def test_rate_limit_per_key_answers_429_with_retry_after(s):
    s.set_rate_limit(2, window=60)
    answers = [api(s, "GET", "/v1/token") for _ in range(3)]
    assert [a.status for a in answers] == [200, 200, 429]
    assert answers[2].error["code"] == "rate_limited"
    assert 50 <= int(answers[2].headers["Retry-After"]) <= 60  # until the first request leaves the window
    assert api(s, "GET", "/v1/token", key=SANDBOX).status == 200
    s.set_rate_limit(None)
    assert api(s, "GET", "/v1/token").status == 200


def test_token_bucket_takes_a_burst_from_all_keys_then_answers_429(s):
    # One token comes back every 5 s: far longer than the requests below take.
    s.set_token_bucket(0.2, burst=3)
    answers = [api(s, "GET", "/v1/token", key=k) for k in (LIVE, SANDBOX, LIVE, SANDBOX)]
    assert [a.status for a in answers] == [200, 200, 200, 429]
    refused = answers[3]
    assert refused.error["code"] == "rate_limited"
    assert refused.headers["Retry-After"] in {"1", "2", "3", "4", "5"}
    # Also without a key: the bucket comes before everything else.
    assert api(s, "GET", "/v1/token", key=None).status == 429
    s.set_token_bucket(None)
    assert api(s, "GET", "/v1/token").status == 200
    s.set_token_bucket(0.2, burst=1)
    assert [api(s, "GET", "/v1/token").status for _ in range(2)] == [200, 429]
    # A reset brings back the stand-in's own setting: here, none.
    s.reset()
    assert [api(s, "GET", "/v1/token").status for _ in range(5)] == [200] * 5


def test_availability_allows_30_checks_a_minute_per_key(s):
    statuses = [api(s, "GET", f"/v1/domains/availability?domain=name{i}.com").status for i in range(31)]
    assert statuses == [200] * 30 + [429]
    a = api(s, "GET", "/v1/domains/availability?domain=x.com")
    assert a.error["code"] == "rate_limited" and 1 <= int(a.headers["Retry-After"]) <= 60
    s.reset_limits()
    assert api(s, "GET", "/v1/domains/availability?domain=x.com").status == 200


@pytest.mark.parametrize(
    "name, status, available, prices",
    [
        ("fresh-name.com", "available", True, {"register", "renew", "transfer"}),
        ("fresh-name.dev", "available", True, {"register", "renew"}),
        ("taken-elsewhere.com", "registered", False, {"renew", "transfer"}),
        ("mine.com", "registered", False, {"renew", "transfer"}),
        ("unknown-status.com", "unknown", False, None),
        ("no-such-extension.qqq", "unknown", False, None),
    ],
)
def test_availability_of_a_name(s, name, status, available, prices):
    s.add_domain("mine.com")
    a = api(s, "GET", f"/v1/domains/availability?domain={name}").data
    assert (a["status"], a["available"]) == (status, available)
    assert (set(a["one_year_price"]) if "one_year_price" in a else None) == prices


# -- servers ----------------------------------------------------------------------------------


def test_bought_server_is_pending_until_ready(s):
    s.configure(server_ready_delay=3600, omit_service_id=True)
    answer = purchase(s).data
    assert "service_id" not in answer
    action = api(s, "GET", f"/v1/actions/{answer['action_id']}").data
    assert action["status"] == "running"
    sid = s.purchases[0]["service_id"]
    srv = api(s, "GET", f"/v1/servers/{sid}").data
    assert (srv["status"], srv["power_state"]) == ("pending", "unknown")
    s.complete_pending()
    srv = api(s, "GET", f"/v1/servers/{sid}").data
    assert (srv["status"], srv["power_state"]) == ("active", "running")
    action = api(s, "GET", f"/v1/actions/{answer['action_id']}").data
    assert action["status"] == "done" and action["result"]["service_id"] == sid


def test_action_ids_may_hold_a_slash(s):
    s.next_action_ids.append("act/7")
    purchase(s)
    assert api(s, "GET", "/v1/actions/act%2F7").data["id"] == "act/7"


@pytest.mark.parametrize(
    "key, status, code",
    [
        ("qb_live_poor", 402, "insufficient_credit"),
        ("qb_live_capped", 402, "spending_limit_exceeded"),
    ],
)
def test_purchase_refused_for_money_charges_nothing(s, key, status, code):
    s.add_key("qb_live_poor")
    s.add_key("qb_live_capped", spending_limit=100)
    if key == "qb_live_poor":
        s.credit = 10
    credit = s.credit
    a = purchase(s, key=key)
    assert (a.status, a.error["code"]) == (status, code)
    if code == "insufficient_credit":
        assert a.error["details"]["add_funds_url"] == ADD_FUNDS_URL
    assert s.credit == credit and not s.purchases and not s.servers


@pytest.mark.parametrize(
    "body, code",
    [
        ({"product_id": 104, "billing_cycle": "monthly"}, "product_not_purchasable"),
        ({"product_id": 101, "billing_cycle": "weekly"}, "invalid_billing_cycle"),
        ({"product_id": 101, "billing_cycle": "monthly", "config_options": {"99": 1}}, "invalid_config_option"),
        ({"product_id": 101, "billing_cycle": "monthly", "config_options": {"11": 121}}, "invalid_config_option"),
        ({"product_id": 101, "billing_cycle": "monthly", "promo_code": "NOPE"}, "invalid_promo_code"),
    ],
)
def test_purchase_checks_product_cycle_and_options(s, body, code):
    a = purchase(s, body)
    assert (a.status, a.error["code"]) == (422, code)


@pytest.mark.parametrize(
    "initial, action, status, code, final",
    [
        ("running", "start", 409, "already_running", "running"),
        ("stopped", "stop", 409, "already_stopped", "stopped"),
        ("running", "stop", 200, None, "stopped"),
        ("stopped", "start", 200, None, "running"),
    ],
)
def test_power_actions(s, initial, action, status, code, final):
    srv = s.add_server(power_state=initial)
    a = api(s, "POST", f"/v1/servers/{srv['id']}/{action}", headers={"Idempotency-Key": "p"})
    assert a.status == status
    if code:
        assert a.error["code"] == code
    else:
        assert api(s, "GET", f"/v1/actions/{a.data['action_id']}").data["status"] == "done"
    assert api(s, "GET", f"/v1/servers/{srv['id']}").data["power_state"] == final


def test_reverse_dns_names_every_ip_and_empty_restores_the_default(s):
    srv = s.add_server(ip="203.0.113.5", additional_ips=["2001:db8::5"])
    path = f"/v1/servers/{srv['id']}/reverse-dns"
    defaults = {r["ip"]: r["hostname"] for r in api(s, "GET", path).data["records"]}
    assert list(defaults) == ["203.0.113.5", "2001:db8::5"] and all(defaults.values())
    assert api(s, "PUT", path, {"records": [{"ip": "203.0.113.5", "hostname": "web.example.com"}]}).status == 200
    current = {r["ip"]: r["hostname"] for r in api(s, "GET", path).data["records"]}
    assert current == {**defaults, "203.0.113.5": "web.example.com"}
    api(s, "PUT", path, {"records": [{"ip": "203.0.113.5", "hostname": ""}]})
    assert {r["ip"]: r["hostname"] for r in api(s, "GET", path).data["records"]} == defaults
    a = api(s, "PUT", path, {"records": [{"ip": "198.51.100.1", "hostname": "x.example.com"}]})
    assert (a.status, a.error["code"]) == (422, "ip_not_on_server")


def test_server_list_is_newest_first_and_filters_by_status(s):
    a, b, c = s.add_server(), s.add_server(status="suspended"), s.add_server()
    s.add_server(status="pending")
    assert [x["id"] for x in api(s, "GET", "/v1/servers").data] == [c["id"], b["id"], a["id"]]
    assert [x["id"] for x in api(s, "GET", "/v1/servers?status=suspended").data] == [b["id"]]


def test_server_list_lags_behind_the_records(s):
    """With server_list_lag the list is a copy taken when the setting was made: a server bought
    since is missing, one changed since shows the copy's values with state_stale true."""
    old = s.add_server(power_state="running")
    s.configure(server_list_lag=3600)
    bought = purchase(s).data["service_id"]
    assert api(s, "POST", f"/v1/servers/{old['id']}/stop", headers={"Idempotency-Key": "p"}).status == 200
    [listed] = api(s, "GET", "/v1/servers").data
    assert (listed["id"], listed["power_state"], listed["state_stale"]) == (old["id"], "running", True)
    record = api(s, "GET", f"/v1/servers/{old['id']}").data
    assert (record["power_state"], record["state_stale"]) == ("stopped", False)
    s.complete_pending()  # the copy is as old as the lag: the next listing takes another
    listed = api(s, "GET", "/v1/servers").data
    assert [(x["id"], x["power_state"], x["state_stale"]) for x in listed] == [
        (bought, "running", False),
        (old["id"], "stopped", False),
    ]


@pytest.mark.parametrize("list_meta", ["full", "absent", "zero_when_empty"])
def test_pages_may_be_short_and_come_without_meta(s, list_meta):
    s.configure(page_size_limit=7, list_meta=list_meta)
    s.add_products(10)
    pages = [api(s, "GET", f"/v1/catalog/products?per_page=100&page={n}").json for n in (1, 2, 3, 4)]
    assert pages[0]["meta"] == {"page": 1, "per_page": 7, "total": 22, "total_pages": 4}
    assert [len(p["data"]) for p in pages] == [7, 7, 7, 1]
    assert sorted(p["id"] for page in pages for p in page["data"]) == sorted(s.products)
    # Without meta on the last page, a client still knows from the earlier ones that it is the last.
    assert ("meta" in pages[3]) is (list_meta != "absent") and "meta" in pages[2]
    empty = api(s, "GET", "/v1/servers").json
    assert empty.get("meta", {}).get("total_pages") == {"full": 1, "absent": None, "zero_when_empty": 0}[list_meta]


def test_a_failed_purchase_is_refunded_and_its_server_cancelled(s):
    s.configure(purchase_outcome="failed", server_ready_delay=3600)
    answer = purchase(s).data
    assert answer["status"] == "accepted" and s.credit == 100_000 - answer["amount"]
    assert api(s, "GET", f"/v1/actions/{answer['action_id']}").data["status"] == "running"
    s.complete_pending()
    action = api(s, "GET", f"/v1/actions/{answer['action_id']}").data
    assert action["status"] == "failed"
    assert action["result"] == {
        "reason": "provisioning_failed",
        "refunded": answer["amount"],
        "order_id": answer["order_id"],
        "invoice_id": answer["invoice_id"],
        "service_id": answer["service_id"],
    }
    assert s.credit == 100_000 and s.purchases[0]["refunded"] is True
    assert api(s, "GET", f"/v1/servers/{answer['service_id']}").data["status"] == "cancelled"
    assert api(s, "GET", "/v1/servers").data == []


def test_a_failed_power_action_leaves_the_power_state(s):
    s.configure(power_outcome="failed")
    srv = s.add_server(power_state="running")
    a = api(s, "POST", f"/v1/servers/{srv['id']}/stop", headers={"Idempotency-Key": "p"}).data
    action = api(s, "GET", f"/v1/actions/{a['action_id']}").data
    assert (action["status"], action["result"]["power_state"]) == ("failed", "running")
    assert api(s, "GET", f"/v1/servers/{srv['id']}").data["power_state"] == "running"


def test_a_headers_fault_adds_headers_to_the_real_answer(s):
    """The change is made and answered as usual, with the headers added, however long (a 70 KB
    one here, read off the socket: Python's client refuses header lines over 64 KiB)."""
    s.fault("POST", "/v1/services/purchase", "headers", headers={"X-Padding": "p" * 70_000, "X-Other": "1"})
    body = json.dumps(PURCHASE).encode()
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as conn:
        conn.sendall(
            b"POST /v1/services/purchase HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            + f"Authorization: Bearer {LIVE}\r\nIdempotency-Key: h\r\nContent-Length: {len(body)}\r\n\r\n".encode()
            + body
        )
        raw = b"".join(iter(lambda: conn.recv(65536), b""))
    head, _, payload = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 201 ") and b"\r\nX-Padding: " + b"p" * 70_000 + b"\r\n" in head
    assert b"\r\nX-Other: 1" in head
    assert json.loads(payload)["data"]["service_id"] == s.purchases[0]["service_id"]
    # The answer stored for replay is the API's own.
    assert "X-Padding" not in purchase(s, idem="h").headers and len(s.purchases) == 1


# -- domains ----------------------------------------------------------------------------------


def test_registered_domain_shows_after_the_delay_with_the_settings_asked(s):
    s.configure(registration_delay=3600, domain_active_delay=3600)
    body = {"domain": "fresh-name.com", "years": 2, "nameservers": ["ns1.other.net", "ns2.other.net"], "locked": False}
    a = api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "r"})
    assert a.status == 201 and a.data["locked"] is False and len(s.registrations) == 1
    assert api(s, "GET", "/v1/domains/fresh-name.com").status == 404
    assert api(s, "GET", "/v1/domains/availability?domain=fresh-name.com").data["status"] == "registered"
    s.complete_pending()
    assert api(s, "GET", "/v1/domains/fresh-name.com").data["status"] == "active"
    assert api(s, "GET", "/v1/domains/fresh-name.com/nameservers").data["nameservers"] == body["nameservers"]
    assert api(s, "GET", "/v1/domains/fresh-name.com/lock").data["locked"] is False


@pytest.mark.parametrize("registration", ["refuse", "accept"])
@pytest.mark.parametrize("availability", ["registered", "unknown"])
def test_a_name_being_registered(s, availability, registration):
    """A name this account is registering: its availability, and a new registration of it under
    another key (refused, or charged again). A retry under the same key is replayed either way."""
    s.configure(registration_delay=3600, pending_availability=availability, pending_registration=registration)
    body = {"domain": "fresh-name.com", "years": 1}
    first = api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "a"})
    credit = s.credit
    a = api(s, "GET", "/v1/domains/availability?domain=fresh-name.com").data
    assert (a["status"], a["available"]) == (availability, False)
    assert api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "a"}).raw == first.raw
    other = api(s, "POST", "/v1/domains/register", body, headers={"Idempotency-Key": "b"})
    if registration == "refuse":
        assert (other.status, other.error["code"]) == (422, "domain_not_available")
        assert s.credit == credit and len(s.registrations) == 1
    else:
        assert other.status == 201 and other.data["action_id"] != first.data["action_id"]
        assert s.credit == credit - other.data["amount"] and len(s.registrations) == 2
    s.complete_pending()
    assert list(s.domains) == ["fresh-name.com"] and s.domains["fresh-name.com"]["status"] == "active"
    assert {s.actions[r["action_id"]]["status"] for r in s.registrations} == {"done"}
    assert api(s, "GET", "/v1/domains/availability?domain=fresh-name.com").data["status"] == "registered"


@pytest.mark.parametrize(
    "name, years, amount",
    [
        ("fresh-name.com", 1, 1100),
        ("fresh-name.com", 5, 5500),  # the catalogue's price for five years
        ("fresh-name.com", 4, 1100 + 3 * 1200),  # none for four: one year, then three renewals
        ("fresh-name.com", 10, 1100 + 9 * 1200),
        ("fresh-name.io", 3, 3500 + 2 * 3500),
        ("fresh-name.com", 0, None),
        ("fresh-name.com", 11, None),
        ("fresh-name.com", "2", None),
    ],
)
def test_registration_is_for_1_to_10_years(s, name, years, amount):
    a = api(s, "POST", "/v1/domains/register", {"domain": name, "years": years})
    if amount is None:
        assert (a.status, a.error["code"], a.error["details"]) == (422, "invalid_years", {"field": "years"})
        assert not s.registrations and s.credit == 100_000
    else:
        assert (a.status, a.data["years"], a.data["amount"]) == (201, years, amount)
        assert s.credit == 100_000 - amount


@pytest.mark.parametrize("count, ok", [(1, False), (2, True), (5, True), (6, False)])
def test_a_domain_has_2_to_5_nameservers(s, count, ok):
    s.add_domain("mine.com")
    names = [f"ns{i}.example.net" for i in range(count)]
    put = api(s, "PUT", "/v1/domains/mine.com/nameservers", {"nameservers": names})
    register = api(s, "POST", "/v1/domains/register", {"domain": "fresh-name.com", "years": 1, "nameservers": names})
    for a in (put, register):
        assert a.status < 300 if ok else (a.status, a.error["code"]) == (422, "invalid_nameservers")
    assert (s.domains["mine.com"]["nameservers"] == names) is ok and len(s.registrations) == ok


@pytest.mark.parametrize("dates", ["present", "absent", "empty"])
def test_domain_dates_may_be_absent_or_empty(s, dates):
    s.configure(domain_dates=dates)
    s.add_domain("mine.com")
    for d in (api(s, "GET", "/v1/domains/mine.com").data, api(s, "GET", "/v1/domains").data[0]):
        got = [d.get(k, "absent") for k in ("registered_at", "expires_at", "next_due_date")]
        if dates == "present":
            assert all(len(v) == 10 for v in got), d
        else:
            assert got == [{"absent": "absent", "empty": ""}[dates]] * 3, d


def test_registration_answer_has_locked_only_when_asked(s):
    a = api(s, "POST", "/v1/domains/register", {"domain": "fresh-name.com", "years": 1})
    assert "locked" not in a.data


@pytest.mark.parametrize(
    "domain, status, code",
    [
        ("taken-elsewhere.com", 422, "domain_not_available"),
        ("mine.com", 409, "domain_already_in_account"),
        ("portal.mz", 422, "portal_only"),
    ],
)
def test_registration_refuses_names_that_cannot_be_registered(s, domain, status, code):
    s.add_domain("mine.com")
    a = api(s, "POST", "/v1/domains/register", {"domain": domain, "years": 1})
    assert (a.status, a.error["code"]) == (status, code)
    assert not s.registrations


def test_mail_of_the_account_email_domain_is_changed_only_in_the_portal(s):
    domain = s.account_email.split("@")[1]
    s.add_domain(domain)
    a = api(
        s,
        "POST",
        f"/v1/domains/{domain}/dns",
        {"name": "@", "type": "MX", "value": "mx.other.net", "ttl": 300, "priority": 10},
    )
    assert (a.status, a.error["code"]) == (403, "account_email_domain")
    assert (
        api(s, "PUT", f"/v1/domains/{domain}/nameservers", {"nameservers": ["a.other.net", "b.other.net"]}).status
        == 403
    )


# -- HTTP, admin, program ---------------------------------------------------------------------


def test_connection_is_kept_alive(s):
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    try:
        for _ in range(3):
            conn.request("GET", "/v1/token", headers={"Authorization": f"Bearer {LIVE}"})
            resp = conn.getresponse()
            assert resp.status == 200 and json.loads(resp.read())["data"]["mode"] == "live"
    finally:
        conn.close()
    assert len(s.requests) == 3


def test_answers_are_not_held_back_for_the_clients_ack(s):
    """Nagle's algorithm is off on every connection: otherwise the end of an answer waits for the
    client's delayed ACK, some 40 ms on each kept-alive call."""
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    try:
        conn.request("GET", "/v1/token", headers={"Authorization": f"Bearer {LIVE}"})
        assert conn.getresponse().read()
        with s._httpd._conn_lock:
            accepted = list(s._httpd._connections)
        assert accepted and all(c.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) for c in accepted)
    finally:
        conn.close()


def test_request_log_keeps_what_was_sent(s):
    api(s, "POST", "/v1/services/purchase", PURCHASE, headers={"Idempotency-Key": "k"})
    api(s, "GET", "/v1/catalog/tlds?extension=.com&currency=USD")
    buy, tlds = s.requests
    assert (buy["method"], buy["body"], buy["key"], buy["status"]) == ("POST", PURCHASE, LIVE, 201)
    assert buy["headers"]["idempotency-key"] == "k"
    assert tlds["query"] == {"extension": [".com"], "currency": ["USD"]}
    assert api(s, "GET", "/v1/catalog/tlds?extension=.com&currency=USD").data[0]["currency"] == "USD"


def _admin(s, method, path, body=None, headers=None):
    return api(s, method, "/_standin" + path, body, key=None, headers=headers)


def test_admin_endpoints_seed_fault_read_and_reset(s):
    srv = _admin(s, "POST", "/call/add_server", {"power_state": "stopped"}).json
    _admin(s, "POST", "/call/fault", {"method": "GET", "path": "/v1/servers/*", "status": 502})
    assert api(s, "GET", f"/v1/servers/{srv['id']}").status == 502
    assert api(s, "GET", f"/v1/servers/{srv['id']}").data["power_state"] == "stopped"
    log = _admin(s, "GET", "/requests?since=1").json
    assert [e["status"] for e in log] == [200]
    assert _admin(s, "POST", "/reset", {}).status == 200
    assert not s.servers and not s.requests


def test_admin_endpoints_refuse_api_keys(s):
    a = _admin(s, "POST", "/reset", {}, headers={"Authorization": f"Bearer {LIVE}"})
    assert a.status == 404


def test_program_with_a_rate_keeps_it_across_resets():
    proc = subprocess.Popen(
        [sys.executable, str(TOOLS / "quillbay_standin.py"), "--port", "0", "--rate", "0.2", "--burst", "2"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        base_url = proc.stdout.readline().split()[1]

        def status(method, path):
            headers = {} if path.startswith("/_standin/") else {"Authorization": f"Bearer {LIVE}"}
            req = urllib.request.Request(
                base_url + path, method=method, headers=headers, data=b"" if method == "POST" else None
            )
            try:
                with urllib.request.urlopen(req, timeout=10) as resp:
                    return resp.status
            except urllib.error.HTTPError as e:
                return e.code

        assert [status("GET", "/v1/token") for _ in range(3)] == [200, 200, 429]
        assert status("POST", "/_standin/reset") == 200
        assert [status("GET", "/v1/token") for _ in range(3)] == [200, 200, 429]
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0


def test_program_serves_the_demo_until_terminated():
    proc = subprocess.Popen(
        [sys.executable, str(TOOLS / "quillbay_standin.py"), "--port", "0", "--seed", "demo"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        word, base_url = proc.stdout.readline().split()
        assert word == "ready" and base_url.startswith("http://127.0.0.1:")
        req = urllib.request.Request(base_url + "/v1/servers", headers={"Authorization": f"Bearer {LIVE}"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            assert {x["name"] for x in json.loads(resp.read())["data"]} >= {"demo-web-1", "demo-db-1"}
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0


def test_program_serves_https_with_the_given_certificate(tmp_path):
    """HTTPS on another loopback address: a client that trusts the certificate is served; one that refuses it
    ends the handshake, and nothing reaches the log."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
         "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=api.example.test",
         "-addext", "subjectAltName=IP:127.0.0.3"],
        cwd=tmp_path, check=True, capture_output=True,
    )  # fmt: skip
    proc = subprocess.Popen(
        [sys.executable, str(TOOLS / "quillbay_standin.py"), "--port", "0", "--host", "127.0.0.3",
         "--tls-cert", str(tmp_path / "cert.pem"), "--tls-key", str(tmp_path / "key.pem")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        word, base_url = proc.stdout.readline().split()
        assert word == "ready" and base_url.startswith("https://127.0.0.3:")
        req = urllib.request.Request(base_url + "/v1/token", headers={"Authorization": f"Bearer {LIVE}"})
        with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
            urllib.request.urlopen(req, timeout=10)
        trusting = ssl.create_default_context(cafile=str(tmp_path / "cert.pem"))
        with urllib.request.urlopen(req, timeout=10, context=trusting) as resp:
            assert json.loads(resp.read())["data"]["type"] == "production"
        # One request reached the log: the refused handshake made none.
        with urllib.request.urlopen(base_url + "/_standin/requests", timeout=10, context=trusting) as resp:
            assert [e["path"] for e in json.loads(resp.read())] == ["/v1/token"]
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    # The refused handshake is no error of the stand-in's.
    assert "Traceback" not in proc.stderr.read()
