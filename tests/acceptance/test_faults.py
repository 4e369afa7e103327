"""Faults around the two calls that spend money, the VPS purchase and the domain registration,
under the real Terraform CLI against the API stand-in.

Every case proves the same four things: how many purchases or registrations the API made (never
more than one), what the state holds (whatever was bought is there), what the user reads, and
that the next apply buys nothing more. templates/guides/failures.md is the same table in words.

A run that is killed outright (SIGKILL to terraform and its plugin) saves nothing in the state:
the journal of unfinished writes in the working directory's data folder holds what it sent and
heard, and the next run settles that instead of buying again.
"""

import json
import os
import re
import signal

import pytest

from harness import (
    BUILD,
    LIVE_KEY,
    Terraform,
    details,
    diagnostics,
    interrupted_apply,
    killed_apply,
    price_line,
    squash,
    wait_for,
)

PURCHASE = "/v1/services/purchase"
REGISTER = "/v1/domains/register"
NAME = "faults-test.com"
CRASH = ("Plugin did not respond", "panic", "plugin exited unexpectedly", "crashed")


def _request_limit():
    """The whole-request limit (seconds) the plugin under test was built with."""
    try:
        for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("QUILLBAY_REQUEST_TIMEOUT_SECONDS:"):
                return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    return 60


LIMIT = _request_limit()


class Paid:
    """One of the two things that cost money: what to configure, where it is sent, what was made."""

    def __init__(self, kind, address, path, hcl, failed_summary, maybe_summary, resumed_summary):
        self.kind, self.address, self.path, self.hcl = kind, address, path, hcl
        self.failed_summary, self.maybe_summary, self.resumed_summary = failed_summary, maybe_summary, resumed_summary

    def __repr__(self):
        return self.kind

    def made(self, api):
        return list(api.purchases if self.kind == "vps" else api.registrations)

    def attempts(self, api):
        return api.calls("POST", self.path)

    def assert_saved(self, tf, api):
        """The one thing bought is in the state, under its own id."""
        [made] = self.made(api)
        st = tf.resource(self.address)
        if self.kind == "vps":
            assert st["id"] == str(made["service_id"]) and st["server_id"] == made["service_id"], st
            assert st["order_id"] == made["order_id"], st
        else:
            assert st["id"] == NAME and st["registered_by_terraform"] is True, st
        assert st["simulated"] is False
        return st


VPS = Paid(
    "vps",
    "quillbay_vps.web",
    PURCHASE,
    'resource "quillbay_vps" "web" {\n  product_id    = 101\n  billing_cycle = "monthly"\n' "  wait_minutes  = 1\n}\n",
    "Could not buy the server",
    "Purchase may have been made",
    "Purchase resumed: VPS Start, monthly",
)
DOMAIN = Paid(
    "domain",
    "quillbay_domain.d",
    REGISTER,
    f'resource "quillbay_domain" "d" {{\n  domain       = "{NAME}"\n  wait_minutes = 1\n}}\n',
    "Could not register the domain",
    "Registration may have been made",
    f"Registration resumed: {NAME}",
)
PAID = [VPS, DOMAIN]


def one_key(attempts):
    """Every attempt of the one call carried the same idempotency key."""
    keys = {a["headers"].get("idempotency-key") for a in attempts}
    assert len(keys) == 1 and None not in keys, attempts
    return keys.pop()


def gaps(attempts):
    return [b["time"] - a["time"] for a, b in zip(attempts, attempts[1:])]


def settled_by_the_next_apply(tf, api, paid):
    """After a run that could not save what it bought or may have bought: the next plan says that it
    settles it, in place of the price line, and the apply saves it without buying again (a repeat of
    the call carries the first attempt's key). The plan after that is empty."""
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text, prices=True) == [paid.resumed_summary], r
    assert "nothing is bought again" in squash(r.text) or "nothing is registered again" in squash(r.text), r
    tf.apply()
    assert len(paid.made(api)) == 1
    one_key(paid.attempts(api))
    paid.assert_saved(tf, api)
    tf.assert_no_changes()


