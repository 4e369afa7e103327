"""examples/quickstart, the configuration the demo runs, applied and destroyed as a user would."""

import shutil

from harness import ROOT, SANDBOX_KEY, Terraform, diagnostics, squash


def test_quickstart_end_to_end(api, tmp_path):
    api.reset(seed="demo")
    work = tmp_path / "quickstart"
    shutil.copytree(ROOT / "examples" / "quickstart", work)
    tf = Terraform(work)
    tf.apply()
    server = tf.output("server")
    assert server["status"] == "active" and server["ip"]
    assert tf.output("domain")["name"] == "quillbay-quickstart.com"
    records = tf.output("dns_records")
    assert records["www"] == f"www A {server['ip']}"
    assert len(api.purchases) == 1 and len(api.registrations) == 1
    tf.assert_no_changes()
    r = tf.destroy()
    assert "Server kept in the account" in r.text and "Domain kept in the account" in r.text
    # The server and domain stay in the account; the records are gone.
    assert len(api.purchases) == 1


def test_quickstart_with_a_sandbox_key_asks_for_a_domain_of_the_account(api, tmp_path):
    api.reset(seed="demo")
    work = tmp_path / "quickstart"
    shutil.copytree(ROOT / "examples" / "quickstart", work)
    tf = Terraform(work, key=SANDBOX_KEY)
    r = tf.apply(check=False)
    # The registration was simulated, so there is no zone: the records stop before any request.
    assert r.code == 1 and set(diagnostics(r.text)) == {
        "Simulated purchase",
        "Simulated registration",
        "Resource precondition failed",
    }, r
    assert "With a sandbox key, choose a domain your account already holds: -var domain=..." in squash(r.text)
    assert api.calls("POST", "/v1/domains/*/dns") == []
    # With one, it goes through: the server simulated, the domain adopted, the records simulated.
    tf.apply("-var", "domain=quillbay-demo.com")
    tf.assert_no_changes("-var", "domain=quillbay-demo.com")
    assert {k: v["simulated"] for k, v in tf.resources().items() if not k.startswith("data.")} == {
        "quillbay_vps.web": True,
        "quillbay_domain.site": False,
        'quillbay_dns_record.site["apex"]': True,
        'quillbay_dns_record.site["www"]': True,
        'quillbay_dns_record.site["spf"]': True,
    }
    assert not api.purchases and not api.registrations
