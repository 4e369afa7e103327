// quillbay_domain and quillbay_domain_availability through the plugin server, against a loopback
// API whose answers each test scripts, with the fake clock behind every wait: the 15-second polls
// and the registration deadline run here in no time.

#include <map>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/harness.h"
#include "provider/helpers.h"
#include "provider/journal.h"
#include "provider/resources.h"
#include "support/fake_api.h"

namespace provider {
namespace {

using framework::Diagnostics;
using framework::Severity;
using framework::StateResult;
using framework::Value;
using nlohmann::json;
using testing::Harness;

// ---- the API fake ----

using FakeAPI = fake::API;
using fake::Reply;
using fake::Seen;

// Every answer names its correlation id, as the API's do.
Reply withCorrelation(Reply r) {
  // Takes the reply by value, so the caller's copy stays unmarked. Both ok and fail go through
  // here; a reply written out by hand, like the first simulated registration below, carries no
  // such header.
  r.headers.emplace_back("X-Correlation-ID", "qb-unit");
  return r;
}
Reply ok(const json& data, int status = 200) {
  Reply r = fake::OK(data);
  // The status is replaced after the body is built, so a registration can answer 201 with the same
  // envelope that a read answers with 200.
  r.status = status;
  return withCorrelation(r);
}
// Builds the error envelope with the correlation id in the body as well as, through
// withCorrelation, in the headers. The trailing empty braces are the header list that
// withCorrelation then fills. Tests find code, message and id again in the diagnostic, as in "403
// forbidden: not now".
Reply fail(int status, const std::string& code, const std::string& message = "no") {
  return withCorrelation(
      {status, json{{"error", {{"code", code}, {"message", message}, {"correlation_id", "qb-unit"}}}}.dump(), {}});
}
// The one answer that the tests use for a name the account does not hold. The resource reacts to
// it by registering on create or dropping the state on refresh, whereas a 403 on the same path is
// reported as a failed read.
Reply notFound() { return fail(404, "domain_not_found", "not in this account"); }

// ---- the domain rig ----

const std::string kType = "quillbay_domain";
const std::string kName = "example.com";
const std::string kDomainPath = "/v1/domains/example.com";
const std::string kNSPath = kDomainPath + "/nameservers";
const std::string kLockPath = kDomainPath + "/lock";
const std::string kRenewPath = kDomainPath + "/auto-renew";
const std::string kRegisterPath = "/v1/domains/register";
// Begins with a space because it is appended straight to the reason: the time waited, the API
// error or the cancellation text.
const std::string kInProgressTail = " It stays in the state; run terraform apply again later.";

json record(json overrides = json::object()) {
  json r = {{"id", 3001},
            {"domain", kName},
            {"status", "active"},
            {"type", "register"},
            {"registered_at", "2026-01-10"},
            {"expires_at", "2027-01-10"},
            {"next_due_date", "2026-12-10"},
            {"period_years", 1},
            {"renewal_amount", 950.5},
            {"currency", "MZN"},
            {"auto_renew", true},
            {"premium", false},
            {"features", {{"dns_management", true}}}};
  // The merge is shallow: an override replaces a whole top-level member, so passing "features"
  // drops the default dns_management flag unless it is given again. An override of nullptr leaves
  // the key present with a null value instead of removing it.
  r.update(overrides);
  return r;
}

using testing::B;
using testing::I;
using testing::S;
Value L(std::vector<std::string> items) {
  std::vector<Value> out;
  for (auto& s : items) out.push_back(S(s));
  return Value::List(std::move(out));
}
std::vector<std::string> strs(const Value& v) {
  std::vector<std::string> out;
  for (auto& e : v.items()) out.push_back(e.AsString());
  return out;
}

// Keeps the order in which the diagnostics were raised. Tests compare the whole list, so an extra,
// missing or reordered diagnostic of that severity fails them.
std::vector<std::string> summaries(const Diagnostics& d, Severity sev) {
  std::vector<std::string> out;
  for (const auto& x : d)
    if (x.severity == sev) out.push_back(x.summary);
  return out;
}
// Returns the detail of the first diagnostic with this summary. A missing one gives a marker text
// instead of an empty string, so the failed comparison names the summary that was not found.
std::string detailOf(const Diagnostics& d, const std::string& summary) {
  for (const auto& x : d)
    if (x.summary == summary) return x.detail;
  return "<no " + summary + ">";
}

// One test's world: a scripted API, a plugin server whose client talks to it, and the resource's
// type for reading attributes by name. Tests script routes on api, then drive the server through
// the helpers here. They rely on two habits of the fake: the last scripted answer repeats for
// further requests, and scripting a route again replaces its earlier script.
struct Rig {
  explicit Rig(std::vector<std::string> permissions = testing::kAllPermissions)
      : h(testing::NewClient(api.URL(), std::move(permissions)), {NewDomainResource},
          {NewDomainAvailabilityDataSource}) {}

  Value config(std::map<std::string, Value> attrs) {
    // Supplies the name when a test leaves it out, so a case lists just the attributes it is
    // about. Attributes that are not given must come out as null, since update() takes null to
    // mean not configured.
    if (!attrs.count("domain")) attrs["domain"] = S(kName);
    return Harness::Object(t, std::move(attrs));
  }
  const Value& at(const Value& obj, const std::string& name) { return Harness::Attr(t, obj, name); }

  // Runs the plan as well as the apply, and planning a new domain makes requests of its own.
  // Request counts and scripted lookups in the tests therefore have to allow for the plan's look
  // before Create's.
  StateResult create(const Value& cfg) { return h.Create(kType, cfg); }
  StateResult read(const Value& state) { return h.server.ReadResource(h.ctx, kType, state); }
  // What Terraform proposes for a changed configuration: configured values, and the prior state's
  // values for computed attributes left out of it.
  StateResult update(const Value& prior, const Value& cfg) {
    // Starts from the configuration and fills the gaps from the prior state. With just years = 2
    // configured, nameservers, locked and auto_renew come from the prior state and so become
    // settings that the apply enforces. An attribute that is not computed, such as promo_code,
    // stays null when left out.
    Value proposed = cfg;
    for (const auto& [name, a] : h.server.FindResource(kType)->schema.Attributes) {
      size_t i = size_t(t.attrIndex(name));
      if (cfg.attr(i).IsNull() && a.Computed) proposed.attr(i) = prior.attr(i);
    }
    framework::PlanResult plan = h.server.PlanResourceChange(h.ctx, kType, prior, proposed, cfg);
    // A failed plan ends the update with a null state and the plan's diagnostics. Applying its
    // planned value would test something Terraform does not do.
    if (plan.diags.HasError()) return {Value(), plan.diags};
    return h.server.ApplyResourceChange(h.ctx, kType, prior, plan.planned, cfg);
  }
  StateResult destroy(const Value& prior) {
    // A null planned value is how the protocol asks for a delete, and a deleted resource has no
    // configuration either.
    return h.server.ApplyResourceChange(h.ctx, kType, prior, Value(), Value());
  }

  // A domain that the account already holds, with its settings.
  void inAccount(json rec = record(), std::vector<std::string> ns = {"ns1.quillbay.net", "ns2.quillbay.net"},
                 bool locked = true) {
    // The answers are fixed and the PUT routes store nothing: a GET after a successful PUT still
    // gives the old value. A test that finds the new setting in the state therefore knows that it
    // did not come from reading the account again.
    api.on("GET " + kDomainPath, {ok(rec)});
    api.on("GET " + kNSPath, {ok({{"nameservers", ns}})});
    api.on("GET " + kLockPath, {ok({{"locked", locked}})});
    api.on("PUT " + kNSPath, {ok({{"nameservers", ns}})});
    api.on("PUT " + kLockPath, {ok({{"locked", locked}})});
    api.on("PUT " + kRenewPath, {ok({{"auto_renew", true}})});
  }

