"""quillbay_domain and quillbay_domain_availability under the real Terraform CLI."""

import json
import re

import pytest

from harness import KEPT, SANDBOX_KEY, Terraform, details, diagnostics, kept_line, squash, wait_for


ADDR = "quillbay_domain.d"


def domain_hcl(name, **settings):
    lines = [f'  domain = "{name}"']
    for k, v in settings.items():
        if isinstance(v, bool):
            v = "true" if v else "false"
        elif isinstance(v, (list, tuple)):
            v = "[" + ", ".join(f'"{x}"' for x in v) + "]"
        elif isinstance(v, str):
            v = f'"{v}"'
        lines.append(f"  {k} = {v}")
    return 'resource "quillbay_domain" "d" {\n' + "\n".join(lines) + "\n}\n"


def domain_calls(api, method=None):
    """The calls on domains (the key check of every run left out)."""
    return [c for c in api.calls(method) if c["path"].startswith("/v1/domains")]


def registrations(api):
    return api.calls("POST", "/v1/domains/register")


def test_schemas_as_terraform_sees_them(tf):
    tf.write("")
    schemas = json.loads(tf.run("providers", "schema", "-json", check=True).out)
    p = schemas["provider_schemas"]["registry.terraform.io/quillbay/quillbay"]
    res = p["resource_schemas"]["quillbay_domain"]["block"]
    assert res["description"] == (
        "A domain of your Quillbay account. If the domain is not in the account yet, it is registered with credit; "
        "if it already is, it is only managed (nothing is bought). Destroying only removes it from the state: "
        "domains are not deleted through the API. With a `qb_test_` key the registration is simulated."
    )
    attrs = res["attributes"]
    assert len(attrs) == 19
    assert attrs["domain"].get("required") is True
    assert attrs["simulated"]["description"] == "True when the registration was simulated (`qb_test_` key)."
    optional_computed = {k for k, a in attrs.items() if a.get("optional") and a.get("computed")}
    assert optional_computed == {"years", "nameservers", "locked", "auto_renew", "wait_minutes"}
    assert attrs["promo_code"].get("optional") is True and not attrs["promo_code"].get("computed")
    assert not any(a.get("sensitive") for a in attrs.values())
    ds = p["data_source_schemas"]["quillbay_domain_availability"]["block"]
    assert ds["description"] == (
        "Whether a domain name can be registered, with the price for one year. " "Limit of 30 checks per minute."
    )
    assert ds["attributes"]["domain"]["description"] == "Domain name, such as `example.com`."
    assert sorted(k for k, a in ds["attributes"].items() if a.get("computed")) == [
        "available",
        "currency",
        "extension",
        "panel_only",
        "register_price",
        "renew_price",
        "status",
        "transfer_price",
    ]


# ---- register and adopt ----


def test_register_once_wait_and_apply_settings(tf, api):
    tf.write(
        domain_hcl(
            "fresh-name.com",
            nameservers=["ns1.example.net", "ns2.example.net"],
            locked=False,
            auto_renew=False,
            promo_code="WELCOME10",
        )
    )
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert len(api.registrations) == 1
    reg = api.registrations[0]
    assert reg["body"] == {
        "domain": "fresh-name.com",
        "years": 1,
        "nameservers": ["ns1.example.net", "ns2.example.net"],
        "locked": False,
        "promo_code": "WELCOME10",
    }
    assert re.fullmatch(r"[0-9a-f]{32}", reg["idempotency_key"])
    assert len(registrations(api)) == 1
    # auto_renew is not part of the request: it was applied after the wait.
    rec = api.domains["fresh-name.com"]
    assert rec["auto_renew"] is False and rec["locked"] is False
    assert api.calls("PUT", "/v1/domains/fresh-name.com/auto-renew")
    st = tf.resource(ADDR)
    assert st["id"] == "fresh-name.com" and st["registered_by_terraform"] is True and st["simulated"] is False
    assert st["domain_id"] == rec["id"] and st["status"] == rec["status"]
    assert st["nameservers"] == ["ns1.example.net", "ns2.example.net"]
    tf.assert_no_changes()
    assert len(registrations(api)) == 1


