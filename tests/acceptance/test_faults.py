"""Faults around the two calls that spend money, the VPS purchase and the domain registration,
under the real Terraform CLI against the API stand-in.

Every case proves the same four things: how many purchases or registrations the API made (never
more than one), what the state holds (whatever was bought is there), what the user reads, and
that the next apply buys nothing more. templates/guides/failures.md is the same table in words.
"""

import json
import os
import re
import signal

import pytest

from harness import BUILD, Terraform, diagnostics, interrupted_apply, price_line, squash, wait_for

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

    def __init__(self, kind, address, path, hcl, failed_summary, maybe_summary):
        self.kind, self.address, self.path, self.hcl = kind, address, path, hcl
        self.failed_summary, self.maybe_summary = failed_summary, maybe_summary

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
)
DOMAIN = Paid(
    "domain",
    "quillbay_domain.d",
    REGISTER,
    f'resource "quillbay_domain" "d" {{\n  domain       = "{NAME}"\n  wait_minutes = 1\n}}\n',
    "Could not register the domain",
    "Registration may have been made",
)
PAID = [VPS, DOMAIN]


def one_key(attempts):
    """Every attempt of the one call carried the same idempotency key."""
    keys = {a["headers"].get("idempotency-key") for a in attempts}
    assert len(keys) == 1 and None not in keys, attempts
    return keys.pop()


def gaps(attempts):
    return [b["time"] - a["time"] for a, b in zip(attempts, attempts[1:])]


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


def test_answer_lost_on_every_attempt(tf, api):
    """The purchase was made but no attempt brought its answer back: the provider cannot know the
    server, so it says that the purchase may have gone through."""
    api.fault("POST", PURCHASE, kind="drop_after", times=5)
    tf.write(VPS.hcl)
    r = tf.apply(check=False)
    assert r.code == 1, r
    assert diagnostics(r.text) == ["Purchase may have been made", VPS.failed_summary], r
    flat = squash(r.text)
    assert "Check the servers of the account in QuillDesk (https://desk.quillbay.com) before you apply again" in flat
    assert "import" in flat
    attempts = VPS.attempts(api)
    assert len(attempts) == 5 and all(a["replayed"] for a in attempts[1:])
    assert len(VPS.made(api)) == 1 and tf.resources() == {}


def test_registration_answer_lost_on_every_attempt_is_adopted_next(tf, api):
    api.fault("POST", REGISTER, kind="drop_after", times=5)
    tf.write(DOMAIN.hcl)
    r = tf.apply(check=False)
    assert r.code == 1, r
    assert diagnostics(r.text) == ["Registration may have been made", DOMAIN.failed_summary], r
    assert len(DOMAIN.made(api)) == 1 and tf.resources() == {}
    # The next apply finds the domain in the account and takes it over instead of paying again.
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert len(DOMAIN.made(api)) == 1 and len(DOMAIN.attempts(api)) == 5
    assert tf.resource(DOMAIN.address)["domain_id"] == api.domains[NAME]["id"]
    tf.assert_no_changes()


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
    assert not [d for d in diagnostics(r.text, prices=True) if price_line(d) or d == "Server kept in the account"], r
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

    # The registry takes a name only once and calls it registered while it is pending, so the next
    # plan refuses to register it again and, failing, keeps the state; once the domain is in the
    # account, the next refresh finds it.
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["Domain not available"], r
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
