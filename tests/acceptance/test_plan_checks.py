"""A plan that succeeds is a plan that applies, under the real Terraform CLI against the API stand-in:
what the API would surely refuse fails `terraform validate` or the plan before anything is applied,
what cannot be known lets the plan go on, every purchase line is seen, replacements say what they
buy and keep, a key that can only read can plan, and a sandbox state is pointed out under a live
key."""

import json
import shutil

import pytest

from harness import LIVE_KEY, SANDBOX_KEY, Terraform, details, diagnostics, squash

ZONE = "acme-plan.com"
PORTAL = "https://desk.quillbay.com"
READ_ONLY = ["vps:read", "domains:read", "dns:read", "catalog:read"]

# A record that Terraform would create at once, beside the resource at fault: it must not be
# created either when the plan fails.
BESIDE = f"""
resource "quillbay_dns_record" "beside" {{
  domain = "{ZONE}"
  name   = "beside"
  type   = "A"
  value  = "192.0.2.99"
}}
"""


def vps(product=101, cycle="monthly", extra=""):
    return f'resource "quillbay_vps" "web" {{\n  product_id    = {product}\n  billing_cycle = "{cycle}"\n{extra}}}\n'


def domain(name, extra="", label="site"):
    return f'resource "quillbay_domain" "{label}" {{\n  domain = {json.dumps(name)}\n{extra}}}\n'


def record(value, type="A", ttl="14400", priority="0", zone=ZONE):
    return (
        f'resource "quillbay_dns_record" "r" {{\n  domain = {json.dumps(zone)}\n  name = "www"\n'
        f"  type = {json.dumps(type)}\n  value = {json.dumps(value)}\n  ttl = {ttl}\n  priority = {priority}\n}}\n"
    )


def writes(api):
    return [f'{c["method"]} {c["path"]}' for c in api.calls() if c["method"] in ("POST", "PUT", "PATCH", "DELETE")]


# (name, configuration, whether `terraform validate` already refuses it, the error, words of its detail)
REFUSED = [
    (
        "fractional ttl",
        record("192.0.2.10", ttl="3600.5"),
        True,
        "Int64 Type Validation Error",
        "Value 3600.5 is not an integer.",
    ),
    (
        "priority beyond int64",
        record("192.0.2.10", priority="1e19"),
        True,
        "Int64 Type Validation Error",
        "Value 1e+19 cannot be represented as a 64-bit integer.",
    ),
    (
        "fractional product id of a data source",
        'data "quillbay_catalog_product" "p" {\n  id = 101.5\n}\n',
        True,
        "Int64 Type Validation Error",
        "Value 101.5 is not an integer.",
    ),
    (
        "fractional choice",
        vps(extra='  config_options = { "11" = 111.5 }\n'),
        True,
        "Int64 Type Validation Error",
        "Value 111.5 is not an integer.",
    ),
    (
        "A value that is no IPv4 address",
        record("192.0.2.300"),
        True,
        "Invalid IPv4 address",
        '"192.0.2.300" is not one',
    ),
    (
        "AAAA value that is no IPv6 address",
        record("192.0.2.10", type="AAAA"),
        True,
        "Invalid IPv6 address",
        "For an IPv4 address use type A.",
    ),
    (
        "domain with a scheme",
        domain("https://new-plan.com"),
        True,
        "Invalid domain name",
        'it holds a scheme ("https://")',
    ),
    (
        "zone with a blank",
        record("192.0.2.10", zone="acme plan.com"),
        True,
        "Invalid domain name",
        "it holds a blank or a control character",
    ),
    ("domain with an empty label", domain("new..plan.com"), True, "Invalid domain name", "an empty label"),
    (
        "domain with a final dot",
        domain("brand-new-name.com."),
        True,
        "Invalid domain name",
        '"brand-new-name.com." ends with a dot; write the domain without the final dot: "brand-new-name.com".',
    ),
    (
        "zone with a final dot",
        record("192.0.2.10", zone=ZONE + "."),
        True,
        "Invalid domain name",
        f'write the domain without the final dot: "{ZONE}"',
    ),
    (
        "hosting product",
        vps(product=201),
        False,
        "Not a VPS product",
        "Hosting Starter (product 201) is a product of kind hosting, not a VPS",
    ),
    (
        "product not in the catalogue",
        vps(product=999),
        False,
        "Product not in the catalogue",
        "The catalogue has no product 999",
    ),
    (
        "product not sold through the API",
        vps(product=104),
        False,
        "Product not sold through the API",
        "This plan is no longer sold; choose VPS Start or VPS Plus.",
    ),
    (
        "billing cycle not offered",
        vps(product=102, cycle="quarterly"),
        False,
        "Billing cycle not offered",
        "VPS Plus (product 102) is not sold billed quarterly; it is sold billed monthly or annually.",
    ),
    (
        "option not offered",
        vps(extra='  config_options = { "99" = 1 }\n'),
        False,
        "Option not offered",
        "VPS Start (product 101) has no option 99",
    ),
    (
        "choice not offered",
        vps(extra='  config_options = { "11" = 999 }\n'),
        False,
        "Choice not offered",
        "Option 11 (Operating system) of VPS Start (product 101) has no choice 999",
    ),
    (
        "extension not sold",
        domain("new-plan.zz"),
        False,
        "Extension not sold",
        "Quillbay does not sell the extension of new-plan.zz",
    ),
    (
        "name registered in QuillDesk only",
        domain("new-plan.mz"),
        False,
        "Domain registered in QuillDesk only",
        f"new-plan.mz is registered in QuillDesk and not through the API: the API's availability check marks it "
        f"portal-only, so registering it here would be refused. Register it in QuillDesk ({PORTAL}); once it is in "
        "the account, this resource takes it over.",
    ),
    (
        "name taken elsewhere",
        domain("taken-elsewhere.com"),
        False,
        "Domain not available",
        "taken-elsewhere.com is registered already, and not in this account",
    ),
]


