"""Many DNS records of one zone while the API takes only a few requests a second, with Terraform
working on ten resources at a time: apply, plan and destroy end without an error, each record is
created once, and the plan after the apply is empty."""

import time

import pytest

from harness import diagnostics

DOMAIN = "many-records.com"
PAR = "-parallelism=10"
RECORDS = "/v1/domains/" + DOMAIN + "/dns"


def config(n, servers):
    hcl = f"""
resource "quillbay_dns_record" "r" {{
  count  = {n}
  domain = "{DOMAIN}"
  name   = "host${{count.index}}"
  type   = "A"
  value  = "192.0.2.${{count.index + 1}}"
}}
"""
    if servers:
        hcl += """
data "quillbay_servers" "all" {}

output "servers" {
  value = length(data.quillbay_servers.all.servers)
}
"""
    return hcl


def created(api):
    """Names of the records that the API created, one entry per successful create."""
    return [c["body"]["name"] for c in api.calls("POST", RECORDS) if c["status"] in (200, 201)]


@pytest.mark.parametrize(
    "rate, n, servers",
    [(4, 60, True), (2, 30, False)],
    ids=["4 a second, 60 records and the servers", "2 a second, 30 records"],
)
def test_records_under_a_rate_limit(tf, api, capsys, rate, n, servers):
    api.add_domain(DOMAIN)
    for i in range(3 if servers else 0):
        api.add_server(name=f"web-{i}")
    tf.write(config(n, servers))
    api.set_token_bucket(rate, burst=rate)
    took = {}

    t0 = time.monotonic()
    r = tf.apply(PAR, timeout=900)
    took["apply"] = time.monotonic() - t0
    assert diagnostics(r.text) == [], r
    names = created(api)
    assert sorted(names) == sorted(f"host{i}" for i in range(n)), names
    if servers:
        assert tf.output("servers") == 3

    t0 = time.monotonic()
    r = tf.plan(PAR)
    took["plan"] = time.monotonic() - t0
    assert r.code == 0 and diagnostics(r.text) == [], f"expected an empty plan: {r!r}"

    t0 = time.monotonic()
    r = tf.destroy(PAR)
    took["destroy"] = time.monotonic() - t0
    assert diagnostics(r.text) == [], r
    assert [rec for rec in api.zones[DOMAIN] if not rec["read_only"]] == []
    assert len(created(api)) == n

    refused = [c for c in api.calls() if c["status"] == 429]
    assert refused, "the rate limit never bit"
    with capsys.disabled():
        print(
            f"\n{n} records at {rate} requests a second: apply {took['apply']:.1f} s, plan {took['plan']:.1f} s, "
            f"destroy {took['destroy']:.1f} s; {len(api.calls())} requests, {len(refused)} answered 429"
        )
