"""Bad input from every side, under the real Terraform CLI: numbers an int64 attribute cannot
hold, an API key with a line break, import ids and names that would change a request's path,
and API answers of the wrong shape. Each ends in a clear diagnostic, never in a plugin crash."""

import json
import urllib.parse

import pytest

from harness import LIVE_KEY, diagnostics, squash

DOMAIN = "acme-bad.com"
CRASHED = ("Plugin did not respond", "The plugin encountered an error", "plugin exited")


def no_crash(r):
    assert not any(c in squash(r.text) for c in CRASHED), r


def record(ttl="14400", domain=DOMAIN, name="www"):
    return (
        f'resource "quillbay_dns_record" "r" {{\n  domain = {json.dumps(domain)}\n  name = {json.dumps(name)}\n'
        f'  type = "A"\n  value = "192.0.2.10"\n  ttl = {ttl}\n}}\n'
    )


def paths(api, method=None, prefix="/v1/"):
    return [c["path"] for c in api.calls(method) if c["path"].startswith(prefix) and c["path"] != "/v1/token"]


# ---- numbers -----------------------------------------------------------------------------------

# Refused when Terraform validates the configuration, in the words of the Go framework's Int64 type.
NUMBERS = [
    ("9223372036854775808", "Value 9.223372037e+18 cannot be represented as a 64-bit integer."),
    ("1e30", "Value 1e+30 cannot be represented as a 64-bit integer."),
    ("-9223372036854775809", "Value -9.223372037e+18 cannot be represented as a 64-bit integer."),
    ("1.5", "Value 1.5 is not an integer."),
]


@pytest.mark.parametrize("value,detail", NUMBERS)
def test_dns_ttl_beyond_int64_is_refused_before_any_write(tf, api, value, detail):
    api.add_domain(DOMAIN)
    tf.write(record(ttl=value))
    r = tf.apply(check=False)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Int64 Type Validation Error"], r
    assert detail in squash(r.text)
    assert "ttl" in squash(r.text)
    assert api.calls("POST") == [] and api.calls("PUT") == []
    assert tf.resources() == {}


@pytest.mark.parametrize("attr", ["server_id", "wait_minutes"])
@pytest.mark.parametrize("value,detail", NUMBERS)
def test_vps_numbers_beyond_int64_fail_the_plan(tf, api, attr, value, detail):
    srv = api.add_server(name="web")
    attrs = {"server_id": str(srv["id"]), attr: value}
    tf.write('resource "quillbay_vps" "web" {\n' + "".join(f"  {k} = {v}\n" for k, v in attrs.items()) + "}\n")
    r = tf.plan()
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Int64 Type Validation Error"], r
    assert detail in squash(r.text)
    assert [p for p in paths(api) if p.startswith("/v1/servers")] == []


# ---- the API key -------------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["environment", "provider block"])
def test_api_key_with_a_line_break_is_never_sent(tf, api, where):
    key = LIVE_KEY + "\r\nX-Injected: 1"
    if where == "environment":
        tf.env["QUILLBAY_API_KEY"] = key
        tf.write('data "quillbay_servers" "all" {}\n')
    else:
        tf.write(
            'data "quillbay_servers" "all" {}\n',
            provider=f'provider "quillbay" {{\n  api_key = {json.dumps(key)}\n}}\n',
        )
    r = tf.plan()
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["API key with a control character"], r
    text = squash(r.text)
    assert "holds a line break, which no API key has, so it was not sent." in text
    assert ("trimspace(file(" in text) == (where == "provider block"), text
    assert "X-Injected" not in r.text
    assert api.requests == []