def test_adopt_applies_settings_and_buys_nothing(tf, api):
    api.add_domain("have-it.com", locked=True, auto_renew=True)
    tf.write(domain_hcl("have-it.com", nameservers=["ns1.example.net", "ns2.example.net"], locked=False))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert registrations(api) == [] and api.registrations == []
    rec = api.domains["have-it.com"]
    assert rec["nameservers"] == ["ns1.example.net", "ns2.example.net"] and rec["locked"] is False
    # Not configured: only read.
    assert rec["auto_renew"] is True and not api.calls("PUT", "/v1/domains/have-it.com/auto-renew")
    st = tf.resource(ADDR)
    assert st["registered_by_terraform"] is False and st["auto_renew"] is True
    tf.assert_no_changes()


def test_the_nameservers_range_is_the_apis_to_check(tf, api):
    """The provider sends the list as it is: one nameserver plans, and the API refuses it."""
    tf.write(domain_hcl("one-ns.com", nameservers=["ns1.example.net"]))
    r = tf.plan()
    assert r.code == 2 and diagnostics(r.text) == [], r
    r = tf.apply(check=False)
    assert r.code == 1 and diagnostics(r.text) == ["Could not register the domain"], r
    assert "invalid_nameservers" in squash(r.text)
    assert api.registrations == [] and tf.resources() == {}


def test_name_with_capitals_and_blanks(tf, api):
    tf.write(domain_hcl("  Mixed-Case.COM "))
    tf.apply()
    assert api.registrations[0]["body"]["domain"] == "mixed-case.com"
    st = tf.resource(ADDR)
    assert st["id"] == "mixed-case.com" and st["domain"] == "  Mixed-Case.COM "
    tf.assert_no_changes()
    tf.apply()
    assert len(registrations(api)) == 1

    # Another letter case replaces the resource, whose new half takes the same domain over: the plan
    # says nothing; the destroy half says what it says of every domain it forgets.
    tf.write(domain_hcl("mixed-case.com"))
    r = tf.plan()
    assert r.code == 2 and "must be replaced" in r.out and diagnostics(r.text, prices=True) == [], r
    r = tf.apply()
    assert diagnostics(r.text, prices=True) == ["Domain kept in the account"], r
    assert len(registrations(api)) == 1 and tf.resource(ADDR)["domain"] == "mixed-case.com"
    tf.assert_no_changes()


# ---- settings ----


def test_nameservers_compare_loosely_and_drift_is_put_back(tf, api):
    api.add_domain("ns-test.com", nameservers=("ns1.quillbay.net", "ns2.quillbay.net"), locked=True, auto_renew=True)
    tf.write(
        domain_hcl("ns-test.com", nameservers=["NS2.QUILLBAY.NET.", "ns1.quillbay.net"], locked=True, auto_renew=True)
    )
    tf.apply()
    assert domain_calls(api, "PUT") == []
    assert tf.resource(ADDR)["nameservers"] == ["NS2.QUILLBAY.NET.", "ns1.quillbay.net"]
    tf.assert_no_changes()

    # A real difference is set; lock and renewal stay as they are.
    tf.write(
        domain_hcl("ns-test.com", nameservers=["ns1.example.net", "ns2.example.net"], locked=True, auto_renew=True)
    )
    api.clear_requests()
    tf.apply()
    puts = domain_calls(api, "PUT")
    assert [c["path"] for c in puts] == ["/v1/domains/ns-test.com/nameservers"]
    assert puts[0]["body"] == {"nameservers": ["ns1.example.net", "ns2.example.net"]}
    rec = api.domains["ns-test.com"]
    assert rec["locked"] is True and rec["auto_renew"] is True
    tf.assert_no_changes()

    # Changes made outside Terraform show in the plan and are put back.
    with api.lock:
        rec["nameservers"] = ["ns9.elsewhere.net", "ns8.elsewhere.net"]
        rec["locked"] = False
        rec["auto_renew"] = False
    r = tf.plan()
    assert r.code == 2, r
    assert "ns9.elsewhere.net" in r.out
    tf.apply()
    assert rec["nameservers"] == ["ns1.example.net", "ns2.example.net"]
    assert rec["locked"] is True and rec["auto_renew"] is True
    tf.assert_no_changes()


