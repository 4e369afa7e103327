#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/data_sources.h"
#include "provider/dns_record_model.h"
#include "provider/harness.h"
#include "provider/resources.h"
#include "support/fake_api.h"

namespace provider {
namespace {

using framework::Severity;
using framework::Value;
using nlohmann::json;
using testing::Harness;
using testing::Summaries;

// ---- the resource through the plugin server ----

// One zone as the API holds it, and how the API answers for it: the listing, and any write to it.
struct zoneState {
  std::mutex mu;
  json records = json::array();
  int listStatus = 200, writeStatus = 200;
  bool simulated = false;
  std::string nextID = "new0000000000001";
  // Answers a create in place of the above, under mu; it may change records.
  std::function<fake::Reply(zoneState& z, const json& body)> onCreate;
  json lastBody;

  fake::Reply answer(const fake::Seen& s) {
    std::lock_guard lock(mu);
    if (!s.body.empty()) lastBody = json::parse(s.body);
    bool one = s.target.find("/dns/") != std::string::npos;
    if (s.method == "GET" && !one) {
      if (listStatus != 200) return failure(listStatus);
      return fake::OK(records);
    }
    if (s.method == "POST" && onCreate) return onCreate(*this, json::parse(s.body));
    if (writeStatus != 200) return failure(writeStatus);
    // The record the request names, and what it becomes: the API keeps its id unless its name,
    // value or priority change.
    const std::string id = one ? s.target.substr(s.target.find("/dns/") + 5) : "";
    auto held = std::find_if(records.begin(), records.end(), [&](const json& r) { return r["id"] == id; });
    fake::Reply r;
    if (s.method == "DELETE") {
      if (held != records.end() && !simulated) records.erase(held);
      r = fake::OK({{"deleted", true}});
    } else {
      json rec = json::parse(s.body);
      const bool same =
          held != records.end() &&
          sameRecordName((*held)["name"].get<std::string>(), rec["name"].get<std::string>(), "example.com") &&
          sameRecordValue(rec["type"].get<std::string>(), (*held)["value"].get<std::string>(),
                          rec["value"].get<std::string>()) &&
          (*held)["priority"] == rec["priority"];
      rec["id"] = same ? id : nextID;
      rec["read_only"] = false;
      if (!simulated) {
        if (held != records.end())
          *held = rec;
        else
          records.push_back(rec);
      }
      rec["simulated"] = false;
      r = fake::OK(rec);
      r.status = s.method == "POST" ? 201 : 200;
    }
    if (simulated) r.headers.emplace_back("X-API-Simulated", "true");
    return r;
  }

  // Builds an error in the API's envelope, with a code chosen by status: 404 gives
  // domain_not_found, 403 insufficient_scope, and anything else, such as the 422 used here,
  // invalid_record. Tests that need another code, such as duplicate_record, use fake::Fail from
  // onCreate.
  static fake::Reply failure(int status) {
    std::string code = status == 404 ? "domain_not_found" : status == 403 ? "insufficient_scope" : "invalid_record";
    // nlohmann::json reads a braced list as an object when each element is a pair that starts with
    // a string. Removing a level of braces can turn the object into an array without a compile
    // error.
    return {status, json{{"error", {{"code", code}, {"message", "refused"}, {"correlation_id", "c-1"}}}}.dump(), {}};
  }
};

// The zone behind the API fake. Its state belongs to the fake's handler, so it lives as long as
// any handler can run; the test reaches it through ->.
class fakeZone {
 public:
  std::string URL() const { return api_.URL(); }
  // The calls made, as "METHOD target".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& s : api_.Requests()) out.push_back(s.method + " " + s.target);
    return out;
  }
  // The writes made, as "METHOD target".
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& s : api_.Requests())
      if (s.method != "GET") out.push_back(s.method + " " + s.target);
    return out;
  }
  json LastBody() {
    std::lock_guard lock(state_->mu);
    return state_->lastBody;
  }
  zoneState* operator->() { return state_.get(); }

 private:
  std::shared_ptr<zoneState> state_ = std::make_shared<zoneState>();
  fake::API api_{[state = state_](const fake::Seen& s) { return state->answer(s); }};
};

const std::string kType = "quillbay_dns_record";

// Builds a record as JSON in the form of the API's listing, where names are full and end in a dot.
// Here ttl comes before priority, unlike in rec above. The argument readOnly becomes the key
// read_only.
json apiRecord(std::string id, std::string name, std::string type, std::string value, int64_t ttl = 14400,
               int64_t priority = 0, bool readOnly = false) {
  return {{"id", id},   {"name", name},         {"type", type},         {"value", value},
          {"ttl", ttl}, {"priority", priority}, {"read_only", readOnly}};
}

// The order of the members is the order of construction: the client needs the URL of a running
// fake, and the type is looked up in a server that already has the resource. On the way out the
// server goes before the API it talks to.
struct dnsHarness {
  fakeZone api;
  Harness h{testing::NewClient(api.URL()), {NewDNSRecordResource}};
  framework::Type t = h.resourceType(kType);