# ---- import ids --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "import_id",
    [
        "1001/..",
        "..",
        "%31001",
        "1001\u00e9",
        "\uff11\uff10\uff10\uff11",
        " 1001",
        "1001?x",
        "0x3e9",
        "9223372036854775808",
    ],
)
def test_vps_import_ids_that_are_no_number(tf, api, import_id):
    api.add_server(name="web")
    tf.write('resource "quillbay_vps" "web" {\n  server_id = 1001\n}\n')
    r = tf.run("import", "-no-color", "-input=false", "quillbay_vps.web", import_id)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Invalid import id"], r
    assert "Use the server id, a number, such as 12345." in squash(r.text)
    assert paths(api) == []
    assert tf.resources() == {}


# Each import id, and the one path segment its domain name must become.
DOMAIN_IDS = [
    ("../acme-bad.com", "..%2Facme-bad.com"),
    ("acme-bad.com/../other.com", "acme-bad.com%2F..%2Fother.com"),
    ("%2e%2E", "%252e%252e"),
    ("acme-bad.com?x=1#f", "acme-bad.com%3Fx=1%23f"),
    (" \u00c9XAMPLE.com ", "%C3%A9xample.com"),
]


@pytest.mark.parametrize("import_id,segment", DOMAIN_IDS)
def test_domain_import_ids_stay_one_path_segment(tf, api, import_id, segment):
    api.add_domain(DOMAIN)
    tf.write(f'resource "quillbay_domain" "d" {{\n  domain = "{DOMAIN}"\n}}\n')
    r = tf.run("import", "-no-color", "-input=false", "quillbay_domain.d", import_id)
    assert r.code == 1, r
    no_crash(r)
    assert "Cannot import non-existent remote object" in squash(r.text), r
    assert paths(api) == ["/v1/domains/" + segment]
    assert tf.resources() == {}


@pytest.mark.parametrize(
    "import_id,detail",
    [
        # Blanks would read the list of domains; dot segments could be resolved into another endpoint.
        (" \t ", "Quillbay API: the domain name is empty"),
        ("..", 'Quillbay API: the domain name ".." cannot be part of a request path'),
        (" . ", 'Quillbay API: the domain name "." cannot be part of a request path'),
    ],
)
def test_domain_import_of_names_that_change_the_path_sends_nothing(tf, api, import_id, detail):
    api.add_domain(DOMAIN)
    tf.write(f'resource "quillbay_domain" "d" {{\n  domain = "{DOMAIN}"\n}}\n')
    r = tf.run("import", "-no-color", "-input=false", "quillbay_domain.d", import_id)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Could not read the domain"], r
    assert detail in squash(r.text)
    assert paths(api) == []


# Each import id, the path of the zone it reads, and the diagnostic.
RECORD_IDS = [
    (f"{DOMAIN}/..", f"/v1/domains/{DOMAIN}/dns", "Record not found"),
    (f"{DOMAIN}/../../servers", f"/v1/domains/{DOMAIN}/dns", "Record not found"),
    (f"{DOMAIN}%2F..%2Fx/1", f"/v1/domains/{DOMAIN}%252f..%252fx/dns", "Could not read the DNS zone"),
    (f"{DOMAIN}?a#b/1", f"/v1/domains/{DOMAIN}%3Fa%23b/dns", "Could not read the DNS zone"),
    ("\u00c9.com/\u00e9", "/v1/domains/%C3%A9.com/dns", "Could not read the DNS zone"),
]


def test_dns_import_of_a_dot_domain_sends_nothing(tf, api):
    api.add_domain(DOMAIN)
    tf.write(record())
    r = tf.run("import", "-no-color", "-input=false", "quillbay_dns_record.r", "../x")
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Could not read the DNS zone"], r
    assert 'the domain name ".." cannot be part of a request path' in squash(r.text)
    assert paths(api) == []


@pytest.mark.parametrize("import_id,path,summary", RECORD_IDS)
def test_dns_import_ids_stay_one_path_segment(tf, api, import_id, path, summary):
    api.add_domain(DOMAIN)
    tf.write(record())
    r = tf.run("import", "-no-color", "-input=false", "quillbay_dns_record.r", import_id)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == [summary], r
    assert paths(api) == [path]
    assert tf.resources() == {}


