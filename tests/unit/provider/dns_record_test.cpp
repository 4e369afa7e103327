#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/harness.h"
#include "provider/resource_dns_record.h"
#include "provider/resources.h"
#include "support/fake_api.h"

namespace provider {
namespace {

using framework::Value;
using nlohmann::json;
using testing::Harness;
using testing::Summaries;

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

// ---- the resource through the plugin server ----

// One zone behind the API fake, answering as the API does: the listing, and any write to it.
class fakeZone {
 public:
  std::string URL() const { return api_.URL(); }
  // The calls made, as "METHOD target".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& s : api_.Requests()) out.push_back(s.method + " " + s.target);
    return out;
  }
  json LastBody() {
    std::lock_guard lock(mu);
    return lastBody;
  }

  std::mutex mu;
  json records = json::array();
  int listStatus = 200, writeStatus = 200;
  bool simulated = false;
  std::string nextID = "new0000000000001";

 private:
  fake::Reply answer(const fake::Seen& s) {
    std::lock_guard lock(mu);
    if (!s.body.empty()) lastBody = json::parse(s.body);
    bool one = s.target.find("/dns/") != std::string::npos;
    if (s.method == "GET" && !one) {
      if (listStatus != 200) return failure(listStatus);
      return fake::OK(records);
    }
    if (writeStatus != 200) return failure(writeStatus);
    fake::Reply r;
    if (s.method == "DELETE") {
      r = fake::OK({{"deleted", true}});
    } else {
      json rec = json::parse(s.body);
      rec["id"] = nextID;
      rec["simulated"] = false;
      r = fake::OK(rec);
      r.status = s.method == "POST" ? 201 : 200;
    }
    if (simulated) r.headers.emplace_back("X-API-Simulated", "true");
    return r;
  }

  static fake::Reply failure(int status) {
    std::string code = status == 404 ? "domain_not_found" : status == 403 ? "insufficient_scope" : "invalid_record";
    return {status, json{{"error", {{"code", code}, {"message", "refused"}, {"correlation_id", "c-1"}}}}.dump(), {}};
  }

  json lastBody;
  fake::API api_{[this](const fake::Seen& s) { return answer(s); }};
};

const std::string kType = "quillbay_dns_record";

json apiRecord(std::string id, std::string name, std::string type, std::string value, int64_t ttl = 14400,
               int64_t priority = 0, bool readOnly = false) {
  return {{"id", id},   {"name", name},         {"type", type},         {"value", value},
          {"ttl", ttl}, {"priority", priority}, {"read_only", readOnly}};
}

struct dnsHarness {
  fakeZone api;
  Harness h{testing::NewClient(api.URL()), {NewDNSRecordResource}};
  framework::Type t = h.resourceType(kType);

  // A state as an earlier apply would have left it.
  Value state(std::string id, std::string name, std::string type, std::string value, bool simulated = false,
              int64_t ttl = 14400, int64_t priority = 0) {
    return Harness::Object(t, {{"id", Value::String(id)},
                               {"domain", Value::String("example.com")},
                               {"name", Value::String(name)},
                               {"type", Value::String(type)},
                               {"value", Value::String(value)},
                               {"ttl", Value::Int(ttl)},
                               {"priority", Value::Int(priority)},
                               {"simulated", Value::Bool(simulated)}});
  }
  std::string str(const Value& obj, const std::string& name) { return Harness::Attr(t, obj, name).AsString(); }
  const Value& attr(const Value& obj, const std::string& name) { return Harness::Attr(t, obj, name); }
};

TEST(DNSRecordResource, CreateSendsTheConfigurationAndKeepsTheAnswersId) {
  for (bool simulated : {false, true}) {
    dnsHarness d;
    d.api.simulated = simulated;
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String("A")},
                                         {"value", Value::String("192.0.2.1")}});
    auto r = d.h.Create(kType, config);
    ASSERT_FALSE(r.diags.HasError()) << Summaries(r.diags)[0];
    EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"POST /v1/domains/example.com/dns"});
    EXPECT_EQ(d.api.LastBody(),
              (json{{"name", "www"}, {"type", "A"}, {"value", "192.0.2.1"}, {"ttl", 14400}, {"priority", 0}}));
    EXPECT_EQ(d.str(r.state, "id"), "new0000000000001");
    EXPECT_EQ(d.str(r.state, "name"), "www");
    EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(simulated)));
    EXPECT_TRUE(r.diags.empty());
  }
}