# The API may leave a domain's dates out or give them empty: the state then holds null dates.
@pytest.mark.standin(domain_dates=["present", "absent", "empty"])
def test_settings_left_out_are_read(tf, api, standin_mode):
    rec = api.add_domain(
        "read-only.com", nameservers=("b.quillbay.net", "a.quillbay.net"), locked=False, auto_renew=False
    )
    tf.write(domain_hcl("read-only.com"))
    tf.apply()
    st = tf.resource(ADDR)
    assert st["nameservers"] == ["b.quillbay.net", "a.quillbay.net"]
    assert st["locked"] is False and st["auto_renew"] is False
    dates = ("registered_at", "expires_at", "next_due_date")
    shown = standin_mode["domain_dates"] == "present"
    assert {k: st[k] for k in dates} == {k: rec[k] if shown else None for k in dates}, st
    assert domain_calls(api, "PUT") == []
    tf.assert_no_changes()


def test_mail_of_the_account_email_domain_is_refused_in_the_apis_words(tf, api):
    """The nameservers and the MX records of the domain of the account's email are changed only in
    QuillDesk: the API's refusal reaches the user in its own sentence, its reason left out."""
    name = api.account_email.split("@")[1]
    api.add_domain(name)
    tf.write(
        domain_hcl(name, nameservers=["ns1.example.net", "ns2.example.net"])
        + f'resource "quillbay_dns_record" "mx" {{\n  domain = "{name}"\n  name = "@"\n  type = "MX"\n'
        '  value = "mx.example.net"\n  priority = 10\n}\n'
    )
    r = tf.apply(check=False)
    assert r.code == 1, r
    summaries = ["Could not change the nameservers", "Could not create the DNS record"]
    assert sorted(diagnostics(r.text)) == summaries, r
    for [detail] in map(details(r.text).get, summaries):
        assert re.fullmatch(
            r"Quillbay API error 403 account_email_domain: this change touches the mail of the domain of the account "
            r"email and must be made in QuillDesk \[correlation_id qb-[0-9a-f]+\]",
            detail,
        ), detail
    assert api.domains[name]["nameservers"] == ["ns1.quillbay.net", "ns2.quillbay.net"]
    assert [x for x in api.zones[name] if x["type"] == "MX"] == []


# ---- sandbox ----


def test_sandbox_key_simulates_and_then_calls_nothing(tf, api):
    tf.env["QUILLBAY_API_KEY"] = SANDBOX_KEY
    tf.write(domain_hcl("sandbox-try.com"))
    r = tf.apply()
    assert diagnostics(r.text) == ["Simulated registration"], r
    assert "The API key is a qb_test_ key: the registration was simulated and the domain was not registered." in squash(
        r.text
    )
    assert api.registrations == [] and "sandbox-try.com" not in api.domains
    st = tf.resource(ADDR)
    assert st["simulated"] is True and st["registered_by_terraform"] is True and st["locked"] is True
    assert st["status"] is None and st["nameservers"] is None

    api.clear_requests()
    tf.assert_no_changes()
    tf.write(domain_hcl("sandbox-try.com", auto_renew=False, years=2))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    assert tf.resource(ADDR)["auto_renew"] is False
    r = tf.destroy()
    assert diagnostics(r.text) == [], r
    assert domain_calls(api) == []


