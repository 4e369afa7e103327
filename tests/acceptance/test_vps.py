"""quillbay_vps and quillbay_servers under the real Terraform CLI, against the API stand-in.

Buying spends money, so most of these prove one thing from several sides: whatever happens
after the purchase is accepted, exactly one server is bought and it ends in the state.
"""

import json
import time

import pytest

from harness import (
    KEPT,
    SANDBOX_KEY,
    Terraform,
    details,
    diagnostics,
    kept_line,
    kill_group,
    squash,
    wait_for,
)


SAVED = " The server is saved in the state; run terraform apply again."
NOT_READY = " It stays in the state; run terraform apply again later."

PURCHASE = "/v1/services/purchase"

BUY = """
resource "quillbay_vps" "web" {
  product_id     = 101
  billing_cycle  = "monthly"
  config_options = { "11" = 112, "12" = 123 }
  promo_code     = "WELCOME10"
%s}
"""


def buy(extra=""):
    return BUY % extra


def adopt(server_id, extra=""):
    return f'resource "quillbay_vps" "web" {{\n  server_id = {server_id}\n{extra}}}\n'


def non_token_calls(api):
    return [c for c in api.calls() if c["path"] != "/v1/token"]


def assert_one_purchase(api):
    """Exactly one server bought, and every attempt of the purchase carried the same key."""
    assert len(api.purchases) == 1, api.purchases
    attempts = api.calls("POST", PURCHASE)
    keys = {c["headers"].get("idempotency-key") for c in attempts}
    assert len(keys) == 1 and None not in keys, attempts
    assert api.purchases[0]["idempotency_key"] in keys
    return api.purchases[0]


# ---- buying and adopting ----


# A bought server whose power state is still unknown once it is active is waited for, as one still
# being set up is: its first settings and the state's power_state need the real one.
@pytest.mark.standin(power_known_delay=[0, 2])
def test_buy(tf, api):
    tf.write(buy())
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    p = assert_one_purchase(api)
    assert len(api.calls("POST", PURCHASE)) == 1
    assert p["body"] == {
        "product_id": 101,
        "billing_cycle": "monthly",
        "config_options": {"11": 112, "12": 123},
        "promo_code": "WELCOME10",
    }
    v = tf.resource("quillbay_vps.web")
    sid = p["service_id"]
    assert v["id"] == str(sid) and v["server_id"] == sid
    assert v["order_id"] == p["order_id"] and v["invoice_id"] == p["invoice_id"]
    assert v["simulated"] is False
    assert v["status"] == "active" and v["power_state"] == "running" and v["timezone"] == "UTC"
    assert v["operating_system"] == "Debian 12" and v["location"] == "Lisbon"
    assert v["vcpu"] == 1 and v["ram_gb"] == 2 and v["disk_gb"] == 40
    assert v["ip"] == api.servers[sid]["ip"] and v["additional_ips"] == []
    assert v["wait_minutes"] == 30 and v["reverse_dns"] is None
    tf.assert_no_changes()
    assert len(api.purchases) == 1


def test_adopt_buys_nothing(tf, api):
    srv = api.add_server(name="web-1", additional_ips=("198.51.100.21",), timezone="Africa/Maputo")
    tf.write(adopt(srv["id"]))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert api.purchases == [] and api.calls("POST", PURCHASE) == []
    v = tf.resource("quillbay_vps.web")
    assert v["id"] == str(srv["id"]) and v["name"] == "web-1"
    assert v["order_id"] is None and v["invoice_id"] is None and v["simulated"] is False
    assert v["additional_ips"] == ["198.51.100.21"] and v["timezone"] == "Africa/Maputo"
    tf.assert_no_changes()


# ---- settings ----