def next_apply_buys_nothing(tf, api, paid):
    """A later apply and plan leave the account as it is."""
    before = len(paid.made(api))
    posts = len(paid.attempts(api))
    r = tf.apply()
    assert len(paid.made(api)) == before and len(paid.attempts(api)) == posts, r
    tf.assert_no_changes()
    return r


# ---- the fault matrix: one fault (or one fault per attempt) on the paid call itself ----
#
# Each case: the faults, how many attempts reach the API, the shortest gap between attempts that
# the client must leave, and for the runs that fail, the text the user reads.

CASES = {
    "429 with Retry-After": dict(faults=[dict(status=429, retry_after=2)], attempts=2, min_gap=2.0),
    "429 without Retry-After": dict(faults=[dict(status=429)], attempts=2, min_gap=1.0),
    "429 with an HTTP-date Retry-After": dict(
        faults=[dict(status=429, retry_after="Wed, 21 Oct 2015 07:28:00 GMT")], attempts=2, min_gap=1.0
    ),
    "5xx then success": dict(faults=[dict(status=502, times=2)], attempts=3, min_gap=1.0),
    "connection dropped before the change": dict(faults=[dict(kind="drop_before")], attempts=2, min_gap=1.0),
    "connection dropped after the change": dict(
        faults=[dict(kind="drop_after")], attempts=2, min_gap=1.0, replayed=True
    ),
    "cut-off answer after the change": dict(
        faults=[dict(kind="drop_after", partial=True)], attempts=2, min_gap=1.0, replayed=True
    ),
    # The first attempt is still being processed when the client gives up on it; the retries
    # meet its key in flight until its answer is stored, 5 s after the client's limit.
    "answer slower than the request limit": dict(
        faults=[dict(kind="slow", delay=LIMIT + 5)], attempts=None, min_gap=1.0, replayed=True
    ),
    "body that is not JSON": dict(faults=[dict(kind="not_json")], attempts=2, min_gap=1.0),
    "body over 32 MiB": dict(faults=[dict(kind="huge")], attempts=2, min_gap=1.0),
    "data of the wrong type after the change": dict(
        faults=[dict(kind="wrong_type")], attempts=2, min_gap=1.0, replayed=True
    ),
    # More than the HTTP library holds in one field (within the 1 MiB head): it used to throw, and
    # the purchase ended with nothing saved and no warning.
    "header field of 70 KB after the change": dict(
        faults=[dict(kind="slow", headers={"X-Padding": "v" * 70000})], attempts=2, min_gap=1.0, replayed=True
    ),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_fault_then_success_buys_once(tf, api, paid, case):
    c = CASES[case]
    for f in c["faults"]:
        api.fault("POST", paid.path, **f)
    tf.write(paid.hcl)
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    attempts = paid.attempts(api)
    if c["attempts"] is not None:
        assert len(attempts) == c["attempts"], attempts
    one_key(attempts)
    assert min(gaps(attempts)) >= c["min_gap"] - 0.05, gaps(attempts)
    assert [a["replayed"] for a in attempts][-1] is bool(c.get("replayed")), attempts
    assert len(paid.made(api)) == 1
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)
    if case == "answer slower than the request limit":
        # The first attempt made the one purchase; the client gave up on it after its limit, and
        # every retry until its answer was stored got 409 idempotency_conflict (however many the
        # client makes in that time), the last one the stored answer. An API that makes a retry
        # wait for the first attempt (idempotency_in_flight="wait") answers the first retry so.
        first, *in_flight, last = attempts
        assert wait_for(lambda: first["status"] is not None, timeout=30)
        assert first["status"] == 201 and not first["replayed"], first
        assert gaps(attempts)[0] >= LIMIT - 0.05, gaps(attempts)
        assert last["time"] + last["served_in"] >= first["time"] + LIMIT + 5, attempts
        if api.idempotency_in_flight == "conflict":
            assert in_flight and [a["status"] for a in in_flight] == [409] * len(in_flight), attempts
        else:
            assert in_flight == [], attempts