@pytest.mark.parametrize("name,hcl,at_validate,summary,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_the_apply_would_refuse_fails_before_anything_is_applied(tf, api, name, hcl, at_validate, summary, words):
    api.add_domain(ZONE)
    tf.write(BESIDE + hcl)
    r = tf.run("validate", "-no-color")
    assert (r.code != 0) == at_validate, r
    r = tf.apply(check=False)
    assert r.code == 1, r
    assert diagnostics(r.text) == [summary], r
    assert words in squash(r.text), r
    assert writes(api) == []
    assert tf.resources() == {}


# (name, key permissions or None for every one, faults, configuration, the price line's summary or None)
GOES_ON = [
    (
        "no catalog:read",
        ["vps:read", "vps:write", "domains:read", "domains:write", "dns:read", "dns:write"],
        [],
        vps(product=201),
        "Purchase in this plan: product 201, monthly",
    ),
    (
        "catalogue does not answer",
        None,
        [("GET", "/v1/catalog/products/201", {"kind": "slow", "delay": 10})],
        vps(product=201),
        "Purchase in this plan: product 201, monthly",
    ),
    (
        "catalogue fails",
        None,
        [("GET", "/v1/catalog/tlds", {"status": 503, "times": 20})],
        domain("new-plan.zz"),
        "Registration in this plan: new-plan.zz",
    ),
    (
        "availability not confirmed",
        None,
        [],
        domain("unknown-status.com"),
        "Registration in this plan: unknown-status.com",
    ),
    (
        "the account cannot tell",
        None,
        [("GET", "/v1/domains/taken-elsewhere.com", {"status": 503, "times": 20})],
        domain("taken-elsewhere.com"),
        "Registration in this plan: taken-elsewhere.com",
    ),
    (
        "options not known yet",
        None,
        [],
        'resource "quillbay_test_thing" "t" {\n  name = "t"\n}\n'
        + vps(extra='  config_options = { "11" = quillbay_test_thing.t.serial + 998 }\n'),
        "Purchase in this plan: VPS Start, monthly",
    ),
    (
        "product not known yet",
        None,
        [],
        'resource "quillbay_test_thing" "t" {\n  name = "t"\n}\n' + vps(product="quillbay_test_thing.t.serial + 200"),
        None,
    ),
]


@pytest.mark.parametrize("name,perms,faults,hcl,line", GOES_ON, ids=[c[0] for c in GOES_ON])
def test_what_cannot_be_known_lets_the_plan_go_on(tf, api, name, perms, faults, hcl, line):
    if perms is not None:
        api.add_key("qb_live_partial", perms)
        tf.env["QUILLBAY_API_KEY"] = "qb_live_partial"
    for method, path, kw in faults:
        api.fault(method, path, **kw)
    tf.write(hcl)
    r = tf.plan()
    assert r.code == 2, r
    assert [d for d in diagnostics(r.text, prices=True) if d.startswith(("Purchase", "Registration"))] == (
        [line] if line else []
    ), r


def test_years_without_a_catalogue_price_leave_the_price_out(tf, api):
    """The catalogue prices a registration by number of years; the API takes other numbers too."""
    tf.write(domain("four-years.com", "  years = 4\n"))
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text) == [], r
    assert details(r.text)["Registration in this plan: four-years.com"] == [
        "Applying registers four-years.com for 4 years. The price is left out: the catalogue has no price of .com "
        "for 4 years; it prices 1, 2, 3 or 5 years."
    ], r
    tf.apply()
    assert [x["body"]["years"] for x in api.registrations] == [4]
    assert tf.resource("quillbay_domain.site")["years"] == 4