def test_settings_in_place_and_drift(tf, api):
    srv = api.add_server(name="web-1")
    sid, ip = srv["id"], srv["ip"]
    tf.write(
        adopt(
            sid,
            '  power_state = "stopped"\n  timezone = "Europe/Lisbon"\n'
            f'  reverse_dns = {{ "{ip}" = "web.example.com" }}\n',
        )
    )
    tf.apply()
    rec = api.servers[sid]
    assert rec["power_state"] in ("stopped", "stopping")
    assert rec["timezone"] == "Europe/Lisbon" and rec["reverse_dns"][ip] == "web.example.com"
    tf.assert_no_changes()

    # Changed settings are applied in place.
    tf.write(
        adopt(
            sid,
            '  power_state = "running"\n  timezone = "Asia/Tokyo"\n'
            f'  reverse_dns = {{ "{ip}" = "www.example.com" }}\n',
        )
    )
    plan = tf.plan_json()
    changes = [c["change"]["actions"] for c in plan["resource_changes"] if c["address"] == "quillbay_vps.web"]
    assert changes == [["update"]]
    api.clear_requests()
    tf.apply()
    assert api.calls("POST", f"/v1/servers/{sid}/start")
    assert api.calls("POST", PURCHASE) == []
    rec = api.servers[sid]
    assert rec["power_state"] in ("running", "starting") and rec["timezone"] == "Asia/Tokyo"
    assert rec["reverse_dns"][ip] == "www.example.com"
    assert len(api.calls("PUT", f"/v1/servers/{sid}/reverse-dns")) == 1
    tf.assert_no_changes()

    # Drift made outside Terraform shows in the next plan and is put back.
    with api.lock:
        rec["power_state"] = "stopped"
        rec["timezone"] = "UTC"
        rec["reverse_dns"][ip] = "elsewhere.example.com"
    r = tf.plan()
    assert r.code == 2, r
    tf.apply()
    rec = api.servers[sid]
    assert rec["power_state"] in ("running", "starting") and rec["timezone"] == "Asia/Tokyo"
    assert rec["reverse_dns"][ip] == "www.example.com"
    tf.assert_no_changes()


def test_reverse_dns_back_to_the_default_and_unmanaged_converge(tf, api):
    srv = api.add_server(name="web-1", additional_ips=["198.51.100.7"])
    sid, ip, extra = srv["id"], srv["ip"], "198.51.100.7"
    tf.write(adopt(sid, f'  reverse_dns = {{ "{ip}" = "web.example.com", "{extra}" = "extra.example.com" }}\n'))
    tf.apply()
    assert api.servers[sid]["reverse_dns"] == {ip: "web.example.com", extra: "extra.example.com"}

    # An empty name: the address gets its default name back, and the plans after stay empty.
    tf.write(adopt(sid, f'  reverse_dns = {{ "{ip}" = "", "{extra}" = "extra.example.com" }}\n'))
    tf.apply()
    assert ip not in api.servers[sid]["reverse_dns"]  # the stand-in answers the default name for it
    tf.assert_no_changes()
    api.clear_requests()
    tf.apply()
    assert api.calls("PUT", f"/v1/servers/{sid}/reverse-dns") == []
    tf.assert_no_changes()
    assert tf.resource("quillbay_vps.web")["reverse_dns"] == {ip: "", extra: "extra.example.com"}

    # A name set elsewhere since shows, and is put back to the default.
    with api.lock:
        api.servers[sid]["reverse_dns"][ip] = "elsewhere.example.com"
    assert tf.plan().code == 2
    tf.apply()
    assert ip not in api.servers[sid]["reverse_dns"]
    tf.assert_no_changes()

    # An address left out, then reverse_dns left out: no longer managed, names left as they are.
    tf.write(adopt(sid, f'  reverse_dns = {{ "{ip}" = "" }}\n'))
    tf.apply()
    tf.assert_no_changes()
    tf.write(adopt(sid))
    tf.apply()
    tf.assert_no_changes()
    assert api.servers[sid]["reverse_dns"] == {extra: "extra.example.com"}
    assert tf.resource("quillbay_vps.web")["reverse_dns"] is None


@pytest.mark.standin(power_outcome="failed")
def test_power_action_that_fails_is_a_warning_and_tried_again(tf, api):
    srv = api.add_server(name="web-1", power_state="running")
    tf.write(adopt(srv["id"], '  power_state = "stopped"\n'))
    r = tf.apply()
    assert diagnostics(r.text) == ["Power action not confirmed"], r
    [stop] = api.calls("POST", f"/v1/servers/{srv['id']}/stop")
    [action] = [a for a in api.actions.values() if a["type"] == "server.stop"]
    said = f"Quillbay API: action {action['id']} failed: "
    flat = squash(r.text)
    assert said in flat, r
    assert json.JSONDecoder().raw_decode(flat, flat.index(said) + len(said))[0] == action["result"], r
    # The server runs on: the next plan shows the stop still to do.
    assert api.servers[srv["id"]]["power_state"] == "running"
    assert tf.plan().code == 2


