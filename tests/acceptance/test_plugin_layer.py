"""The plugin layer's planning, import and upgrade rules under the real Terraform CLI, through the
test-only resource quillbay_test_thing (its object lives only in the Terraform state)."""

import json

from harness import diagnostics, squash

THING = """
resource "quillbay_test_thing" "t" {{
  name    = "{name}"
  {extra}
}}
"""


def thing(name="a", **attrs):
    extra = "\n  ".join(f"{k} = {v}" for k, v in attrs.items())
    return THING.format(name=name, extra=extra)


def test_create_then_empty_plan_and_defaults_in_plan(tf):
    tf.write(thing(size=2, plan='"small"', options='{ "11" = 111 }'))
    plan = tf.plan_json()
    after = plan["resource_changes"][0]["change"]["after"]
    unknown = plan["resource_changes"][0]["change"]["after_unknown"]
    assert after["wait_minutes"] == 30
    assert unknown.get("id") and unknown.get("serial") and unknown.get("color")
    tf.apply()
    v = tf.resource("quillbay_test_thing.t")
    assert (v["id"], v["color"], v["serial"], v["wait_minutes"]) == ("thing-a", "blue", 1, 30)
    tf.assert_no_changes()


def test_optional_computed_left_out_keeps_its_value(tf):
    tf.write(thing())
    tf.apply()
    tf.write(thing(name="b"))
    plan = tf.plan_json()
    change = plan["resource_changes"][0]["change"]
    assert change["actions"] == ["update"]
    # Kept by its plan modifier; the plain computed one may change.
    assert change["after"]["color"] == "blue" and change["after"]["id"] == "thing-a"
    assert change["after_unknown"].get("serial") is True
    tf.apply()
    v = tf.resource("quillbay_test_thing.t")
    assert (v["color"], v["serial"]) == ("blue", 2)
    tf.assert_no_changes()


def test_replace_on_change(tf):
    tf.write(thing(zone='"z1"'))
    tf.apply()
    tf.write(thing(zone='"z2"'))
    plan = tf.plan_json()
    rc = plan["resource_changes"][0]
    assert rc["change"]["actions"] == ["delete", "create"]
    assert rc["change"]["replace_paths"] == [["zone"]]


def test_purchase_lock_fails_the_plan_at_the_attribute(tf):
    tf.write(thing(size=2, plan='"small"', options='{ "11" = 111 }'))
    tf.apply()
    for changed in (
        {"size": 3, "plan": '"small"', "options": '{ "11" = 111 }'},
        {"size": 2, "plan": '"large"', "options": '{ "11" = 111 }'},
        {"size": 2, "plan": '"small"', "options": '{ "11" = 112 }'},
        {"plan": '"small"', "options": '{ "11" = 111 }'},
    ):
        tf.write(thing(**changed))
        r = tf.plan()
        assert r.code == 1, r
        assert diagnostics(r.text) == ["Cannot change after the purchase"], r
        text = squash(r.text)
        assert "This setting is only used when buying." in text
        # Terraform points at the attribute's line.
        attr = next(
            k
            for k in ("size", "plan", "options")
            if k not in changed or changed[k] != {"size": 2, "plan": '"small"', "options": '{ "11" = 111 }'}[k]
        )
        assert 'in resource "quillbay_test_thing" "t"' in text and (f"{attr} =" in text or attr not in changed), text
    # The same values written in another order pass.
    tf.write(thing(options='{ "11" = 111 }', plan='"small"', size=2))
    tf.assert_no_changes()


def test_one_of_error_text(tf):
    tf.write(thing(plan='"medium"'))
    r = tf.plan()
    assert diagnostics(r.text) == ["Invalid value"]
    assert '"medium" is not valid: value must be one of: small, large.' in squash(r.text)


def test_schema_rules_refuse_null_required_and_set_computed(tf):
    tf.write('resource "quillbay_test_thing" "t" {\n  name = null\n}\n')
    r = tf.plan()
    assert r.code == 1 and "Missing Configuration for Required Attribute" in diagnostics(r.text), r
    tf.write(thing(serial=3))
    r = tf.plan()
    assert r.code == 1, r
    assert diagnostics(r.text) == ["Invalid Configuration for Read-Only Attribute"], r
    assert "The serial attribute is set by the provider and cannot be configured." in squash(r.text)


def test_import_then_empty_plan(tf):
    tf.write(thing(name="x"))
    tf.run("import", "-input=false", "-no-color", "quillbay_test_thing.t", "thing-x", check=True)
    v = tf.resource("quillbay_test_thing.t")
    assert (v["id"], v["name"], v["wait_minutes"]) == ("thing-x", "x", 30)
    tf.assert_no_changes()


def test_state_of_an_older_build_reads_back(tf):
    tf.write(thing(name="old"))
    state = {
        "version": 4,
        "terraform_version": "1.11.4",
        "serial": 1,
        "lineage": "5a1e8f9c-0000-4000-8000-000000000001",
        "outputs": {},
        "resources": [
            {
                "mode": "managed",
                "type": "quillbay_test_thing",
                "name": "t",
                "provider": 'provider["registry.terraform.io/quillbay/quillbay"]',
                "instances": [
                    {
                        "schema_version": 0,
                        # An attribute this build no longer has, and one it added since (absent here).
                        "attributes": {
                            "id": "thing-old",
                            "name": "old",
                            "plan": None,
                            "size": None,
                            "options": None,
                            "zone": None,
                            "color": "blue",
                            "wait_minutes": 30,
                            "retired_flag": True,
                        },
                        "sensitive_attributes": [],
                    }
                ],
            }
        ],
    }
    (tf.dir / "terraform.tfstate").write_text(json.dumps(state))
    tf.assert_no_changes()
    tf.apply("-refresh-only")
    v = tf.resource("quillbay_test_thing.t")
    assert v["id"] == "thing-old" and v["serial"] == 1


def test_resource_needs_its_permission(tf, api):
    api.add_key("qb_live_catalog_only", permissions=["catalog:read"])
    tf.write(thing())
    r = tf.plan(env={"QUILLBAY_API_KEY": "qb_live_catalog_only"})
    assert r.code == 1
    assert diagnostics(r.text) == ["API key without the needed permissions"]
    assert "The API key does not have vps:read, which quillbay_test_thing needs." in squash(r.text)
