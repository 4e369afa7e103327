"""The fidelity table: for each behaviour of the API that the provider rests on, what the API
documentation says of it (its own sentence; None where it says nothing), what the stand-in does
(by default, or under which setting), and the acceptance test that drives the provider through it.

test_fidelity.py runs every row's check against the stand-in, so that a change of the stand-in
cannot drift from the table, and checks that each named acceptance test exists. Every row names
one, unless no provider behaviour rests on the answer: then `why_no_provider_test` says so.
"""

from __future__ import annotations

import http.client
import re
import urllib.error
from dataclasses import dataclass, field
from typing import Callable

from calls import PURCHASE, SANDBOX, api, purchase

SILENT = None  # what the documentation says where it says nothing
NO_PROVIDER_BEHAVIOUR = "no provider behaviour rests on it"


@dataclass(frozen=True)
class Row:
    name: str
    says: str | None  # the documentation's sentence, or SILENT
    standin: str  # what the stand-in does, and with which setting
    check: Callable  # check(s) asserts the row against a stand-in with a fresh account
    provider_test: str | None  # tests/acceptance/test_x.py::test_y, or None
    why_no_provider_test: str = ""  # beginning with NO_PROVIDER_BEHAVIOUR, where provider_test is None
    settings: dict = field(default_factory=dict)  # made before the check


def register(s, name="fresh-name.com", years=1, key="r", **extra):
    return api(
        s, "POST", "/v1/domains/register", {"domain": name, "years": years, **extra}, headers={"Idempotency-Key": key}
    )


def dns(s, method, path="", body=None, domain="example.com"):
    return api(s, method, f"/v1/domains/{domain}/dns{path}", body)


def a_record(value="192.0.2.1", **extra):
    return {"name": "www", "type": "A", "value": value, "ttl": 300, "priority": 0, **extra}


# -- the checks, one per row ----------------------------------------------------------------------------------------


def replayed_with_the_same_key(s):
    first, again = purchase(s), purchase(s)
    assert first.status == 201 and again.raw == first.raw and len(s.purchases) == 1
    assert s.requests[-1]["replayed"] is True


def lost_purchase(s, hold):
    """A purchase whose connection drops once it is made, its key in flight for `hold` seconds."""
    s.fault("POST", "/v1/services/purchase", "drop_after", hold=hold)
    try:
        purchase(s)
    except (http.client.HTTPException, ConnectionError, urllib.error.URLError):
        return
    raise AssertionError("the connection did not drop")


def conflict_while_in_flight(s):
    lost_purchase(s, hold=5)
    a = purchase(s)
    assert (a.status, a.error["code"]) == (409, "idempotency_conflict") and len(s.purchases) == 1


def rate_limit_says_when(s):
    s.set_rate_limit(1, window=60)
    api(s, "GET", "/v1/token")
    a = api(s, "GET", "/v1/token")
    assert (a.status, a.error["code"]) == (429, "rate_limited") and a.headers["Retry-After"].isdigit()


def errors_in_the_envelope(s):
    a = api(s, "GET", "/v1/servers/999999")
    assert a.status == 404 and set(a.error) >= {"code", "message", "correlation_id"}
    assert a.error["correlation_id"] == a.headers["X-Correlation-ID"]


def sandbox_simulates(s):
    before = s.state()
    a = purchase(s, key=SANDBOX)
    assert a.headers["X-API-Simulated"] == "true" and a.data["simulated"] is True
    assert s.state() == before


PERMISSIONS = (
    'The permissions that the provider asks for are "catalog:read", "domains:read", "domains:write", "dns:read", '
    '"dns:write", "vps:read" and "vps:write"'
)


def token_lists_permissions(s):
    assert set(api(s, "GET", "/v1/token").data["permissions"]) == set(re.findall(r'"([a-z]+:[a-z]+)"', PERMISSIONS))
    s.add_key("qb_live_ro", permissions=["vps:read"])
    a = purchase(s, key="qb_live_ro")
    assert (a.status, a.error["code"], a.error["message"]) == (403, "insufficient_scope", "vps:write")


def money_refusals_charge_nothing(s):
    s.credit = 10
    a = purchase(s)
    assert (a.status, a.error["code"]) == (402, "insufficient_credit") and a.error["details"]["add_funds_url"]
    s.credit = 100_000
    s.add_key("qb_live_capped", spending_limit=100)
    a = purchase(s, key="qb_live_capped")
    assert (a.status, a.error["code"]) == (402, "spending_limit_exceeded")
    assert not s.purchases and s.credit == 100_000