@pytest.mark.parametrize("now,wanted,action", [("stopped", "running", "start"), ("running", "stopped", "stop")])
def test_power_change_the_server_made_meanwhile_says_nothing(tf, api, now, wanted, action):
    """The server reaches the wanted power state by another hand while the provider's call is on its
    way: the API answers already_running or already_stopped, which is what was asked for."""
    srv = api.add_server(name="web-1", power_state=now)
    path = f"/v1/servers/{srv['id']}/{action}"
    api.fault("POST", path, kind="slow", delay=1)
    tf.write(adopt(srv["id"], f'  power_state = "{wanted}"\n'))
    proc = tf.start("apply", "-auto-approve", "-input=false", "-no-color")
    try:
        assert wait_for(lambda: api.calls("POST", path), timeout=60)
        with api.lock:
            srv["power_state"] = wanted
        out, _ = proc.communicate(timeout=60)
    finally:
        kill_group(proc)
    assert proc.returncode == 0 and diagnostics(out) == [], out
    [call] = api.calls("POST", path)
    assert (call["status"], call["fault"]) == (409, "slow"), call
    assert api.calls("GET", "/v1/actions/*") == []
    assert tf.resource("quillbay_vps.web")["power_state"] == wanted
    tf.assert_no_changes()


@pytest.mark.parametrize(
    "attribute,old,new",
    [
        ("billing_cycle", '"monthly"', '"annually"'),
        ("promo_code", '"WELCOME10"', '"HALFPRICE"'),
        ("config_options", '{ "11" = 112, "12" = 123 }', '{ "11" = 113, "12" = 123 }'),
        ("product_id", "101", "102"),
    ],
)
def test_purchase_settings_locked_after_create(tf, api, attribute, old, new):
    tf.write(buy())
    tf.apply()
    lines = [
        f"  {attribute} = {new}" if line.strip().startswith(attribute + " ") else line for line in buy().splitlines()
    ]
    text = "\n".join(lines) + "\n"
    tf.write(text)
    r = tf.plan()
    assert r.code == 1, r
    assert diagnostics(r.text) == ["Cannot change after the purchase"], r
    flat = squash(r.text)
    assert f"{attribute} = {new}" in flat  # Terraform shows the attribute's own line: the error has its path
    assert "This setting is only used when buying." in flat
    assert len(api.purchases) == 1


def test_every_locked_change_shows_in_one_plan(tf, api):
    tf.write(buy())
    tf.apply()
    tf.write(
        BUY.replace('"monthly"', '"annually"').replace('"WELCOME10"', '"HALFPRICE"').replace('"12" = 123', '"12" = 124')
        % ""
    )
    r = tf.plan("-json")
    assert r.code == 1, r
    errors = [
        json.loads(line)["diagnostic"]
        for line in r.out.splitlines()
        if line.startswith("{")
        and json.loads(line).get("type") == "diagnostic"
        and json.loads(line)["diagnostic"]["severity"] == "error"
    ]
    # One error on each changed attribute's own line of the configuration.
    assert sorted((e["summary"], e["snippet"]["code"].strip()) for e in errors) == [
        ("Cannot change after the purchase", 'billing_cycle  = "annually"'),
        ("Cannot change after the purchase", 'config_options = { "11" = 112, "12" = 124 }'),
        ("Cannot change after the purchase", 'promo_code     = "HALFPRICE"'),
    ], r
    assert len(api.purchases) == 1