TEST(DNSRecordResource, CreateFailureWritesNoState) {
  dnsHarness d;
  d.api.writeStatus = 422;
  Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                       {"name", Value::String("www")},
                                       {"type", Value::String("A")},
                                       {"value", Value::String("192.0.2.1")}});
  auto r = d.h.Create(kType, config);
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not create the DNS record"});
  EXPECT_TRUE(r.state.IsNull());
}

TEST(DNSRecordResource, ReadFollowsTheRecord) {
  // clang-format off
  struct Case {
    const char* what;
    json zone;
    Value (*prior)(dnsHarness&);
    // Expected attributes of the state after the read; empty: the resource leaves the state.
    std::map<std::string, Value> want;
  } cases[] = {
      {"id changed outside Terraform: found by content, the state takes the new id",
       json::array({apiRecord("other", "mail.example.com.", "A", "192.0.2.1"),
                    apiRecord("fresh", "www.example.com.", "A", "192.0.2.1", 600)}),
       [](dnsHarness& d) { return d.state("old", "www", "A", "192.0.2.1"); },
       {{"id", Value::String("fresh")}, {"name", Value::String("www")}, {"value", Value::String("192.0.2.1")},
        {"ttl", Value::Int(600)}, {"simulated", Value::Bool(false)}}},
      {"the API's written forms keep the configured ones",
       json::array({apiRecord("t1", "example.com.", "TXT", "\"v=spf1 -all\"", 14400)}),
       [](dnsHarness& d) { return d.state("t1", "@", "TXT", "v=spf1 -all"); },
       {{"id", Value::String("t1")}, {"name", Value::String("@")}, {"value", Value::String("v=spf1 -all")},
        {"type", Value::String("TXT")}}},
      {"found by id under another name and value: the API's forms come in",
       json::array({apiRecord("r1", "api.example.com.", "CNAME", "elsewhere.example.net.", 300)}),
       [](dnsHarness& d) { return d.state("r1", "www", "CNAME", "target.example.net"); },
       {{"id", Value::String("r1")}, {"name", Value::String("api.example.com.")},
        {"value", Value::String("elsewhere.example.net.")}, {"ttl", Value::Int(300)}}},
      {"a simulated record that now matches turns real",
       json::array({apiRecord("real1", "www.example.com.", "A", "192.0.2.1")}),
       [](dnsHarness& d) { return d.state("sim1", "www", "A", "192.0.2.1", true); },
       {{"id", Value::String("real1")}, {"simulated", Value::Bool(false)}}},
      {"the type's letter case follows the API only when it differs in more than case",
       json::array({apiRecord("m1", "example.com.", "MX", "mail.example.com.", 3600, 10)}),
       [](dnsHarness& d) { return d.state("m1", "@", "mx", "mail.example.com", false, 14400, 10); },
       {{"type", Value::String("mx")}, {"ttl", Value::Int(3600)}, {"priority", Value::Int(10)}}},
      {"deleted outside Terraform: the resource leaves the state",
       json::array({apiRecord("x", "www.example.com.", "A", "192.0.2.2")}),
       [](dnsHarness& d) { return d.state("old", "www", "A", "192.0.2.1"); }, {}},
      {"a read-only record of the same content is not adopted",
       json::array({apiRecord("ro", "www.example.com.", "A", "192.0.2.1", 14400, 0, true)}),
       [](dnsHarness& d) { return d.state("old", "www", "A", "192.0.2.1"); }, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api.records = c.zone;
    Value prior = c.prior(d);
    auto r = d.h.server.ReadResource(d.h.ctx, kType, prior);
    EXPECT_TRUE(r.diags.empty()) << c.what;
    EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"GET /v1/domains/example.com/dns"}) << c.what;
    if (c.want.empty()) {
      EXPECT_TRUE(r.state.IsNull()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.state.IsNull()) << c.what;
    for (const auto& [name, v] : c.want)
      EXPECT_TRUE(d.attr(r.state, name).Equal(v))
          << c.what << ": " << name << " = " << d.attr(r.state, name).AsString();
  }
}