@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_server_error_on_every_attempt_buys_nothing(tf, api, paid):
    api.fault("POST", paid.path, status=503, times=5)
    tf.write(paid.hcl)
    r = tf.apply(check=False)
    assert r.code == 1, r
    # A 5xx neither confirms nor refuses: the user is told to look before paying again.
    # Terraform shows warnings before errors.
    assert diagnostics(r.text) == [paid.maybe_summary, paid.failed_summary], r
    flat = squash(r.text)
    assert re.search(
        r"Quillbay API error 503 service_unavailable: Service Unavailable \[correlation_id qb-[0-9a-f]+\]", flat
    ), flat
    attempts = paid.attempts(api)
    assert len(attempts) == 5
    one_key(attempts)
    # The client's back-off: 1, 2, 4 and 8 seconds.
    for got, want in zip(gaps(attempts), (1, 2, 4, 8)):
        assert got >= want - 0.05, gaps(attempts)
    assert paid.made(api) == []
    assert tf.resources() == {}
    # Nothing was bought, so the next apply buys it, once.
    tf.apply()
    assert len(paid.made(api)) == 1
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)


@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_rate_limited_on_every_attempt_buys_nothing(tf, api, paid):
    api.fault("POST", paid.path, status=429, retry_after=1, times=5)
    tf.write(paid.hcl)
    r = tf.apply(check=False)
    assert r.code == 1, r
    assert diagnostics(r.text) == [paid.failed_summary], r
    assert "Quillbay API error 429 rate_limited: too many requests, the API asked to wait 1 seconds" in squash(r.text)
    assert len(paid.attempts(api)) == 5 and paid.made(api) == [] and tf.resources() == {}


# A refusal for money: how the account is short, the sentence the user reads (after "Quillbay API
# error 402 <code>: "), and how the money comes.
MONEY = {
    "insufficient_credit": (
        lambda api, tf: api.configure(credit=10),
        "the account does not have enough credit, nothing was charged. Add funds at "
        "https://desk.quillbay.com/billing/add-funds and run again",
        lambda api: api.configure(credit=100_000),
    ),
    "spending_limit_exceeded": (
        lambda api, tf: tf.env.update(QUILLBAY_API_KEY=api.add_key("qb_live_capped", spending_limit=100).key),
        "the operation goes over the spending limit of the API key, nothing was charged",
        lambda api: setattr(api.keys["qb_live_capped"], "spending_limit", None),
    ),
}


@pytest.mark.parametrize("code", list(MONEY))
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_refused_for_money_buys_nothing_until_the_money_is_there(tf, api, paid, code):
    """A 402 says that nothing was charged: one attempt, nothing saved, the API's reason in words;
    once the credit (or the key's limit) is there, the next apply buys it once."""
    short, sentence, funded = MONEY[code]
    short(api, tf)
    credit = api.credit
    tf.write(paid.hcl)
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == [paid.failed_summary], r
    [detail] = details(r.text)[paid.failed_summary]
    assert re.fullmatch(
        rf"Quillbay API error 402 {code}: {re.escape(sentence)} \[correlation_id qb-[0-9a-f]+\]", detail
    ), detail
    assert len(paid.attempts(api)) == 1 and paid.made(api) == [] and api.credit == credit
    assert tf.resources() == {}
    funded(api)
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert len(paid.made(api)) == 1
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)


@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_answer_lost_on_every_attempt_is_settled_by_the_next_apply(tf, api, paid):
    """The purchase or registration was made, but no attempt brought its answer back: the provider
    cannot know what it bought, says that it may have been made, and keeps it in its journal; the
    next apply sends it again with the same key (a domain already in the account is taken over) and
    saves what the first attempt bought."""
    api.fault("POST", paid.path, kind="drop_after", times=5)
    tf.write(paid.hcl)
    r = tf.apply(check=False)
    assert r.code == 1, r
    assert diagnostics(r.text) == [paid.maybe_summary, paid.failed_summary], r
    assert "the next terraform apply, within 24 hours," in squash(r.text), r
    attempts = paid.attempts(api)
    assert len(attempts) == 5 and all(a["replayed"] for a in attempts[1:])
    assert len(paid.made(api)) == 1 and tf.resources() == {}
    settled_by_the_next_apply(tf, api, paid)