@pytest.mark.parametrize("attribute", ["promo_code", "config_options"])
def test_a_purchase_setting_taken_out_after_the_purchase_is_ignored_as_the_docs_say(tf, api, attribute):
    tf.write(buy())
    tf.apply()
    without = "\n".join(line for line in buy().splitlines() if not line.strip().startswith(attribute + " ")) + "\n"
    tf.write(without)
    r = tf.plan()
    assert r.code == 1 and diagnostics(r.text) == ["Cannot change after the purchase"], r
    tf.write(without.replace("\n}", f"\n  lifecycle {{\n    ignore_changes = [{attribute}]\n  }}\n}}"))
    tf.assert_no_changes()
    tf.apply()
    assert len(api.purchases) == 1
    assert tf.resource("quillbay_vps.web")[attribute] is not None


def test_changed_server_id_replaces(tf, api):
    a = api.add_server(name="a")
    b = api.add_server(name="b")
    tf.write(adopt(a["id"]))
    tf.apply()
    tf.write(adopt(b["id"]))
    plan = tf.plan_json()
    changes = [c["change"]["actions"] for c in plan["resource_changes"] if c["address"] == "quillbay_vps.web"]
    assert changes in ([["delete", "create"]], [["create", "delete"]]), changes
    r = tf.apply()
    assert "Server kept in the account" in diagnostics(r.text)
    assert tf.resource("quillbay_vps.web")["id"] == str(b["id"])
    assert api.purchases == [] and a["id"] in api.servers


# ---- sandbox key ----


def test_sandbox_key_simulates(tf, api):
    tf.env["QUILLBAY_API_KEY"] = SANDBOX_KEY
    tf.write(buy())
    r = tf.apply()
    assert diagnostics(r.text) == ["Simulated purchase"], r
    assert ("The API key is a qb_test_ key: the purchase was simulated and no server exists.") in squash(r.text)
    assert api.purchases == [] and api.servers == {}
    v = tf.resource("quillbay_vps.web")
    assert v["simulated"] is True and v["id"].startswith("simulated-") and v["server_id"] == 0
    assert v["name"] is None

    # Refresh, change and destroy make no call beyond the key check.
    api.clear_requests()
    tf.assert_no_changes()
    tf.write(buy('  timezone = "Asia/Tokyo"\n'))
    tf.apply()
    assert tf.resource("quillbay_vps.web")["timezone"] == "Asia/Tokyo"
    r = tf.destroy()
    assert diagnostics(r.text) == [], r
    assert non_token_calls(api) == []


# ---- import, destroy, gone ----


def test_import_then_empty_plan(tf, api):
    srv = api.add_server(name="imported", power_state="stopped", timezone="Europe/Berlin")
    tf.write(adopt(srv["id"]))
    tf.run("import", "-no-color", "-input=false", "quillbay_vps.web", "0" + str(srv["id"]), check=True)
    v = tf.resource("quillbay_vps.web")
    assert v["id"] == str(srv["id"]) and v["server_id"] == srv["id"]
    assert v["power_state"] == "stopped" and v["timezone"] == "Europe/Berlin" and v["name"] == "imported"
    assert v["order_id"] is None and v["reverse_dns"] is None and v["wait_minutes"] == 30
    tf.assert_no_changes()
    assert api.calls("POST") == []


def test_import_refuses_a_non_number(tf, api):
    tf.write(adopt(1001))
    r = tf.run("import", "-no-color", "-input=false", "quillbay_vps.web", "web-1")
    assert r.code == 1
    assert "Invalid import id" in diagnostics(r.text)
    assert "Use the server id, a number, such as 12345." in squash(r.text)


def test_destroy_keeps_the_server(tf, api):
    srv = api.add_server(name="web-1")
    tf.write(adopt(srv["id"]))
    tf.apply()
    api.clear_requests()
    r = tf.destroy()
    # Once from the plan, naming the server, and once from the destroy itself, beside its address.
    assert sorted(diagnostics(r.text)) == [
        "Server kept in the account",
        f"Server kept in the account: server {srv['id']}",
    ], r
    text = squash(r.text)
    assert text.count(kept_line(f"server {srv['id']}")) == 1 and text.count(KEPT) == 1
    assert srv["id"] in api.servers
    assert [c for c in api.calls() if c["method"] != "GET"] == []
    assert tf.resources() == {}