  // A state as an earlier apply would have left it.
  Value state(std::string id, std::string name, std::string type, std::string value, bool simulated = false,
              int64_t ttl = 14400, int64_t priority = 0) {
    // Fills in every attribute, as a state after an apply has them, with the domain fixed to
    // example.com. The optional arguments start with simulated, then ttl and priority, so a case
    // that needs a priority has to spell out the other two.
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
  // For attributes that are not strings or may be unknown, which are compared with Equal or asked
  // with IsUnknown. str is the short form for strings.
  const Value& attr(const Value& obj, const std::string& name) { return Harness::Attr(t, obj, name); }
};

TEST(DNSRecordResource, CreateSendsTheConfigurationAndKeepsTheAnswersId) {
  for (bool simulated : {false, true}) {
    dnsHarness d;
    d.api->simulated = simulated;
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String("A")},
                                         {"value", Value::String("192.0.2.1")}});
    auto r = d.h.Create(kType, config);
    ASSERT_FALSE(r.diags.HasError()) << Summaries(r.diags)[0];
    EXPECT_EQ(d.api.Writes(), std::vector<std::string>{"POST /v1/domains/example.com/dns"});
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
  d.api->writeStatus = 422;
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
       json::array({apiRecord("x", "mail.example.com.", "A", "192.0.2.1")}),
       [](dnsHarness& d) { return d.state("old", "www", "A", "192.0.2.1"); }, {}},
      {"a read-only record of the same content is not adopted",
       json::array({apiRecord("ro", "www.example.com.", "A", "192.0.2.1", 14400, 0, true)}),
       [](dnsHarness& d) { return d.state("old", "www", "A", "192.0.2.1"); }, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api->records = c.zone;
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
    d.api->records = json::array({apiRecord("other", "www.example.com.", "A", "192.0.2.77")});
    d.api->listStatus = c.listStatus;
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
  d.api->records = json::array(
      {apiRecord("r1", "www.example.com.", "A", "192.0.2.1"), apiRecord("r2", "mail.example.com.", "A", "192.0.2.2")});
  Value www = d.state("r1", "www", "A", "192.0.2.1");
  Value mail = d.state("r2", "mail", "A", "192.0.2.2");
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, www).state.IsNull());
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, mail).state.IsNull());
  EXPECT_EQ(d.api.Requests(), std::vector<std::string>{"GET /v1/domains/example.com/dns"});

  {
    std::lock_guard lock(d.api->mu);
    d.api->records = json::array({apiRecord("r1", "www.example.com.", "A", "192.0.2.1")});
  }
  auto del = d.h.server.ApplyResourceChange(d.h.ctx, kType, mail, Value(), Value());
  ASSERT_TRUE(del.diags.empty());
  EXPECT_FALSE(d.h.server.ReadResource(d.h.ctx, kType, www).state.IsNull());
  EXPECT_TRUE(d.h.server.ReadResource(d.h.ctx, kType, mail).state.IsNull());
  EXPECT_EQ(d.api.Requests(),
            (std::vector<std::string>{"GET /v1/domains/example.com/dns", "DELETE /v1/domains/example.com/dns/r2",
                                      "GET /v1/domains/example.com/dns"}));
}

// The plan promises the id that the apply gives: the record's own while its name, value and
// priority stay (a new TTL), unknown when one of them changes (the API gives a new id then).
TEST(DNSRecordResource, UpdateGoesToThePriorIdAndThePlanSaysWhichIdComesBack) {
  struct Case {
    const char* what;
    const char* value;
    int64_t ttl;
    const char* id;  // nullptr: unknown in the plan
  } cases[] = {
      {"a new TTL keeps the record", "192.0.2.1", 300, "before-change"},
      {"a new value gives it a new id", "192.0.2.2", 14400, nullptr},
  };
  for (const auto& c : cases) {
    dnsHarness d;
    d.api->nextID = "after-change";
    d.api->records = json::array({apiRecord("before-change", "www", "A", "192.0.2.1")});
    Value prior = d.state("before-change", "www", "A", "192.0.2.1");
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String("A")},
                                         {"value", Value::String(c.value)},
                                         {"ttl", Value::Int(c.ttl)}});
    auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
    ASSERT_FALSE(plan.diags.HasError()) << c.what;
    if (c.id)
      EXPECT_EQ(d.str(plan.planned, "id"), c.id) << c.what;
    else
      EXPECT_TRUE(d.attr(plan.planned, "id").IsUnknown()) << c.what;
    EXPECT_TRUE(plan.requiresReplace.empty());
    auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, plan.planned, config);
    ASSERT_TRUE(r.diags.empty()) << c.what << ": " << Summaries(r.diags)[0];
    EXPECT_EQ(d.api.Writes(), std::vector<std::string>{"PUT /v1/domains/example.com/dns/before-change"}) << c.what;
    EXPECT_EQ(d.api.LastBody(),
              (json{{"name", "www"}, {"type", "A"}, {"value", c.value}, {"ttl", c.ttl}, {"priority", 0}}));
    EXPECT_EQ(d.str(r.state, "id"), c.id ? c.id : "after-change") << c.what;
    EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(false)));
  }
}