@pytest.mark.standin(idempotency_in_flight=["conflict", "wait"])
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_answer_still_being_processed_is_waited_for(tf, api, paid, standin_mode):
    """The first attempt's connection drops while the API is still processing it. A repeat with the
    same key is answered 409 idempotency_conflict until the first is done (or waits for it): the
    provider polls for the outcome every 10 seconds, outside its four retries and within
    wait_minutes, and saves what was bought."""
    api.fault("POST", paid.path, kind="drop_after", hold=3)
    tf.write(paid.hcl)
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    attempts = paid.attempts(api)
    conflicts = [409] if standin_mode["idempotency_in_flight"] == "conflict" else []
    assert [a["status"] for a in attempts[1:]] == conflicts + [201], attempts
    assert attempts[-1]["replayed"] is True
    if conflicts:
        assert gaps(attempts)[-1] >= 10 - 0.05, gaps(attempts)
    one_key(attempts)
    assert len(paid.made(api)) == 1
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)


# ---- a stop while the money is being spent or waited on ----
#
# "group": Ctrl-C in a terminal, SIGINT to terraform's process group (the plugin ignores it and
# is stopped by Terraform's StopProvider). "terraform": SIGINT to terraform alone, which stops
# the plugin with StopProvider only.


def interrupt(proc, target):
    if target == "group":
        Terraform.interrupt(proc)
    else:
        os.kill(proc.pid, signal.SIGINT)


def stopped_run(tf, target, ready):
    """Starts an apply, interrupts it once ready() holds, and returns its output and how long it
    took to end after the interrupt."""
    out, _, _, took = interrupted_apply(tf, ready, interrupt=lambda proc: interrupt(proc, target))
    for crash in CRASH:
        assert crash not in out, out
    # Terraform's own mark of an interrupted run; the provider's diagnostics are the rest.
    assert "execution halted" in diagnostics(out), out
    return out, took


def provider_diagnostics(out):
    return [d for d in diagnostics(out) if d != "execution halted"]


TARGETS = ["group", "terraform"]


@pytest.mark.parametrize("target", TARGETS)
def test_stop_during_readiness_wait(tf, api, target):
    api.configure(server_ready_delay=3600)
    tf.write(VPS.hcl)
    out, took = stopped_run(
        tf, target, lambda: api.purchases and api.calls("GET", f"/v1/servers/{api.purchases[0]['service_id']}")
    )
    assert took < 10, out
    assert provider_diagnostics(out) == ["Server not ready yet"], out
    assert "context canceled It stays in the state; run terraform apply again later." in squash(out)
    st = VPS.assert_saved(tf, api)
    assert st["status"] is None

    # A refresh that does not find the new server keeps it: dropping it would buy another.
    api.fault("GET", f"/v1/servers/{st['server_id']}", status=404, code="server_not_found")
    r = next_apply_buys_nothing(tf, api, VPS)
    assert diagnostics(r.text) == ["Server not ready yet"], r
    assert (
        f"Server {st['server_id']} was bought by Terraform and the API does not show it yet. It stays in the "
        "state; run terraform apply again later. If the purchase failed, remove it with terraform state rm."
        in squash(r.text)
    ), r
    VPS.assert_saved(tf, api)

    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert tf.resource(VPS.address)["status"] == "pending"
    api.complete_pending()
    tf.apply()
    assert tf.resource(VPS.address)["status"] == "active"
    next_apply_buys_nothing(tf, api, VPS)


