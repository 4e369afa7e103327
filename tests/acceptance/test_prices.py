"""What plans say before anything is spent: the price of what they buy, and what a destroy leaves
in the account, under the real Terraform CLI against the API stand-in."""

import json
import shutil

import pytest

from harness import KEPT, ROOT, SANDBOX_KEY, Terraform, details, diagnostics, kept_line, squash


ALL_BUT_CATALOG = ["domains:read", "domains:write", "dns:read", "dns:write", "vps:read", "vps:write"]

BUY_AND_REGISTER = """
resource "quillbay_vps" "web" {
  product_id    = 101
  billing_cycle = "monthly"
%s}

resource "quillbay_domain" "site" {
  domain = "price-check.com"
%s}
"""


def money(v):
    """A price as the catalogue data sources show it: 450, 1100.5."""
    return str(int(v)) if v == int(v) else repr(v)


def test_quickstart_plan_and_destroy_say_what_they_cost(api, tmp_path):
    api.reset(seed="demo")
    work = tmp_path / "quickstart"
    shutil.copytree(ROOT / "examples" / "quickstart", work)
    tf = Terraform(work)

    r = tf.plan()
    assert r.code == 2, r
    assert sorted(diagnostics(r.text, prices=True)) == [
        "Purchase in this plan: VPS Start, monthly",
        "Registration in this plan: quillbay-quickstart.com",
    ], r
    # The stand-in's own catalogue, in the account's currency.
    [monthly] = [c for c in api.products[101]["billing_cycles"] if c["billing_cycle"] == "monthly"]
    register = api.tlds[".com"]["register"]["1"]
    text = squash(r.text)
    assert (
        f"Applying buys VPS Start (product 101), billed monthly: {money(monthly['price'])} MZN, setup fee "
        f"{money(monthly['setup_fee'])} MZN. Options: Operating system: Debian 12, Data center: Maputo, Extra IPv4 "
        "address: None."
    ) in text, text
    assert f"Applying registers quillbay-quickstart.com for 1 year: {money(register)} MZN." in text, text

    tf.apply()
    assert len(api.purchases) == 1 and len(api.registrations) == 1
    # Nothing is bought any more: the next plans say nothing, refresh-only ones included.
    tf.assert_no_changes()
    r = tf.plan("-refresh-only")
    assert diagnostics(r.text, prices=True) == [], r

    r = tf.plan("-destroy")
    assert r.code == 2, r
    # The three DNS records are really deleted: no warning for them.
    server = tf.resource("quillbay_vps.web")["id"]
    assert sorted(diagnostics(r.text, prices=True)) == [
        "Domain kept in the account: quillbay-quickstart.com",
        f"Server kept in the account: server {server}",
    ], r
    text = squash(r.text)
    assert text.count(kept_line(f"server {server}")) == 1
    assert text.count(kept_line("domain quillbay-quickstart.com")) == 1


def test_updates_and_adoptions_say_nothing(tf, api):
    srv = api.add_server(name="old-web")
    api.add_domain("kept-already.com")
    tf.write(BUY_AND_REGISTER % ("", ""))
    tf.apply()
    hcl = (
        f'resource "quillbay_vps" "adopted" {{\n  server_id = {srv["id"]}\n}}\n'
        'resource "quillbay_domain" "adopted" {\n  domain = "kept-already.com"\n}\n'
    )
    # Settings changed in place, and a server and a domain that the account already holds.
    tf.write(BUY_AND_REGISTER % ('  power_state = "stopped"\n', "  auto_renew = false\n") + hcl)
    api.clear_requests()
    r = tf.plan()
    assert r.code == 2, r
    assert diagnostics(r.text, prices=True) == [], r
    assert api.calls("GET", "/v1/catalog/*") == []
    # The domain already in the account is looked up once, to tell adopting from registering.
    assert len(api.calls("GET", "/v1/domains/kept-already.com")) == 1
    tf.apply()
    assert len(api.purchases) == 1 and len(api.registrations) == 1


@pytest.mark.parametrize(
    "key, setup, server_line, domain_line, reads",
    [
        (
            "qb_live_nocatalog",
            lambda api: api.add_key("qb_live_nocatalog", ALL_BUT_CATALOG),
            "Applying buys product 101, billed monthly. The price is left out: the API key does not have catalog:read.",
            "Applying registers price-check.com for 1 year. The price is left out: the API key does not have "
            "catalog:read.",
            False,
        ),
        (
            SANDBOX_KEY,
            lambda api: None,
            "Applying buys VPS Start (product 101), billed monthly: 450 MZN, setup fee 0 MZN. The API key is a qb_test_ key: "
            "the purchase will be simulated and nothing is charged.",
            "Applying registers price-check.com for 1 year: 1100 MZN. The API key is a qb_test_ key: the registration will "
            "be simulated and nothing is charged.",
            True,
        ),
    ],
)
def test_keys_that_cannot_read_prices_or_only_simulate(tf, api, key, setup, server_line, domain_line, reads):
    setup(api)
    tf.env["QUILLBAY_API_KEY"] = key
    tf.write(BUY_AND_REGISTER % ("", ""))
    r = tf.plan()
    assert r.code == 2, r
    text = squash(r.text)
    assert server_line in text and domain_line in text, text
    assert bool(api.calls("GET", "/v1/catalog/*")) == reads
    tf.apply()
    assert {a: v["simulated"] for a, v in tf.resources().items()} == {
        "quillbay_vps.web": key == SANDBOX_KEY,
        "quillbay_domain.site": key == SANDBOX_KEY,
    }