def test_every_purchase_line_is_seen(tf, api):
    tf.write(vps() + vps(102, "annually").replace('"web"', '"db"') + domain("three-lines.com"))
    r = tf.plan()
    assert r.code == 2, r
    assert sorted(diagnostics(r.text, prices=True)) == [
        "Purchase in this plan: VPS Plus, annually",
        "Purchase in this plan: VPS Start, monthly",
        "Registration in this plan: three-lines.com",
    ], r
    assert "more similar warning" not in r.text
    text = squash(r.text)
    assert "Applying buys VPS Plus (product 102), billed annually: 9000 MZN, setup fee 0 MZN." in text
    assert "Applying registers three-lines.com for 1 year: 1100 MZN." in text


def test_a_replacement_says_what_it_buys_and_keeps(tf, api):
    tf.write(domain("first-name.com"))
    tf.apply()
    api.clear_requests()
    tf.write(domain("second-name.com"))
    r = tf.plan()
    assert r.code == 2, r
    assert "must be replaced" in r.out
    # Terraform asks twice for a replacement and keeps only the first answer's warnings: both
    # lines come from that one, once each.
    assert sorted(diagnostics(r.text, prices=True)) == [
        "Domain kept in the account: first-name.com",
        "Registration in this plan: second-name.com",
    ], r
    assert "more similar warning" not in r.text
    assert "Applying registers second-name.com for 1 year: 1100 MZN." in squash(r.text)
    assert writes(api) == []


def test_a_replacement_that_would_buy_another_server_fails_at_plan(tf, api):
    """-replace and replace_triggered_by are Terraform's own: it asks the provider to plan the new
    half as a create, with the old server's private state, and shows that plan's errors. The provider refuses it when it would buy a second server while the first keeps
    billing; a server adopted with server_id is only adopted again."""
    other = api.add_server(name="adopted")
    trigger = 'variable "rev" {\n  default = 1\n}\nresource "terraform_data" "rev" {\n  input = var.rev\n}\n'
    tf.write(
        trigger
        + vps(extra="  lifecycle {\n    replace_triggered_by = [terraform_data.rev]\n  }\n")
        + f'resource "quillbay_vps" "other" {{\n  server_id = {other["id"]}\n}}\n'
    )
    tf.apply()
    [bought] = api.purchases
    for how in (["-replace=quillbay_vps.web"], ["-var", "rev=2"]):
        r = tf.plan(*how)
        assert r.code == 1 and diagnostics(r.text) == ["Replacement would buy another server"], r
        flat = squash(r.text)
        assert f"server {bought['service_id']} would keep running and billing in the account" in flat, r
        assert "terraform state rm ADDRESS" in flat and "set server_id to its id" in flat, r
    r = tf.plan("-replace=quillbay_vps.other")
    assert r.code == 2 and "will be replaced, as requested" in r.out, r
    assert writes(api) == ["POST /v1/services/purchase"]
    tf.assert_no_changes()