@pytest.mark.parametrize("target", TARGETS)
def test_stop_during_action_wait(tf, api, target):
    # The purchase answer has no server id: the provider follows the purchase's action.
    api.configure(server_ready_delay=3600, omit_service_id=True)
    tf.write(VPS.hcl)
    out, took = stopped_run(tf, target, lambda: api.calls("GET", "/v1/actions/*"))
    assert took < 10, out
    assert provider_diagnostics(out) == ["Purchase still in progress"], out
    flat = squash(out)
    assert "context canceled" in flat
    [made] = VPS.made(api)
    action = made["action_id"]
    st = tf.resource(VPS.address)
    assert st["id"] == "pending-" + action and st["server_id"] is None, st
    assert st["order_id"] == made["order_id"] and st["invoice_id"] == made["invoice_id"]

    # Until the action ends, every run keeps the placeholder and says so, and buys nothing.
    r = next_apply_buys_nothing(tf, api, VPS)
    assert diagnostics(r.text) == ["Purchase still in progress"], r
    assert tf.resource(VPS.address)["id"] == "pending-" + action

    # A setting changed meanwhile is a change of the purchase that is still on its way, never a
    # replacement: that would forget the purchase and buy again.
    tf.write(VPS.hcl.replace("}\n", '  timezone      = "Europe/Lisbon"\n}\n'))
    r = tf.plan()
    assert r.code == 2 and "must be replaced" not in r.out, r
    assert not [
        d for d in diagnostics(r.text, prices=True) if price_line(d) or d.startswith("Server kept in the account")
    ], r
    posts = len(VPS.attempts(api))
    r = tf.apply(check=False)
    assert r.code != 0 and diagnostics(r.text) == ["Purchase still in progress", "Server not known yet"], r
    assert len(VPS.made(api)) == 1 and len(VPS.attempts(api)) == posts, r
    assert tf.resource(VPS.address)["id"] == "pending-" + action
    tf.write(VPS.hcl)

    # Once the action is done, its result names the server and the state takes it over.
    api.complete_pending()
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    VPS.assert_saved(tf, api)
    assert tf.resource(VPS.address)["status"] == "active"
    next_apply_buys_nothing(tf, api, VPS)


def test_action_wait_that_ends_takes_the_server_from_the_action(tf, api):
    api.configure(omit_service_id=True)
    tf.write(VPS.hcl)
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert api.calls("GET", "/v1/actions/*")
    st = VPS.assert_saved(tf, api)
    assert st["status"] == "active" and st["name"]
    next_apply_buys_nothing(tf, api, VPS)


def test_failed_purchase_action_saves_nothing(tf, api):
    """The purchase names no server and its action ends as failed: no server will come of it, so
    nothing is kept, and the action's result reaches the user as the API wrote it."""
    api.configure(omit_service_id=True, server_ready_delay=3600)
    result = '{"reason": "out_of_stock",  "stock":0, "tried":[1.50,2]}'
    api.fault(
        "GET",
        "/v1/actions/*",
        kind="status",
        status=200,
        body='{"data":{"id":"x","type":"service.purchase","status":"failed","result":' + result + "}}",
    )
    tf.write(VPS.hcl)
    r = tf.apply("-json", check=False)
    assert r.code == 1, r
    found = [
        d
        for d in (json.loads(line).get("diagnostic") for line in r.out.splitlines() if line.startswith("{"))
        if d and d["summary"] != "Provider development overrides are in effect" and not price_line(d["summary"])
    ]
    [made] = VPS.made(api)
    assert [(d["severity"], d["summary"], d["detail"]) for d in found] == [
        ("warning", "Purchase still in progress", f"Quillbay API: action {made['action_id']} failed: {result}"),
        (
            "error",
            "Purchase without a server",
            f"The purchase was accepted (order {made['order_id']}, invoice {made['invoice_id']}) but the API did not "
            "give a server id. Check it in QuillDesk and import it with server_id.",
        ),
    ], r
    assert tf.resources() == {}
    assert len(api.calls("GET", "/v1/actions/*")) == 1