def account_mail_only_in_the_portal(s):
    domain = s.account_email.split("@")[1]
    s.add_domain(domain)
    a = api(s, "PUT", f"/v1/domains/{domain}/nameservers", {"nameservers": ["a.other.net", "b.other.net"]})
    assert (a.status, a.error["code"], a.error["details"]["reason"]) == (
        403,
        "account_email_domain",
        "account_email_mail",
    )


def pages_of_100_until_total_pages(s):
    s.add_products(150)
    first = api(s, "GET", "/v1/catalog/products?per_page=100&page=1")
    second = api(s, "GET", "/v1/catalog/products?per_page=100&page=2")
    assert (len(first.data), first.json["meta"]["total_pages"], len(second.data)) == (100, 2, len(s.products) - 100)


def short_pages(s):
    s.add_products(10)
    a = api(s, "GET", "/v1/catalog/products?per_page=100")
    assert len(a.data) == 3 and a.json["meta"]["total_pages"] == 8  # 22 products


def pages_without_meta(s):
    s.add_products(90)  # 102 products
    assert "meta" in api(s, "GET", "/v1/catalog/products?per_page=100").json
    assert "meta" not in api(s, "GET", "/v1/catalog/products?per_page=100&page=2").json
    assert "meta" not in api(s, "GET", "/v1/servers").json


def empty_list_of_zero_pages(s):
    assert api(s, "GET", "/v1/servers").json["meta"]["total_pages"] == 0


def servers_listed_newest_first(s):
    old, _, new = s.add_server(), s.add_server(status="pending"), s.add_server(status="suspended")
    assert [x["id"] for x in api(s, "GET", "/v1/servers").data] == [new["id"], old["id"]]


def server_list_lags(s):
    srv = s.add_server(power_state="running")
    s.configure(server_list_lag=60)
    srv["power_state"] = "stopped"
    [listed] = api(s, "GET", "/v1/servers").data
    assert (listed["power_state"], listed["state_stale"]) == ("running", True)
    assert api(s, "GET", f"/v1/servers/{srv['id']}").data["power_state"] == "stopped"


def bought_server_pending_until_ready(s):
    s.configure(server_ready_delay=3600)
    sid = purchase(s).data["service_id"]
    srv = api(s, "GET", f"/v1/servers/{sid}").data
    assert (srv["status"], srv["power_state"]) == ("pending", "unknown")
    s.complete_pending()
    srv = api(s, "GET", f"/v1/servers/{sid}").data
    assert (srv["status"], srv["power_state"]) == ("active", "running")


def power_unknown_while_active(s):
    sid = purchase(s).data["service_id"]
    srv = api(s, "GET", f"/v1/servers/{sid}").data
    assert (srv["status"], srv["power_state"]) == ("active", "unknown")
    s.complete_pending()
    assert api(s, "GET", f"/v1/servers/{sid}").data["power_state"] == "running"


def purchase_action_done(s):
    s.configure(server_ready_delay=3600, omit_service_id=True)
    answer = purchase(s).data
    assert "service_id" not in answer
    action = f"/v1/actions/{answer['action_id']}"
    assert api(s, "GET", action).data["status"] == "running"
    s.complete_pending()
    assert api(s, "GET", action).data["result"]["service_id"] == s.purchases[0]["service_id"]


def purchase_action_fails(s):
    answer = purchase(s).data
    assert api(s, "GET", f"/v1/actions/{answer['action_id']}").data["status"] == "failed"
    assert s.credit == 100_000 and s.servers[answer["service_id"]]["status"] == "cancelled"


def power_action_fails(s):
    srv = s.add_server(power_state="running")
    a = api(s, "POST", f"/v1/servers/{srv['id']}/stop", headers={"Idempotency-Key": "p"}).data
    assert api(s, "GET", f"/v1/actions/{a['action_id']}").data["status"] == "failed"
    assert srv["power_state"] == "running"


def power_codes(s):
    srv = s.add_server(power_state="running")
    a = api(s, "POST", f"/v1/servers/{srv['id']}/start", headers={"Idempotency-Key": "p"})
    assert (a.status, a.error["code"]) == (409, "already_running")