// A simulated record does not exist at the API, so there is no id to send a change to. The update
// takes the new value into the state, keeps the id and the simulated mark, and makes no request.
// Planning already asks for nothing, as the request list covers both steps.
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
  d.api->writeStatus = 422;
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

// An update goes to a path made of the domain and the id and cannot move a record to another zone,
// and a change of type is likewise handled as a new record. The plan must name the one attribute
// that is the reason.
TEST(DNSRecordResource, TypeOrDomainChangeReplaces) {
  dnsHarness d;
  Value prior = d.state("r1", "www", "A", "192.0.2.1");
  for (auto [attr, v] : {std::pair{"type", "AAAA"}, std::pair{"domain", "example.org"}}) {
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String("A")},
                                         {"value", Value::String("192.0.2.1")}});
    // Overwrites one attribute of an otherwise unchanged configuration, found by its position in
    // the type. The pair AAAA with an IPv4 value would not pass validation, but only the plan is
    // asked here.
    config.attr(size_t(d.t.attrIndex(attr))) = Value::String(v);
    auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
    ASSERT_FALSE(plan.diags.HasError()) << attr;
    // Exactly one path: the attributes that stayed the same must not be listed. The size is
    // asserted first because the next line reads the first element.
    ASSERT_EQ(plan.requiresReplace.size(), 1u) << attr;
    EXPECT_EQ(plan.requiresReplace[0], framework::Path::Root(attr));
  }
}

TEST(DNSRecordResource, TypeMustBeOneOfTheWordsInCapitals) {
  dnsHarness d;
  // "a" and " A" show that validation neither folds case nor trims, although the comparisons
  // earlier do. SOA is refused as a type to configure, while a zone's listing may well contain
  // such a record.
  for (auto [type, ok] : {std::pair{"A", true}, std::pair{"CAA", true}, std::pair{"a", false}, std::pair{"SOA", false},
                          std::pair{" A", false}}) {
    Value config = Harness::Object(d.t, {{"domain", Value::String("example.com")},
                                         {"name", Value::String("www")},
                                         {"type", Value::String(type)},
                                         {"value", Value::String("192.0.2.1")}});
    // The value stays an IPv4 address for CAA too. That passes, so the only error that can turn up
    // in this loop is the one about the type.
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
    d.api->writeStatus = c.status;
    Value prior = d.state("r/1", "www", "A", "192.0.2.1", c.simulated);
    auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, Value(), Value());
    EXPECT_EQ(d.api.Writes(), c.calls) << c.what;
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
    d.api->records = json::array({apiRecord("r1", "www.example.com.", "A", "192.0.2.1")});
    auto r = d.h.server.ImportResourceState(d.h.ctx, kType, c.id);
    EXPECT_EQ(d.api.Requests(), c.calls) << c.id;
    ASSERT_EQ(Summaries(r.diags), c.diags) << c.id;
    EXPECT_EQ(r.diags[0].detail, c.detail) << c.id;
  }
}