@pytest.mark.parametrize("bought", [True, False], ids=["bought", "adopted"])
def test_server_gone_from_the_account_is_named(tf, api, bought):
    """A server that left the account leaves the state, and the refresh says which and what the next
    apply does: without a word, the next plan would only show a new purchase."""
    if bought:
        tf.write(buy())
        tf.apply()
        sid = api.purchases[0]["service_id"]
    else:
        sid = api.add_server(name="web-1")["id"]
        tf.write(adopt(sid))
        tf.apply()
    with api.lock:
        del api.servers[sid]
    r = tf.plan()
    assert r.code == 2, r
    assert diagnostics(r.text) == ["Server no longer in the account"], r
    flat = squash(r.text)
    assert f"Server {sid} is no longer in the account, so it is removed from the Terraform state." in flat, r
    assert ("The next terraform apply buys a new one." in flat) is bought, r
    r = tf.run("apply", "-refresh-only", "-auto-approve", "-no-color", "-input=false", check=True)
    assert diagnostics(r.text) == ["Server no longer in the account"], r
    assert tf.resources() == {}


# ---- money safety ----


@pytest.mark.parametrize(
    "fault",
    [
        dict(kind="status", status=503, times=2),
        dict(kind="drop_after", times=1),
    ],
)
def test_purchase_retried_buys_once(tf, api, fault):
    api.fault("POST", PURCHASE, **fault)
    tf.write(buy())
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    p = assert_one_purchase(api)
    assert len(api.calls("POST", PURCHASE)) == (3 if fault["kind"] == "status" else 2)
    assert len(api.servers) == 1
    assert tf.resource("quillbay_vps.web")["id"] == str(p["service_id"])
    tf.assert_no_changes()
    assert len(api.purchases) == 1


@pytest.mark.standin(purchase_outcome="failed")
def test_failed_purchase_of_a_named_server_is_told_and_not_bought_again(tf, api):
    """The purchase names its server, then its action fails: the charge goes back and the server is
    cancelled. The user is told, and nothing is bought again."""
    tf.write(buy("  wait_minutes = 1\n"))
    r = tf.apply(check=None)
    p = assert_one_purchase(api)
    assert p["refunded"] and api.servers[p["service_id"]]["status"] == "cancelled"
    told = [d for summary, ds in details(r.text).items() if summary in diagnostics(r.text) for d in ds]
    assert any("failed" in d or "cancelled" in d for d in told), r
    r = tf.apply(check=None)
    assert len(api.purchases) == 1 and len(api.calls("POST", PURCHASE)) == 1, r


def test_server_not_ready_is_saved_and_not_bought_again(tf, api):
    # The server stays in setup, and reading it fails past the retries: the wait ends at once
    # (after the client's back-off) instead of running into the one-minute budget.
    api.configure(server_ready_delay=3600)
    api.fault("GET", "/v1/servers/*", status=500, times=5)
    tf.write(buy("  wait_minutes = 1\n"))
    started = time.monotonic()
    r = tf.apply()
    assert time.monotonic() - started < 45
    assert diagnostics(r.text) == ["Server not ready yet"], r
    assert "Quillbay API error 500 internal_error" in squash(r.text) and NOT_READY.strip() in squash(r.text)
    p = assert_one_purchase(api)
    v = tf.resource("quillbay_vps.web")
    assert v["id"] == str(p["service_id"]) and v["order_id"] == p["order_id"]
    assert v["name"] is None and v["status"] is None

    # The next run refreshes the pending server instead of buying another.
    r = tf.apply()
    assert len(api.purchases) == 1
    assert tf.resource("quillbay_vps.web")["status"] == "pending"
    api.complete_pending()
    tf.apply()
    assert tf.resource("quillbay_vps.web")["status"] == "active"
    tf.assert_no_changes()
    assert len(api.purchases) == 1 and len(api.calls("POST", PURCHASE)) == 1