def purchase_names_the_server(s):
    answer = purchase(s, {**PURCHASE, "billing_cycle": "annually"}).data
    assert api(s, "GET", f"/v1/servers/{answer['service_id']}").data["billing_cycle"] == "annually"


def gone_server_is_404(s):
    assert api(s, "GET", "/v1/servers/424242").status == 404


def reverse_dns_default_back(s):
    srv = s.add_server(reverse_dns={"203.0.113.10": "web.example.com"}, ip="203.0.113.10")
    path = f"/v1/servers/{srv['id']}/reverse-dns"
    api(s, "PUT", path, {"records": [{"ip": "203.0.113.10", "hostname": ""}]})
    [rec] = api(s, "GET", path).data["records"]
    assert rec["hostname"] == "203-0-113-10.rev.quillbay.net"


def years_1_to_10(s):
    assert [register(s, f"y{y}.com", years=y, key=str(y)).status for y in (0, 1, 10, 11)] == [422, 201, 201, 422]
    assert register(s, "four.com", years=4, key="4").data["amount"] == 1100 + 3 * 1200


def nameservers_2_to_5(s):
    s.add_domain("mine.com")
    path = "/v1/domains/mine.com/nameservers"
    sizes = [
        api(s, "PUT", path, {"nameservers": [f"ns{i}.example.net" for i in range(n)]}).status for n in (1, 2, 5, 6)
    ]
    assert sizes == [422, 200, 200, 422]


def registered_domain_pending_then_active(s):
    s.configure(registration_delay=3600, domain_active_delay=3600)
    register(s)
    assert api(s, "GET", "/v1/domains/fresh-name.com").status == 404
    s.complete_pending()
    assert api(s, "GET", "/v1/domains/fresh-name.com").data["status"] == "active"


def domain_dates_left_out(s):
    s.add_domain("mine.com")
    d = api(s, "GET", "/v1/domains/mine.com").data
    assert not {"registered_at", "expires_at", "next_due_date"} & set(d)


def domain_dates_empty(s):
    s.add_domain("mine.com")
    d = api(s, "GET", "/v1/domains/mine.com").data
    assert (d["registered_at"], d["expires_at"], d["next_due_date"]) == ("", "", "")


def registration_answer_locked_only_when_asked(s):
    assert "locked" not in register(s, key="a").data
    assert register(s, "other-name.com", key="b", locked=False).data["locked"] is False


def availability_statuses(s):
    s.add_domain("mine.com")
    statuses = [
        api(s, "GET", f"/v1/domains/availability?domain={n}").data["status"]
        for n in ("fresh-name.com", "mine.com", "taken-elsewhere.com", "unknown-status.com")
    ]
    assert statuses == ["available", "registered", "registered", "unknown"]


def gone_domain_is_404(s):
    assert api(s, "GET", "/v1/domains/not-mine.com").status == 404


def pending_name(availability, registration):
    def check(s):
        s.configure(registration_delay=3600)
        register(s, key="a")
        assert api(s, "GET", "/v1/domains/availability?domain=fresh-name.com").data["status"] == availability
        again = register(s, key="b")
        assert (again.status, len(s.registrations)) == ((422, 1) if registration == "refuse" else (201, 2))

    return check


def record_ids(s):
    s.add_domain("example.com")
    rec = s.add_dns_record("example.com", "www", "A", "192.0.2.1")
    same = dns(s, "PUT", f"/{rec['id']}", a_record(ttl=600)).data["id"]
    other = dns(s, "PUT", f"/{rec['id']}", a_record("192.0.2.2")).data["id"]
    assert same == rec["id"] != other


def records_in_the_api_form(s):
    s.add_domain("example.com")
    a = dns(s, "POST", "", {"name": "note", "type": "TXT", "value": "hi", "ttl": 300, "priority": 0}).data
    assert (a["name"], a["value"]) == ("note.example.com.", '"hi"')


def zone_copy_before_each_change(s):
    s.add_domain("example.com")
    rec = dns(s, "POST", "", a_record()).data
    dns(s, "PUT", f"/{rec['id']}", a_record("192.0.2.2"))
    dns(s, "DELETE", f"/{dns(s, 'GET').data[-1]['id']}")
    assert [b["reason"].split()[0] for b in s.zone_backups["example.com"]] == ["create", "update", "delete"]