TEST(DNSRecordResource, ImportTakesTheRecordAsTheAPIWritesIt) {
  dnsHarness d;
  d.api->records = json::array({apiRecord("soa", "example.com.", "SOA", "x", 3600, 0, true),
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
  d.api->records = json::array({apiRecord("ns1", "example.com.", "NS", "ns1.quillbay.net.", 3600, 0, true)});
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
    // Domains are tried in both directions: blanks at the ends, capitals and letters beyond ASCII
    // pass, while a scheme, an inner blank, an empty label or an empty name does not. The long one
    // has 250 + 4 = 254 characters, one more than a domain name may have in text form, and its
    // first label is also far beyond the limit of 63.
    std::string domain, type, value;
    std::vector<std::string> errors;  // "path: summary"
  } cases[] = {
      {"example.com", "A", "192.0.2.1", {}},
      {" Example.COM ", "AAAA", "2001:db8::1", {}},
      {"example.com", "AAAA", "::ffff:192.0.2.1", {}},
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
      // The zone is named without the final dot; a value may have one.
      {"example.com.", "MX", "mail.example.com.", {"domain: Invalid domain name"}},
      {"example.com", "MX", "mail.example.com.", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    Value config = Harness::Object(d.t, {{"domain", Value::String(c.domain)},
                                         {"name", Value::String("www")},
                                         {"type", Value::String(c.type)},
                                         {"value", Value::String(c.value)}});
    std::vector<std::string> got;
    // A diagnostic may come without a path, in which case only its summary is taken. With one, the
    // entry reads like "value: Invalid IPv4 address", so the check also covers which attribute the
    // error is attached to.
    for (const auto& x : d.h.server.ValidateResourceConfig(kType, config))
      got.push_back((x.path ? x.path->String() + ": " : "") + x.summary);
    // The complete lists are compared, so a second error for the same mistake fails the case as
    // well as a missing one.
    EXPECT_EQ(got, c.errors) << c.domain << " " << c.type << " " << c.value;
  }
  // Values not known yet are not judged.
  Value unknown = Harness::Object(d.t, {{"domain", Value::Unknown()},
                                        {"name", Value::String("www")},
                                        {"type", Value::Unknown()},
                                        {"value", Value::String("not an address")}});
  // With the type unknown there is no rule to hold the value against, so "not an address" has to
  // pass: it may turn out to be a text. An error here would stop configurations whose type or
  // domain comes from another resource.
  EXPECT_TRUE(d.h.server.ValidateResourceConfig(kType, unknown).empty());
}

TEST(DNSRecordResource, ImportOfAZoneThatCannotBeReadIsAnError) {
  dnsHarness d;
  d.api->listStatus = 404;
  auto r = d.h.server.ImportResourceState(d.h.ctx, kType, "example.com/r1");
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not read the DNS zone"});
}

// ---- a change of form alone ----

TEST(DNSRecordResource, UpdateOfTheFormAloneCallsNothing) {
  // clang-format off
  struct Case {
    const char* what;
    Value (*prior)(dnsHarness&);
    std::map<std::string, Value> config;
    bool sent;
  } cases[] = {
      {"relative name for the API's full one",
       [](dnsHarness& d) { return d.state("r1", "www.example.com.", "A", "192.0.2.1"); },
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}}, false},
      {"@ for the apex, a text without its quotes",
       [](dnsHarness& d) { return d.state("r1", "example.com.", "TXT", "\"v=spf1 -all\""); },
       {{"name", Value::String("@")}, {"type", Value::String("TXT")}, {"value", Value::String("v=spf1 -all")}}, false},
      {"a target without its final dot",
       [](dnsHarness& d) { return d.state("r1", "example.com.", "MX", "mail.example.com.", false, 14400, 10); },
       {{"name", Value::String("@")}, {"type", Value::String("MX")}, {"value", Value::String("mail.example.com")},
        {"priority", Value::Int(10)}}, false},
      {"a new value is sent",
       [](dnsHarness& d) { return d.state("r1", "www.example.com.", "A", "192.0.2.1"); },
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.2")}}, true},
      {"a new ttl is sent",
       [](dnsHarness& d) { return d.state("r1", "www.example.com.", "A", "192.0.2.1"); },
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")},
        {"ttl", Value::Int(300)}}, true},
      {"a new priority is sent",
       [](dnsHarness& d) { return d.state("r1", "example.com.", "MX", "mail.example.com.", false, 14400, 10); },
       {{"name", Value::String("@")}, {"type", Value::String("MX")}, {"value", Value::String("mail.example.com.")},
        {"priority", Value::Int(20)}}, true},
      {"another name is sent",
       [](dnsHarness& d) { return d.state("r1", "www.example.com.", "A", "192.0.2.1"); },
       {{"name", Value::String("www2")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api->nextID = "after-change";
    Value prior = c.prior(d);
    // The zone holds the record as the state has it.
    d.api->records = json::array({apiRecord("r1", d.str(prior, "name"), d.str(prior, "type"), d.str(prior, "value"),
                                            d.attr(prior, "ttl").AsInt(), d.attr(prior, "priority").AsInt())});
    std::map<std::string, Value> attrs = c.config;
    attrs.emplace("domain", Value::String("example.com"));
    Value config = Harness::Object(d.t, attrs);
    auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, prior, config, config);
    ASSERT_FALSE(plan.diags.HasError()) << c.what;
    auto r = d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, plan.planned, config);
    ASSERT_TRUE(r.diags.empty()) << c.what;
    EXPECT_EQ(d.api.Writes().size(), c.sent ? 1u : 0u) << c.what;
    // The state takes the configured form either way, and the id the record has.
    for (const auto& [name, v] : c.config) EXPECT_TRUE(d.attr(r.state, name).Equal(v)) << c.what << ": " << name;
    // The API gives a new id when the name, value or priority change, not for a TTL.
    const bool renamed = c.sent && !c.config.count("ttl");
    EXPECT_EQ(d.str(r.state, "id"), renamed ? "after-change" : "r1") << c.what;
    EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(false))) << c.what;
  }
}

// ---- a record lost from sight ----