def test_a_catalogue_that_does_not_answer_leaves_the_price_out(tf, api):
    api.fault("GET", "/v1/catalog/products/101", kind="slow", delay=10)
    tf.write(BUY_AND_REGISTER % ("", ""))
    r = tf.plan()
    assert r.code == 2, r
    text = squash(r.text)
    assert (
        "Applying buys product 101, billed monthly. The price is left out: the catalogue did not answer " "within 5s."
    ) in text, text
    assert "Applying registers price-check.com for 1 year: 1100 MZN." in text, text


def test_fifty_new_servers_read_the_catalogue_once(tf, api):
    tf.write(
        'resource "quillbay_vps" "web" {\n  count         = 50\n  product_id    = 101\n'
        '  billing_cycle = "monthly"\n}\n'
    )
    r = tf.plan()
    assert r.code == 2, r
    # Fifty purchases of one product and cycle are one kind of line: Terraform folds them.
    assert diagnostics(r.text, prices=True) == ["Purchase in this plan: VPS Start, monthly"], r
    assert "(and 49 more similar warnings elsewhere)" in r.text
    # One plugin process plans them all and reads the product once; the API is asked no more
    # than that for prices.
    assert len(api.calls("GET", "/v1/catalog/products/101")) == 1
    assert [c["path"] for c in api.calls() if c["path"] != "/v1/token"] == ["/v1/catalog/products/101"]


def test_a_destroy_names_every_server_and_domain_it_keeps(tf, api):
    servers = [api.add_server(name=f"web-{i}")["id"] for i in (1, 2)]
    for name in ("kept-one.com", "kept-two.com"):
        api.add_domain(name)
    tf.write(
        "".join(f'resource "quillbay_vps" "s{i}" {{\n  server_id = {sid}\n}}\n' for i, sid in enumerate(servers))
        + 'resource "quillbay_domain" "one" {\n  domain = "kept-one.com"\n}\n'
        + 'resource "quillbay_domain" "two" {\n  domain = "kept-two.com"\n}\n'
    )
    tf.apply()
    # Each line names what it keeps: Terraform folds only lines of one summary.
    planned = sorted(
        [f"Server kept in the account: server {sid}" for sid in servers]
        + ["Domain kept in the account: kept-one.com", "Domain kept in the account: kept-two.com"]
    )
    r = tf.plan("-destroy")
    assert r.code == 2, r
    assert sorted(diagnostics(r.text)) == planned, r
    assert "similar warning" not in r.text
    text = squash(r.text)
    for what in [f"server {sid}" for sid in servers] + ["domain kept-one.com", "domain kept-two.com"]:
        assert text.count(kept_line(what)) == 1, what

    # The destroy itself says the one text of each kind for each of them. (Terraform 1.11 shows a
    # destroy's own warnings without the resource's address, and so does not fold them either.)
    r = tf.destroy()
    assert (
        sorted(d for d in diagnostics(r.text) if d not in planned)
        == ["Domain kept in the account"] * 2 + ["Server kept in the account"] * 2
    ), r
    assert squash(r.text).count(KEPT) == 4, r
    assert tf.resources() == {}
    assert set(servers) <= set(api.servers) and {"kept-one.com", "kept-two.com"} <= set(api.domains)


def test_forty_registrations_under_the_availability_limit(tf, api):
    """The API allows 30 availability checks a minute: a plan of 40 new domains checks as many as it
    may, says in each other line why its name was not checked, and the refusals slow no other call:
    each account lookup answers within the plan's time for it, and so does the catalogue for a server
    planned after them all."""
    names = [f"ci-{i:02d}.com" for i in range(40)]
    tf.write(
        'resource "quillbay_domain" "d" {\n  for_each = toset(%s)\n  domain   = each.key\n}\n'
        % json.dumps(names).replace(",", ", ")
        + 'resource "quillbay_vps" "after" {\n  product_id    = 101\n  billing_cycle = "monthly"\n'
        "  depends_on    = [quillbay_domain.d]\n}\n"
    )
    r = tf.plan()
    assert r.code == 2, r
    assert sorted(diagnostics(r.text, prices=True)) == sorted(
        [f"Registration in this plan: {n}" for n in names] + ["Purchase in this plan: VPS Start, monthly"]
    ), r
    found = details(r.text)
    assert found["Purchase in this plan: VPS Start, monthly"] == [
        "Applying buys VPS Start (product 101), billed monthly: 450 MZN, setup fee 0 MZN."
    ], r
    lines = {n: found[f"Registration in this plan: {n}"][0] for n in names}
    limited = {n for n, line in lines.items() if "could not be checked" in line}
    for n, line in lines.items():
        assert line.startswith(f"Applying registers {n} for 1 year: 1100 MZN."), line
        if n in limited:
            assert line.endswith(
                f"Whether {n} is free could not be checked: the API's limit of availability checks was reached."
            ), line
    checks = api.calls("GET", "/v1/domains/availability")
    assert len(limited) == 40 - 30 and len([c for c in checks if c["status"] == 200]) == 30, r
    # The first refusal tells the client the limit: only the checks already on their way then (at most
    # Terraform's 10 at a time) are refused, and none is sent again within the plan.
    refused = [c for c in checks if c["status"] == 429]
    assert 1 <= len(refused) <= 10 and len(checks) == 30 + len(refused), r
    lookups = [c for c in api.calls("GET", "/v1/domains/*") if c["path"] != "/v1/domains/availability"]
    assert len(lookups) == 40 and all(c["status"] == 404 for c in lookups)