TEST(DNSRecordResource, ReadOfAMissingRecordOrZone) {
  // clang-format off
  struct Case {
    const char* what;
    int listStatus;
    bool simulated;
    bool kept;
    std::vector<std::string> diags;
  } cases[] = {
      {"simulated record not in the zone stays as it was", 200, true, true, {}},
      {"zone gone: a real record leaves", 404, false, false, {}},
      {"zone gone: a simulated record leaves too", 404, true, false, {}},
      {"any other failure is an error and keeps the state", 403, false, true, {"Could not read the DNS zone"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api.records = json::array({apiRecord("other", "www.example.com.", "A", "192.0.2.77")});
    d.api.listStatus = c.listStatus;
    Value prior = d.state("sim", "www", "A", "192.0.2.1", c.simulated);
    auto r = d.h.server.ReadResource(d.h.ctx, kType, prior);
    EXPECT_EQ(Summaries(r.diags), c.diags) << c.what;
    if (c.kept) {
      EXPECT_TRUE(r.state.Equal(prior)) << c.what;
    } else {
      EXPECT_TRUE(r.state.IsNull()) << c.what;
    }
  }
}

// The refreshes of the records of one zone share a listing of it; a change made in between is
// read back by the next refresh.
TEST(DNSRecordResource, RefreshesOfOneZoneShareItsListing) {
  dnsHarness d;
  d.api.records = json::array(
      {apiRecord("r1", "www.example.com.", "A", "192.0.2.1"), apiRecord("r2", "mail.example.com.", "A", "192.0.2.2")});
  Value www = d.state("r1", "www", "A", "192.0.2.1");
  Value mail = d.state("r2", "mail", "A", "192.0.2.2");
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, www).state.IsNull());
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, mail).state.IsNull());
  EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"GET /v1/domains/example.com/dns"});

  {
    std::lock_guard lock(d.api.mu);
    d.api.records = json::array({apiRecord("r1", "www.example.com.", "A", "192.0.2.1")});
  }
  auto del = d.h.server.ApplyResourceChange(d.h.ctx, kType, mail, Value(), Value());
  ASSERT_TRUE(del.diags.empty());
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, www).state.IsNull());
  EXPECT_TRUE(d.h.server.ReadResource(d.h.ctx, kType, mail).state.IsNull());
  EXPECT_EQ(d.api.Requests(),
            (std::vector<std::string>{"GET /v1/domains/example.com/dns", "DELETE /v1/domains/example.com/dns/r2",
                                      "GET /v1/domains/example.com/dns"}));
}

TEST(DNSRecordResource, UpdateGoesToThePriorIdAndKeepsTheNewOne) {
  dnsHarness d;
  d.api.nextID = "after-change";
  Value prior = d.state("before-change", "www", "A", "192.0.2.1");
  Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                       {"name", Value::String("www")},
                                       {"type", Value::String("A")},
                                       {"value", Value::String("192.0.2.1")},
                                       {"ttl", Value::Int(300)}});
  auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
  ASSERT_FALSE(plan.diags.HasError());
  // The id may change, so the plan promises neither the old id nor the old mode.
  EXPECT_TRUE(d.attr(plan.planned, "id").IsUnknown());
  EXPECT_TRUE(d.attr(plan.planned, "simulated").IsUnknown());
  EXPECT_TRUE(plan.requiresReplace.empty());
  auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, plan.planned, config);
  ASSERT_TRUE(r.diags.empty()) << Summaries(r.diags)[0];
  EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"PUT /v1/domains/example.com/dns/before-change"});
  EXPECT_EQ(d.api.LastBody(),
            (json{{"name", "www"}, {"type", "A"}, {"value", "192.0.2.1"}, {"ttl", 300}, {"priority", 0}}));
  EXPECT_EQ(d.str(r.state, "id"), "after-change");
  EXPECT_TRUE(d.attr(r.state, "ttl").Equal(Value::Int(300)));
  EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(false)));
}