TEST(DNSRecordResource, ALostRecordNamesTheRecordsOfItsNameAndType) {
  dnsHarness d;
  d.api->records = json::array({apiRecord("ns", "www.example.com.", "A", "192.0.2.50", 14400, 0, true),
                                apiRecord("mail1", "mail.example.com.", "A", "192.0.2.60"),
                                apiRecord("aaaa1", "www.example.com.", "AAAA", "2001:db8::1"),
                                apiRecord("changed1", "WWW.example.com.", "A", "192.0.2.77")});
  auto r = d.h.server.ReadResource(d.h.ctx, kType, d.state("old1", "www", "A", "192.0.2.1"));
  EXPECT_TRUE(r.state.IsNull());
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"DNS record not found"});
  EXPECT_EQ(r.diags[0].severity, framework::Severity::Warning);
  // Only the writable records of the same name and type: the read-only one, another name and
  // another type are left out.
  EXPECT_EQ(r.diags[0].detail,
            "Record old1 (www A 192.0.2.1) is no longer in the zone of example.com, neither under its id nor with its "
            "value, so it leaves the state and the next apply creates it again. The zone holds another www A record: "
            "192.0.2.77 (id changed1). If it is this record, changed outside Terraform, take it over instead: "
            "terraform state rm ADDRESS, then terraform import ADDRESS example.com/changed1; or delete it, so that "
            "the zone does not end up with both. Delete a record only if no other resource manages it: records of "
            "one name and type (round-robin addresses, several texts) are often managed each by a resource of its "
            "own.");

  // Several: each is named, and the command leaves the id to pick.
  {
    std::lock_guard lock(d.api->mu);
    d.api->records.push_back(apiRecord("changed2", "www.example.com.", "A", "192.0.2.78"));
  }
  d.h.clock.Advance(std::chrono::minutes(1));
  r = d.h.server.ReadResource(d.h.ctx, kType, d.state("old1", "www", "A", "192.0.2.1"));
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"DNS record not found"});
  EXPECT_NE(r.diags[0].detail.find("other www A records: 192.0.2.77 (id changed1), 192.0.2.78 (id changed2). If one "
                                   "of them is this record"),
            std::string::npos)
      << r.diags[0].detail;
  EXPECT_NE(r.diags[0].detail.find("terraform import ADDRESS example.com/ID with its id; or delete it"),
            std::string::npos)
      << r.diags[0].detail;
}

// ---- a create whose outcome is unknown ----

Value wwwConfig(dnsHarness& d, int64_t ttl = 14400) {
  // The configuration the create tests share. The ttl belongs to what makes a record the one asked
  // for: an equal record with a ttl of 300 is not taken over, as a case in the next table shows.
  return Harness::Object(d.t, {{"domain", Value::String("example.com")},
                               {"name", Value::String("www")},
                               {"type", Value::String("A")},
                               {"value", Value::String("192.0.2.1")},
                               {"ttl", Value::Int(ttl)}});
}

// The API makes the record and the answer is lost on the way (a 502 from a proxy in front of it).
fake::Reply madeButLost(zoneState& z, const json& body, const std::string& id) {
  z.records.push_back(apiRecord(id, body["name"].get<std::string>() + ".example.com.", body["type"], body["value"],
                                body["ttl"], body["priority"]));
  return fake::Fail(502, "bad_gateway", "upstream went away");
}