def test_a_key_that_only_reads_refreshes_and_reads(tf, api):
    srv = api.add_server(name="ci")
    api.add_domain(ZONE)
    tf.write(
        f'resource "quillbay_vps" "ci" {{\n  server_id = {srv["id"]}\n}}\n'
        + domain(ZONE)
        + record("192.0.2.10")
        + 'data "quillbay_catalog_product" "p" {\n  id = 101\n}\n'
    )
    tf.apply()
    api.add_key("qb_live_ci", READ_ONLY)
    tf.env["QUILLBAY_API_KEY"] = "qb_live_ci"
    api.clear_requests()
    r = tf.assert_no_changes()
    assert diagnostics(r.text) == [], r
    r = tf.plan("-refresh-only")
    assert r.code != 1 and "found no differences" in r.out, r
    assert diagnostics(r.text) == [], r
    assert writes(api) == []


def adopted(srv, vps_extra="", domain_extra="", value="192.0.2.10"):
    """Server srv, the domain ZONE and a record of it, as the account already holds them."""
    return (
        f'resource "quillbay_vps" "ci" {{\n  server_id = {srv}\n{vps_extra}}}\n'
        + domain(ZONE, domain_extra)
        + record(value)
    )


ADOPTED = ["quillbay_vps.ci", "quillbay_domain.site", "quillbay_dns_record.r"]
# (what the plan does, the configuration it plans for server srv (None: the destroy of the adopted
# one), the resources it writes)
CI_PLANS = [
    (
        "create",
        lambda srv: vps() + domain("ci-new.com") + record("192.0.2.10"),
        ["quillbay_vps.web", "quillbay_domain.site", "quillbay_dns_record.r"],
    ),
    (
        "change",
        lambda srv: adopted(srv, '  timezone = "Europe/Lisbon"\n', "  auto_renew = false\n", "192.0.2.11"),
        ADOPTED,
    ),
    ("destroy", None, ADOPTED),
]


@pytest.mark.parametrize("action,planned,written", CI_PLANS, ids=[c[0] for c in CI_PLANS])
def test_a_key_that_only_reads_plans_every_change_that_a_write_key_applies(tf, api, action, planned, written):
    """The plan job of a CI: a key that only reads plans a create, a change or a destroy of each
    resource type, each resource saying that the apply needs its write permission; the apply with that
    key stops before any write, and the saved plan applies with a key that writes."""
    srv = api.add_server(name="ci")["id"]
    api.add_domain(ZONE)
    if action != "create":
        tf.write(adopted(srv))
        tf.apply()
    if planned:
        tf.write(planned(srv))
    api.add_key("qb_live_ci", READ_ONLY)
    api.clear_requests()

    ci = {"QUILLBAY_API_KEY": "qb_live_ci"}
    destroy = ("-destroy",) if action == "destroy" else ()
    r = tf.run("plan", "-input=false", "-detailed-exitcode", "-json", "-out=tfplan", *destroy, env=ci)
    assert r.code == 2, r
    warned = {}
    for line in r.out.splitlines():
        d = json.loads(line).get("diagnostic") if line.startswith("{") else None
        if d and d["summary"] == "API key without the needed permissions":
            warned[d["address"]] = (d["severity"], d["detail"])
    write = {"vps": "vps:write", "domain": "domains:write", "dns_record": "dns:write"}
    assert sorted(warned) == sorted(written), r
    for address, (severity, detail) in warned.items():
        type = address.split(".")[0]
        need = write[type.removeprefix("quillbay_")]
        assert severity == "warning"
        assert detail == (
            f"The API key does not have {need}, which {type} needs. Add them to the key in QuillDesk ({PORTAL}) and "
            f"run again. The plan needs only the read permissions; applying it needs {need} as well, and stops "
            "before any request without it."
        )

    # The apply with that key, in a copy of the folder: a failed apply leaves a state of its own, and
    # so the saved plan stale.
    copy = Terraform(shutil.copytree(tf.dir, tf.dir.parent / "ci-apply"), key="qb_live_ci")
    r = copy.apply("tfplan", check=False)
    assert r.code == 1 and set(diagnostics(r.text)) == {"API key without the needed permissions"}, r
    assert writes(api) == []

    r = tf.apply("tfplan")
    assert r.code == 0, r
    after = tf.resources()
    if action == "destroy":
        assert after == {} and ZONE in api.domains and srv in api.servers
        assert not [x for x in api.zones[ZONE] if x["name"] == "www"]
    else:
        assert sorted(after) == sorted(written), after
    if action == "change":
        assert after["quillbay_dns_record.r"]["value"] == "192.0.2.11"
        assert api.servers[srv]["timezone"] == "Europe/Lisbon" and api.domains[ZONE]["auto_renew"] is False
    if action == "create":
        assert len(api.purchases) == 1 and len(api.registrations) == 1