TEST(DNSRecordResource, UpdateOfASimulatedRecordCallsNothing) {
  dnsHarness d;
  Value prior = d.state("sim-id", "www", "A", "192.0.2.1", true);
  Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                       {"name", Value::String("www")},
                                       {"type", Value::String("A")},
                                       {"value", Value::String("192.0.2.9")}});
  auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
  ASSERT_FALSE(plan.diags.HasError());
  auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, plan.planned, config);
  EXPECT_TRUE(r.diags.empty());
  EXPECT_TRUE(d.api.Requests().empty());
  EXPECT_EQ(d.str(r.state, "id"), "sim-id");
  EXPECT_EQ(d.str(r.state, "value"), "192.0.2.9");
  EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(true)));
}

TEST(DNSRecordResource, UpdateFailureIsAnError) {
  dnsHarness d;
  d.api.writeStatus = 422;
  Value prior = d.state("r1", "www", "A", "192.0.2.1");
  Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                       {"name", Value::String("www")},
                                       {"type", Value::String("A")},
                                       {"value", Value::String("192.0.2.1")},
                                       {"ttl", Value::Int(1)}});
  auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
  auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, plan.planned, config);
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not change the DNS record"});
}

TEST(DNSRecordResource, TypeOrDomainChangeReplaces) {
  dnsHarness d;
  Value prior = d.state("r1", "www", "A", "192.0.2.1");
  for (auto [attr, v] : {std::pair{"type", "AAAA"}, std::pair{"domain", "example.org"}}) {
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String("A")},
                                         {"value", Value::String("192.0.2.1")}});
    config.attr(size_t(d.t.attrIndex(attr))) = Value::String(v);
    auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
    ASSERT_FALSE(plan.diags.HasError()) << attr;
    ASSERT_EQ(plan.requiresReplace.size(), 1u) << attr;
    EXPECT_EQ(plan.requiresReplace[0], framework::Path::Root(attr));
  }
}

TEST(DNSRecordResource, TypeMustBeOneOfTheWordsInCapitals) {
  dnsHarness d;
  for (auto [type, ok] : {std::pair{"A", true}, std::pair{"CAA", true}, std::pair{"a", false}, std::pair{"SOA", false},
                          std::pair{" A", false}}) {
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String(type)},
                                         {"value", Value::String("192.0.2.1")}});
    auto diags = d.h.server.ValidateResourceConfig(kType, config);
    EXPECT_EQ(diags.HasError(), !ok) << type;
  }
}

TEST(DNSRecordResource, Delete) {
  // clang-format off
  struct Case {
    const char* what;
    bool simulated;
    int status;
    std::vector<std::string> calls;
    std::vector<std::string> diags;
  } cases[] = {
      {"a real record is deleted", false, 200, {"DELETE /v1/domains/example.com/dns/r%2F1"}, {}},
      {"a record already gone counts as deleted", false, 404, {"DELETE /v1/domains/example.com/dns/r%2F1"}, {}},
      {"a refusal is an error", false, 403, {"DELETE /v1/domains/example.com/dns/r%2F1"},
       {"Could not delete the DNS record"}},
      {"a simulated record calls nothing", true, 200, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api.writeStatus = c.status;
    Value prior = d.state("r/1", "www", "A", "192.0.2.1", c.simulated);
    auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, Value(), Value());
    EXPECT_EQ(d.api.Requests(), c.calls) << c.what;
    EXPECT_EQ(Summaries(r.diags), c.diags) << c.what;
    EXPECT_EQ(r.state.IsNull(), c.diags.empty()) << c.what;
  }
}