TEST(DNSRecordResource, ACreateWhoseAnswerIsLostIsSettledFromTheZone) {
  // clang-format off
  struct Case {
    const char* what;
    json zone;                                   // before the create
    fake::Reply (*create)(zoneState&, const json&);
    const char* settled;                         // the id in the state; nullptr: the create fails
    std::vector<std::string> summaries;
  } cases[] = {
      {"made, answer lost: the record it made is in the state", json::array(),
       [](zoneState& z, const json& b) { return madeButLost(z, b, "made1"); }, "made1",
       {"DNS record found after a lost answer"}},
      {"an equal record the zone held before is not the one it made",
       json::array({apiRecord("before1", "www.example.com.", "A", "192.0.2.1")}),
       [](zoneState& z, const json& b) { return madeButLost(z, b, "made1"); }, "made1",
       {"DNS record found after a lost answer"}},
      {"answer lost, nothing made yet: the next run looks again", json::array(),
       [](zoneState&, const json&) { return fake::Fail(502, "bad_gateway", "upstream went away"); }, nullptr,
       {"DNS record may have been made", "Could not create the DNS record"}},
      {"a refusal that tells is not settled", json::array(),
       [](zoneState&, const json&) { return fake::Fail(422, "invalid_record", "no"); }, nullptr,
       {"Could not create the DNS record"}},
      {"another conflict is not settled", json::array(),
       [](zoneState&, const json&) { return fake::Fail(409, "dns_management_disabled", "no"); }, nullptr,
       {"Could not create the DNS record"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    dnsHarness d;
    d.api->records = c.zone;
    d.api->onCreate = c.create;
    auto r = d.h.Create(kType, wwwConfig(d));
    EXPECT_EQ(Summaries(r.diags), c.summaries) << c.what;
    EXPECT_EQ(d.api.Writes(), std::vector<std::string>{"POST /v1/domains/example.com/dns"}) << c.what;
    if (!c.settled) {
      EXPECT_TRUE(r.state.IsNull()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.state.IsNull()) << c.what;
    EXPECT_EQ(d.str(r.state, "id"), c.settled) << c.what;
    EXPECT_EQ(d.str(r.state, "name"), "www") << c.what;
    EXPECT_TRUE(d.attr(r.state, "simulated").Equal(Value::Bool(false))) << c.what;
  }
}

// A zone that refuses equal records refuses the create of one it holds: that record may be
// another configuration's, or another resource's since an earlier run (the same block twice). It
// is never taken over; the error says which record it is and how to adopt it.
TEST(DNSRecordResource, AnEqualRecordInTheZoneIsNeverTakenOver) {
  dnsHarness d;
  d.api->records = json::array({apiRecord("held1", "www.example.com.", "A", "192.0.2.1", 300)});
  d.api->onCreate = [](zoneState&, const json&) {
    return fake::Fail(409, "duplicate_record", "The zone already has this record.");
  };
  auto r = d.h.Create(kType, wwwConfig(d));
  EXPECT_TRUE(r.state.IsNull());
  ASSERT_EQ(Summaries(r.diags),
            (std::vector<std::string>{"Equal DNS record in the zone", "Could not create the DNS record"}));
  EXPECT_EQ(r.diags[0].severity, framework::Severity::Warning);
  EXPECT_EQ(r.diags[0].detail,
            "The zone of example.com already holds www.example.com. A 192.0.2.1 (id held1), and the API refuses a "
            "second equal record. No change of this run gives it up. If another resource of this configuration holds "
            "that record and changes it later (a later step of this apply, as at -parallelism=1, or an apply that "
            "-target left it out of), the next apply finishes this change. If no resource of this configuration "
            "holds it, it is not this configuration's: adopt it with an import block (import { to = ADDRESS, id = "
            "\"example.com/held1\" }) or delete it.");
  EXPECT_EQ(d.api.Writes(), std::vector<std::string>{"POST /v1/domains/example.com/dns"});
}

// Two equal records created at once, of which the API made one: only one resource takes it, and a
// record another create was given is never taken.
TEST(DNSRecordResource, ARecordIsTakenByOneResourceOnly) {
  for (bool firstAnswered : {false, true}) {
    dnsHarness d;
    // The count is the handler's own: it runs under the zone's lock.
    d.api->onCreate = [firstAnswered, creates = 0](zoneState& z, const json& body) mutable {
      if (++creates > 1) return fake::Fail(409, "duplicate_record", "The zone already has this record.");
      if (!firstAnswered) return madeButLost(z, body, "only1");
      z.records.push_back(apiRecord("only1", "www.example.com.", "A", "192.0.2.1"));
      fake::Reply ok = fake::OK(apiRecord("only1", "www.example.com.", "A", "192.0.2.1"));
      ok.status = 201;
      return ok;
    };
    Value config = wwwConfig(d);
    auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, Value(), config, config);
    ASSERT_FALSE(plan.diags.HasError());
    auto apply = [&] { return d.h.server.ApplyResourceChange(d.h.ctx, kType, Value(), plan.planned, config); };
    auto a = std::async(std::launch::async, apply);
    auto b = std::async(std::launch::async, apply);
    framework::StateResult results[] = {a.get(), b.get()};
    int holders = 0;
    for (const auto& r : results) {
      if (r.state.IsNull()) {
        EXPECT_EQ(Summaries(r.diags).back(), "Could not create the DNS record") << firstAnswered;
        continue;
      }
      ++holders;
      EXPECT_EQ(d.str(r.state, "id"), "only1");
    }
    EXPECT_EQ(holders, 1) << (firstAnswered ? "first answered" : "both answers lost");
  }
}

// A resource renamed without a moved block: its new address creates the record its old one
// destroys, in the same run. The create takes the record over and the delete leaves it: nothing
// is written.
TEST(DNSRecordResource, ADeleteHandsItsRecordToACreateOfTheSameRun) {
  dnsHarness d;
  d.api->records = json::array({apiRecord("held1", "www.example.com.", "A", "192.0.2.1")});
  Value config = wwwConfig(d);
  auto plan = d.h.server.PlanResourceChange(d.h.ctx, kType, Value(), config, config);
  ASSERT_FALSE(plan.diags.HasError());
  Value prior = d.state("held1", "www", "A", "192.0.2.1");
  auto create = std::async(std::launch::async, [&] {
    return d.h.server.ApplyResourceChange(d.h.ctx, kType, Value(), plan.planned, config);
  });
  auto del = std::async(std::launch::async,
                        [&] { return d.h.server.ApplyResourceChange(d.h.ctx, kType, prior, Value(), Value()); });
  auto created = create.get();
  auto deleted = del.get();
  EXPECT_TRUE(created.diags.empty()) << Summaries(created.diags)[0];
  EXPECT_EQ(d.str(created.state, "id"), "held1");
  EXPECT_TRUE(deleted.diags.empty()) << Summaries(deleted.diags)[0];
  EXPECT_TRUE(deleted.state.IsNull());
  EXPECT_TRUE(d.api.Writes().empty());
}

// A change of the written form alone sends nothing, so a key that can only read plans and applies
// it; the plan of anything that reaches the API says that its apply needs the write permission.
TEST(DNSRecordResource, ANotationOnlyChangeOnlyReads) {
  // clang-format off
  struct Case {
    const char* what;
    std::map<std::string, Value> prior, config;
    bool writes;
  } cases[] = {
      {"relative name for the full one",
       {{"name", Value::String("www.example.com.")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}},
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}}, false},
      {"@ and a text without its quotes",
       {{"name", Value::String("example.com.")}, {"type", Value::String("TXT")}, {"value", Value::String("\"hi\"")}},
       {{"name", Value::String("@")}, {"type", Value::String("TXT")}, {"value", Value::String("hi")}}, false},
      {"a new value",
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}},
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.2")}}, true},
      {"a new ttl",
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}},
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")},
        {"ttl", Value::Int(300)}}, true},
      {"the type's letter case, which replaces",
       {{"name", Value::String("@")}, {"type", Value::String("mx")}, {"value", Value::String("mail.example.com.")}},
       {{"name", Value::String("@")}, {"type", Value::String("MX")}, {"value", Value::String("mail.example.com.")}},
       true},
      {"the domain's letter case, which replaces",
       {{"name", Value::String("www")}, {"type", Value::String("A")}, {"value", Value::String("192.0.2.1")}},
       {{"domain", Value::String("Example.com")}, {"name", Value::String("www")}, {"type", Value::String("A")},
        {"value", Value::String("192.0.2.1")}}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    fakeZone api;
    Harness h(testing::NewClient(api.URL(), {"dns:read"}), {NewDNSRecordResource});
    const framework::Type t = h.resourceType(kType);
    std::map<std::string, Value> prior = c.prior, config = c.config;
    for (auto* attrs : {&prior, &config}) attrs->emplace("domain", Value::String("example.com"));
    prior.emplace("id", Value::String("r1"));
    prior.emplace("ttl", Value::Int(14400));
    prior.emplace("priority", Value::Int(0));
    prior.emplace("simulated", Value::Bool(false));
    Value before = Harness::Object(t, prior), cfg = Harness::Object(t, config);
    auto plan = h.server.PlanResourceChange(h.ctx, kType, before, cfg, cfg);
    if (c.writes) {
      ASSERT_EQ(Summaries(plan.diags), std::vector<std::string>{"API key without the needed permissions"}) << c.what;
      EXPECT_EQ(plan.diags[0].severity, Severity::Warning) << c.what;
      EXPECT_EQ(plan.diags[0].detail.rfind("The API key does not have dns:write, which quillbay_dns_record needs.", 0),
                0u)
          << c.what;
      continue;
    }
    ASSERT_TRUE(plan.diags.empty()) << c.what << ": " << Summaries(plan.diags)[0];
    auto r = h.server.ApplyResourceChange(h.ctx, kType, before, plan.planned, cfg);
    ASSERT_TRUE(r.diags.empty()) << c.what << ": " << Summaries(r.diags)[0];
    EXPECT_EQ(Harness::Attr(t, r.state, "id").AsString(), "r1") << c.what;
    EXPECT_TRUE(Harness::Attr(t, r.state, "name").Equal(config.at("name"))) << c.what;
    EXPECT_TRUE(api.Requests().empty()) << c.what;
  }
}