def test_ctrl_c_while_waiting_saves_the_server(tf, api):
    api.configure(server_ready_delay=3600)
    tf.write(buy())
    proc = tf.start("apply", "-auto-approve", "-input=false", "-no-color")
    assert wait_for(
        lambda: api.purchases and api.calls("GET", f"/v1/servers/{api.purchases[0]['service_id']}"), timeout=60
    )
    time.sleep(0.3)
    Terraform.interrupt(proc)
    out, _ = proc.communicate(timeout=60)
    for crash in ("Plugin did not respond", "panic", "plugin exited unexpectedly", "crashed"):
        assert crash not in out, out
    assert "Server not ready yet" in out, out
    p = assert_one_purchase(api)
    v = tf.resource("quillbay_vps.web")
    assert v["id"] == str(p["service_id"])

    api.complete_pending()
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert len(api.purchases) == 1 and len(api.calls("POST", PURCHASE)) == 1
    assert tf.resource("quillbay_vps.web")["status"] == "active"
    tf.assert_no_changes()


def test_settings_errors_after_purchase_are_warnings(tf, api):
    tf.write(buy('  timezone = "Mars/Olympus"\n  reverse_dns = { "192.0.2.1" = "web.example.com" }\n'))
    r = tf.apply()
    assert r.code == 0, r
    assert sorted(diagnostics(r.text)) == ["Could not change the reverse DNS", "Could not change the time zone"], r
    flat = squash(r.text)
    assert "invalid_timezone" in flat and "ip_not_on_server" in flat
    assert flat.count(SAVED.strip()) == 2
    p = assert_one_purchase(api)
    assert tf.resource("quillbay_vps.web")["id"] == str(p["service_id"])
    # The next plan shows what is still to do, as a change of the saved server.
    plan = tf.plan_json()
    changes = [c["change"]["actions"] for c in plan["resource_changes"] if c["address"] == "quillbay_vps.web"]
    assert changes == [["update"]]
    assert len(api.purchases) == 1


# ---- quillbay_servers ----

SERVERS = """
data "quillbay_servers" "all" {}
data "quillbay_servers" "suspended" {
  status = "suspended"
}
output "all" {
  value = data.quillbay_servers.all.servers
}
output "suspended" {
  value = data.quillbay_servers.suspended.servers
}
"""


def test_servers_across_pages_in_api_order(tf, api):
    # More than one page of 100; the API lists the newest first.
    ids = [
        api.add_server(name=f"s{i}", status="suspended" if i % 50 == 7 else "active", ip="" if i == 3 else None)["id"]
        for i in range(105)
    ]
    tf.write(SERVERS)
    tf.apply()
    everything = tf.output("all")
    assert [s["id"] for s in everything] == [str(i) for i in reversed(ids)]
    rec = api.servers[ids[-1]]
    assert everything[0] == {
        "id": str(rec["id"]),
        "name": rec["name"],
        "status": rec["status"],
        "product": rec["product"],
        "ip": rec["ip"],
        "power_state": rec["power_state"],
    }
    assert everything[-1 - 3]["ip"] == ""
    assert [s["id"] for s in tf.output("suspended")] == [str(ids[i]) for i in (107, 57, 7) if i < 105]
    pages = api.calls("GET", "/v1/servers")
    assert sorted({c["query"]["page"][0] for c in pages}) == ["1", "2"]
    assert all(c["query"]["per_page"] == ["100"] for c in pages)
    assert {tuple(c["query"].get("status", [])) for c in pages} == {(), ("suspended",)}


def test_servers_show_the_lists_copy_up_to_a_minute_old(tf, api):
    """The list is a copy of the servers up to a minute old: the data source shows it as it is (a
    power state changed since, a server bought since missing), and the copy after it."""
    old = api.add_server(name="old", power_state="running")
    api.configure(server_list_lag=60)
    with api.lock:
        old["power_state"] = "stopped"
    new = api.add_server(name="new")
    tf.write(SERVERS)
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert [(s["id"], s["power_state"]) for s in tf.output("all")] == [(str(old["id"]), "running")]
    api.complete_pending()
    tf.apply()
    assert [(s["id"], s["power_state"]) for s in tf.output("all")] == [
        (str(new["id"]), "running"),
        (str(old["id"]), "stopped"),
    ]


@pytest.mark.standin(list_meta=["full", "absent", "zero_when_empty"])
def test_servers_empty_list_is_empty(tf, api):
    tf.write(SERVERS)
    tf.apply()
    assert tf.output("all") == []
    assert tf.output("suspended") == []