TEST(DNSRecordResource, ImportIds) {
  // clang-format off
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> diags;
    std::string detail;
  } cases[] = {
      {"example.com", {}, {"Invalid import id"}, "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."},
      {"/r1", {}, {"Invalid import id"}, "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."},
      {"example.com/", {}, {"Invalid import id"}, "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."},
      {"", {}, {"Invalid import id"}, "Use domain/record_id, such as example.com/a1b2c3d4e5f60718."},
      {"Example.COM/nope", {"GET /v1/domains/example.com/dns"}, {"Record not found"},
       "There is no record nope in the zone of Example.COM."},
      // The id is compared byte for byte.
      {"example.com/R1", {"GET /v1/domains/example.com/dns"}, {"Record not found"},
       "There is no record R1 in the zone of example.com."},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api.records = json::array({apiRecord("r1", "www.example.com.", "A", "192.0.2.1")});
    auto r = d.h.server.ImportResourceState(d.h.ctx, kType, c.id);
    EXPECT_EQ(d.api.Requests(), c.calls) << c.id;
    ASSERT_EQ(Summaries(r.diags), c.diags) << c.id;
    EXPECT_EQ(r.diags[0].detail, c.detail) << c.id;
  }
}

TEST(DNSRecordResource, ImportTakesTheRecordAsTheAPIWritesIt) {
  dnsHarness d;
  d.api.records = json::array({apiRecord("soa", "example.com.", "SOA", "x", 3600, 0, true),
                               apiRecord("id/with/slash", "example.com.", "MX", "mail.example.com.", 3600, 10)});
  auto r = d.h.server.ImportResourceState(d.h.ctx, kType, "Example.COM/id/with/slash");
  ASSERT_TRUE(r.diags.empty()) << Summaries(r.diags)[0];
  EXPECT_EQ(d.str(r.state, "id"), "id/with/slash");
  EXPECT_EQ(d.str(r.state, "domain"), "example.com");
  EXPECT_EQ(d.str(r.state, "name"), "example.com.");
  EXPECT_EQ(d.str(r.state, "type"), "MX");
  EXPECT_EQ(d.str(r.state, "value"), "mail.example.com.");
  EXPECT_TRUE(d.attr(r.state, "ttl").Equal(Value::Int(3600)));
  EXPECT_TRUE(d.attr(r.state, "priority").Equal(Value::Int(10)));
  EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(false)));

  // The refresh that follows finds it by its id and changes nothing.
  auto read = d.h.server.ReadResource(d.h.ctx, kType, r.state);
  EXPECT_TRUE(read.diags.empty());
  EXPECT_TRUE(read.state.Equal(r.state));

  // Letter case as Unicode has it.
  auto u = d.h.server.ImportResourceState(d.h.ctx, kType, "\xc3\x89XAMPLE.com/id/with/slash");
  ASSERT_TRUE(u.diags.empty()) << Summaries(u.diags)[0];
  EXPECT_EQ(d.str(u.state, "domain"), "\xc3\xa9xample.com");
}

// A record the API marks read-only could never be changed or deleted: importing it is refused
// and writes no state.
TEST(DNSRecordResource, ImportOfAReadOnlyRecordIsRefused) {
  dnsHarness d;
  d.api.records = json::array({apiRecord("ns1", "example.com.", "NS", "ns1.quillbay.net.", 3600, 0, true)});
  auto r = d.h.server.ImportResourceState(d.h.ctx, kType, "example.com/ns1");
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"Read-only record"});
  EXPECT_EQ(r.diags[0].detail.rfind("The API marks the record ns1 in the zone of example.com as read-only", 0), 0u)
      << r.diags[0].detail;
  EXPECT_TRUE(r.state.IsNull());
  EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"GET /v1/domains/example.com/dns"});
}