// ---- quillbay_dns_records ----

struct recordsHarness {
  // The members are built in the order of their declaration and not of this list, so api exists
  // when h asks for its URL. The first empty list means no resources: this server offers the data
  // source alone.
  explicit recordsHarness(std::vector<std::string> permissions = testing::kAllPermissions)
      : h(testing::NewClient(api.URL(), std::move(permissions)), {}, {NewDNSRecordsDataSource}) {}
  fakeZone api;
  Harness h;
  framework::Type t = h.dataSourceType("quillbay_dns_records");

  framework::StateResult read(std::map<std::string, Value> config) {
    return h.server.ReadDataSource(h.ctx, "quillbay_dns_records", Harness::Object(t, std::move(config)));
  }
  // Each record of the answer as "id name fqdn type value ttl priority read_only".
  std::vector<std::string> records(const Value& state) {
    // The type of one element of the list, which is needed to look up attributes by name in each
    // item. The outer type describes the data source as a whole.
    const framework::Type& item = t.attrType(size_t(t.attrIndex("records"))).elem();
    std::vector<std::string> out;
    for (const Value& r : Harness::Attr(t, state, "records").items()) {
      auto a = [&](const char* name) { return Harness::Attr(item, r, name); };
      // Joins the fields with blanks into one string, so that a whole answer can be compared at
      // once and a failure prints readable lines. Values may hold blanks themselves, as the SOA
      // record does; that is harmless as long as the lines are only compared and not split.
      out.push_back(a("id").AsString() + " " + a("name").AsString() + " " + a("fqdn").AsString() + " " +
                    a("type").AsString() + " " + a("value").AsString() + " " + std::to_string(a("ttl").AsInt()) + " " +
                    std::to_string(a("priority").AsInt()) + " " + (a("read_only").AsBool() ? "ro" : "rw"));
    }
    return out;
  }
};