@pytest.mark.standin(pending_registration=["refuse", "accept"])
@pytest.mark.parametrize("target", TARGETS)
def test_stop_during_domain_wait(tf, api, target):
    api.configure(registration_delay=3600)
    tf.write(DOMAIN.hcl)
    # Stopped in the wait: after the looks of the two plans and of Create, the wait's first poll.
    out, took = stopped_run(tf, target, lambda: api.registrations and len(api.calls("GET", f"/v1/domains/{NAME}")) >= 4)
    assert took < 10, out
    assert provider_diagnostics(out) == ["Registration still in progress"], out
    st = DOMAIN.assert_saved(tf, api)
    assert st["domain_id"] is None

    # Registered by Terraform and not in the account yet: the refresh keeps it and says so, and
    # nothing is registered again; once the domain is in the account, the next refresh finds it.
    r = tf.apply()
    assert diagnostics(r.text) == ["Registration still in progress"], r
    assert len(DOMAIN.made(api)) == 1 and len(api.calls("POST", "/v1/domains/register")) == 1
    api.complete_pending()
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    st = tf.resource(DOMAIN.address)
    assert st["domain_id"] == api.domains[NAME]["id"] and st["registered_by_terraform"] is True
    assert len(DOMAIN.made(api)) == 1
    next_apply_buys_nothing(tf, api, DOMAIN)


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_stop_while_the_paid_call_is_in_flight(tf, api, paid, target):
    """The API takes the call and answers slowly; the stop comes while the answer is awaited.
    The provider waits for that answer instead of dropping it, and saves what was bought."""
    api.fault("POST", paid.path, kind="slow", delay=4)
    tf.write(paid.hcl)
    out, took = stopped_run(tf, target, lambda: paid.attempts(api))
    assert took < 4 + 10, out
    assert len(paid.made(api)) == 1 and len(paid.attempts(api)) == 1
    want = "Server not ready yet" if paid is VPS else "Registration still in progress"
    assert provider_diagnostics(out) == [want], out
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_stop_in_the_back_off_after_a_lost_answer(tf, api, paid, target):
    """The first answer is lost after the API made the change; the stop comes while the client
    waits to try again. The retry with the same key still runs and brings the answer back."""
    api.fault("POST", paid.path, kind="drop_after", times=2)
    tf.write(paid.hcl)
    out, took = stopped_run(tf, target, lambda: paid.attempts(api) and paid.attempts(api)[0]["status"] is not None)
    assert took < 3 + 10, out
    attempts = paid.attempts(api)
    assert len(attempts) == 3 and attempts[-1]["replayed"], attempts
    one_key(attempts)
    assert len(paid.made(api)) == 1
    want = "Server not ready yet" if paid is VPS else "Registration still in progress"
    assert provider_diagnostics(out) == [want], out
    paid.assert_saved(tf, api)
    next_apply_buys_nothing(tf, api, paid)


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_stop_in_the_back_off_after_a_refusal_buys_nothing(tf, api, paid, target):
    """A 429 says that nothing was done: a stop during the wait that follows it ends the call at
    once, and nothing is bought."""
    api.fault("POST", paid.path, status=429, retry_after=30)
    tf.write(paid.hcl)
    out, took = stopped_run(tf, target, lambda: paid.attempts(api) and paid.attempts(api)[0]["status"] == 429)
    assert took < 10, out
    assert provider_diagnostics(out) == [paid.failed_summary], out
    assert "context canceled" in squash(out)
    assert len(paid.attempts(api)) == 1 and paid.made(api) == []
    assert tf.resources() == {}


# ---- a run killed outright while the money is being spent or waited on ----
#
# SIGKILL to terraform and its plugin at once (an OOM kill, a cancelled CI job, a second Ctrl-C):
# nothing reaches the state, and the journal holds what the run sent and heard.


def journal_of(tf):
    path = tf.dir / ".terraform" / "quillbay-journal.json"
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    text = path.read_text()
    assert LIVE_KEY not in text
    return json.loads(text)


@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_kill_after_the_paid_call_was_sent(tf, api, paid):
    """Killed while the API is processing the call: the change is made after the kill, and the next
    run's repeat gets its stored answer. (A repeat that finds the key still in flight is
    test_answer_still_being_processed_is_waited_for.)"""
    api.fault("POST", paid.path, kind="slow", delay=1)
    tf.write(paid.hcl)
    killed_apply(tf, lambda: paid.attempts(api))
    assert wait_for(lambda: paid.made(api), timeout=30)
    assert tf.resources() == {}
    [entry] = journal_of(tf)["entries"]
    assert entry["idempotency_key"] == one_key(paid.attempts(api)) and "finished" not in entry
    settled_by_the_next_apply(tf, api, paid)