  // An adopted domain's state, as Create leaves it.
  Value adopted(std::map<std::string, Value> attrs = {}) {
    // The routes scripted here stay in place afterwards, so a test overrides just the ones it
    // wants changed and measures its requests from a count taken after this call. The domain is
    // found by the first look, so nothing is registered.
    inAccount();
    StateResult r = create(config(std::move(attrs)));
    // Throws because a gtest assertion that returns cannot be used in a function with a result.
    // The exception fails the test here, before it can go on with a null prior state.
    if (r.diags.HasError() || r.state.IsNull()) throw std::runtime_error("adopting failed");
    return r.state;
  }

  // The declaration order matters: h is built from api.URL() and t from h, and members are
  // initialised in the order they are declared. Moving api below h would read the URL of an object
  // that does not exist yet.
  FakeAPI api;
  Harness h;
  framework::Type t = h.resourceType(kType);
};

// ---- schema and plan ----

TEST(DomainPlan, OnlyTheNameConfigured) {
  Rig r;
  Value cfg = r.config({});
  EXPECT_TRUE(r.h.server.ValidateResourceConfig(kType, cfg).empty());
  // A null prior state makes this the plan of a create. The configuration also serves as the
  // proposed value, since there is no earlier state to fill its gaps from.
  framework::PlanResult p = r.h.server.PlanResourceChange(r.h.ctx, kType, Value(), cfg, cfg);
  ASSERT_FALSE(p.diags.HasError());
  // Years and wait_minutes have defaults that are already fixed in the plan: one year and a
  // quarter of an hour.
  EXPECT_EQ(r.at(p.planned, "years").AsInt(), 1);
  EXPECT_EQ(r.at(p.planned, "wait_minutes").AsInt(), 15);
  // Not computed, so leaving it out plans null. The attributes in the loop below are computed and
  // stay unknown until the apply has registered or found the domain.
  EXPECT_TRUE(r.at(p.planned, "promo_code").IsNull());
  for (const char* a : {"id", "nameservers", "locked", "auto_renew", "domain_id", "status", "registered_at",
                        "expires_at", "next_due_date", "renewal_amount", "currency", "premium", "dns_management",
                        "registered_by_terraform", "simulated"})
    EXPECT_TRUE(r.at(p.planned, a).IsUnknown()) << a;
}

TEST(DomainPlan, RangesAreLeftToTheAPI) {
  Rig r;
  // Zero years, eleven years and a single nameserver all pass validation without a diagnostic.
  // Adding a local range check would make this test fail.
  for (Value cfg :
       {r.config({{"years", I(0)}}), r.config({{"years", I(11)}}), r.config({{"nameservers", L({"a.net"})}})})
    EXPECT_TRUE(r.h.server.ValidateResourceConfig(kType, cfg).empty());
}

TEST(DomainPlan, ChangedLetterCaseReplaces) {
  Rig r;
  Value prior = r.adopted();
  Value cfg = r.config({{"domain", S("Example.com")}});
  Value proposed = prior;
  // The new spelling goes into the proposed value as well as the configuration, as Terraform sends
  // it. The id would be example.com for both spellings, yet the written text of domain is what
  // decides, and it is the only path that asks for replacement.
  proposed.attr(size_t(r.t.attrIndex("domain"))) = S("Example.com");
  framework::PlanResult p = r.h.server.PlanResourceChange(r.h.ctx, kType, prior, proposed, cfg);
  ASSERT_EQ(p.requiresReplace.size(), 1u);
  EXPECT_EQ(p.requiresReplace[0].String(), "domain");
}

TEST(DomainConfigure, KeyWithoutWritePermission) {
  Rig r({"domains:read"});
  StateResult res = r.create(r.config({}));
  ASSERT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{"API key without the needed permissions"});
  EXPECT_EQ(res.diags[0].detail.rfind("The API key does not have domains:write, which quillbay_domain needs.", 0), 0u)
      << res.diags[0].detail;
  // The plan reads (whether the account holds the name, and its price); the apply writes nothing.
  EXPECT_TRUE(r.api.Writes().empty());
}

// ---- registration ----

// Registration routes: not in the account at the plan's look, before the registration nor at
// the wait's first look, there at the next one.
void registering(Rig& r, std::vector<Reply> lookups = {notFound(), notFound(), notFound(), ok(record())}) {
  // The four default answers are used up in order: the plan, Create before registering, the wait
  // at 0 seconds, and the wait at 15 seconds, which finds the record. A test that passes a single
  // answer gets it for all lookups, because the last one repeats.
  r.api.on("GET " + kDomainPath, std::move(lookups));
  r.api.on("POST " + kRegisterPath, {ok({{"action_id", "act_1"}, {"status", "pending"}, {"simulated", false}}, 201)});
  r.api.on("GET " + kNSPath, {ok({{"nameservers", {"ns1.quillbay.net", "ns2.quillbay.net"}}})});
  r.api.on("GET " + kLockPath, {ok({{"locked", true}})});
  // The PUT answers here carry no settings, so a setting in the state after one of these calls
  // cannot have been copied from its answer.
  r.api.on("PUT " + kNSPath, {ok(json::object())});
  r.api.on("PUT " + kLockPath, {ok(json::object())});
  r.api.on("PUT " + kRenewPath, {ok(json::object())});
}

TEST(DomainCreate, RegistersOnceWithTheConfiguredRequest) {
  // clang-format off
  struct Case {
    std::string name;
    std::map<std::string, Value> config;
    // The body expected in the POST. The name is trimmed and lower-cased, while nameservers go out
    // exactly as written. A configured auto_renew is not part of the request, and an empty promo
    // code is left out just like an absent one.
    json body;
  } cases[] = {
      {"only the name", {}, {{"domain", "example.com"}, {"years", 1}}},
      {"everything",
       {{"domain", S("  Example.COM \t")},
        {"years", I(3)},
        {"nameservers", L({"NS2.x.net", "ns1.x.net."})},
        {"locked", B(false)},
        {"auto_renew", B(false)},
        {"promo_code", S("WELCOME10")}},
       {{"domain", "example.com"},
        {"years", 3},
        {"nameservers", {"NS2.x.net", "ns1.x.net."}},
        {"locked", false},
        {"promo_code", "WELCOME10"}}},
      {"an empty promo code", {{"promo_code", S("")}}, {{"domain", "example.com"}, {"years", 1}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    registering(r);
    StateResult res = r.create(r.config(c.config));
    ASSERT_FALSE(res.diags.HasError()) << res.diags[0].detail;
    auto posts = r.api.Requests("POST " + kRegisterPath);
    ASSERT_EQ(posts.size(), 1u);
    // JSON equality covers the whole object, so a member that should have been left out fails the
    // case as surely as a missing one.
    EXPECT_EQ(posts[0].JSON(), c.body);
    // The key is 32 lower-case hexadecimal digits. regex_match has to cover the entire header, so
    // a longer key does not pass.
    EXPECT_TRUE(std::regex_match(posts[0].header("Idempotency-Key", ""), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.at(res.state, "id").AsString(), "example.com");
    // The state keeps the name as configured, blanks and capitals included, while id holds the
    // normalised form. Terraform rejects an applied value that differs from the configured one, so
    // writing "example.com" here for "  Example.COM \t" would break the apply.
    EXPECT_EQ(r.at(res.state, "domain").AsString(),
              c.config.count("domain") ? c.config.at("domain").AsString() : kName);
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
    EXPECT_FALSE(r.at(res.state, "simulated").AsBool());
    EXPECT_EQ(r.at(res.state, "domain_id").AsInt(), 3001);
    // One 15-second poll.
    EXPECT_EQ(r.h.clock.Waits(), std::vector<base::Duration>{base::Seconds(15)});
  }
}

TEST(DomainCreate, RetriedRegistrationKeepsItsKey) {
  Rig r;
  registering(r);
  // Replaces the registration route set just above: the first attempt gets a 503 and the retry a
  // 201.
  r.api.on("POST " + kRegisterPath, {fail(503, "service_unavailable"), ok({{"status", "pending"}}, 201)});
  StateResult res = r.create(r.config({}));
  ASSERT_FALSE(res.diags.HasError()) << res.diags[0].detail;
  auto posts = r.api.Requests("POST " + kRegisterPath);
  ASSERT_EQ(posts.size(), 2u);
  // The same key on both attempts is what lets the API recognise the second POST as a repeat. A
  // new key per attempt could register, and charge for, the name twice.
  EXPECT_EQ(posts[0].header("Idempotency-Key", ""), posts[1].header("Idempotency-Key", ""));
  EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
}

TEST(DomainCreate, FailedLookupOrRegistrationSavesNothing) {
  // clang-format off
  struct Case {
    std::string name;
    std::vector<Reply> lookup, registration;
    std::string summary;
    // How many registrations are sent. A failed lookup must stop before the POST, since the domain
    // might already be in the account. The 422 and 402 answers are final and are sent once, unlike
    // the 503 above, which is retried.
    size_t posts;
  } cases[] = {
      {"lookup refused", {fail(403, "insufficient_scope", "domains:read")}, {}, "Could not read the domain", 0},
      {"registration refused", {notFound()}, {fail(422, "domain_not_available")}, "Could not register the domain", 1},
      {"no credit", {notFound()}, {fail(402, "insufficient_credit")}, "Could not register the domain", 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.api.on("GET " + kDomainPath, c.lookup);
    // For the refused lookup this script is empty, which does no harm because the case expects no
    // POST at all.
    r.api.on("POST " + kRegisterPath, c.registration);
    StateResult res = r.create(r.config({}));
    EXPECT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{c.summary});
    EXPECT_EQ(res.diags[0].detail.find("Quillbay API error"), 0u) << res.diags[0].detail;
    EXPECT_TRUE(res.state.IsNull());
    EXPECT_EQ(r.api.Count("POST " + kRegisterPath), c.posts);
  }
}

// A registration that the API neither confirmed nor refused may have been made: the warning says
// so, and that the next apply takes the domain over or sends the registration again with its key.
// A refusal gets none.
TEST(DomainCreate, RegistrationNeitherConfirmedNorRefused) {
  // clang-format off
  struct Case {
    std::string name;
    Reply registration;
    std::vector<std::string> warnings;
  } cases[] = {
      {"server error on every attempt", fail(503, "service_unavailable"), {"Registration may have been made"}},
      {"same key still being processed", fail(409, "idempotency_conflict"), {"Registration may have been made"}},
      {"rate limited on every attempt", fail(429, "rate_limited"), {}},
      {"refused", fail(422, "domain_not_available"), {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.api.on("GET " + kDomainPath, {notFound()});
    r.api.on("POST " + kRegisterPath, {c.registration});
    StateResult res = r.create(r.config({}));
    EXPECT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{"Could not register the domain"});
    EXPECT_EQ(summaries(res.diags, Severity::Warning), c.warnings);
    if (!c.warnings.empty()) {
      EXPECT_EQ(res.diags[1].detail,
                "The API neither confirmed nor refused the registration, so " + kName +
                    " may have been registered. The provider keeps the registration in its journal (" + r.h.data.path +
                    "/quillbay-journal.json): the next terraform apply, within 24 hours, takes the domain over if it "
                    "is in the account, and otherwise sends the registration again with the same idempotency key, so "
                    "that nothing is registered twice.");
    }
    EXPECT_TRUE(res.state.IsNull());
  }
}

// What a run killed after sending the registration left in the journal.
void leftByAKilledRun(const client::Client& c, const json& answer = nullptr) {
  auto j = journalOf(c);
  auto [e, err] = j->Begin(kType, json{{"domain", kName}, {"years", 1}}, "key-of-the-killed-run");
  ASSERT_FALSE(err) << err.Text();
  if (!answer.is_null()) {
    ASSERT_FALSE(j->Answer(e.id, answer));
  }
  ASSERT_FALSE(j->Release(e.id));
}

// A registration that an earlier run sent and could not save is this working directory's: its
// plan says so instead of the price line and checks no availability (a pending name answers
// "registered" or "unknown"), and the apply never registers the name a second time. Heard before,
// it is waited for or taken over; unheard, it is sent again with its own key and body.
TEST(DomainCreate, ARegistrationOfAKilledRunIsSettledNeverMadeAgain) {
  // clang-format off
  struct Case {
    std::string name;
    json answer;
    std::vector<Reply> lookups;  // the domain in the account: Create's look, then the wait's
    std::string outcome;         // in the plan's line
    size_t posts;
    std::vector<std::string> warnings;
  } cases[] = {
      {"heard, still pending", {{"domain", kName}}, {notFound()}, "was accepted: applying takes the domain over", 0,
       {"Registration still in progress"}},
      {"heard, in the account by now", {{"domain", kName}}, {ok(record())},
       "was accepted: applying takes the domain over", 0, {}},
      {"never heard", nullptr, {notFound(), notFound(), ok(record())},
       "was sent and its answer never came back: applying sends it again with the same idempotency key", 1, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    registering(r, c.lookups);
    r.api.on("GET /v1/domains/availability", {ok({{"domain", kName}, {"status", "registered"}, {"available", false}})});
    leftByAKilledRun(*testing::NewClient(r.api.URL()), c.answer);
    Value cfg = r.config({{"wait_minutes", I(1)}});
    framework::PlanResult plan = r.h.server.PlanResourceChange(r.h.ctx, kType, Value(), cfg, cfg);
    ASSERT_EQ(summaries(plan.diags, Severity::Warning), std::vector<std::string>{"Registration resumed: " + kName});
    EXPECT_FALSE(plan.diags.HasError());
    EXPECT_NE(plan.diags[0].detail.find(c.outcome), std::string::npos) << plan.diags[0].detail;
    EXPECT_EQ(r.api.Count("GET /v1/domains/availability"), 0u);

    StateResult res = r.h.server.ApplyResourceChange(r.h.ctx, kType, Value(), plan.planned, cfg);
    EXPECT_FALSE(res.diags.HasError()) << res.diags[0].detail;
    EXPECT_EQ(summaries(res.diags, Severity::Warning), c.warnings);
    auto posts = r.api.Requests("POST " + kRegisterPath);
    ASSERT_EQ(posts.size(), c.posts);
    for (const auto& p : posts) {
      EXPECT_EQ(p.header("Idempotency-Key"), "key-of-the-killed-run");
      EXPECT_EQ(p.JSON(), (json{{"domain", kName}, {"years", 1}}));
    }
    ASSERT_FALSE(res.state.IsNull());
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
    // The refresh that finds it in the state ends the entry.
    r.read(res.state);
    EXPECT_TRUE(
        journalOf(*testing::NewClient(r.api.URL()))->Find(kType, [](const Entry&) { return true; }).first.empty());
  }
}

TEST(DomainCreate, WaitRunsOutAfterWaitMinutes) {
  // clang-format off
  struct Case {
    std::optional<int64_t> waitMinutes;
    std::string shown;
    // The number of whole 15-second steps in the limit plus one, since the wait ends only once the
    // deadline is passed. Fifteen minutes are 900 s, or 60 steps, so the 61st wait reaches 915 s
    // and ends it. Two minutes give 120 / 15 + 1 = 9.
    size_t polls;  // 15-second waits
  } cases[] = {
      {std::nullopt, "15m0s", 61},
      {0, "15m0s", 61},
      {-4, "15m0s", 61},
      // Checks at 0, 15, ..., 60 s: 60 s is not past the deadline, 75 s is.
      {1, "1m0s", 5},
      {2, "2m0s", 9},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The 99 is only a label in the trace for the case that leaves wait_minutes out; it tells that
    // case apart from those with 0 and -4, which also show 15m0s.
    SCOPED_TRACE(c.shown + " " + std::to_string(c.waitMinutes.value_or(99)));
    Rig r;
    // A single answer that repeats, so the domain does not appear however long the wait lasts.
    registering(r, {notFound()});
    std::map<std::string, Value> attrs = {{"auto_renew", B(false)}};
    // Left out of the configuration altogether for the first case. Zero and negative values are
    // passed on as they are, and the expected result shows them treated like the default.
    if (c.waitMinutes) attrs["wait_minutes"] = I(*c.waitMinutes);
    StateResult res = r.create(r.config(attrs));
    ASSERT_FALSE(res.diags.HasError());
    // Running out of time is a warning and not an error: the registration was accepted, and the
    // state has to be saved so that later runs know about it.
    ASSERT_EQ(summaries(res.diags, Severity::Warning), std::vector<std::string>{"Registration still in progress"});
    EXPECT_EQ(res.diags[0].detail, "example.com is not in the account after " + c.shown + kInProgressTail);
    EXPECT_EQ(r.h.clock.Waits(), std::vector<base::Duration>(c.polls, base::Seconds(15)));
    // The plan's look, the first look of Create, then one per poll and the one at once.
    EXPECT_EQ(r.api.Count("GET " + kDomainPath), c.polls + 3);
    EXPECT_EQ(r.api.Count("POST " + kRegisterPath), 1u);
    // Saved, with nothing applied or read: the configured auto_renew as planned, the rest null.
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
    EXPECT_FALSE(r.at(res.state, "simulated").AsBool());
    EXPECT_FALSE(r.at(res.state, "auto_renew").AsBool());
    // Null and not unknown: Terraform refuses a state that still holds unknown values after an
    // apply, so whatever could not be read has to be settled as null.
    for (const char* a : {"nameservers", "locked", "domain_id", "status", "currency", "renewal_amount"})
      EXPECT_TRUE(r.at(res.state, a).IsNull()) << a;
    EXPECT_EQ(r.api.Count("GET " + kNSPath) + r.api.Count("GET " + kLockPath) + r.api.Count("PUT " + kRenewPath), 0u);
  }
}

TEST(DomainCreate, AnErrorDuringTheWaitEndsItAtOnce) {
  for (Reply answer : {fail(403, "forbidden", "not now"), fail(500, "internal_error", "down")}) {
    Rig r;
    // The plan and Create's own look still find nothing, so the registration goes ahead. The
    // failure then meets the first look of the wait.
    registering(r, {notFound(), notFound(), answer});
    StateResult res = r.create(r.config({}));
    ASSERT_FALSE(res.diags.HasError());
    ASSERT_EQ(summaries(res.diags, Severity::Warning), std::vector<std::string>{"Registration still in progress"});
    // One pattern serves both answers through the alternation. The client's error text,
    // correlation id included, takes the place of the "is not in the account after" sentence.
    EXPECT_TRUE(std::regex_match(res.diags[0].detail,
                                 std::regex("Quillbay API error (403 forbidden: not now|500 internal_error: down) "
                                            "\\[correlation_id qb-unit\\]" +
                                            std::string(kInProgressTail))))
        << res.diags[0].detail;
    // The 500 is retried inside the client, so the list of waits need not be empty. What must not
    // appear is a polling pause, which would mean that the wait went on after the error.
    for (auto w : r.h.clock.Waits()) EXPECT_NE(w, base::Seconds(15));  // only the client's own retry back-off
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
  }
}

TEST(DomainCreate, CancelledWaitStillSavesTheRegistration) {
  Rig r;
  registering(r, {notFound()});
  auto [ctx, cancel] = base::Context::WithCancel(r.h.ctx);
  // Cancels from inside a sleep, once the registration has been sent and the wait is under way.
  // The init-capture copies cancel because it is a structured binding, which a lambda cannot
  // capture by default before C++20.
  r.h.clock.onSleep = [&, cancel = cancel](size_t i) {
    if (i == 1) cancel();
  };
  Value cfg = r.config({});
  framework::PlanResult p = r.h.server.PlanResourceChange(ctx, kType, Value(), cfg, cfg);
  // Plans and applies by hand, so that both calls run under the cancellable context instead of the
  // rig's own.
  StateResult res = r.h.server.ApplyResourceChange(ctx, kType, Value(), p.planned, cfg);
  ASSERT_FALSE(res.diags.HasError());
  ASSERT_EQ(summaries(res.diags, Severity::Warning), std::vector<std::string>{"Registration still in progress"});
  EXPECT_EQ(res.diags[0].detail, base::Canceled().Text() + kInProgressTail);
  EXPECT_EQ(r.api.Count("POST " + kRegisterPath), 1u);
  // The cancellation must not cost the state: the POST has gone out, and an unsaved registration
  // would be a domain that Terraform does not know it made.
  EXPECT_EQ(r.at(res.state, "id").AsString(), kName);
  EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
}

TEST(DomainCreate, SettingsThatFailAfterRegisteringAreWarnings) {
  Rig r;
  registering(r);
  // Replaces just the nameserver PUT of the registration routes. The account still reports the
  // quillbay.net servers, which differ from the configured pair, so the change is attempted and
  // refused.
  r.api.on("PUT " + kNSPath, {fail(403, "account_email_domain", "change it in QuillDesk")});
  StateResult res = r.create(r.config({{"nameservers", L({"ns1.x.net", "ns2.x.net"})}, {"auto_renew", B(false)}}));
  // Terraform marks a resource whose create returned an error as tainted and plans to replace it.
  // As warnings, these failures leave the registered domain in the state and ready for another
  // apply.
  EXPECT_FALSE(res.diags.HasError());
  EXPECT_EQ(summaries(res.diags, Severity::Warning),
            (std::vector<std::string>{"Could not change the nameservers", "Domain registered, settings not applied"}));
  EXPECT_EQ(detailOf(res.diags, "Domain registered, settings not applied"),
            "example.com was registered and is saved in the state, but not all of its settings could be applied. "
            "Run terraform apply again to apply them.");
  ASSERT_TRUE(res.state.IsKnown());
  EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
  EXPECT_EQ(r.at(res.state, "domain_id").AsInt(), 3001);
  EXPECT_EQ(r.at(res.state, "status").AsString(), "active");
  // Nothing after the failed step ran; what was not read is null, not unknown.
  EXPECT_EQ(r.api.Count("GET " + kLockPath) + r.api.Count("PUT " + kRenewPath), 0u);
  EXPECT_TRUE(r.at(res.state, "locked").IsNull());
  EXPECT_EQ(r.api.Count("POST " + kRegisterPath), 1u);
}

// ---- simulated registration ----

TEST(DomainCreate, SimulatedRegistration) {
  // clang-format off
  struct Case {
    std::string name;
    Reply answer;
    std::map<std::string, Value> config;
    // The lock expected in the state: a configured value wins, then the one in the answer, and
    // true when neither gives one.
    bool locked;
  } cases[] = {
      {"flag in the header, no lock in the answer",
       {201, json{{"data", {{"status", "simulated"}}}}.dump(), {{"X-API-Simulated", "true"}}}, {}, true},
      {"flag in the body, lock in the answer", ok({{"simulated", true}, {"locked", false}}, 201), {}, false},
      {"configured lock", ok({{"simulated", true}}, 201), {{"locked", B(false)}}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Only the registration is scripted. The lookups before it go to routes without a script, and
    // the resource takes the fake's answer to those as the domain not being there.
    r.api.on("POST " + kRegisterPath, {c.answer});
    StateResult res = r.create(r.config(c.config));
    ASSERT_FALSE(res.diags.HasError());
    ASSERT_EQ(summaries(res.diags, Severity::Warning), std::vector<std::string>{"Simulated registration"});
    EXPECT_EQ(res.diags[0].detail,
              "The API key is a qb_test_ key: the registration was simulated and the domain was not registered.");
    EXPECT_TRUE(r.at(res.state, "simulated").AsBool());
    // Set for a simulated registration too; simulated is the flag that tells it apart from a real
    // one.
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
    EXPECT_EQ(r.at(res.state, "locked").AsBool(), c.locked);
    for (const char* a : {"status", "registered_at", "expires_at", "next_due_date", "currency", "premium",
                          "dns_management", "domain_id", "renewal_amount", "nameservers", "auto_renew"})
      EXPECT_TRUE(r.at(res.state, a).IsNull()) << a;
    // No wait and no settings: the plan's look, its read of the prices and of the name's
    // availability, then Create's one look and the one registration.
    EXPECT_EQ(r.api.Requests().size(), 5u);
    EXPECT_TRUE(r.h.clock.Waits().empty());
  }
}

TEST(DomainSimulated, RefreshUpdateAndDestroyCallNothing) {
  Rig r;
  r.api.on("POST " + kRegisterPath, {ok({{"simulated", true}}, 201)});
  Value state = r.create(r.config({})).state;
  // The baseline for the whole test: the comparison at the end covers the refresh, the plan and
  // apply of the update, and the destroy together.
  size_t before = r.api.Requests().size();

  StateResult read = r.read(state);
  EXPECT_TRUE(read.diags.empty());
  EXPECT_TRUE(read.state.Equal(state));

  // New values are stored without being sent, so a simulated domain can be edited like a real one.
  // Attributes that had nothing to read from remain null through the update instead of turning
  // unknown.
  StateResult upd = r.update(state, r.config({{"years", I(2)}, {"auto_renew", B(false)}}));
  ASSERT_FALSE(upd.diags.HasError());
  EXPECT_EQ(r.at(upd.state, "years").AsInt(), 2);
  EXPECT_FALSE(r.at(upd.state, "auto_renew").AsBool());
  EXPECT_TRUE(r.at(upd.state, "simulated").AsBool());
  EXPECT_TRUE(r.at(upd.state, "renewal_amount").IsNull());
  EXPECT_TRUE(r.at(upd.state, "dns_management").IsNull());

  StateResult del = r.destroy(upd.state);
  // No warning either, in contrast to destroying a real domain, which reports that it stays in the
  // account.
  EXPECT_TRUE(del.diags.empty());
  EXPECT_TRUE(del.state.IsNull());
  EXPECT_EQ(r.api.Requests().size(), before);
}

// ---- adopting, and the settings ----

TEST(DomainCreate, AdoptsWithoutRegistering) {
  Rig r;
  // An empty registered_at and a null next_due_date are two ways for the record to say that there
  // is no date. Both have to end up as null in the state.
  r.inAccount(record({{"auto_renew", true}, {"premium", true}, {"registered_at", ""}, {"next_due_date", nullptr}}),
              {"ns1.quillbay.net", "ns2.quillbay.net"}, true);
  StateResult res = r.create(
      r.config({{"nameservers", L({"ns1.x.net", "ns2.x.net"})}, {"locked", B(false)}, {"auto_renew", B(false)}}));
  ASSERT_TRUE(res.diags.empty());
  EXPECT_EQ(r.api.Count("POST " + kRegisterPath), 0u);
  EXPECT_FALSE(r.at(res.state, "registered_by_terraform").AsBool());
  EXPECT_FALSE(r.at(res.state, "simulated").AsBool());
  // All three settings differ from the account, so each one is sent. Using at(0) throws if no such
  // request was made, which fails the test cleanly instead of reading past the end of an empty
  // list.
  EXPECT_EQ(r.api.Requests("PUT " + kNSPath).at(0).JSON(), json({{"nameservers", {"ns1.x.net", "ns2.x.net"}}}));
  EXPECT_EQ(r.api.Requests("PUT " + kLockPath).at(0).JSON(), json({{"locked", false}}));
  EXPECT_EQ(r.api.Requests("PUT " + kRenewPath).at(0).JSON(), json({{"auto_renew", false}}));
  // The facts come from the record.
  EXPECT_EQ(r.at(res.state, "domain_id").AsInt(), 3001);
  EXPECT_EQ(r.at(res.state, "status").AsString(), "active");
  EXPECT_TRUE(r.at(res.state, "registered_at").IsNull());
  EXPECT_TRUE(r.at(res.state, "next_due_date").IsNull());
  EXPECT_EQ(r.at(res.state, "expires_at").AsString(), "2027-01-10");
  EXPECT_DOUBLE_EQ(r.at(res.state, "renewal_amount").AsFloat(), 950.5);
  EXPECT_EQ(r.at(res.state, "currency").AsString(), "MZN");
  EXPECT_TRUE(r.at(res.state, "premium").AsBool());
  EXPECT_TRUE(r.at(res.state, "dns_management").AsBool());
  // An adopted domain is already there, so the polling wait is skipped entirely.
  EXPECT_TRUE(r.h.clock.Waits().empty());
}

TEST(DomainApply, WhatIsSentAndWhatIsRead) {
  const std::vector<std::string> current = {"ns1.quillbay.net", "ns2.quillbay.net"};
  // clang-format off
  struct Case {
    std::string name;
    std::map<std::string, Value> config;
    std::map<std::string, std::vector<Reply>> routes;  // "GET /lock" and the like, on top of inAccount
    std::string error;                                 // empty: none
    // The order is nameservers, lock, auto-renewal, and the first failure ends the sequence: when
    // the nameservers are refused, the lock configured in the same case is not sent. A setting
    // that already matches gets no PUT. An unreadable lock is set regardless, but unreadable
    // nameservers are an error before anything is sent.
    std::vector<std::string> sent;                     // PUT paths, in order
    std::optional<std::vector<std::string>> nameservers;  // state; nullopt: null
    std::optional<bool> locked;
  } cases[] = {
      {"same nameservers written otherwise",
       {{"nameservers", L({"NS2.QUILLBAY.NET.", "ns1.quillbay.net"})}},
       {}, "", {}, std::vector<std::string>{"NS2.QUILLBAY.NET.", "ns1.quillbay.net"}, true},
      {"one more nameserver",
       {{"nameservers", L({"ns1.quillbay.net", "ns2.quillbay.net", "ns3.quillbay.net"})}},
       {}, "", {"/nameservers"}, std::vector<std::string>{"ns1.quillbay.net", "ns2.quillbay.net", "ns3.quillbay.net"},
       true},
      {"a name repeated",
       {{"nameservers", L({"ns1.quillbay.net", "ns1.quillbay.net"})}},
       {}, "", {"/nameservers"}, std::vector<std::string>{"ns1.quillbay.net", "ns1.quillbay.net"}, true},
      {"nothing configured: read in the API's order",
       {}, {{"GET /nameservers", {ok({{"nameservers", {"b.net", "a.net"}}})}}}, "", {},
       std::vector<std::string>{"b.net", "a.net"}, true},
      {"failed reads of settings not configured leave them null",
       {}, {{"GET /nameservers", {fail(403, "forbidden")}}, {"GET /lock", {fail(403, "forbidden")}}}, "", {},
       std::nullopt, std::nullopt},
      {"a configured lock that cannot be read is set anyway",
       {{"locked", B(true)}}, {{"GET /lock", {fail(403, "forbidden")}}}, "", {"/lock"}, current, true},
      {"a configured lock that matches", {{"locked", B(true)}}, {}, "", {}, current, true},
      {"a configured auto-renewal that matches the record", {{"auto_renew", B(true)}}, {}, "", {}, current, true},
      {"configured nameservers that cannot be read",
       {{"nameservers", L({"a.net", "b.net"})}, {"locked", B(false)}},
       {{"GET /nameservers", {fail(403, "forbidden")}}}, "Could not read the nameservers", {}, {}, {}},
      {"nameservers refused",
       {{"nameservers", L({"a.net", "b.net"})}, {"locked", B(false)}},
       {{"PUT /nameservers", {fail(422, "invalid_nameservers")}}}, "Could not change the nameservers",
       {"/nameservers"}, {}, {}},
      {"lock refused",
       {{"locked", B(false)}, {"auto_renew", B(false)}},
       {{"PUT /lock", {fail(403, "forbidden")}}}, "Could not change the transfer lock", {"/lock"}, {}, {}},
      {"auto-renewal refused",
       {{"auto_renew", B(false)}},
       {{"PUT /auto-renew", {fail(403, "forbidden")}}}, "Could not change the renewal setting", {"/auto-renew"}, {},
       {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.inAccount(record(), current, true);
    // The case's own routes come after inAccount, because scripting a route again replaces what
    // was there.
    for (const auto& [route, replies] : c.routes) {
      auto space = route.find(' ');
      // Puts the domain path between method and suffix. For "GET /lock" the space is at 3, so the
      // parts are "GET " and "/lock" and the route becomes "GET /v1/domains/example.com/lock".
      r.api.on(route.substr(0, space + 1) + kDomainPath + route.substr(space + 1), replies);
    }
    StateResult res = r.create(r.config(c.config));
    std::vector<std::string> sent;
    for (const auto& s : r.api.Requests())
      if (s.method == "PUT") sent.push_back(s.path.substr(kDomainPath.size()));
    EXPECT_EQ(sent, c.sent);
    if (!c.error.empty()) {
      EXPECT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{c.error});
      // A setting that fails while adopting is an error and saves nothing, whereas after a
      // registration the same failure is a warning with a saved state. Nothing was bought here, so
      // the next apply can simply start over.
      EXPECT_TRUE(res.state.IsNull());
      continue;
    }
    ASSERT_TRUE(res.diags.empty()) << res.diags[0].summary;
    if (c.nameservers) {
      EXPECT_EQ(strs(r.at(res.state, "nameservers")), *c.nameservers);
    } else {
      EXPECT_TRUE(r.at(res.state, "nameservers").IsNull());
    }
    if (c.locked) {
      EXPECT_EQ(r.at(res.state, "locked").AsBool(), *c.locked);
    } else {
      EXPECT_TRUE(r.at(res.state, "locked").IsNull());
    }
    // The list is sent as configured, with its order and repeats: {ns1, ns1} goes out as two names
    // and is not reduced to one.
    if (c.sent == std::vector<std::string>{"/nameservers"}) {
      EXPECT_EQ(r.api.Requests("PUT " + kNSPath)[0].JSON()["nameservers"], json(*c.nameservers));
    }
  }
}

// ---- refresh and import ----

TEST(DomainRead, FollowsTheAccount) {
  Rig r;
  // The configured spelling matches the account's servers, so adopting sends no change and the
  // state keeps the capitals and the trailing dot.
  Value state = r.adopted({{"nameservers", L({"NS1.QUILLBAY.NET.", "ns2.quillbay.net"})}});

  // Same servers: the written form stays. The lock and auto-renewal follow the account.
  r.api.on("GET " + kNSPath, {ok({{"nameservers", {"ns2.quillbay.net", "ns1.quillbay.net"}}})});
  r.api.on("GET " + kLockPath, {ok({{"locked", false}})});
  r.api.on("GET " + kDomainPath, {ok(record({{"auto_renew", false}, {"status", "expired"}}))});
  StateResult res = r.read(state);
  ASSERT_TRUE(res.diags.empty());
  // Keeping the written form matters because the account's spelling would otherwise show up as a
  // difference from the configuration in each plan.
  EXPECT_EQ(strs(r.at(res.state, "nameservers")), (std::vector<std::string>{"NS1.QUILLBAY.NET.", "ns2.quillbay.net"}));
  EXPECT_FALSE(r.at(res.state, "locked").AsBool());
  EXPECT_FALSE(r.at(res.state, "auto_renew").AsBool());
  EXPECT_EQ(r.at(res.state, "status").AsString(), "expired");

  // Other servers: the API's list in its order.
  r.api.on("GET " + kNSPath, {ok({{"nameservers", {"b.net", "a.net"}}})});
  // Refreshes from the adopted state again, not from the previous result, so each step of this
  // test stands alone.
  res = r.read(state);
  EXPECT_EQ(strs(r.at(res.state, "nameservers")), (std::vector<std::string>{"b.net", "a.net"}));

  // Reads that fail keep what the state had, silently.
  r.api.on("GET " + kNSPath, {fail(403, "forbidden")});
  r.api.on("GET " + kLockPath, {fail(403, "forbidden")});
  res = r.read(state);
  ASSERT_TRUE(res.diags.empty());
  EXPECT_TRUE(r.at(res.state, "nameservers").Equal(r.at(state, "nameservers")));
  // True because it comes from the adopted state passed in. The earlier refresh had read false, so
  // this value shows that the failed read fell back on its input.
  EXPECT_TRUE(r.at(res.state, "locked").AsBool());
}

TEST(DomainRead, GoneOrFailing) {
  // clang-format off
  struct Case {
    std::string name;
    bool pending;  // registered by Terraform and never seen in the account
    Reply answer;
    std::vector<std::string> errors, warnings;
    bool kept;
  } cases[] = {
      {"gone from the account", false, notFound(), {}, {}, false},
      // Still on its way into the account: kept, so that the next plan does not take the pending
      // name for one registered elsewhere, nor register it again.
      {"registration not visible yet", true, notFound(), {}, {"Registration still in progress"}, true},
      {"refused", false, fail(403, "forbidden"), {"Could not read the domain"}, {}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Value state;
    if (c.pending) {
      registering(r, {notFound()});
      state = r.create(r.config({{"wait_minutes", I(1)}})).state;
    } else {
      state = r.adopted();
    }
    r.api.on("GET " + kDomainPath, {c.answer});
    StateResult res = r.read(state);
    EXPECT_EQ(summaries(res.diags, Severity::Error), c.errors);
    EXPECT_EQ(summaries(res.diags, Severity::Warning), c.warnings);
    if (c.kept) {
      EXPECT_TRUE(res.state.Equal(state));
    } else {
      EXPECT_TRUE(res.state.IsNull());
    }
  }
}

TEST(DomainRead, PendingRegistrationIsFilledOnceItShows) {
  Rig r;
  registering(r, {notFound()});
  Value state = r.create(r.config({{"wait_minutes", I(1)}})).state;
  // The domain turns up after the apply has given up waiting. Its status need not be active:
  // having a record in the account is enough to fill in the facts and the settings.
  r.api.on("GET " + kDomainPath, {ok(record({{"status", "pending_registration"}}))});
  StateResult res = r.read(state);
  ASSERT_TRUE(res.diags.empty());
  EXPECT_EQ(r.at(res.state, "status").AsString(), "pending_registration");
  EXPECT_EQ(r.at(res.state, "domain_id").AsInt(), 3001);
  EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
  EXPECT_EQ(strs(r.at(res.state, "nameservers")), (std::vector<std::string>{"ns1.quillbay.net", "ns2.quillbay.net"}));
  // Now known to the account: should it leave, the state lets go of it.
  r.api.on("GET " + kDomainPath, {notFound()});
  EXPECT_TRUE(r.read(res.state).state.IsNull());
}

TEST(DomainImport, NormalisedNameThenRefresh) {
  Rig r;
  r.inAccount();
  // Import has only the typed name to go on, so both id and domain take the normalised form. The
  // account is first asked by the refresh that follows.
  StateResult imp = r.h.server.ImportResourceState(r.h.ctx, kType, "  Example.COM ");
  ASSERT_TRUE(imp.diags.empty());
  EXPECT_EQ(r.at(imp.state, "id").AsString(), kName);
  EXPECT_EQ(r.at(imp.state, "domain").AsString(), kName);
  EXPECT_TRUE(r.api.Requests().empty());

  StateResult res = r.read(imp.state);
  ASSERT_TRUE(res.diags.empty());
  // The refresh gives an imported domain the same defaults that a plan would, 1 year and 15
  // minutes, so a configuration that omits them shows no change. An imported domain also counts as
  // not registered by Terraform.
  EXPECT_EQ(r.at(res.state, "years").AsInt(), 1);
  EXPECT_EQ(r.at(res.state, "wait_minutes").AsInt(), 15);
  EXPECT_FALSE(r.at(res.state, "registered_by_terraform").AsBool());
  EXPECT_FALSE(r.at(res.state, "simulated").AsBool());
  EXPECT_TRUE(r.at(res.state, "promo_code").IsNull());
  EXPECT_EQ(r.at(res.state, "domain_id").AsInt(), 3001);
  EXPECT_TRUE(r.at(res.state, "locked").AsBool());

  // A name the account does not hold is dropped by that refresh.
  Rig other;
  StateResult gone = other.read(other.h.server.ImportResourceState(other.h.ctx, kType, "nope.com").state);
  EXPECT_TRUE(gone.diags.empty());
  EXPECT_TRUE(gone.state.IsNull());
}

// ---- update and destroy ----

TEST(DomainUpdate, YearsOnlyReadsAndChangesNothing) {
  Rig r;
  Value prior = r.adopted();
  // Two different records, so the test can tell which read fills the state: the first look has
  // 950.5 as its renewal amount and the look after the settings has 1200.
  r.api.on("GET " + kDomainPath, {ok(record()), ok(record({{"renewal_amount", 1200}}))});
  // Taken before update(), so the calls compared below include whatever its plan sends.
  size_t before = r.api.Requests().size();
  StateResult res =
      r.update(prior, r.config({{"years", I(2)}, {"promo_code", S("HALFPRICE")}, {"wait_minutes", I(3)}}));
  ASSERT_TRUE(res.diags.empty());
  auto calls = r.api.Requests();
  std::vector<std::string> seen;
  for (size_t i = before; i < calls.size(); ++i) seen.push_back(calls[i].method + " " + calls[i].path);
  // No PUT and no POST: raising years does not renew the domain, and the promo code is only
  // recorded. The settings are read for comparison, and all of them match.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET " + kDomainPath, "GET " + kNSPath, "GET " + kLockPath,
                                            "GET " + kDomainPath}));
  EXPECT_EQ(r.at(res.state, "years").AsInt(), 2);
  EXPECT_EQ(r.at(res.state, "promo_code").AsString(), "HALFPRICE");
  EXPECT_EQ(r.at(res.state, "wait_minutes").AsInt(), 3);
  // The second read fills the facts.
  EXPECT_DOUBLE_EQ(r.at(res.state, "renewal_amount").AsFloat(), 1200);
  EXPECT_FALSE(r.at(res.state, "registered_by_terraform").AsBool());
  EXPECT_EQ(r.at(res.state, "id").AsString(), kName);
}

TEST(DomainUpdate, SecondReadFailingKeepsTheFirst) {
  Rig r;
  Value prior = r.adopted();
  // The first read succeeds and the one after the settings is refused. That costs the update
  // nothing, neither an error nor a warning, since the facts of the first read can still be
  // stored.
  r.api.on("GET " + kDomainPath, {ok(record({{"renewal_amount", 700}})), fail(403, "forbidden")});
  StateResult res = r.update(prior, r.config({{"years", I(2)}}));
  ASSERT_TRUE(res.diags.empty());
  EXPECT_DOUBLE_EQ(r.at(res.state, "renewal_amount").AsFloat(), 700);
  EXPECT_TRUE(r.at(res.state, "dns_management").AsBool());
}

TEST(DomainUpdate, PutsBackSettingsThatAreNotConfigured) {
  Rig r;
  Value prior = r.adopted();  // ns1/ns2.quillbay.net, locked, auto-renewing
  r.api.on("GET " + kDomainPath, {ok(record({{"auto_renew", false}}))});
  r.api.on("GET " + kNSPath, {ok({{"nameservers", {"ns.elsewhere.net", "ns2.quillbay.net"}}})});
  r.api.on("GET " + kLockPath, {ok({{"locked", false}})});
  // No refresh runs in between, so the prior state still holds the old settings while the account
  // has others. update() copies them into the proposed value because they are computed and not
  // configured, and the apply then finds three differences to correct.
  StateResult res = r.update(prior, r.config({{"years", I(2)}}));
  ASSERT_TRUE(res.diags.empty());
  EXPECT_EQ(r.api.Requests("PUT " + kNSPath).at(0).JSON(),
            json({{"nameservers", {"ns1.quillbay.net", "ns2.quillbay.net"}}}));
  EXPECT_EQ(r.api.Requests("PUT " + kLockPath).at(0).JSON(), json({{"locked", true}}));
  EXPECT_EQ(r.api.Requests("PUT " + kRenewPath).at(0).JSON(), json({{"auto_renew", true}}));
  EXPECT_TRUE(r.at(res.state, "auto_renew").AsBool());
}

// Identity and bookkeeping come from the prior state whatever the plan holds for them.
TEST(DomainUpdate, IdentityAndBookkeepingComeFromThePriorState) {
  struct Case {
    std::string name;
    bool simulated;
  } cases[] = {{"registered", false}, {"simulated", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    registering(r);
    // Overrides the registration answer alone. Create then ends without waiting, and the lookups
    // scripted by registering() are partly left unused.
    if (c.simulated) r.api.on("POST " + kRegisterPath, {ok({{"simulated", true}}, 201)});
    Value prior = r.create(r.config({})).state;
    size_t before = r.api.Requests().size();
    Value cfg = r.config({{"years", I(4)}});
    Value planned = prior;
    planned.attr(size_t(r.t.attrIndex("years"))) = I(4);
    // Built by hand instead of through update(), because a plan would not normally leave these
    // three unknown. If the apply took them from the plan, the state would lose its name and its
    // simulated flag.
    for (const char* a : {"id", "registered_by_terraform", "simulated"})
      planned.attr(size_t(r.t.attrIndex(a))) = Value::Unknown();
    StateResult res = r.h.server.ApplyResourceChange(r.h.ctx, kType, prior, planned, cfg);
    ASSERT_FALSE(res.diags.HasError()) << res.diags[0].detail;
    EXPECT_EQ(r.at(res.state, "id").AsString(), kName);
    EXPECT_TRUE(r.at(res.state, "registered_by_terraform").AsBool());
    EXPECT_EQ(r.at(res.state, "simulated").AsBool(), c.simulated);
    EXPECT_EQ(r.at(res.state, "years").AsInt(), 4);
    // A simulated domain is not sent to the API; a real one is read by its name (domain,
    // nameservers, lock, domain).
    auto calls = r.api.Requests();
    ASSERT_EQ(calls.size() - before, c.simulated ? 0u : 4u);
    if (!c.simulated) {
      // The path has the right name although the planned id was unknown.
      EXPECT_EQ(calls[before].path, kDomainPath);
    }
  }
}

TEST(DomainUpdate, FailuresKeepThePriorState) {
  struct Case {
    std::string name;
    std::string method, path;
    Reply answer;
    std::string error;
  } cases[] = {
      {"domain gone", "GET", kDomainPath, notFound(), "Could not read the domain"},
      {"auto-renewal refused", "PUT", kRenewPath, fail(403, "forbidden"), "Could not change the renewal setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Value prior = r.adopted();
    r.api.on(c.method + " " + c.path, {c.answer});
    // The record says that auto-renewal is on, so false is a real change and the PUT is reached in
    // the second case. In the first, a domain missing during an update is an error, whereas a
    // refresh would quietly drop it.
    StateResult res = r.update(prior, r.config({{"auto_renew", B(false)}}));
    EXPECT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{c.error});
    // No state written: Terraform keeps the prior one.
    EXPECT_TRUE(res.state.IsNull());
  }
}

TEST(DomainDelete, OnlyForgets) {
  Rig r;
  Value state = r.adopted();
  size_t before = r.api.Requests().size();
  StateResult res = r.destroy(state);
  EXPECT_TRUE(res.state.IsNull());
  ASSERT_EQ(summaries(res.diags, Severity::Warning), std::vector<std::string>{"Domain kept in the account"});
  EXPECT_EQ(res.diags[0].detail, keptInAccountDetail());
  EXPECT_EQ(r.api.Requests().size(), before);
}

// ---- quillbay_domain_availability ----

TEST(DomainAvailability, PricesAndNames) {
  const std::string ds = "quillbay_domain_availability";
  // clang-format off
  struct Case {
    std::string name;
    std::string configured;
    json answer;
    // A price is empty when the answer leaves it out or gives null, and the attribute is then
    // null. Zero is kept as a price, so code that tests the number for truth would fail the zeros
    // case.
    std::optional<double> reg, renew, transfer;
  } cases[] = {
      {"available",
       " Example.COM\t",
       {{"domain", "example.com"},
        {"extension", ".com"},
        {"status", "available"},
        {"available", true},
        {"one_year_price", {{"register", 900.5}, {"renew", 950}, {"transfer", 800}}},
        {"currency", "MZN"},
        {"portal_only", false}},
       900.5,
       950,
       800},
      {"no prices at all",
       "taken.com",
       {{"extension", ".com"}, {"status", "registered"}, {"currency", "MZN"}},
       {},
       {},
       {}},
      {"null prices",
       "taken.com",
       {{"status", "unknown"}, {"one_year_price", {{"register", nullptr}, {"renew", nullptr}, {"transfer", nullptr}}}},
       {},
       {},
       {}},
      {"register only", "a.dev", {{"one_year_price", {{"register", 1000}}}}, 1000, {}, {}},
      {"zeros are prices",
       "free.com",
       {{"one_year_price", {{"register", 0}, {"renew", 0.0}, {"transfer", 0}}}},
       0,
       0,
       0},
      {"portal only", "name.mz", {{"portal_only", true}, {"extension", ""}}, {}, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The route is matched by path alone; the query string is recorded apart from it and checked
    // below.
    r.api.on("GET /v1/domains/availability", {ok(c.answer)});
    framework::Type t = r.h.dataSourceType(ds);
    StateResult res = r.h.server.ReadDataSource(r.h.ctx, ds, Harness::Object(t, {{"domain", S(c.configured)}}));
    ASSERT_TRUE(res.diags.empty()) << res.diags[0].detail;
    auto at = [&](const char* a) { return Harness::Attr(t, res.state, a); };
    // The attribute repeats the configured text, blanks included, while the request carries the
    // normalised name: " Example.COM\t" is asked for as domain=example.com.
    EXPECT_EQ(at("domain").AsString(), c.configured);
    for (const char* a : {"available", "status", "extension", "currency", "panel_only"})
      EXPECT_TRUE(at(a).IsKnown()) << a;
    EXPECT_EQ(r.api.Requests().at(0).query, "domain=" + client::NormalName(c.configured));
    // The defaults given to value() are the expected results for missing members: false for flags
    // and an empty string for texts. Only prices may be null.
    EXPECT_EQ(at("available").AsBool(), c.answer.value("available", false));
    EXPECT_EQ(at("status").AsString(), c.answer.value("status", ""));
    EXPECT_EQ(at("extension").AsString(), c.answer.value("extension", ""));
    EXPECT_EQ(at("currency").AsString(), c.answer.value("currency", ""));
    // The attribute and the API member have different names: panel_only is filled from
    // portal_only.
    EXPECT_EQ(at("panel_only").AsBool(), c.answer.value("portal_only", false));
    const std::pair<const char*, std::optional<double>> prices[] = {
        {"register_price", c.reg}, {"renew_price", c.renew}, {"transfer_price", c.transfer}};
    for (const auto& [attr, want] : prices) {
      if (want) {
        // Asserted before the number is read, so a missing price ends the test here instead of
        // converting a null.
        ASSERT_TRUE(at(attr).IsKnown()) << attr;
        EXPECT_DOUBLE_EQ(at(attr).AsFloat(), *want) << attr;
      } else {
        EXPECT_TRUE(at(attr).IsNull()) << attr;
      }
    }
  }
}

TEST(DomainAvailability, FailedCheckAndMissingPermission) {
  const std::string ds = "quillbay_domain_availability";
  {
    Rig r;
    r.api.on("GET /v1/domains/availability", {fail(422, "invalid_domain", "'x' is not a domain name.")});
    framework::Type t = r.h.dataSourceType(ds);
    StateResult res = r.h.server.ReadDataSource(r.h.ctx, ds, Harness::Object(t, {{"domain", S("x")}}));
    ASSERT_EQ(summaries(res.diags, Severity::Error), std::vector<std::string>{"Could not check the domain"});
    EXPECT_EQ(res.diags[0].detail.find("Quillbay API error 422 invalid_domain: 'x' is not a domain name."), 0u);
  }
  {
    // Write access to domains does not stand in for read access: the check asks for domains:read
    // by name and fails before any request is made.
    Rig r({"domains:write", "dns:read"});
    framework::Type t = r.h.dataSourceType(ds);
    StateResult res = r.h.server.ReadDataSource(r.h.ctx, ds, Harness::Object(t, {{"domain", S("x.com")}}));
    ASSERT_EQ(summaries(res.diags, Severity::Error),
              std::vector<std::string>{"API key without the needed permissions"});
    EXPECT_EQ(res.diags[0].detail.rfind("The API key does not have domains:read, which quillbay_domain_availability "
                                        "needs.",
                                        0),
              0u);
    EXPECT_TRUE(r.api.Requests().empty());
  }
}

}  // namespace
}  // namespace provider