TEST(DNSRecordsDataSource, TheZoneInTheAPIsOrderWithFilters) {
  recordsHarness d;
  d.api->records = json::array({apiRecord("soa", "example.com.", "SOA", "ns1. host. 1 2 3 4 5", 3600, 0, true),
                                apiRecord("w4", "www.example.com.", "A", "192.0.2.1", 300),
                                apiRecord("mx", "example.com.", "MX", "mail.example.com.", 14400, 10),
                                apiRecord("w6", "WWW.Example.com.", "AAAA", "2001:db8::1"),
                                apiRecord("deep", "a.b.example.com.", "TXT", "\"hi\"")});
  const std::vector<std::string> all = {
      "soa @ example.com. SOA ns1. host. 1 2 3 4 5 3600 0 ro", "w4 www www.example.com. A 192.0.2.1 300 0 rw",
      "mx @ example.com. MX mail.example.com. 14400 10 rw", "w6 www WWW.Example.com. AAAA 2001:db8::1 14400 0 rw",
      "deep a.b a.b.example.com. TXT \"hi\" 14400 0 rw"};
  // clang-format off
  struct Case {
    std::map<std::string, Value> filters;
    std::vector<std::string> want;
  } cases[] = {
      {{}, all},
      {{{"type", Value::String("mx")}}, {all[2]}},
      {{{"name", Value::String("WWW.example.com.")}}, {all[1], all[3]}},
      {{{"name", Value::String("www")}, {"type", Value::String("aaaa")}}, {all[3]}},
      {{{"name", Value::String("@")}}, {all[0], all[2]}},
      {{{"name", Value::String("nothing")}}, {}},
  };
  // clang-format on
  for (auto& c : cases) {
    c.filters.emplace("domain", Value::String(" Example.COM"));
    auto r = d.read(c.filters);
    ASSERT_TRUE(r.diags.empty()) << Summaries(r.diags)[0];
    EXPECT_EQ(d.records(r.state), c.want);
    // The arguments stay as configured.
    EXPECT_EQ(Harness::Attr(d.t, r.state, "domain").AsString(), " Example.COM");
  }
}

TEST(DNSRecordsDataSource, AZoneThatIsNotThereNamesTheDomain) {
  recordsHarness d;
  d.api->listStatus = 404;
  auto r = d.read({{"domain", Value::String("nothere.example")}});
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"DNS zone not found"});
  EXPECT_EQ(r.diags[0].detail.rfind("The account has no domain nothere.example, so there is no zone to read", 0), 0u)
      << r.diags[0].detail;
  ASSERT_TRUE(r.diags[0].path.has_value());
  EXPECT_EQ(r.diags[0].path->String(), "domain");

  d.api->listStatus = 403;
  r = d.read({{"domain", Value::String("example.com")}});
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not read the DNS zone"});
}

TEST(DNSRecordsDataSource, ReadingNeedsOnlyDNSRead) {
  recordsHarness reader({"dns:read"});
  EXPECT_TRUE(reader.read({{"domain", Value::String("example.com")}}).diags.empty());
  // The write permission does not include reading. The check comes before the request, as the
  // empty request list at the end shows.
  recordsHarness writer({"dns:write"});
  auto r = writer.read({{"domain", Value::String("example.com")}});
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"API key without the needed permissions"});
  EXPECT_EQ(r.diags[0].detail.rfind("The API key does not have dns:read, which quillbay_dns_records needs.", 0), 0u);
  EXPECT_TRUE(writer.api.Requests().empty());
}

// Each operation names every permission it lacks, and only those: a refresh only reads, a create
// reads and writes.
TEST(DNSRecordResource, KeyWithoutDNSPermissions) {
  fakeZone api;
  Harness h(testing::NewClient(api.URL(), {"vps:read", "vps:write"}), {NewDNSRecordResource});
  // Only the id and the domain are filled in. That is enough, since the missing permission has to
  // stop the read before the other attributes matter.
  Value prior =
      Harness::Object(h.resourceType(kType), {{"id", Value::String("r1")}, {"domain", Value::String("example.com")}});
  auto r = h.server.ReadResource(h.ctx, kType, prior);
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"API key without the needed permissions"});
  // A refresh lacks both permissions here but names only dns:read, the one it needs. Asking for
  // more would send the user after a permission that a refresh can do without.
  EXPECT_EQ(r.diags[0].detail.rfind("The API key does not have dns:read, which quillbay_dns_record needs.", 0), 0u)
      << r.diags[0].detail;
  auto created = h.Create(kType, Harness::Object(h.resourceType(kType), {{"domain", Value::String("example.com")},
                                                                         {"name", Value::String("www")},
                                                                         {"type", Value::String("A")},
                                                                         {"value", Value::String("192.0.2.1")}}));
  ASSERT_EQ(Summaries(created.diags), std::vector<std::string>{"API key without the needed permissions"});
  // A create also needs to read, because an open outcome is settled from the zone's listing. Both
  // permissions are named in one message, so the user does not have to go round twice.
  EXPECT_EQ(created.diags[0].detail.rfind("The API key does not have dns:read, dns:write, which quillbay_dns_record "
                                          "needs.",
                                          0),
            0u)
      << created.diags[0].detail;
  // Covers the read and the create together: neither reached the API.
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace provider
