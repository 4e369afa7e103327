/*
 * Checks the provider's helper functions by calling them directly, with no provider server in
 * between. Most tests walk a table of cases holding an input and the exact text expected, so any
 * change to a message's wording must be made here as well. The helpers report by adding to a
 * diagnostics list or response passed in, or return a phrase that is empty when there is no fault.
 * Each pass through a table starts with a fresh list, so a count of one means that this case alone
 * produced the diagnostic.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/harness.h"
#include "provider/helpers.h"

namespace provider {
namespace {

using framework::Diagnostics;
using framework::Path;
using framework::Value;

// The expected messages below are spelled out in full apart from this address. It must match the
// one the helpers print, or the permission and key tests fail together.
const std::string kPortal = "https://desk.quillbay.com";

// Builds a client in one of two states: with nullopt its Token stays as New left it, as before a
// key check; with a list, even an empty one, it is as after a check that returned exactly those
// permissions. The address is on the loopback interface, so a stray request would not leave the
// machine.
std::shared_ptr<client::Client> clientWith(std::optional<std::vector<std::string>> perms) {
  auto c = client::New("http://127.0.0.1:9", "qb_live_x", "ua");
  // This tests whether a list was given, not whether it has entries. An empty list still sets
  // Token, and that is how the case with no permissions gets its error while the nullopt case
  // stays silent.
  if (perms) c->Token = client::Token{.Permissions = *perms};
  return c;
}

TEST(NeedPermissions, ReportsWhatIsMissingInOrder) {
  // clang-format off
  struct Case {
    std::optional<std::vector<std::string>> token;
    // The message shows this joined to the provider's type name: "_vps" appears as quillbay_vps.
    std::string suffix;
    // The order here is the order in the message, and permissions the key already has are left
    // out: with vps:read held and vps:read, vps:write wanted, only vps:write is named.
    std::vector<std::string> want;
    std::string detail;  // empty: no diagnostic
  } cases[] = {
      {std::vector<std::string>{"vps:read"}, "_dns_record", {"dns:read", "dns:write"},
       "The API key does not have dns:read, dns:write, which quillbay_dns_record needs. Add them to the key in "
       "QuillDesk (" + kPortal + ") and run again."},
      {std::vector<std::string>{"vps:read", "dns:read"}, "_vps", {"vps:read", "vps:write"},
       "The API key does not have vps:write, which quillbay_vps needs. Add them to the key in QuillDesk (" + kPortal +
           ") and run again."},
      // Letter case counts; no implication between write and read.
      {std::vector<std::string>{"VPS:READ", "vps:write"}, "_servers", {"vps:read"},
       "The API key does not have vps:read, which quillbay_servers needs. Add them to the key in QuillDesk (" +
           kPortal + ") and run again."},
      {std::vector<std::string>{}, "_catalog_tlds", {"catalog:read"},
       "The API key does not have catalog:read, which quillbay_catalog_tlds needs. Add them to the key in QuillDesk (" +
           kPortal + ") and run again."},
      {std::vector<std::string>{"catalog:read"}, "_catalog_tlds", {"catalog:read"}, ""},
      // Before a key check nothing is reported.
      {std::nullopt, "_vps", {"vps:read"}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Diagnostics d;
    // The temporary client lives until the end of this statement, so needPermissions may use the
    // reference during the call but must not keep it.
    needPermissions(*clientWith(c.token), d, c.suffix, c.want);
    if (c.detail.empty()) {
      EXPECT_TRUE(d.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines after it index d[0] and must not run on an
    // empty list.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].severity, framework::Severity::Error);
    EXPECT_EQ(d[0].summary, "API key without the needed permissions");
    EXPECT_EQ(d[0].detail, c.detail);
    EXPECT_FALSE(d[0].path);
  }
}

TEST(ClientFrom, ClientNothingOrAnError) {
  // One list serves all three calls, so the checks for emptiness also prove that the first two add
  // nothing and that the single error comes from the third.
  Diagnostics d;
  // Empty provider data gives null without an error, so a null result alone does not mean failure;
  // a caller has to look at the diagnostics to tell the two apart.
  EXPECT_EQ(clientFrom(std::any(), d), nullptr);
  EXPECT_TRUE(d.empty());
  auto c = clientWith(std::nullopt);
  // The std::any holds the shared_ptr itself. Comparing pointers shows that the very same client
  // comes back, not an equal copy.
  EXPECT_EQ(clientFrom(std::any(c), d), c);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(clientFrom(std::any(42), d), nullptr);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].summary, "Unexpected provider data");
  EXPECT_EQ(d[0].detail, "Expected *client.Client, got int.");
}

TEST(Converters, EmptyNullAndZero) {
  // An empty list must stay a known value: Terraform treats null and an empty list as different,
  // and mixing them up shows as a change in the plan.
  auto empty = listOfStrings({});
  EXPECT_TRUE(empty.IsKnown());
  EXPECT_TRUE(empty.Elements().empty());
  auto two = listOfStrings({"b", "a"});
  ASSERT_EQ(two.Elements().size(), 2u);
  EXPECT_EQ(two.Elements()[0].ValueString(), "b");

  EXPECT_TRUE(strOrNull(std::nullopt).IsNull());
  // An empty string becomes null just as a missing one does. Numbers differ: 0.0 below stays a
  // known value, and only nullopt becomes null.
  EXPECT_TRUE(strOrNull(std::string()).IsNull());
  EXPECT_EQ(strOrNull(std::string("2026-01-31")).ValueString(), "2026-01-31");

  EXPECT_TRUE(floatOrNull(std::nullopt).IsNull());
  EXPECT_TRUE(floatOrNull(0.0).IsKnown());
  EXPECT_EQ(floatOrNull(0.0).ValueFloat64(), 0.0);
}

// Builds an error as the client would return it for a failed API call. The APIError sits behind a
// shared_ptr inside base::Error, so keyError has to look for it there; an empty cid leaves the
// correlation suffix out of the message.
base::Error apiErr(int status, std::string code, std::string message, std::string cid) {
  auto e = std::make_shared<client::APIError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->CorrelationID = std::move(cid);
  return base::Error(e);
}

TEST(KeyError, OneDiagnosticPerKindOfFailure) {
  const std::string invalid =
      "The Quillbay API does not accept this key: it is not valid, was deleted or has expired. "
      "Check the key or create another one in QuillDesk (" +
      kPortal + ").";
  // clang-format off
  struct Case {
    // The status picks the message. A 401 gets the fixed text and drops the API's own words, a 403
    // quotes code and message, and anything else keeps the error's own text. The wrapped 401 shows
    // that the APIError is found beneath a prefix and that the prefix is not printed.
    base::Error err;
    std::string summary, detail;
    // True when the diagnostic points at the api_key attribute. That holds for 401 and 403, where
    // the key was judged; a 500 or a timeout says nothing about the key.
    bool onKey;
  } cases[] = {
      {apiErr(401, "unauthorized", "bad key", "abc"), "Invalid API key", invalid + " [correlation_id abc]", true},
      {apiErr(401, "unauthorized", "bad key", ""), "Invalid API key", invalid, true},
      {apiErr(403, "key_ip_not_allowed", "not from here", "x1"), "API key refused",
       "The key exists, but the Quillbay API refused it (key_ip_not_allowed: not from here). Check the account and "
       "the allowed IP addresses of the key in QuillDesk. [correlation_id x1]",
       true},
      {apiErr(500, "internal_error", "down", "c9"), "Could not check the API key",
       "Quillbay API error 500 internal_error: down [correlation_id c9]", false},
      {base::Wrap("wrapped: ", apiErr(401, "unauthorized", "", "")), "Invalid API key", invalid, true},
      {base::NewError("Get \"https://api\": timeout"), "Could not check the API key", "Get \"https://api\": timeout", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    Diagnostics d;
    keyError(d, c.err);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].summary, c.summary);
    EXPECT_EQ(d[0].detail, c.detail);
    EXPECT_EQ(bool(d[0].path), c.onKey);
    if (c.onKey) {
      EXPECT_EQ(d[0].path->String(), "api_key");
    }
  }
}

// ---- purchase locks ----

TEST(PurchaseLock, RefusesOnlyAChangeOfAKnownPurchasedValue) {
  // An object without attributes is still not null, and that is all the lock needs here. A null
  // prior object marks a create and a null planned object a destroy, and neither is refused.
  Value someObject = Value::Object({});
  // clang-format off
  struct Case {
    const char* name;
    // The first two are the whole resource before and after, the last two the locked attribute
    // alone. Both levels matter: "removed from the configuration" and "destroy" have the same
    // attribute values, 1 then null, and only the planned object tells the refused case from the
    // allowed one.
    Value priorObj, planObj, state, plan;
    bool refused;
  } cases[] = {
      {"create", Value(), someObject, Value(), Value::Int(2), false},
      {"destroy", someObject, Value(), Value::Int(1), Value(), false},
      {"unknown plan", someObject, someObject, Value::Int(1), Value::Unknown(), false},
      {"null prior value", someObject, someObject, Value(), Value::Int(2), false},
      {"same", someObject, someObject, Value::Int(1), Value::Int(1), false},
      {"changed", someObject, someObject, Value::Int(1), Value::Int(2), true},
      {"removed from the configuration", someObject, someObject, Value::Int(1), Value(), true},
  };
  // clang-format on
  lockedInt64 lock;
  for (const auto& c : cases) {
    // Filled by position: the path, three values of the attribute, then three whole objects.
    // Swapping two of the same type would still compile.
    framework::PlanModifyRequest req{
        Path::Root("product_id"), c.plan, c.state, c.plan, c.planObj, c.priorObj, c.planObj};
    framework::PlanModifyResponse resp{c.plan};
    lock.Modify(req, resp);
    EXPECT_EQ(resp.Diagnostics.HasError(), c.refused) << c.name;
    // The planned value must come out unchanged even when refused: the lock reports an error and
    // does not put the old value back.
    EXPECT_TRUE(resp.PlanValue.Equal(c.plan)) << c.name;
    if (c.refused) {
      EXPECT_EQ(resp.Diagnostics[0].summary, "Cannot change after the purchase");
      EXPECT_EQ(resp.Diagnostics[0].detail,
                "This setting is only used when buying. Changing it would buy another service while the first one "
                "keeps running, so the provider refuses. Change the plan in QuillDesk, or put the old value back.");
      EXPECT_EQ(resp.Diagnostics[0].path->String(), "product_id");
    }
  }
  EXPECT_EQ(lock.Description(), "cannot change after the purchase");
}

TEST(PurchaseLock, StringsAndMaps) {
  Value obj = Value::Object({});
  // Both objects are non-null here, so the exemptions for create and destroy cannot apply and the
  // two values alone decide the result.
  auto run = [&](const framework::PlanModifier& m, Value state, Value plan) {
    framework::PlanModifyRequest req{Path::Root("x"), plan, state, plan, obj, obj, obj};
    framework::PlanModifyResponse resp{plan};
    m.Modify(req, resp);
    return resp.Diagnostics.HasError();
  };
  lockedString s;
  EXPECT_TRUE(run(s, Value::String("monthly"), Value::String("Monthly")));
  EXPECT_FALSE(run(s, Value::String("monthly"), Value::String("monthly")));
  lockedMap m;
  auto map = [](std::vector<std::pair<std::string, Value>> e) { return Value::Map(std::move(e)); };
  Value before = map({{"11", Value::Int(111)}, {"12", Value::Int(121)}});
  // The same entries in another order count as equal, so reordering a map in the configuration is
  // not refused.
  EXPECT_FALSE(run(m, before, map({{"12", Value::Int(121)}, {"11", Value::Int(111)}})));
  // The map is locked as a whole: dropping key 12, changing its value from 121 to 122 and adding
  // key 13 are each refused.
  EXPECT_TRUE(run(m, before, map({{"11", Value::Int(111)}})));
  EXPECT_TRUE(run(m, before, map({{"11", Value::Int(111)}, {"12", Value::Int(122)}})));
  EXPECT_TRUE(run(m, before, map({{"11", Value::Int(111)}, {"12", Value::Int(121)}, {"13", Value::Int(131)}})));
}

// ---- one-of ----

TEST(OneOf, AcceptsExactValuesOnly) {
  auto v = stringOneOf({"running", "stopped"});
  EXPECT_EQ(v->Description(), "value must be one of: running, stopped");
  // clang-format off
  struct Case {
    // Null and unknown pass because there is no value to compare yet. An empty string is a value
    // and fails. Nothing is trimmed or folded, and the value is quoted with escapes, so a stray
    // space or quote mark shows in the message.
    types::String value;
    std::string detail;  // empty: accepted
  } cases[] = {
      {types::String::Known("running"), ""},
      {types::String::Null(), ""},
      {types::String::Unknown(), ""},
      {types::String::Known("Running"), "\"Running\" is not valid: value must be one of: running, stopped."},
      {types::String::Known(" running"), "\" running\" is not valid: value must be one of: running, stopped."},
      {types::String::Known(""), "\"\" is not valid: value must be one of: running, stopped."},
      {types::String::Known("a\"b"), "\"a\\\"b\" is not valid: value must be one of: running, stopped."},
  };
  // clang-format on
  for (const auto& c : cases) {
    framework::StringValidatorResponse resp;
    v->ValidateString({Path::Root("power_state"), c.value}, resp);
    if (c.detail.empty()) {
      EXPECT_TRUE(resp.Diagnostics.empty()) << c.value.ValueString();
    } else {
      ASSERT_EQ(resp.Diagnostics.size(), 1u);
      EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid value");
      EXPECT_EQ(resp.Diagnostics[0].detail, c.detail);
      EXPECT_EQ(resp.Diagnostics[0].path->String(), "power_state");
    }
  }
}

// Only what the DNS standards fix: letters, digits and hyphens in labels of 1 to 63 characters, no
// hyphen at either end, 253 characters in all; white space around the name and one final dot are
// fine, and a label in another script is left to the API.
TEST(HostName, WhatTheStandardsRuleOut) {
  // clang-format off
  struct Case {
    std::string name, fault;  // empty: a host name
  } cases[] = {
      {"example.com", ""},
      {" Example.COM\t", ""},
      {"example.com.", ""},
      {"localhost", ""},
      {"1.2.3.4", ""},
      {"xn--bcher-kva.example", ""},
      {"b\xc3\xbc" "cher.example", ""},
      {std::string(63, 'a') + ".com", ""},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), ""},
      {"", "it is empty"},
      {"   ", "it is empty"},
      {"https://example.com", "it holds a scheme (\"https://\"); write the name alone, such as example.com"},
      {"my domain.com", "it holds a blank or a control character"},
      {"example.com\n.org", "it holds a blank or a control character"},
      {"example..com", "it has an empty label (a dot at its start, or two dots in a row)"},
      {".example.com", "it has an empty label (a dot at its start, or two dots in a row)"},
      {"example.com..", "it has an empty label (a dot at its start, or two dots in a row)"},
      {"example.com/path", "it holds \"/\", which no domain name has"},
      {"_dmarc.example.com", "it holds \"_\", which no domain name has"},
      {"-shop.example", "its label \"-shop\" begins or ends with a hyphen"},
      {"shop-.example", "its label \"shop-\" begins or ends with a hyphen"},
      {std::string(64, 'a') + ".com", "its label \"" + std::string(64, 'a') + "\" is longer than 63 characters"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       "it is longer than 253 characters"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(hostNameFault(c.name), c.fault) << base::Quote(c.name);

  // The validator of domain attributes also refuses the final dot: the API names a domain without
  // it.
  // clang-format off
  struct Refusal {
    // The fault from hostNameFault comes before the final dot: "example..com." has both and only
    // the empty label is reported. The suggested spelling loses the surrounding white space and
    // the dot but keeps its letter case.
    std::string value, detail;
  } refusals[] = {
      {"https://example.com",
       "\"https://example.com\" is not a domain name: it holds a scheme (\"https://\"); write the name alone, such "
       "as example.com."},
      {"example.com.",
       "\"example.com.\" ends with a dot; write the domain without the final dot: \"example.com\"."},
      {" Example.COM.\t",
       "\" Example.COM.\\t\" ends with a dot; write the domain without the final dot: \"Example.COM\"."},
      {"example..com.", "\"example..com.\" is not a domain name: it has an empty label (a dot at its start, or two "
                        "dots in a row)."},
  };
  // clang-format on
  for (const auto& c : refusals) {
    framework::StringValidatorResponse resp;
    stringHostName()->ValidateString({Path::Root("domain"), types::String::Known(c.value)}, resp);
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.value;
    EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid domain name");
    EXPECT_EQ(resp.Diagnostics[0].detail, c.detail);
    EXPECT_EQ(resp.Diagnostics[0].path->String(), "domain");
  }
  // Neither holds a name to judge, so they must not be reported as empty names; an unknown value
  // may still turn out valid.
  for (const auto& v : {types::String::Null(), types::String::Unknown()}) {
    framework::StringValidatorResponse none;
    stringHostName()->ValidateString({Path::Root("domain"), v}, none);
    EXPECT_TRUE(none.Diagnostics.empty());
  }
}

TEST(APIKey, ControlCharactersAreNamed) {
  // clang-format off
  struct Case {
    // The expected phrase names the kind of character and, at either end, its place; in the middle
    // no place is given. A run such as "\r\n" or "\n\n" counts as one line break, and a trailing
    // space passes since it is no control character. The key with U+0000 needs its explicit
    // length, 7 + 1 + 3 = 11, because a plain literal would end at the zero.
    std::string key, what;
  } cases[] = {
      {"qb_live_abc", ""},
      {"qb_live_abc ", ""},
      {"qb_live_abc\n", "a line break at its end"},
      {"qb_live_abc\r\n", "a line break at its end"},
      {"qb_live_abc\n\n", "a line break at its end"},
      {"\nqb_live_abc", "a line break at its start"},
      {"qb_live\r\nX-Injected: 1", "a line break"},
      {"qb_live_abc\t", "a tab at its end"},
      {std::string("qb_live\0abc", 11), "the control character U+0000"},
      {"qb_live\x7f", "the control character U+007F at its end"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(controlCharacterIn(c.key), c.what) << base::Quote(c.key);
}

}  // namespace
}  // namespace provider
