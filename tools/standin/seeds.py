"""Accounts to start from: `reset(seed=...)` and `--seed` fill a fresh account with one of these."""

from __future__ import annotations

DEMO_DOMAIN = "quillbay-demo.com"


def seed_demo(s) -> None:
    """An account for examples/quickstart: credit to buy a VPS and register a domain, and a few
    existing servers and a domain with records to adopt, import or list."""
    s.credit = 500_000.0
    s.add_server(
        4101,
        name="demo-web-1",
        product_id=101,
        power_state="running",
        location="Maputo",
        additional_ips=["198.51.100.21"],
        reverse_dns={"203.0.113.200": "web.quillbay-demo.com"},
        ip="203.0.113.200",
    )
    s.add_server(
        4102,
        name="demo-db-1",
        product_id=103,
        power_state="stopped",
        location="Johannesburg",
        operating_system=("Debian", "12"),
        timezone="Africa/Maputo",
        ip="203.0.113.201",
    )
    s.add_server(
        4103,
        name="demo-old-1",
        product_id=104,
        status="suspended",
        power_state="stopped",
        location="Lisbon",
        ip="203.0.113.202",
    )
    s.add_domain(DEMO_DOMAIN, years=2, auto_renew=True, locked=True)
    s.add_dns_record(DEMO_DOMAIN, "www", "A", "203.0.113.200", ttl=3600)
    s.add_dns_record(DEMO_DOMAIN, "@", "MX", "mail.quillbay-demo.com", priority=10)
    s.add_dns_record(DEMO_DOMAIN, "@", "TXT", "v=spf1 include:_spf.quillbay.net ~all")
    s.add_domain("quillbay-demo.xyz", auto_renew=False, locked=False)