def test_a_key_that_only_reads_applies_a_change_of_notation_alone(tf, api):
    """After an import, a configuration in the docs' notation is one in-place update away that sends
    nothing: a key that can only read plans and applies it."""
    api.add_domain(ZONE)
    rec = api.add_dns_record(ZONE, "www", "A", "192.0.2.10")
    tf.write(record("192.0.2.10"))
    tf.run("import", "-no-color", "quillbay_dns_record.r", f"{ZONE}/{rec['id']}", check=True)
    assert tf.resource("quillbay_dns_record.r")["name"] == f"www.{ZONE}."
    api.add_key("qb_live_ci", READ_ONLY)
    tf.env["QUILLBAY_API_KEY"] = "qb_live_ci"
    api.clear_requests()
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text) == [], r
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert writes(api) == []
    s = tf.resource("quillbay_dns_record.r")
    assert (s["id"], s["name"]) == (rec["id"], "www")
    tf.assert_no_changes()


def test_a_sandbox_state_under_a_live_key_is_pointed_out(tf, api):
    tf.env["QUILLBAY_API_KEY"] = SANDBOX_KEY
    tf.write(vps() + domain("sandboxed.com"))
    tf.apply()
    sim = tf.resource("quillbay_vps.web")["id"]
    assert sim.startswith("simulated-")

    # Under the sandbox key nothing is said.
    tf.assert_no_changes()
    assert diagnostics(tf.plan().text) == []

    tf.env["QUILLBAY_API_KEY"] = LIVE_KEY
    r = tf.assert_no_changes()
    assert sorted(diagnostics(r.text)) == [
        "Simulated domain in the state: sandboxed.com",
        f"Simulated server in the state: {sim}",
    ], r
    text = squash(r.text)
    assert "with quillbay_vps.web" in text and "with quillbay_domain.site" in text
    assert "nothing was bought and no server exists" in text
    assert "run terraform apply -replace=<address> with the address of this resource (shown above)" in text
    assert api.purchases == [] and api.registrations == []

    tf.apply("-replace=quillbay_vps.web")
    assert len(api.purchases) == 1
    assert tf.resource("quillbay_vps.web")["simulated"] is False


def test_import_of_a_read_only_record_is_refused(tf, api):
    api.add_domain(ZONE)
    [ns] = [r for r in api.zones[ZONE] if r["type"] == "NS"][:1]
    tf.write(record("ns1.quillbay.net", type="NS"))
    r = tf.run("import", "-no-color", "quillbay_dns_record.r", f"{ZONE}/{ns['id']}")
    assert r.code == 1, r
    assert diagnostics(r.text) == ["Read-only record"], r
    assert "it cannot be changed or deleted, so Terraform cannot manage it" in squash(r.text)
    assert tf.resources() == {}
