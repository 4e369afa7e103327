// The model of quillbay_dns_record on its own: the matching of names, values and records of a
// zone, what a create sends, what a refresh and an import take from the zone, and which plans keep
// the record, as tables of models and records, without the API.
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "provider/dns_record_model.h"

namespace provider {
namespace {

// ---- matching ----

TEST(SameRecordName, RelativeFullApexAndCase) {
  // clang-format off
  struct Case {
    const char *a, *b, *domain;
    bool same;
  } cases[] = {
      {"www", "www", "example.com", true},
      {"www", "WWW", "example.com", true},
      {" www\t", "www", "example.com", true},
      {"www", "www.example.com.", "example.com", true},
      {"www", "www.example.com", "example.com", true},
      {"www", "WWW.EXAMPLE.COM.", "example.com", true},
      {"mail.eu", "mail.eu.example.com.", "example.com", true},
      {"*", "*.example.com.", "example.com", true},
      // The apex in all its forms.
      {"@", "example.com.", "example.com", true},
      {"@", "example.com", "example.com", true},
      {"@", "", "example.com", true},
      {"", "EXAMPLE.COM.", "example.com", true},
      {"@", "@", "example.com", true},
      {".", "@", "example.com", true},
      // The domain's own letter case plays no part.
      {"www.example.com.", "www", "Example.COM", true},
      {"@", "example.com.", "EXAMPLE.com", true},
      // Different names.
      {"www2", "www", "example.com", false},
      {"WWW2", "www.example.com.", "example.com", false},
      {"www", "www.example.org.", "example.com", false},
      // The zone's name ends the name only after a dot.
      {"wwwexample.com", "www", "example.com", false},
      // One final dot is the absolute form; a second is part of the name.
      {"www..", "www", "example.com", false},
      {"@", "www", "example.com", false},
      // The domain is only lower-cased: a domain written with a final dot names no zone.
      {"www.example.com.", "www", "example.com.", false},
      // Unicode letter case and white space, as Go's strings package reads them.
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", "example.com", true},
      {"\xe3\x80\x80www\xc2\xa0", "www", "example.com", true},
      {"www", "www.\xc3\x89XAMPLE.com.", "\xc3\xa9xample.com", true},
      {"\xe2\x80\x8bwww", "www", "example.com", false},  // a zero-width space is not white space
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(sameRecordName(c.a, c.b, c.domain), c.same) << c.a << " | " << c.b << " in " << c.domain;
    EXPECT_EQ(sameRecordName(c.b, c.a, c.domain), c.same) << "reversed: " << c.a << " | " << c.b;
  }
}

TEST(SameRecordValue, ByType) {
  using std::string_literals::operator""s;
  // clang-format off
  struct Case {
    std::string type, a, b;
    bool same;
  } cases[] = {
      // A and AAAA: one address in any of its text forms.
      {"A", "192.0.2.1", "192.0.2.1", true},
      {"A", "192.0.2.1", "::ffff:192.0.2.1", true},
      {"A", "192.0.2.1", "::FFFF:c000:0201", true},
      {"a", "192.0.2.1", "::ffff:192.0.2.1", true},
      {"A", "192.0.2.1", "192.0.2.2", false},
      // An IPv4-compatible address (no ffff) is another address.
      {"A", "192.0.2.1", "::192.0.2.1", false},
      // Strict dotted decimal: no leading zeros (no octal), no hex, no short forms, no blanks.
      {"A", "192.0.2.1", "192.0.2.01", false},
      {"A", "10.0.0.1", "010.0.0.1", false},
      {"A", "8.0.0.1", "010.0.0.1", false},
      {"A", "192.0.2.1", "0xc0.0.2.1", false},
      {"A", "192.0.0.1", "192.1", false},
      {"A", "192.0.2.1", " 192.0.2.1", false},
      {"A", "192.0.2.1", "192.0.2.1 ", false},
      {"A", "192.0.2.1", "192.0.2.1."s, false},
      {"A", "192.0.2.1", "192.0.2.1\0junk"s, false},
      // Unparsable values equal only their exact copy.
      {"A", "not-an-address", "not-an-address", true},
      {"A", "not-an-address", "NOT-AN-ADDRESS", false},
      {"A", "", "0.0.0.0", false},
      {"AAAA", "2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
      {"AAAA", "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"aaaa", "::", "0:0:0:0:0:0:0:0", true},
      {"AAAA", "::ffff:192.0.2.1", "::ffff:c000:201", true},
      {"AAAA", "2001:db8::1", "2001:db8::2", false},
      {"AAAA", "2001:db8::1", "2001:db8:0:0:0:0:0:0:1", false},
      {"AAAA", "2001:db8::1", "02001:db8::1", false},
      // A zone means nothing in a record.
      {"AAAA", "fe80::1", "fe80::1%eth0", false},
      // MX, NS and CNAME: host names without case and one final dot.
      {"CNAME", "Target.Example.NET.", "target.example.net", true},
      {"cname", "target.example.net.", "TARGET.EXAMPLE.NET", true},
      {"MX", "mail.example.com.", "mail.example.com", true},
      {"NS", "NS1.QUILLBAY.NET.", "ns1.quillbay.net", true},
      {"MX", "mail.example.com..", "mail.example.com", false},
      {"MX", " mail.example.com", "mail.example.com", false},
      {"CNAME", "a.example.net", "b.example.net", false},
      // TXT: quotes at the ends go, however many; case and blanks count.
      {"TXT", "\"v=spf1 -all\"", "v=spf1 -all", true},
      {"TXT", "\"\"\"hello\"\"", "hello", true},
      {"txt", "\"hello", "hello\"", true},
      {"TXT", "\"a\" \"b\"", "a\" \"b", true},
      {"TXT", "Hello", "hello", false},
      {"TXT", "\"hello\"", "\" hello\"", false},
      {"TXT", " hello", "hello", false},
      // SRV, CAA and any other type: blanks at the ends and letter case do not count.
      {"SRV", "10 5060 SIP.example.com.", " 10 5060 sip.example.com.\t", true},
      {"SRV", "10 5060 sip.example.com.", "10  5060 sip.example.com.", false},
      {"SRV", "10 5060 sip.example.com.", "10 5061 sip.example.com.", false},
      {"CAA", "issue letsencrypt.org", "ISSUE LetsEncrypt.org\n", true},
      {"caa", "issue letsencrypt.org", "issuewild letsencrypt.org", false},
      {"SSHFP", "1 1 ABCDEF", "1 1 abcdef", true},
      // Unicode letter case and white space, as Go's strings package reads them.
      {"CNAME", "\xc3\x89t\xc3\xa9.example.", "\xc3\xa9t\xc3\xa9.example", true},
      {"CAA", "issue \xe2\x84\xaa" "ey.example", "\xe3\x80\x80ISSUE key.example\xc2\xa0", true},  // Kelvin sign
      {"CAA", "issue stra\xc3\x9f" "e", "issue STRASSE", false},
      {"n\xc5\xbf", "NS1.example.", "ns1.example", true},  // the long s upper-cases to S: NS
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(sameRecordValue(c.type, c.a, c.b), c.same) << c.type << ": [" << c.a << "] [" << c.b << "]";
    EXPECT_EQ(sameRecordValue(c.type, c.b, c.a), c.same) << c.type << " reversed: [" << c.a << "] [" << c.b << "]";
  }
}

client::DNSRecord rec(std::string id, std::string name, std::string type, std::string value, int64_t priority = 0,
                      bool readOnly = false, int64_t ttl = 14400) {
  return client::DNSRecord{.ID = std::move(id),
                           .Name = std::move(name),
                           .Type = std::move(type),
                           .Value = std::move(value),
                           .TTL = ttl,
                           .Priority = priority,
                           .ReadOnly = readOnly};
}

dnsRecordModel model(std::string id, std::string name, std::string type, std::string value, int64_t priority = 0,
                     std::string domain = "example.com") {
  return dnsRecordModel{.ID = types::String::Known(std::move(id)),
                        .Domain = types::String::Known(std::move(domain)),
                        .Name = types::String::Known(std::move(name)),
                        .Type = types::String::Known(std::move(type)),
                        .Value = types::String::Known(std::move(value)),
                        .TTL = types::Int64::Known(14400),
                        .Priority = types::Int64::Known(priority),
                        .Simulated = types::Bool::Known(false)};
}

TEST(FindRecord, IdFirstThenContent) {
  const std::vector<client::DNSRecord> zone = {
      rec("soa1", "example.com.", "SOA", "ns1.quillbay.net. hostmaster.example.com. 1 7200 3600 1209600 3600", 0, true),
      rec("ns1", "example.com.", "NS", "ns1.quillbay.net.", 0, true),
      rec("ro-mx", "example.com.", "MX", "mail.example.com.", 10, true),
      rec("mx-a", "example.com.", "MX", "mail.example.com.", 10),
      rec("mx-b", "example.com.", "MX", "mail.example.com.", 10),
      rec("www-v4", "www.example.com.", "A", "192.0.2.1", 0, false, 300),
      rec("txt", "example.com.", "TXT", "\"v=spf1 -all\""),
      rec("srv", "_sip._tcp.example.com.", "SRV", "10 5060 sip.example.com.", 20),
      rec("id/with/slash", "other.example.com.", "CNAME", "target.example.net."),
  };
  // clang-format off
  struct Case {
    const char* what;
    dnsRecordModel m;
    const char* want;  // nullptr: none
  } cases[] = {
      // By id: whatever the content, read-only or not, even ahead of an earlier content match.
      {"id with other content", model("www-v4", "elsewhere", "TXT", "x"), "www-v4"},
      {"id of a read-only record", model("ns1", "www", "A", "192.0.2.9"), "ns1"},
      {"id beats an earlier content match", model("mx-b", "@", "MX", "mail.example.com", 10), "mx-b"},
      {"id kept byte for byte", model("id/with/slash", "x", "A", "192.0.2.9"), "id/with/slash"},
      {"id differs in case", model("WWW-V4", "nothing", "A", "192.0.2.250"), nullptr},
      // By content: the API's written forms, the type in any case; ttl does not count.
      {"relative name, mapped address", model("gone", "www", "a", "::ffff:192.0.2.1"), "www-v4"},
      {"apex TXT without quotes", model("gone", "@", "TXT", "v=spf1 -all"), "txt"},
      {"apex by domain name", model("gone", "EXAMPLE.COM", "txt", "\"v=spf1 -all\""), "txt"},
      {"SRV target's final dot counts", model("gone", "_sip._tcp", "SRV", "10 5060 sip.example.com", 20), nullptr},
      {"SRV with blanks and case", model("gone", "_sip._tcp", "SRV", " 10 5060 SIP.example.com. ", 20), "srv"},
      // A read-only record never matches by content; the first writable one does.
      {"read-only skipped, first of two wins", model("gone", "@", "MX", "MAIL.example.com.", 10), "mx-a"},
      {"priority counts", model("gone", "@", "MX", "mail.example.com.", 20), nullptr},
      {"type counts", model("gone", "www", "AAAA", "::ffff:192.0.2.1"), nullptr},
      {"type folded as Unicode", model("gone", "_sip._tcp", "\xc5\xbfRV", "10 5060 sip.example.com.", 20), "srv"},
      {"name counts", model("gone", "www2", "A", "192.0.2.1"), nullptr},
      {"value counts", model("gone", "www", "A", "192.0.2.2"), nullptr},
      {"zone of the model's domain", model("gone", "www", "A", "192.0.2.1", 0, "example.org"), nullptr},
      {"domain in capitals", model("gone", "www", "A", "192.0.2.1", 0, "Example.Com"), "www-v4"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = findRecord(zone, c.m);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what << ": found " << got->ID;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->ID, c.want) << c.what;
  }
}

TEST(FindRecord, NullModelValuesReadAsEmpty) {
  // A state written before every attribute was known: a null name is the apex, a null priority 0.
  dnsRecordModel m{.Domain = types::String::Known("example.com"),
                   .Type = types::String::Known("TXT"),
                   .Value = types::String::Known("hello")};
  auto got =
      findRecord({rec("a", "www.example.com.", "TXT", "\"hello\""), rec("b", "example.com.", "TXT", "\"hello\"")}, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "b");
}

TEST(Input, AsConfiguredWithTheTypeInCapitals) {
  auto in = input(model("id", "WWW.Example.com.", "aaaa", " 2001:DB8::1 ", 5));
  EXPECT_EQ(in.Name, "WWW.Example.com.");
  EXPECT_EQ(in.Type, "AAAA");
  EXPECT_EQ(in.Value, " 2001:DB8::1 ");
  EXPECT_EQ(in.TTL, 14400);
  EXPECT_EQ(in.Priority, 5);
}

// A refresh takes the zone's record, keeping the configured form of what means the same.
TEST(FollowRecord, TheConfiguredFormWhileItMeansTheSame) {
  // clang-format off
  struct Case {
    const char* what;
    dnsRecordModel m;
    client::DNSRecord zone;
    std::string name, type, value;
  } cases[] = {
      {"the configured forms stay", model("old", "WWW", "aaaa", "2001:DB8::1"),
       rec("new", "www.example.com.", "AAAA", "2001:db8::1", 0, false, 300), "WWW", "aaaa", "2001:DB8::1"},
      {"a text without its quotes", model("old", "@", "TXT", "v=spf1 -all"),
       rec("new", "example.com.", "TXT", "\"v=spf1 -all\""), "@", "TXT", "v=spf1 -all"},
      {"changed in the zone", model("old", "www", "A", "192.0.2.1"),
       rec("new", "web.example.com.", "A", "192.0.2.2"), "web.example.com.", "A", "192.0.2.2"},
      {"a type never known", {.Domain = types::String::Known("example.com"), .Name = types::String::Known("www")},
       rec("new", "www.example.com.", "CNAME", "target.example.net."), "www", "CNAME", "target.example.net."},
  };
  // clang-format on
  for (auto& k : cases) {
    followRecord(k.m, k.zone);
    EXPECT_EQ(k.m.ID.ValueString(), "new") << k.what;
    EXPECT_EQ(k.m.Name.ValueString(), k.name) << k.what;
    EXPECT_EQ(k.m.Type.ValueString(), k.type) << k.what;
    EXPECT_EQ(k.m.Value.ValueString(), k.value) << k.what;
    EXPECT_EQ(k.m.TTL.ValueInt64(), k.zone.TTL) << k.what;
    EXPECT_EQ(k.m.Priority.ValueInt64(), k.zone.Priority) << k.what;
    EXPECT_TRUE(k.m.Simulated.IsKnown() && !k.m.Simulated.ValueBool()) << k.what;
  }

  // An import takes the record as the API writes it, in the zone's lower-case name.
  const dnsRecordModel imported =
      importedRecord(rec("r1", "www.example.com.", "MX", "mail.example.com.", 10), "Example.COM");
  EXPECT_EQ(imported.ID.ValueString(), "r1");
  EXPECT_EQ(imported.Domain.ValueString(), "example.com");
  EXPECT_EQ(imported.Name.ValueString(), "www.example.com.");
  EXPECT_EQ(describe(imported), "www.example.com. MX 10 mail.example.com.");
  EXPECT_EQ(describe(model("x", "www", "A", "192.0.2.1")), "www A 192.0.2.1");
}

// Which plans keep the record the state holds (its id stays), and which change its notation alone
// (nothing is sent).
TEST(KeepsRecord, TheSameRecordForTheAPI) {
  const dnsRecordModel prior = model("r1", "www", "A", "192.0.2.1");
  const auto with = [&](auto change) {
    dnsRecordModel m = prior;
    change(m);
    return m;
  };
  // clang-format off
  struct Case {
    const char* what;
    dnsRecordModel plan;
    bool keeps, notationOnly;
  } cases[] = {
      {"nothing changed", prior, true, true},
      {"the full name", with([](dnsRecordModel& m) { m.Name = types::String::Known("WWW.example.com."); }), true, true},
      {"the mapped address", with([](dnsRecordModel& m) { m.Value = types::String::Known("::ffff:192.0.2.1"); }), true, true},
      {"the TTL", with([](dnsRecordModel& m) { m.TTL = types::Int64::Known(300); }), true, false},
      {"a TTL not known yet", with([](dnsRecordModel& m) { m.TTL = types::Int64::Unknown(); }), true, false},
      {"the value", with([](dnsRecordModel& m) { m.Value = types::String::Known("192.0.2.2"); }), false, false},
      {"the priority", with([](dnsRecordModel& m) { m.Priority = types::Int64::Known(5); }), false, false},
      {"the type's letter case", with([](dnsRecordModel& m) { m.Type = types::String::Known("a"); }), false, false},
      {"the domain", with([](dnsRecordModel& m) { m.Domain = types::String::Known("example.org"); }), false, false},
      {"a value not known yet", with([](dnsRecordModel& m) { m.Value = types::String::Unknown(); }), false, false},
  };
  // clang-format on
  for (const auto& k : cases) {
    EXPECT_EQ(keepsRecord(k.plan, prior, false), k.keeps) << k.what;
    EXPECT_EQ(notationOnly(k.plan, prior), k.notationOnly) << k.what;
  }
  // A state that a refused change left without a record keeps none.
  dnsRecordModel none = prior;
  none.ID = types::String::Known("");
  EXPECT_FALSE(keepsRecord(prior, none, false));
  EXPECT_FALSE(notationOnly(prior, none));
}

TEST(SplitImportID, AtTheFirstSlash) {
  using parts = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(splitImportID("example.com/r1"), parts({"example.com", "r1"}));
  EXPECT_EQ(splitImportID("example.com/id/with/slash"), parts({"example.com", "id/with/slash"}));
  for (const char* bad : {"example.com", "/r1", "example.com/", "", "/"})
    EXPECT_EQ(splitImportID(bad), std::nullopt) << bad;
}

TEST(Addresses, TheFormsTheStandardsWrite) {
  EXPECT_TRUE(isIPv4Address("192.0.2.10"));
  EXPECT_FALSE(isIPv4Address("192.0.2.010"));
  EXPECT_FALSE(isIPv4Address("2001:db8::10"));
  EXPECT_TRUE(isIPv6Address("2001:db8::10"));
  EXPECT_TRUE(isIPv6Address("::ffff:192.0.2.1"));
  EXPECT_FALSE(isIPv6Address("192.0.2.10"));
  EXPECT_FALSE(isIPv6Address("fe80::1%eth0"));
}

// What a create leaves in the journal, and what a later run settles from it.
TEST(CreateJournal, TheRequestAndWhatAnEarlierRunLeft) {
  EXPECT_EQ(journalRequest("Example.COM", input(model("x", "WWW", "aaaa", "2001:db8::1", 5))),
            (nlohmann::json{{"domain", "example.com"},
                            {"name", "WWW"},
                            {"type", "AAAA"},
                            {"value", "2001:db8::1"},
                            {"ttl", 14400},
                            {"priority", 5}}));
  using nlohmann::json;
  // clang-format off
  struct Case {
    const char* what;
    std::optional<json> answer;
    json context;
    std::string answered;
    std::vector<std::string> before;
    bool left;
  } cases[] = {
      {"answered", json{{"id", "r1"}}, json{{"before", {"r0"}}}, "r1", {"r0"}, false},
      {"sent, never answered", std::nullopt, json{{"before", {"r0", "r2"}}}, "", {"r0", "r2"}, false},
      {"left for it", json{{"id", "r1"}}, json{{"left", true}}, "r1", {}, true},
      {"nothing of it", std::nullopt, nullptr, "", {}, false},
      // A journal edited by hand may hold anything: what is not of its type is not there.
      {"an id that is no text", json{{"id", 7}}, json{{"left", "yes"}, {"before", "r0"}}, "", {}, false},
      {"ids that are no texts", json::array({"r1"}), json{{"left", 1}, {"before", {7, "r0", nullptr}}}, "", {"r0"}, false},
  };
  // clang-format on
  for (const auto& k : cases) {
    const auto e = earlierCreate(framework::journal::Entry{.answer = k.answer, .context = k.context});
    EXPECT_EQ(e.answered, k.answered) << k.what;
    EXPECT_EQ(e.before, k.before) << k.what;
    EXPECT_EQ(e.left, k.left) << k.what;
  }
}

}  // namespace
}  // namespace provider
