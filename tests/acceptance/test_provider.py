"""The provider block: schema, key resolution and the key check, under the real Terraform CLI."""

import json
import re
import time

import pytest

from harness import LIVE_KEY, Terraform, diagnostics, squash, wait_for

# A configuration that makes Terraform configure the provider: the test build's echo data source.
ECHO = 'data "quillbay_test_echo" "x" {\n  value = "hi"\n}\n'
PORTAL = "https://desk.quillbay.com"


def test_schema_shows_api_key_sensitive(tf):
    tf.write("")
    schema = json.loads(tf.run("providers", "schema", "-json", check=True).out)
    provider = schema["provider_schemas"]["registry.terraform.io/quillbay/quillbay"]["provider"]["block"]
    attr = provider["attributes"]["api_key"]
    assert attr["sensitive"] is True and attr["optional"] is True
    assert attr["description"] == (
        "API key (`qb_test_...` or `qb_live_...`). When not set, the provider reads the `QUILLBAY_API_KEY` "
        "environment variable. Create keys in QuillDesk."
    )
    assert provider["description"] == (
        "Manage Quillbay VPS servers, domains and DNS records through the Quillbay "
        "API. Documentation: https://developers.quillbay.com"
    )


def test_valid_key_applies(tf, api):
    tf.write("")
    tf.apply()
    tf.assert_no_changes()
    tf.write(ECHO)
    tf.apply()
    # One key check each time Terraform configures the provider (the plan and the apply walks).
    calls = api.calls("GET", "/v1/token")
    assert calls
    for c in calls:
        assert c["headers"]["authorization"] == "Bearer " + LIVE_KEY
        assert c["headers"]["user-agent"] == "terraform-provider-quillbay/1.0.1"


@pytest.mark.parametrize(
    "block,env_key,ok",
    [
        # The environment variable when the block leaves the key out or empty; the block's key wins otherwise.
        ('provider "quillbay" {\n  api_key = ""\n}\n', LIVE_KEY, True),
        ('provider "quillbay" {\n  api_key = "qb_live_acceptance"\n}\n', "qb_live_wrong", True),
        ('provider "quillbay" {\n  api_key = "qb_live_wrong"\n}\n', LIVE_KEY, False),
    ],
)
def test_key_resolution(tf, block, env_key, ok):
    tf.write(ECHO, provider=block)
    r = tf.plan(env={"QUILLBAY_API_KEY": env_key})
    if ok:
        assert r.code == 0, r
    else:
        assert r.code == 1 and "Invalid API key" in diagnostics(r.text), r


def test_missing_key(tf, api):
    tf.write(ECHO)
    r = tf.plan(env={"QUILLBAY_API_KEY": None})
    assert r.code == 1
    assert diagnostics(r.text) == ["Missing API key"]
    assert (
        "Set api_key in the provider block or the QUILLBAY_API_KEY environment variable. Create a key in "
        f"QuillDesk ({PORTAL})."
    ) in squash(r.text)
    assert api.calls() == []


def test_unknown_key_at_plan_time(tf, api):
    tf.write(
        'resource "quillbay_test_thing" "k" {\n  name = "k"\n}\n'
        'data "quillbay_test_echo" "x" {\n  provider = quillbay.other\n}\n',
        provider='provider "quillbay" {}\n'
        'provider "quillbay" {\n  alias = "other"\n  api_key = quillbay_test_thing.k.id\n}\n',
    )
    r = tf.plan()
    assert "Unknown API key" in diagnostics(r.text), r
    assert (
        "The API key must be known when the plan is made. Set it directly or use the QUILLBAY_API_KEY "
        "environment variable."
    ) in squash(r.text)


def test_invalid_key_with_and_without_correlation_id(tf, api):
    tf.write(ECHO)
    r = tf.plan(env={"QUILLBAY_API_KEY": "qb_live_unknown"})
    assert diagnostics(r.text) == ["Invalid API key"]
    text = squash(r.text)
    detail = (
        "The Quillbay API does not accept this key: it is not valid, was deleted or has expired. Check the "
        f"key or create another one in QuillDesk ({PORTAL})."
    )
    assert re.search(re.escape(detail) + r" \[correlation_id qb-[0-9a-f]+\]", text), text

    api.fault(
        "GET",
        "/v1/token",
        status=401,
        code="unauthorized",
        headers={"X-Correlation-ID": None},
        error={"code": "unauthorized", "message": "no"},
    )
    r = tf.plan(env={"QUILLBAY_API_KEY": "qb_live_unknown"})
    text = squash(r.text)
    assert detail in text and "correlation_id" not in text, text
    # The key itself is never shown.
    assert "qb_live_unknown" not in r.text


def test_refused_key(tf, api):
    api.add_key("qb_live_blocked", refuse=(403, "key_ip_not_allowed", "this IP is not allowed"))
    tf.write(ECHO)
    r = tf.plan(env={"QUILLBAY_API_KEY": "qb_live_blocked"})
    assert diagnostics(r.text) == ["API key refused"]
    assert re.search(
        re.escape(
            "The key exists, but the Quillbay API refused it (key_ip_not_allowed: this IP is not allowed). "
            "Check the account and the allowed IP addresses of the key in QuillDesk."
        )
        + r" \[correlation_id qb-[0-9a-f]+\]",
        squash(r.text),
    ), r.text


def test_server_error_after_retries(tf, api):
    api.fault("GET", "/v1/token", status=500, times=5, code="internal_error", message="the database is down")
    tf.write(ECHO)
    r = tf.plan()
    assert diagnostics(r.text) == ["Could not check the API key"]
    assert "Quillbay API error 500 internal_error: the database is down [correlation_id qb-" in squash(r.text)
    assert len(api.calls("GET", "/v1/token")) == 5


def test_key_without_permission_fails_the_plan(tf, api):
    api.add_key("qb_live_dns_only", permissions=["dns:read", "dns:write"])
    tf.write(ECHO)
    r = tf.plan(env={"QUILLBAY_API_KEY": "qb_live_dns_only"})
    assert diagnostics(r.text) == ["API key without the needed permissions"]
    assert (
        f"The API key does not have catalog:read, which quillbay_test_echo needs. Add them to the key in "
        f"QuillDesk ({PORTAL}) and run again."
    ) in squash(r.text)


def test_trace_log_has_no_plugin_errors(tf):
    tf.write(ECHO)
    r = tf.plan(env={"TF_LOG": "trace"})
    assert r.code == 0, r
    bad = [
        line
        for line in r.err.splitlines()
        if re.search(r"\[(ERROR|WARN)\]", line) and re.search(r"plugin|provider|stdio|broker|controller", line)
    ]
    assert bad == [], "\n".join(bad)
    assert "plugin failed to exit gracefully" not in r.err
    assert "plugin exited" in r.err


def test_ctrl_c_during_slow_key_check(tf, api):
    api.fault("GET", "/v1/token", kind="slow", delay=20)
    tf.write(ECHO)
    proc = tf.start("plan", "-input=false", "-no-color")
    assert wait_for(lambda: api.calls("GET", "/v1/token"), timeout=30)
    time.sleep(0.3)
    started = time.monotonic()
    Terraform.interrupt(proc)
    out, _ = proc.communicate(timeout=30)
    took = time.monotonic() - started
    assert took < 10, f"terraform took {took:.1f}s to stop:\n{out}"
    assert proc.returncode != 0
    for crash in ("Plugin did not respond", "panic", "plugin exited unexpectedly", "crashed"):
        assert crash not in out, out