# ---- import, destroy, gone ----


def test_import_then_destroy_keeps_the_domain(tf, api):
    api.add_domain("imported.com", years=2)
    tf.write(domain_hcl("imported.com"))
    r = tf.run("import", "-no-color", ADDR, "  Imported.COM ", check=True)
    assert domain_calls(api, "PUT") == [] and registrations(api) == []
    st = tf.resource(ADDR)
    assert st["id"] == "imported.com" and st["domain"] == "imported.com"
    assert st["years"] == 1 and st["wait_minutes"] == 15 and st["registered_by_terraform"] is False
    tf.assert_no_changes()

    api.clear_requests()
    r = tf.destroy()
    # Once from the plan, naming the domain, and once from the destroy itself, beside its address.
    assert sorted(diagnostics(r.text)) == ["Domain kept in the account", "Domain kept in the account: imported.com"], r
    text = squash(r.text)
    assert text.count(kept_line("domain imported.com")) == 1 and text.count(KEPT) == 1
    assert "imported.com" in api.domains
    assert [c for c in domain_calls(api) if c["method"] != "GET"] == []
    assert tf.resources() == {}


def test_domain_gone_from_the_account_leaves_the_state_silently(tf, api):
    api.add_domain("leaving.com")
    tf.write(domain_hcl("leaving.com"))
    tf.apply()
    with api.lock:
        del api.domains["leaving.com"]
    r = tf.apply("-refresh-only")
    assert diagnostics(r.text) == [], r
    assert tf.resources() == {}
    assert registrations(api) == []


# ---- money safety ----


def test_registration_answered_503_then_accepted(tf, api):
    api.fault("POST", "/v1/domains/register", status=503)
    tf.write(domain_hcl("retry-me.com"))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    posts = registrations(api)
    assert [p["status"] for p in posts] == [503, 201]
    assert posts[0]["headers"]["idempotency-key"] == posts[1]["headers"]["idempotency-key"]
    assert len(api.registrations) == 1
    assert tf.resource(ADDR)["registered_by_terraform"] is True
    tf.assert_no_changes()


def test_connection_dropped_after_the_registration(tf, api):
    api.fault("POST", "/v1/domains/register", kind="drop_after")
    tf.write(domain_hcl("dropped.com"))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    posts = registrations(api)
    assert len(posts) == 2 and posts[1]["replayed"]
    assert posts[0]["headers"]["idempotency-key"] == posts[1]["headers"]["idempotency-key"]
    assert len(api.registrations) == 1
    assert tf.resource(ADDR)["domain_id"] == api.domains["dropped.com"]["id"]
    tf.assert_no_changes()


def pending_then_visible(tf, api, name):
    """After a registration that did not show up in time: the refresh keeps it, registered by
    Terraform and never seen, with a warning, and the plan registers nothing again; once the domain
    is in the account, the next refresh finds it."""
    st = tf.resource(ADDR)
    assert st["registered_by_terraform"] is True and st["domain_id"] is None
    r = tf.apply()
    assert diagnostics(r.text) == ["Registration still in progress"], r
    assert f"{name} was registered by Terraform and is not in the account yet." in squash(r.text)
    assert len(api.registrations) == 1 and len(registrations(api)) == 1
    assert tf.resource(ADDR)["registered_by_terraform"] is True

    api.complete_pending()
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    st = tf.resource(ADDR)
    assert st["domain_id"] == api.domains[name]["id"] and st["registered_by_terraform"] is True
    assert len(api.registrations) == 1 and len(registrations(api)) == 1
    tf.assert_no_changes()


