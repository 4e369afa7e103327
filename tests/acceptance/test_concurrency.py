"""Fifty resources of every kind applied twenty at a time while the API limits the rate and fails
now and then, and the same apply stopped half-way while answers are slow: no crash, no hang, no
second purchase, and whatever was bought is in the state."""

from harness import diagnostics, interrupted_apply

PURCHASE = "/v1/services/purchase"
REGISTER = "/v1/domains/register"
CRASH = ("Plugin did not respond", "panic", "plugin exited unexpectedly", "crashed", "rpc error")

ADOPTED_SERVERS, BOUGHT_SERVERS = 8, 6
ADOPTED_DOMAINS, REGISTERED_DOMAINS = 3, 3
RECORDS, THINGS = 15, 15
TOTAL = ADOPTED_SERVERS + BOUGHT_SERVERS + ADOPTED_DOMAINS + REGISTERED_DOMAINS + RECORDS + THINGS


def zone(i):
    return f"have-{i}.com"


def seed(api):
    servers = [api.add_server(name=f"old-{i}")["id"] for i in range(ADOPTED_SERVERS)]
    for i in range(ADOPTED_DOMAINS):
        api.add_domain(zone(i))
    return servers


def config(servers):
    parts = []
    for i, sid in enumerate(servers):
        extra = '  timezone = "Europe/Lisbon"\n' if i % 2 else ""
        parts.append(f'resource "quillbay_vps" "adopted_{i}" {{\n  server_id = {sid}\n{extra}}}\n')
    for i in range(BOUGHT_SERVERS):
        parts.append(
            f'resource "quillbay_vps" "bought_{i}" {{\n  product_id = 101\n  billing_cycle = "monthly"\n'
            f"  wait_minutes = 1\n}}\n"
        )
    for i in range(ADOPTED_DOMAINS):
        parts.append(f'resource "quillbay_domain" "have_{i}" {{\n  domain = "{zone(i)}"\n}}\n')
    for i in range(REGISTERED_DOMAINS):
        parts.append(
            f'resource "quillbay_domain" "new_{i}" {{\n  domain = "brand-new-{i}.com"\n' f"  wait_minutes = 1\n}}\n"
        )
    for i in range(RECORDS):
        # Some records wait for their domain resource, the others name the zone directly.
        domain = f"quillbay_domain.have_{i % ADOPTED_DOMAINS}.id" if i % 2 else f'"{zone(i % ADOPTED_DOMAINS)}"'
        parts.append(
            f'resource "quillbay_dns_record" "r_{i}" {{\n  domain = {domain}\n  name = "host{i}"\n'
            f'  type = "A"\n  value = "192.0.2.{i + 1}"\n}}\n'
        )
    for i in range(THINGS):
        parts.append(f'resource "quillbay_test_thing" "t_{i}" {{\n  name = "t{i}"\n}}\n')
    return "".join(parts)


def assert_bought_things_are_saved(tf, api):
    """Each purchase and registration happened at most once per resource, with its own key, and
    every one of them is in the state."""
    state = tf.resources() if (tf.dir / "terraform.tfstate").exists() else {}
    keys = [p["idempotency_key"] for p in api.purchases]
    assert len(keys) == len(set(keys)) and len(keys) <= BOUGHT_SERVERS, api.purchases
    saved = {v["server_id"] for a, v in state.items() if a.startswith("quillbay_vps.bought_")}
    assert {p["service_id"] for p in api.purchases} <= saved, (api.purchases, saved)
    names = [r["domain"] for r in api.registrations]
    assert len(names) == len(set(names)) and len(names) <= REGISTERED_DOMAINS, api.registrations
    saved = {v["id"] for a, v in state.items() if a.startswith("quillbay_domain.new_")}
    assert set(names) <= saved, (names, saved)
    return state


def test_fifty_resources_under_rate_limits_and_server_errors(tf, api):
    servers = seed(api)
    tf.write(config(servers))
    api.set_rate_limit(25, window=1.0)
    faults = [
        api.fault("GET", "/v1/servers/*", status=503, times=6),
        api.fault("POST", PURCHASE, status=500, times=3),
        api.fault("POST", REGISTER, kind="drop_after", times=2),
        api.fault("GET", "/v1/domains/*", status=502, times=4),
    ]
    r = tf.apply("-parallelism=20", timeout=900)
    assert diagnostics(r.text) == [], r
    for crash in CRASH:
        assert crash not in r.text
    assert all(f.remaining == 0 for f in faults)
    assert any(c["status"] == 429 for c in api.calls()), "the rate limit never bit"

    state = assert_bought_things_are_saved(tf, api)
    assert len(state) == TOTAL
    assert len(api.purchases) == BOUGHT_SERVERS and len(api.registrations) == REGISTERED_DOMAINS
    records = sum(1 for z in range(ADOPTED_DOMAINS) for rec in api.zones[zone(z)] if not rec["read_only"])
    assert records == RECORDS

    api.set_rate_limit(None)
    tf.assert_no_changes("-parallelism=20")
    assert len(api.purchases) == BOUGHT_SERVERS and len(api.registrations) == REGISTERED_DOMAINS


def test_stop_during_a_busy_apply(tf, api):
    servers = seed(api)
    tf.write(config(servers))
    # Bought servers stay in setup and new domains take long to show, so those resources wait; the
    # reads of servers and domains answer after half a minute; the rate limit keeps retries going.
    api.configure(server_ready_delay=3600, registration_delay=3600)
    api.set_rate_limit(30, window=1.0)
    api.fault("GET", "/v1/servers/*", kind="slow", delay=30, times=1000)
    api.fault("GET", "/v1/domains/have-*", kind="slow", delay=30, times=1000)

    def busy():
        slow = [c for c in api.calls() if c["fault"] == "slow"]
        return len(api.purchases) >= 2 and len(slow) >= 5

    out, returncode, stopped_wall, took = interrupted_apply(tf, busy, "-parallelism=20", ready_timeout=120, pause=0.5)
    for crash in CRASH:
        assert crash not in out, out
    assert returncode != 0, out
    # Every wait and every slow answer was given up at the stop: nothing else reached the API a
    # second after it, and Terraform ended long before the slow answers (30 s) would have come.
    late = [c for c in api.calls() if c["time"] > stopped_wall + 1.0]
    assert late == [], late
    assert took < 5, f"terraform took {took:.1f}s to stop:\n{out}"

    assert_bought_things_are_saved(tf, api)
    bought = len(api.purchases)

    # The next apply finishes the job and buys only what the stopped one had not bought.
    api.clear_faults()
    api.set_rate_limit(None)
    # What was bought before the stop is ready now, and what is bought next is ready at once.
    api.complete_pending()
    api.configure(server_ready_delay=0, registration_delay=0)
    r = tf.apply("-parallelism=20", timeout=900)
    for crash in CRASH:
        assert crash not in r.text
    state = assert_bought_things_are_saved(tf, api)
    assert len(state) == TOTAL, r
    assert len(api.purchases) == BOUGHT_SERVERS and len(api.registrations) == REGISTERED_DOMAINS
    assert bought <= BOUGHT_SERVERS
    tf.assert_no_changes("-parallelism=20")