def read_only_records(s):
    s.add_domain("example.com")
    soa = dns(s, "GET").data[0]
    assert soa["read_only"] is True and dns(s, "DELETE", f"/{soa['id']}").error["code"] == "record_read_only"


def deleted_record_is_404(s):
    s.add_domain("example.com")
    assert dns(s, "DELETE", "/0123456789abcdef").status == 404


def ttl_60_to_604800(s):
    s.add_domain("example.com")
    statuses = [dns(s, "POST", "", a_record(f"192.0.2.{t % 250}", ttl=t)).status for t in (59, 60, 604800, 604801)]
    assert statuses == [422, 201, 201, 422]


def zone_not_paged(s):
    s.add_domain("example.com")
    assert "meta" not in dns(s, "GET").json


def equal_records(mode, code="duplicate_record"):
    def check(s):
        s.add_domain("example.com")
        dns(s, "POST", "", a_record())
        again = dns(s, "POST", "", a_record(ttl=60))
        assert (again.status, again.json.get("error", {}).get("code")) == (
            (409, code) if mode == "refuse" else (201, None)
        )

    return check


def in_flight_waits(s):
    lost_purchase(s, hold=0.3)
    assert purchase(s).status == 201 and s.requests[-1]["replayed"] and len(s.purchases) == 1


def refusals_replayed(s):
    s.credit = 10
    purchase(s)
    s.credit = 100_000
    assert purchase(s).error["code"] == "insufficient_credit" and s.requests[-1]["replayed"]


def refusals_not_replayed(s):
    s.credit = 10
    purchase(s)
    s.credit = 100_000
    assert purchase(s).status == 201


NO_PROVIDER_PART = NO_PROVIDER_BEHAVIOUR + ": the provider only tells the user of it"