// Values the DNS standards rule out fail validation; everything else is the API's to judge.
TEST(DNSRecordResource, ValuesThatCanNeverBeValid) {
  dnsHarness d;
  // clang-format off
  struct Case {
    std::string domain, type, value;
    std::vector<std::string> errors;  // "path: summary"
  } cases[] = {
      {"example.com", "A", "192.0.2.1", {}},
      {" Example.COM ", "AAAA", "2001:db8::1", {}},
      {"example.com.", "AAAA", "::ffff:192.0.2.1", {}},
      {"xn--caf-dma.example", "TXT", "anything at all", {}},
      {"caf\xc3\xa9.example", "CNAME", "not checked", {}},
      {"example.com", "A", "192.0.2.1 ", {"value: Invalid IPv4 address"}},
      {"example.com", "A", "2001:db8::1", {"value: Invalid IPv4 address"}},
      {"example.com", "A", "192.0.2", {"value: Invalid IPv4 address"}},
      {"example.com", "A", "www.example.com", {"value: Invalid IPv4 address"}},
      {"example.com", "AAAA", "192.0.2.1", {"value: Invalid IPv6 address"}},
      {"example.com", "AAAA", "fe80::1%eth0", {"value: Invalid IPv6 address"}},
      {"https://example.com", "A", "192.0.2.1", {"domain: Invalid domain name"}},
      {"my domain.com", "MX", "mail", {"domain: Invalid domain name"}},
      {"example..com", "MX", "mail", {"domain: Invalid domain name"}},
      {"", "MX", "mail", {"domain: Invalid domain name"}},
      {std::string(250, 'a') + ".com", "MX", "mail", {"domain: Invalid domain name"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    Value config = Harness::Object(d.t, {{"domain", Value::String(c.domain)},
                                         {"name", Value::String("www")},
                                         {"type", Value::String(c.type)},
                                         {"value", Value::String(c.value)}});
    std::vector<std::string> got;
    for (const auto& x : d.h.server.ValidateResourceConfig(kType, config))
      got.push_back((x.path ? x.path->String() + ": " : "") + x.summary);
    EXPECT_EQ(got, c.errors) << c.domain << " " << c.type << " " << c.value;
  }
  // Values not known yet are not judged.
  Value unknown = Harness::Object(d.t, {{"domain", Value::Unknown()},
                                        {"name", Value::String("www")},
                                        {"type", Value::Unknown()},
                                        {"value", Value::String("not an address")}});
  EXPECT_TRUE(d.h.server.ValidateResourceConfig(kType, unknown).empty());
}

TEST(DNSRecordResource, ImportOfAZoneThatCannotBeReadIsAnError) {
  dnsHarness d;
  d.api.listStatus = 404;
  auto r = d.h.server.ImportResourceState(d.h.ctx, kType, "example.com/r1");
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not read the DNS zone"});
}

// Each operation names every permission it lacks, and only those: a refresh only reads, a create
// reads and writes.
TEST(DNSRecordResource, KeyWithoutDNSPermissions) {
  fakeZone api;
  Harness h(testing::NewClient(api.URL(), {"vps:read", "vps:write"}), {NewDNSRecordResource});
  Value prior =
      Harness::Object(h.resourceType(kType), {{"id", Value::String("r1")}, {"domain", Value::String("example.com")}});
  auto r = h.server.ReadResource(h.ctx, kType, prior);
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"API key without the needed permissions"});
  EXPECT_EQ(r.diags[0].detail.rfind("The API key does not have dns:read, which quillbay_dns_record needs.", 0), 0u)
      << r.diags[0].detail;
  auto created = h.Create(kType, Harness::Object(h.resourceType(kType), {{"domain", Value::String("example.com")},
                                                                         {"name", Value::String("www")},
                                                                         {"type", Value::String("A")},
                                                                         {"value", Value::String("192.0.2.1")}}));
  ASSERT_EQ(Summaries(created.diags), std::vector<std::string>{"API key without the needed permissions"});
  EXPECT_EQ(created.diags[0].detail.rfind("The API key does not have dns:read, dns:write, which quillbay_dns_record "
                                          "needs.",
                                          0),
            0u)
      << created.diags[0].detail;
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace provider
