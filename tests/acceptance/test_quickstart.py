"""examples/quickstart, the configuration the demo runs, applied and destroyed as a user would."""

import shutil

from harness import ROOT, Terraform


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