ROWS = [
    # -- requests, errors, keys
    Row(
        "same key, stored answer",
        "a rate limit, a server error or a lost connection is retried with the same key.",
        "default: a repeated write with the same Idempotency-Key (and body) gets the stored answer byte for byte",
        replayed_with_the_same_key,
        "tests/acceptance/test_faults.py::test_fault_then_success_buys_once",
    ),
    Row(
        "key in flight",
        '`Code` is "idempotency_conflict" and the idempotency key is not empty: try again;',
        'default idempotency_in_flight="conflict": the same request while the first is processed gets 409 '
        "idempotency_conflict (faults: slow delay, hold after drop_after)",
        conflict_while_in_flight,
        "tests/acceptance/test_faults.py::test_answer_still_being_processed_is_waited_for",
    ),
    Row(
        "key in flight, waited for",
        SILENT,
        'idempotency_in_flight="wait": the same request waits for the first one and gets its stored answer',
        in_flight_waits,
        "tests/acceptance/test_faults.py::test_answer_still_being_processed_is_waited_for",
        settings={"idempotency_in_flight": "wait"},
    ),
    Row(
        "refusals not replayed",
        SILENT,
        "default replay_refusals=False: only successes are stored; a refused keyed write is processed again",
        refusals_not_replayed,
        None,
        NO_PROVIDER_BEHAVIOUR + ": the provider sends a key again only after a 429, a 5xx, an "
        "idempotency_conflict or a lost answer",
    ),
    Row(
        "refusals replayed",
        SILENT,
        "replay_refusals=True: a refusal (4xx) of a keyed write is stored and replayed",
        refusals_replayed,
        None,
        NO_PROVIDER_BEHAVIOUR + ": a refusal ends the write, and its journal entry with it; no fault "
        "of the stand-in loses the answer of a refusal",
        {"replay_refusals": True},
    ),
    Row(
        "rate limit",
        "retries after 1, 2, 4 and 8 seconds or the API's `Retry-After`, at most 60 seconds each",
        "default: 429 rate_limited with Retry-After in whole seconds (set_rate_limit, set_token_bucket)",
        rate_limit_says_when,
        "tests/acceptance/test_concurrency.py::test_fifty_resources_under_rate_limits_and_server_errors",
    ),
    Row(
        "error envelope",
        "Present on failures: `code` (string), `message` (string), `correlation_id` (string), `details` "
        "(object from string to any JSON value).",
        "default: every error in the envelope, its correlation id also in X-Correlation-ID",
        errors_in_the_envelope,
        "tests/acceptance/test_provider.py::test_invalid_key_with_and_without_correlation_id",
    ),
    Row(
        "sandbox keys",
        "An API key of the sandbox kind makes the API simulate every write",
        "default: writes with a qb_test_ key change nothing and answer X-API-Simulated: true and simulated true",
        sandbox_simulates,
        "tests/acceptance/test_vps.py::test_sandbox_key_simulates",
    ),
    Row(
        "key permissions",
        PERMISSIONS,
        "default: /v1/token lists the key's permissions; a call without one gets 403 insufficient_scope whose "
        "message is the permission",
        token_lists_permissions,
        "tests/acceptance/test_provider.py::test_key_without_permission_fails_the_plan",
    ),
    Row(
        "money refusals",
        "the account does not have enough credit, nothing was charged",
        "default: 402 insufficient_credit with details add_funds_url, 402 spending_limit_exceeded; nothing charged",
        money_refusals_charge_nothing,
        "tests/acceptance/test_faults.py::test_refused_for_money_buys_nothing_until_the_money_is_there",
    ),
    Row(
        "account email domain",
        "this change touches the mail of the domain of the account email and must be made in QuillDesk",
        "default: nameservers or MX of the account email's domain get 403 account_email_domain, with a reason",
        account_mail_only_in_the_portal,
        "tests/acceptance/test_domain.py::test_mail_of_the_account_email_domain_is_refused_in_the_apis_words",
    ),
    # -- paging
    Row(
        "pages",
        'Set "per_page" to "100" in the copy, replacing any value the caller gave.',
        "default: up to 100 items a page as asked, meta.total_pages at least 1",
        pages_of_100_until_total_pages,
        "tests/acceptance/test_catalog.py::test_products_across_pages_in_the_apis_order",
    ),
    Row(
        "short pages",
        "only `TotalPages` is read.",
        "page_size_limit=N: pages of at most N items whatever per_page asks, total_pages counted by them",
        short_pages,
        "tests/acceptance/test_catalog.py::test_products_across_pages_in_the_apis_order",
        settings={"page_size_limit": 3},
    ),
    Row(
        "pages without meta",
        "a response without `meta` (or with `total_pages` zero or one) ends the walk after its page.",
        'list_meta="absent": the last page (the only one of a short list) comes without meta',
        pages_without_meta,
        "tests/acceptance/test_catalog.py::test_products_across_pages_in_the_apis_order",
        settings={"list_meta": "absent"},
    ),
    Row(
        "zero pages",
        "a response without `meta` (or with `total_pages` zero or one) ends the walk after its page.",
        'list_meta="zero_when_empty": an empty list says total_pages 0',
        empty_list_of_zero_pages,
        "tests/acceptance/test_vps.py::test_servers_empty_list_is_empty",
        settings={"list_meta": "zero_when_empty"},
    ),
    # -- servers
    Row(
        "server list",
        "The active and suspended VPS servers of the account.",
        "default: /v1/servers lists active and suspended servers, newest first; /v1/servers/{id} any",
        servers_listed_newest_first,
        "tests/acceptance/test_vps.py::test_servers_across_pages_in_api_order",
    ),
    Row(
        "server list lag",
        "Power state, from a copy up to a minute old.",
        "default server_list_lag=0: the list is the records; server_list_lag=S: a copy up to S seconds old, "
        "state_stale true where a record has changed since",
        server_list_lags,
        "tests/acceptance/test_vps.py::test_servers_show_the_lists_copy_up_to_a_minute_old",
    ),
    Row(
        "bought server readiness",
        'A server whose `status` is "active" and `power_state` is "unknown" is not ready',
        "default: a bought server is pending/unknown until server_ready_delay, then active/running",
        bought_server_pending_until_ready,
        "tests/acceptance/test_vps.py::test_server_not_ready_is_saved_and_not_bought_again",
    ),
    Row(
        "power unknown while active",
        'A server whose `status` is "active" and `power_state` is "unknown" is not ready',
        'power_known_delay=S: a bought server is "active" with power state "unknown" for S seconds',
        power_unknown_while_active,
        "tests/acceptance/test_vps.py::test_buy",
        settings={"power_known_delay": 3600},
    ),
    Row(
        "purchase action",
        '"done" and "failed" end the action; any other value means it is still running.',
        'default purchase_outcome="done": the purchase\'s action runs until the server is ready, then is done '
        "with the server's id in its result (omit_service_id leaves it out of the answer)",
        purchase_action_done,
        "tests/acceptance/test_faults.py::test_action_wait_that_ends_takes_the_server_from_the_action",
    ),
    Row(
        "failed purchase",
        '"done" and "failed" end the action; any other value means it is still running.',
        'purchase_outcome="failed": the action fails, the charge is refunded, the server is left "cancelled"',
        purchase_action_fails,
        # An expected failure of the provider's until it tells of a purchase whose named server is cancelled.
        "tests/acceptance/test_vps.py::test_failed_purchase_of_a_named_server_is_told_and_not_bought_again",
        settings={"purchase_outcome": "failed"},
    ),
    Row(
        "failed power action",
        '"done" and "failed" end the action; any other value means it is still running.',
        'power_outcome="failed": the power action fails and the power state stays as it was',
        power_action_fails,
        "tests/acceptance/test_vps.py::test_power_action_that_fails_is_a_warning_and_tried_again",
        settings={"power_outcome": "failed"},
    ),
    Row(
        "power codes",
        "`Power` failing with the code already_running or already_stopped: no diagnostic and no wait.",
        "default: start of a running server 409 already_running, stop of a stopped one 409 already_stopped",
        power_codes,
        "tests/acceptance/test_vps.py::test_power_change_the_server_made_meanwhile_says_nothing",
    ),
    Row(
        "purchase answer",
        "The server id is the answer's `service_id`.",
        "default: the purchase answers service_id, the new server's id (omit_service_id=True leaves it out)",
        purchase_names_the_server,
        "tests/acceptance/test_vps.py::test_buy",
    ),
    Row(
        "server gone",
        "a server the API no longer knows (404) leaves the state without a diagnostic.",
        "default: 404 server_not_found",
        gone_server_is_404,
        "tests/acceptance/test_vps.py::test_server_gone_from_the_account_is_named",
    ),
    Row(
        "reverse DNS",
        "An entry with an empty host name is sent (when the current name is not empty), and the API then gives "
        "that IP its default name back.",
        "default: an empty host name restores the IP's default name",
        reverse_dns_default_back,
        "tests/acceptance/test_vps.py::test_reverse_dns_back_to_the_default_and_unmanaged_converge",
    ),
    # -- domains
    Row(
        "years",
        "Years to register, from 1 to 10.",
        "default: years 1 to 10; the catalogue's price for that many years, else the one-year price plus a "
        "one-year renewal for each further year",
        years_1_to_10,
        "tests/acceptance/test_plan_checks.py::test_years_without_a_catalogue_price_leave_the_price_out",
    ),
    Row(
        "nameservers",
        "From 2 to 5 nameservers.",
        "default: 2 to 5 nameservers, else 422 invalid_nameservers",
        nameservers_2_to_5,
        "tests/acceptance/test_domain.py::test_nameservers_compare_loosely_and_drift_is_put_back",
    ),
    Row(
        "registration",
        "Status, such as `active` or `pending_registration`.",
        "default: a registered domain shows after registration_delay as pending_registration, active after "
        "domain_active_delay",
        registered_domain_pending_then_active,
        "tests/acceptance/test_domain.py::test_register_once_wait_and_apply_settings",
    ),
    Row(
        "registration answer",
        "A `Registration` without `locked` has `Locked` absent, not false.",
        "default: the answer holds locked only when the request did",
        registration_answer_locked_only_when_asked,
        "tests/acceptance/test_domain.py::test_sandbox_key_simulates_and_then_calls_nothing",
    ),
    Row(
        "domain dates absent",
        "each the record's value, known, when the member is present and not the empty string; otherwise null",
        'default domain_dates="present"; "absent": registered_at, expires_at and next_due_date left out',
        domain_dates_left_out,
        "tests/acceptance/test_domain.py::test_settings_left_out_are_read",
        settings={"domain_dates": "absent"},
    ),
    Row(
        "domain dates empty",
        "each the record's value, known, when the member is present and not the empty string; otherwise null",
        'domain_dates="empty": the three dates are empty texts',
        domain_dates_empty,
        "tests/acceptance/test_domain.py::test_settings_left_out_are_read",
        settings={"domain_dates": "empty"},
    ),
    Row(
        "domain gone",
        "for this resource it means that the domain is not in the account.",
        "default: 404 domain_not_found for a domain not in the account",
        gone_domain_is_404,
        "tests/acceptance/test_domain.py::test_domain_gone_from_the_account_leaves_the_state_silently",
    ),
    Row(
        "availability",
        "string (the data source documents the values available, registered and unknown)",
        "default: available; registered (this account's or another's); unknown",
        availability_statuses,
        "tests/acceptance/test_domain.py::test_availability_kinds",
    ),
    Row(
        "name being registered",
        SILENT,
        'default pending_availability="registered", pending_registration="refuse" (422 domain_not_available)',
        pending_name("registered", "refuse"),
        "tests/acceptance/test_domain.py::test_registration_not_visible_yet_stays_until_it_shows",
    ),
    Row(
        "name being registered, unknown",
        SILENT,
        'pending_availability="unknown": a name being registered answers unknown',
        pending_name("unknown", "refuse"),
        "tests/acceptance/test_faults.py::test_kill_during_a_registration_wait",
        settings={"pending_availability": "unknown"},
    ),
    Row(
        "name being registered, again",
        SILENT,
        'pending_registration="accept": a new registration of it is accepted and charged again',
        pending_name("registered", "accept"),
        "tests/acceptance/test_faults.py::test_kill_during_a_registration_wait",
        settings={"pending_registration": "accept"},
    ),
    # -- DNS
    Row(
        "record ids",
        "The API keeps a copy of the zone before each change and gives the record a new id whenever its name, "
        "value or priority changes",
        "default: a change of name, value or priority gives a new id, a TTL change keeps it",
        record_ids,
        "tests/acceptance/test_dns_record.py::test_value_and_ttl_change_in_place_and_the_state_follows_the_id",
    ),
    Row(
        "zone copies",
        "The API keeps a copy of the zone before each change",
        "default: one copy in zone_backups before every create, change and delete",
        zone_copy_before_each_change,
        None,
        NO_PROVIDER_PART,
    ),
    Row(
        "written form",
        "writes names and values in its own written form (full names, trailing dots, quotes around texts)",
        "default: full lower-case names with a final dot, targets with a final dot, TXT quoted",
        records_in_the_api_form,
        "tests/acceptance/test_dns_record.py::test_every_type_created_then_empty_plan",
    ),
    Row(
        "read-only records",
        "a record that the zone holds but that cannot be changed through the API",
        "default: SOA and NS read-only; a change or delete gets 409 record_read_only",
        read_only_records,
        "tests/acceptance/test_plan_checks.py::test_import_of_a_read_only_record_is_refused",
    ),
    Row(
        "record gone",
        "a record that is already gone (404) counts as deleted.",
        "default: 404 record_not_found",
        deleted_record_is_404,
        "tests/acceptance/test_dns_record.py::test_destroy_of_a_record_already_gone_succeeds",
    ),
    Row(
        "TTL range",
        "TTL in seconds, from 60 to 604800.",
        "default: ttl 60 to 604800, else 422 invalid_record",
        ttl_60_to_604800,
        "tests/acceptance/test_dns_record.py::test_ttl_out_of_range_is_refused_by_the_api_in_its_words",
    ),
    Row(
        "zone listing",
        "this endpoint is not paged.",
        "default: the zone comes whole, without meta, under every list_meta and page_size_limit",
        zone_not_paged,
        "tests/acceptance/test_dns_record.py::test_many_records_in_one_zone_under_a_rate_limit",
        settings={"page_size_limit": 1, "list_meta": "zero_when_empty"},
    ),
    Row(
        "equal records refused",
        SILENT,
        'default equal_records="refuse": 409 with the code equal_record_code (default "duplicate_record")',
        equal_records("refuse"),
        "tests/acceptance/test_dns_record.py::test_changes_to_one_zone_converge",
    ),
    Row(
        "equal records, another code",
        SILENT,
        'equal_record_code="record_exists": the refusal under another code',
        equal_records("refuse", "record_exists"),
        "tests/acceptance/test_dns_record.py::test_an_equal_record_in_the_zone_is_never_taken_over_or_deleted",
        settings={"equal_record_code": "record_exists"},
    ),
    Row(
        "equal records held",
        SILENT,
        'equal_records="hold": the zone keeps both, each under its own id',
        equal_records("hold"),
        "tests/acceptance/test_dns_record.py::test_a_run_killed_during_a_batch_of_creates_makes_each_record_once",
        settings={"equal_records": "hold"},
    ),
]