@pytest.mark.parametrize("paid", PAID, ids=repr)
def test_kill_of_a_saved_plan_then_the_same_plan_again(tf, api, paid):
    """A CI job applies a saved plan, is cancelled, and its retry applies the same plan file."""
    api.fault("POST", paid.path, kind="drop_after")
    tf.write(paid.hcl)
    tf.run("plan", "-input=false", "-no-color", "-out=tfplan", check=True)
    killed_apply(tf, lambda: paid.made(api), "tfplan")
    r = tf.apply("tfplan")
    assert paid.resumed_summary in diagnostics(r.text, prices=True), r
    assert len(paid.made(api)) == 1
    one_key(paid.attempts(api))
    paid.assert_saved(tf, api)
    tf.assert_no_changes()


@pytest.mark.parametrize(
    "settings, ready",
    [
        # The purchase answer names no server: the plugin follows the purchase's action.
        (dict(omit_service_id=True), lambda api: api.calls("GET", "/v1/actions/*")),
        ({}, lambda api: api.purchases and api.calls("GET", f"/v1/servers/{api.purchases[0]['service_id']}")),
    ],
    ids=["action wait", "readiness wait"],
)
def test_kill_while_a_bought_server_is_waited_for(tf, api, settings, ready):
    api.configure(server_ready_delay=3600, **settings)
    tf.write(VPS.hcl)
    killed_apply(tf, lambda: ready(api))
    assert tf.resources() == {}
    [entry] = journal_of(tf)["entries"]
    [made] = VPS.made(api)
    assert entry["answer"]["order_id"] == made["order_id"]
    # The server is ready by the next run: the apply takes it over, once it has read it.
    api.complete_pending()
    settled_by_the_next_apply(tf, api, VPS)
    assert tf.resource(VPS.address)["status"] == "active"


@pytest.mark.standin(pending_availability=["registered", "unknown"], pending_registration=["refuse", "accept"])
def test_kill_during_a_registration_wait(tf, api):
    """The registration is pending: its name's availability answers "registered" or "unknown", and a
    second registration would be refused or make another. The next plan checks neither: the name is
    this working directory's, and it is settled, never registered again."""
    api.configure(registration_delay=3600)
    tf.write(DOMAIN.hcl)
    killed_apply(tf, lambda: api.registrations and len(api.calls("GET", f"/v1/domains/{NAME}")) >= 4)
    assert tf.resources() == {}
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text, prices=True) == [DOMAIN.resumed_summary], r
    api.complete_pending()
    settled_by_the_next_apply(tf, api, DOMAIN)
    assert len(api.calls("POST", REGISTER)) == 1


def test_kill_with_one_of_two_identical_servers_bought(tf, api):
    """count = 2 of the same server, one at a time: the run is killed while the first waits to be
    ready. The next apply takes that one over and buys the second: two servers, not three."""
    api.configure(server_ready_delay=3600)
    tf.write(VPS.hcl.replace('"web" {\n', '"web" {\n  count = 2\n'))
    killed_apply(
        tf,
        lambda: api.purchases and api.calls("GET", f"/v1/servers/{api.purchases[0]['service_id']}"),
        "-parallelism=1",
    )
    assert len(api.purchases) == 1 and tf.resources() == {}
    api.complete_pending()
    api.configure(server_ready_delay=0)
    r = tf.plan()
    assert sorted(diagnostics(r.text, prices=True)) == [
        "Purchase in this plan: VPS Start, monthly",
        VPS.resumed_summary,
    ], r
    tf.apply()
    assert len(api.purchases) == 2
    servers = tf.resources()
    assert sorted(v["server_id"] for v in servers.values()) == sorted(p["service_id"] for p in api.purchases)
    tf.assert_no_changes()