# ---- record ids and domain names in paths ------------------------------------------------------


@pytest.mark.parametrize("record_id", ["%2e%2e", "a/../b", "a?b#c", "r\u00e9c"])
def test_record_ids_that_look_like_paths_are_changed_and_deleted_in_place(tf, api, record_id):
    api.add_domain(DOMAIN)
    api.add_dns_record(DOMAIN, "www", "A", "192.0.2.10", id=record_id)
    segment = urllib.parse.quote(record_id, safe="-_.~$&+=:@")
    # Written as the API writes it, so that only the TTL changes (which keeps the id).
    tf.write(record(ttl="600", name=f"www.{DOMAIN}."))
    r = tf.run("import", "-no-color", "-input=false", "quillbay_dns_record.r", f"{DOMAIN}/{record_id}", check=True)
    no_crash(r)
    assert tf.resource("quillbay_dns_record.r")["id"] == record_id
    api.clear_requests()
    r = tf.apply()  # the TTL changes in place and keeps the id
    assert paths(api, "PUT") == [f"/v1/domains/{DOMAIN}/dns/{segment}"]
    assert [x["ttl"] for x in api.zones[DOMAIN] if x["id"] == record_id] == [600]
    tf.destroy()
    assert paths(api, "DELETE") == [f"/v1/domains/{DOMAIN}/dns/{segment}"]
    assert [x for x in api.zones[DOMAIN] if x["id"] == record_id] == []
    assert len(api.zones[DOMAIN]) == 3  # SOA and NS untouched


@pytest.mark.parametrize("record_id", ["..", "."])
def test_record_ids_of_dots_are_never_put_into_a_path(tf, api, record_id):
    api.add_domain(DOMAIN)
    api.add_dns_record(DOMAIN, "www", "A", "192.0.2.10", id=record_id)
    tf.write(record(ttl="600", name=f"www.{DOMAIN}."))
    tf.run("import", "-no-color", "-input=false", "quillbay_dns_record.r", f"{DOMAIN}/{record_id}", check=True)
    api.clear_requests()
    r = tf.apply(check=False)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Could not change the DNS record"], r
    assert f'the DNS record id "{record_id}" cannot be part of a request path' in squash(r.text)
    assert paths(api, "PUT") == []


@pytest.mark.parametrize("domain", ["acme-bad.com/../x.com", "acme-bad.com/dns?x"])
def test_record_of_a_domain_name_with_a_path_in_it(tf, api, domain):
    """No domain name holds a "/": the configuration is refused before any request (import ids,
    which are not validated, stay one path segment: see above)."""
    api.add_domain(DOMAIN)
    tf.write(record(domain=domain))
    r = tf.apply(check=False)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Invalid domain name"], r
    assert 'it holds "/", which no domain name has' in squash(r.text)
    assert paths(api) == []
    assert [x for x in api.zones[DOMAIN] if not x["read_only"]] == []


# ---- answers of the API ------------------------------------------------------------------------

DEEP_ARRAYS = '{"data":' + "[" * 100000 + "]" * 100000 + "}"