@pytest.mark.standin(pending_availability=["registered", "unknown"], pending_registration=["refuse", "accept"])
def test_registration_not_visible_yet_stays_until_it_shows(tf, api):
    # The domain shows only after an hour. The wait ends early on an error answer rather than
    # after wait_minutes of real 15-second polls; the deadline itself is proven in the unit tests.
    api.configure(registration_delay=3600)
    # Not in the account for the plan's look, the final plan's look before the apply, and
    # Create's look; then the wait's first poll is refused.
    api.fault("GET", "/v1/domains/late.com", status=404, code="domain_not_found", times=3)
    api.fault("GET", "/v1/domains/late.com", status=409, code="busy", message="not now")
    tf.write(domain_hcl("late.com", wait_minutes=1, auto_renew=True))
    r = tf.apply()
    assert diagnostics(r.text) == ["Registration still in progress"], r
    assert re.search(
        r"Quillbay API error 409 busy: not now \[correlation_id qb-[0-9a-f]+\] It stays in "
        r"the state; run terraform apply again later\.",
        squash(r.text),
    ), r.text
    pending_then_visible(tf, api, "late.com")


def test_interrupted_wait_saves_the_registration(tf, api):
    api.configure(registration_delay=3600)
    tf.write(domain_hcl("interrupted.com"))
    tf.run("init", "-input=false", "-no-color")
    proc = tf.start("apply", "-auto-approve", "-input=false", "-no-color")
    try:
        # Interrupt once the registration was made and the wait is under way: after the two plans'
        # looks and Create's, the wait's first poll.
        assert wait_for(
            lambda: api.registrations and len(api.calls("GET", "/v1/domains/interrupted.com")) >= 4, timeout=60
        )
        Terraform.interrupt(proc)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "Registration still in progress" in diagnostics(out), out
    assert len(api.registrations) == 1
    pending_then_visible(tf, api, "interrupted.com")


# ---- quillbay_domain_availability ----


def availability_hcl(name):
    return f'data "quillbay_domain_availability" "a" {{\n  domain = "{name}"\n}}\n'


def read_availability(tf, name):
    tf.write(availability_hcl(name))
    r = tf.apply()
    assert diagnostics(r.text) == [], r
    return tf.resource("data.quillbay_domain_availability.a")


def test_availability_of_an_available_name_kept_as_written(tf, api):
    a = read_availability(tf, " Brand-New.COM ")
    assert a["domain"] == " Brand-New.COM "
    assert api.calls("GET", "/v1/domains/availability")[-1]["query"]["domain"] == ["brand-new.com"]
    assert a["available"] is True and a["status"] == "available" and a["extension"] == ".com"
    assert a["currency"] == "MZN" and a["panel_only"] is False
    assert all(isinstance(a[k], (int, float)) and a[k] > 0 for k in ("register_price", "renew_price", "transfer_price"))
    tf.assert_no_changes()


@pytest.mark.parametrize(
    "name,status,available,panel_only,prices",
    [
        # Taken: no register price.
        ("taken-elsewhere.com", "registered", False, False, {"register_price": None}),
        # No transfer price for .dev.
        ("new-thing.dev", "available", True, False, {"transfer_price": None}),
        # Handled in QuillDesk only.
        ("casa.mz", "available", True, True, {}),
    ],
)
def test_availability_kinds(tf, api, name, status, available, panel_only, prices):
    a = read_availability(tf, name)
    assert (a["status"], a["available"], a["panel_only"]) == (status, available, panel_only)
    for k in ("register_price", "renew_price", "transfer_price"):
        if k in prices:
            assert a[k] is None, k
        else:
            assert isinstance(a[k], (int, float)), k


def test_availability_prices_null_or_zero(tf, api):
    api.set_availability("odd.com", one_year_price=None)
    a = read_availability(tf, "odd.com")
    assert a["register_price"] is None and a["renew_price"] is None and a["transfer_price"] is None
    assert a["status"] == "available" and a["extension"] == ".com"

    api.set_availability("free.com", one_year_price={"register": 0, "renew": 0, "transfer": None})
    a = read_availability(tf, "free.com")
    assert a["register_price"] == 0 and a["renew_price"] == 0 and a["transfer_price"] is None