@pytest.mark.parametrize(
    "body,detail",
    [
        (DEEP_ARRAYS, "Quillbay API: response is not JSON (HTTP 201)"),
        (
            '{"data":{"id":"r1","result":' + '{"a":' * 100000 + "1" + "}" * 100001 + "}",
            "Quillbay API: response is not JSON (HTTP 201)",
        ),
        ('{"data":{"id":7}}', "json: cannot unmarshal number into field DNSRecord.id of type string"),
        ('{"data":{"id":"r1","ttl":' + "9" * 30 + "}}", "into field DNSRecord.ttl of type int64"),
        ('{"data":["r1"]}', "json: cannot unmarshal array into value of type DNSRecord"),
        ('{"data":{"id":"r1"},"error":"x"}', "Quillbay API: response is not JSON (HTTP 201)"),
    ],
    ids=["deep-arrays", "deep-objects", "number-for-text", "number-beyond-float", "list-for-record", "error-text"],
)
def test_answers_of_the_wrong_shape(tf, api, body, detail):
    # A create without an idempotency key is made once, so the one answer decides. An answer that
    # cannot be read may still stand for a record that was made: the journal keeps the create.
    api.add_domain(DOMAIN)
    api.fault("POST", f"/v1/domains/{DOMAIN}/dns", kind="status", status=201, body=body)
    tf.write(record())
    r = tf.apply(check=False)
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["DNS record may have been made", "Could not create the DNS record"], r
    assert detail in squash(r.text)
    assert tf.resources() == {}


SERVERS = 'data "quillbay_servers" "all" {}\noutput "names" { value = [for s in data.quillbay_servers.all.servers : s.name] }\n'


def test_deep_answer_to_a_read_is_retried_then_reported(tf, api):
    # A GET is repeated after an answer it cannot read: the first and four retries all get it.
    api.fault("GET", "/v1/servers", kind="status", status=200, body=DEEP_ARRAYS, times=5)
    tf.write(SERVERS)
    r = tf.plan()
    assert r.code == 1, r
    no_crash(r)
    assert diagnostics(r.text) == ["Could not list the servers"], r
    assert "Quillbay API: response is not JSON (HTTP 200)" in squash(r.text)
    assert len(api.calls("GET", "/v1/servers")) == 5


def test_huge_text_in_an_answer_is_read_whole(tf, api):
    name = "n" * (4 << 20)
    api.fault(
        "GET",
        "/v1/servers",
        kind="status",
        status=200,
        body=json.dumps({"data": [{"id": 1001, "name": name}], "meta": {"total_pages": 1}}),
    )
    tf.write(SERVERS)
    r = tf.apply()
    no_crash(r)
    assert tf.output("names") == [name]


def test_zone_listing_with_a_header_field_of_70_kb_is_read_again(tf, api):
    # One field longer than the HTTP library holds made it throw on the zone reader's own thread,
    # which ended the plugin. It is an answer lost like any other, and the listing is read again.
    api.add_domain(DOMAIN)
    zone = f"/v1/domains/{DOMAIN}/dns"
    api.fault("GET", zone, kind="slow", headers={"X-Padding": "v" * 70000})
    tf.write(f'data "quillbay_dns_records" "z" {{\n  domain = "{DOMAIN}"\n}}\n')
    r = tf.plan()
    no_crash(r)
    assert r.code == 0 and diagnostics(r.text) == [], r
    assert len(api.calls("GET", zone)) == 2


def test_failed_action_with_a_deep_result(tf, api):
    # The purchase names no server, so its action is followed; each poll is answered with a failed
    # action whose result is nested 100000 deep. Printing that result into the error used to
    # overflow the plugin's stack; now the answer is unreadable, polled again, then reported, and
    # the purchase is kept in the state until its action can be read.
    api.configure(omit_service_id=True)
    api.fault(
        "GET",
        "/v1/actions/*",
        kind="status",
        status=200,
        times=5,
        body='{"data":{"id":"a","status":"failed","result":' + DEEP_ARRAYS[len('{"data":') : -1] + "}}",
    )
    tf.write('resource "quillbay_vps" "web" {\n  product_id = 101\n  billing_cycle = "monthly"\n}\n')
    r = tf.apply(check=True)
    no_crash(r)
    assert diagnostics(r.text) == ["Purchase still in progress"], r
    assert "Quillbay API: response is not JSON (HTTP 200)" in squash(r.text)
    assert tf.resource("quillbay_vps.web")["id"].startswith("pending-")
    assert len(api.purchases) == 1
    assert len(api.calls("GET", "/v1/actions/*")) == 5
