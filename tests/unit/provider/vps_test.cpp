// quillbay_vps and quillbay_servers through the plugin server, against a loopback fake of the
// API and a fake clock: the waits (readiness polls, action polls, deadlines) are proven by the
// clock's record instead of by sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/harness.h"
#include "provider/helpers.h"
#include "provider/journal.h"
#include "provider/resources.h"
#include "provider/vps_model.h"
#include "support/fake_api.h"

namespace provider {
namespace {

using framework::Diagnostics;
using framework::Severity;
using framework::Value;
using json = nlohmann::json;
using testing::Harness;
using testing::Summaries;

// ---- the API fake ----

using FakeAPI = fake::API;
using Req = fake::Seen;
using fake::Reply;
using testing::fail;
using testing::I;
using testing::ok;
using testing::S;

// The product the tests buy, as the plan's look at the catalogue finds it: sold, with no lists
// that would judge the cycle or the options.
void sellProduct(FakeAPI& api) {
  api.on("GET /v1/catalog/products/101", [](const Req&) {
    return ok({{"id", 101}, {"name", "VPS Start"}, {"kind", "vps"}, {"purchasable", true}});
  });
}

// One server of the account, with its time zone and reverse DNS, served on the fake's routes. Its
// handlers touch it: it is the fake's own (api.Own<Account>()).
struct Account {
  // The baseline that the tests change before or after serve(). Braced pairs with a string first
  // become JSON objects, while additional_ips holds a single string in braces and so becomes an
  // array of one, which the adopt test counts.
  json server = {{"id", 1001},
                 {"name", "web-1"},
                 {"status", "active"},
                 {"product", "VPS Start"},
                 {"ip", "203.0.113.10"},
                 {"power_state", "running"},
                 {"next_due_date", "2030-01-01"},
                 {"additional_ips", {"198.51.100.5"}},
                 {"operating_system", {{"name", "Ubuntu"}, {"version", "24.04"}}},
                 {"location", "Maputo"},
                 {"resources", {{"vcpu", 1}, {"ram_gb", 2}, {"disk_gb", 40}, {"traffic_gb", 1000}}},
                 {"billing_cycle", "monthly"}};
  // An empty string stands for a server without a time zone: the GET route then answers null
  // instead of an empty text.
  std::string timezone = "UTC";
  // Keyed by IP, so a PUT for an IP already here replaces its name and a PUT for another IP adds
  // an entry.
  std::map<std::string, std::string> rdns = {{"203.0.113.10", "203-0-113-10.rev.quillbay.net"},
                                             {"198.51.100.5", "198-51-100-5.rev.quillbay.net"}};

  void serve(FakeAPI& api, const std::string& id = "1001") {
    sellProduct(api);
    const std::string base = "/v1/servers/" + id;
    api.on("GET " + base, [this](const Req&) { return ok(server); });
    api.on("GET " + base + "/timezone", [this](const Req&) {
      return ok({{"timezone", timezone.empty() ? json(nullptr) : json(timezone)}, {"available", {"UTC"}}});
    });
    api.on("PUT " + base + "/timezone", [this](const Req& r) {
      timezone = json::parse(r.body)["timezone"];
      return ok({{"action_id", "act-tz"}, {"status", "done"}});
    });
    api.on("GET " + base + "/reverse-dns", [this](const Req&) {
      json records = json::array();
      for (const auto& [ip, name] : rdns) records.push_back({{"ip", ip}, {"hostname", name}});
      return ok({{"records", records}});
    });
    api.on("PUT " + base + "/reverse-dns", [this](const Req& r) {
      // The parsed body must outlive the loop (a range over a temporary's member dangles).
      const json body = json::parse(r.body);
      for (const auto& rec : body["records"]) rdns[rec["ip"]] = rec["hostname"];
      return ok(json::object());
    });
    for (const char* word : {"start", "stop"}) {
      api.on("POST " + base + "/" + word, [this, word](const Req&) {
        server["power_state"] = std::string(word) == "start" ? "running" : "stopped";
        return ok({{"action_id", ""}, {"status", "done"}});
      });
    }
  }
};

const std::string kType = "quillbay_vps";

Value StrMap(std::vector<std::pair<std::string, Value>> entries) { return Value::Map(std::move(entries)); }

class VPS : public ::testing::Test {
 protected:
  void SetUp() override {
    sellProduct(api);
    c = testing::NewClient(api.URL());
    h = std::make_unique<Harness>(c, std::vector<framework::ResourceFactory>{NewVPSResource},
                                  std::vector<framework::DataSourceFactory>{NewServersDataSource});
    t = h->resourceType(kType);
  }
  Value config(std::map<std::string, Value> attrs) { return Harness::Object(t, std::move(attrs)); }
  vpsModel model(const Value& v) {
    vpsModel m;
    Diagnostics d;
    framework::Data(t, v).Get(m, d);
    EXPECT_FALSE(d.HasError());
    return m;
  }
  Value with(Value v, std::map<std::string, Value> attrs) {
    for (auto& [k, a] : attrs) v.attr(size_t(t.attrIndex(k))) = std::move(a);
    return v;
  }
  // A purchase answered with service id 1001 unless the test routes it otherwise.
  void buyable(
      json answer = {
          {"action_id", "act-1"}, {"status", "accepted"}, {"order_id", 77}, {"invoice_id", 88}, {"service_id", 1001}}) {
    api.on("POST /v1/services/purchase", [answer](const Req&) { return Reply{201, json{{"data", answer}}.dump()}; });
  }
  Value buyConfig(std::map<std::string, Value> more = {}) {
    std::map<std::string, Value> a = {{"product_id", I(101)}, {"billing_cycle", S("monthly")}};
    for (auto& [k, v] : more) a[k] = std::move(v);
    return config(std::move(a));
  }
  // Applies a change from prior to planned, as Terraform does after a plan.
  framework::StateResult update(const Value& prior, const Value& planned, const std::string& priv = "") {
    return h->server.ApplyResourceChange(h->ctx, kType, prior, planned, planned, priv);
  }
  framework::StateResult read(const Value& current) { return h->server.ReadResource(h->ctx, kType, current); }

  FakeAPI api;
  Account& acct = api.Own<Account>();
  std::shared_ptr<client::Client> c;
  std::unique_ptr<Harness> h;
  framework::Type t = framework::Type::Object({});
};

// The expected clock record of n equal waits, compared as a whole, so a missing, extra or
// differently long wait fails the test.
std::vector<base::Duration> times(size_t n, base::Duration d) { return std::vector<base::Duration>(n, d); }

// ---- ValidateConfig ----

TEST_F(VPS, ValidateConfig) {
  // clang-format off
  struct Case {
    // Unknown values must not raise errors: a server_id still unknown at plan time next to a
    // product_id gives no conflict and no missing cycle, since either may turn out fine once the
    // value is known. Purchase extras such as promo_code are allowed with server_id, and a wait of
    // 0 is valid.
    std::string name;
    std::map<std::string, Value> attrs;
    // All expected summaries in order. Server id and product id without a cycle give two errors,
    // the conflict first and the missing cycle second.
    std::vector<std::string> want;
  } cases[] = {
      {"neither", {}, {"Missing settings"}},
      {"both without cycle", {{"server_id", I(1)}, {"product_id", I(101)}}, {"Conflicting settings", "Missing billing cycle"}},
      {"both with cycle", {{"server_id", I(1)}, {"product_id", I(101)}, {"billing_cycle", S("monthly")}},
       {"Conflicting settings"}},
      {"product without cycle", {{"product_id", I(101)}}, {"Missing billing cycle"}},
      {"buy", {{"product_id", I(101)}, {"billing_cycle", S("monthly")}}, {}},
      {"adopt with purchase extras", {{"server_id", I(1)}, {"promo_code", S("X")}, {"config_options", StrMap({{"11", I(112)}})}}, {}},
      {"unknown server id", {{"server_id", Value::Unknown()}, {"product_id", I(101)}}, {}},
      {"unknown product id", {{"product_id", Value::Unknown()}}, {}},
      {"unknown cycle", {{"product_id", I(101)}, {"billing_cycle", Value::Unknown()}}, {}},
      {"cycle with a capital", {{"product_id", I(101)}, {"billing_cycle", S("Monthly")}}, {"Invalid value"}},
      {"cycle outside the set", {{"product_id", I(101)}, {"billing_cycle", S("yearly")}}, {"Invalid value"}},
      {"power outside the set", {{"server_id", I(1)}, {"power_state", S("off")}}, {"Invalid value"}},
      {"wait of zero", {{"server_id", I(1)}, {"wait_minutes", I(0)}}, {}},
  };
  // clang-format on
  for (auto& k : cases) {
    // Calls validation alone, so no plan or apply takes part and no route has to be served.
    Diagnostics d = h->server.ValidateResourceConfig(kType, config(k.attrs));
    EXPECT_EQ(Summaries(d), k.want) << k.name;
  }
  Diagnostics d = h->server.ValidateResourceConfig(kType, config({{"product_id", I(101)}}));
  ASSERT_EQ(d.size(), 1u);
  // This error belongs to one attribute and carries its path. The one for neither id has no path,
  // because it is about a choice between attributes.
  EXPECT_EQ(d[0].path, framework::Path::Root("billing_cycle"));
  EXPECT_EQ(d[0].detail, "billing_cycle is required with product_id.");
  d = h->server.ValidateResourceConfig(kType, config({}));
  EXPECT_FALSE(d[0].path.has_value());
  EXPECT_EQ(d[0].detail, "Set product_id and billing_cycle to buy a server, or server_id to manage an existing one.");
}

// ---- Create: buying ----

TEST_F(VPS, PurchaseBody) {
  // clang-format off
  struct Case {
    // An empty promo_code is dropped from the body, but an empty config_options map is sent as {}:
    // the two kinds of empty are treated differently. Option values go out as numbers, {"11":
    // 112}, not as text.
    std::string name;
    std::map<std::string, Value> more;
    json want;
  } cases[] = {
      {"plain", {}, {{"product_id", 101}, {"billing_cycle", "monthly"}}},
      {"empty promo left out", {{"promo_code", S("")}}, {{"product_id", 101}, {"billing_cycle", "monthly"}}},
      {"promo", {{"promo_code", S("WELCOME10")}}, {{"product_id", 101}, {"billing_cycle", "monthly"}, {"promo_code", "WELCOME10"}}},
      {"empty options sent", {{"config_options", StrMap({})}},
       {{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", json::object()}}},
      {"options", {{"config_options", StrMap({{"11", I(112)}, {"12", I(123)}})}},
       {{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", {{"11", 112}, {"12", 123}}}}},
  };
  // clang-format on
  acct.serve(api);
  // The account's routes are needed as well, because after the purchase the create waits for
  // server 1001 and reads its settings.
  buyable();
  for (auto& k : cases) {
    // The fake is shared by the cases and keeps its requests, so each case checks that the count
    // grew by exactly one and then looks at the last call.
    size_t before = api.Requests("POST /v1/services/purchase").size();
    auto r = h->Create(kType, buyConfig(k.more));
    ASSERT_FALSE(r.diags.HasError()) << k.name;
    auto calls = api.Requests("POST /v1/services/purchase");
    ASSERT_EQ(calls.size(), before + 1) << k.name;
    EXPECT_EQ(json::parse(calls.back().body), k.want) << k.name;
    // Checks the length of the key and not its value: 32 characters must be there for each
    // purchase.
    EXPECT_EQ(calls.back().header("Idempotency-Key", "").size(), 32u) << k.name;
  }
}

TEST_F(VPS, PurchaseRetriesRepeatTheKeyAndBuyOnce) {
  acct.serve(api);
  int attempts = 0;
  // The first two attempts get a 503 and the third succeeds, so the three recorded calls are one
  // purchase with two retries.
  api.on("POST /v1/services/purchase", [&](const Req&) {
    if (++attempts <= 2) return fail(503, "service_unavailable");
    return Reply{
        201, json{{"data", {{"action_id", "act-1"}, {"order_id", 5}, {"invoice_id", 6}, {"service_id", 1001}}}}.dump()};
  });
  auto r = h->Create(kType, buyConfig());
  ASSERT_FALSE(r.diags.HasError()) << r.diags[0].detail;
  auto calls = api.Requests("POST /v1/services/purchase");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].header("Idempotency-Key", "").empty());
  // The same key on each attempt is what lets the API recognise a retry. With a new key per
  // attempt, a purchase that went through behind a 503 could be made again.
  EXPECT_EQ(calls[1].header("Idempotency-Key", ""), calls[0].header("Idempotency-Key", ""));
  EXPECT_EQ(calls[2].header("Idempotency-Key", ""), calls[0].header("Idempotency-Key", ""));
  auto m = model(r.state);
  // The ids come from the third answer: service_id 1001 becomes the resource id, order_id 5 and
  // invoice_id 6 are stored next to it.
  EXPECT_EQ(m.ID.ValueString(), "1001");
  EXPECT_EQ(m.OrderID.ValueInt64(), 5);
  EXPECT_EQ(m.InvoiceID.ValueInt64(), 6);
}

// A purchase that the API neither confirmed nor refused may have been made: it stays in the
// journal, and the next apply sends it again with its key, so that the API completes it or answers
// with what it bought. Its plan says so in place of the price line. A refusal says that nothing
// was charged, and is forgotten.
TEST_F(VPS, APurchaseWithoutAnAnswerIsSentAgainByTheNextApplyWithItsKey) {
  c->MaxRetries = 1;
  api.on("POST /v1/services/purchase", [](const Req&) { return fail(503, "service_unavailable", "down"); });
  auto r = h->Create(kType, buyConfig());
  EXPECT_EQ(Summaries(r.diags), (std::vector<std::string>{"Could not buy the server", "Purchase may have been made"}));
  EXPECT_EQ(r.diags[0].severity, Severity::Error);
  EXPECT_EQ(r.diags[1].severity, Severity::Warning);
  EXPECT_EQ(r.diags[1].detail,
            "The API neither confirmed nor refused the purchase, so a server may have been bought. The provider keeps "
            "the purchase in its journal (" +
                h->data.path +
                "/quillbay-journal.json): the next terraform apply, within 24 hours, sends it again with the same "
                "idempotency key, so that the API completes it or answers with the server it bought, and nothing is "
                "bought twice. Apply again rather than import the server.");
  EXPECT_TRUE(r.state.IsNull());
  ASSERT_EQ(api.Requests("POST /v1/services/purchase").size(), 2u);
  const std::string key = api.Requests("POST /v1/services/purchase")[0].header("Idempotency-Key");

  acct.serve(api);
  buyable();
  Value cfg = buyConfig();
  auto plan = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
  ASSERT_EQ(Summaries(plan.diags), std::vector<std::string>{"Purchase resumed: VPS Start, monthly"});
  EXPECT_NE(plan.diags[0].detail.find("was sent and its answer never came back. Applying sends it again with the "
                                      "same idempotency key"),
            std::string::npos)
      << plan.diags[0].detail;
  auto again = h->server.ApplyResourceChange(h->ctx, kType, Value(), plan.planned, cfg);
  ASSERT_TRUE(again.diags.empty()) << again.diags[0].summary;
  EXPECT_EQ(model(again.state).ID.ValueString(), "1001");
  auto posts = api.Requests("POST /v1/services/purchase");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].header("Idempotency-Key"), key);
  EXPECT_EQ(posts[2].body, posts[0].body);

  // Settled: another server of the same configuration is a purchase of its own.
  auto third = h->Create(kType, cfg);
  ASSERT_FALSE(third.diags.HasError());
  posts = api.Requests("POST /v1/services/purchase");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_NE(posts[3].header("Idempotency-Key"), key);

  // A refusal leaves nothing to settle.
  api.on("POST /v1/services/purchase", [](const Req&) { return fail(402, "insufficient_credit", "not enough"); });
  EXPECT_TRUE(h->Create(kType, cfg).diags.HasError());
  auto unsettled = journalOf(*c)->Find(kType, [](const Entry& e) { return !e.finished; });
  EXPECT_TRUE(unsettled.first.empty());
}

// What a run killed after the purchase left in the journal: an entry with its key and, when the
// answer came back before the kill, the answer.
const json kBody = {{"billing_cycle", "monthly"}, {"product_id", 101}};
const json kAnswered = {{"service_id", 1001}, {"order_id", 77}, {"invoice_id", 88}, {"action_id", "act-1"}};

void leftByAKilledRun(Journal& j, const json& answer = nullptr) {
  auto [e, err] = j.Begin(kType, kBody, "key-of-the-killed-run");
  ASSERT_FALSE(err) << err.Text();
  if (!answer.is_null()) {
    ASSERT_FALSE(j.Answer(e.id, answer));
  }
  // Its process is gone: it holds the entry no more.
  ASSERT_FALSE(j.Release(e.id));
}

TEST_F(VPS, AnAnsweredPurchaseOfAKilledRunIsTakenOverAndNothingIsBought) {
  acct.serve(api);
  buyable();
  leftByAKilledRun(*journalOf(*c), kAnswered);
  Value cfg = buyConfig();
  auto plan = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
  ASSERT_EQ(Summaries(plan.diags), std::vector<std::string>{"Purchase resumed: VPS Start, monthly"});
  const std::string& detail = plan.diags[0].detail;
  EXPECT_EQ(detail.find("The purchase of VPS Start (product 101), billed monthly, started at "), 0u) << detail;
  EXPECT_NE(detail.find(" UTC by a run that was stopped before Terraform saved it, was accepted (order 77, invoice "
                        "88). Applying takes over server 1001 once it has read it; nothing is bought again."),
            std::string::npos)
      << detail;

  auto r = h->server.ApplyResourceChange(h->ctx, kType, Value(), plan.planned, cfg);
  ASSERT_TRUE(r.diags.empty()) << r.diags[0].summary;
  auto m = model(r.state);
  EXPECT_EQ(m.ID.ValueString(), "1001");
  EXPECT_EQ(m.OrderID.ValueInt64(), 77);
  EXPECT_EQ(m.InvoiceID.ValueInt64(), 88);
  EXPECT_EQ(m.Name.ValueString(), "web-1");
  EXPECT_TRUE(api.Requests("POST /v1/services/purchase").empty());

  // Handed to Terraform, the entry is finished: no create takes it again. The refresh that finds
  // the server in the state drops it.
  auto all = [](const Entry&) { return true; };
  auto kept = journalOf(*c)->Find(kType, all).first;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].finished);
  ASSERT_FALSE(read(r.state).diags.HasError());
  EXPECT_TRUE(journalOf(*c)->Find(kType, all).first.empty());
}

// count = 2 of identical servers, one bought before the kill: one create takes it over, the other
// buys; the plans say which, one line each.
TEST_F(VPS, OneEarlierPurchaseSettlesOneOfTwoIdenticalCreates) {
  Account& second = api.Own<Account>();
  second.server["id"] = 1002;
  second.serve(api, "1002");
  acct.serve(api);
  buyable({{"action_id", "act-2"}, {"order_id", 78}, {"invoice_id", 89}, {"service_id", 1002}});
  leftByAKilledRun(*journalOf(*c), kAnswered);
  Value cfg = buyConfig();
  auto p0 = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
  auto p1 = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
  EXPECT_EQ(Summaries(p0.diags), std::vector<std::string>{"Purchase resumed: VPS Start, monthly"});
  EXPECT_EQ(Summaries(p1.diags), std::vector<std::string>{"Purchase in this plan: VPS Start, monthly"});
  auto r0 = h->server.ApplyResourceChange(h->ctx, kType, Value(), p0.planned, cfg);
  auto r1 = h->server.ApplyResourceChange(h->ctx, kType, Value(), p1.planned, cfg);
  ASSERT_FALSE(r0.diags.HasError() || r1.diags.HasError());
  EXPECT_EQ(std::set<std::string>({model(r0.state).ID.ValueString(), model(r1.state).ID.ValueString()}),
            (std::set<std::string>{"1001", "1002"}));
  EXPECT_EQ(api.Requests("POST /v1/services/purchase").size(), 1u);
}

// Past the time the API is assumed to keep keys, an unanswered purchase is never sent again: the
// plan names it and says how to adopt what it may have bought, and buys as any plan does.
TEST_F(VPS, AnUnansweredPurchaseOlderThanTheKeysAreKeptIsNeverSentAgain) {
  acct.serve(api);
  buyable();
  auto j = journalOf(*c);
  Journal yesterday(j->Path(), c->BaseURL, j->WorkspaceName(), kJournalKept,
                    [] { return std::chrono::system_clock::now() - std::chrono::hours(25); });
  leftByAKilledRun(yesterday);
  Value cfg = buyConfig();
  auto plan = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
  ASSERT_EQ(Summaries(plan.diags), (std::vector<std::string>{"Earlier purchase not settled: VPS Start, monthly",
                                                             "Purchase in this plan: VPS Start, monthly"}));
  EXPECT_NE(plan.diags[0].detail.find("so it is not sent again: that could buy a second server. If it bought one, "
                                      "find it in QuillDesk (https://desk.quillbay.com) and set server_id to its id"),
            std::string::npos)
      << plan.diags[0].detail;
  auto r = h->server.ApplyResourceChange(h->ctx, kType, Value(), plan.planned, cfg);
  ASSERT_FALSE(r.diags.HasError());
  auto posts = api.Requests("POST /v1/services/purchase");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].header("Idempotency-Key"), "key-of-the-killed-run");
}

// A journal that cannot be written refuses the purchase before anything is sent; one that cannot
// be read fails the plan as well, and is left as it is.
TEST_F(VPS, AJournalThatCannotBeWrittenOrReadRefusesThePurchase) {
  buyable();
  const std::string notAFolder = h->data.path + "/not-a-folder";
  std::ofstream(notAFolder) << "a file";
  const std::string torn = R"({"version": 1, "entries": [{"id": )";
  struct Case {
    std::string name, folder;
    bool planFails;
  } cases[] = {{"the folder cannot be made", notAFolder, true}, {"the file is torn", h->data.path, true}};
  std::ofstream(h->data.path + "/quillbay-journal.json") << torn;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::setenv("TF_DATA_DIR", k.folder.c_str(), 1);
    Value cfg = buyConfig();
    auto plan = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg);
    EXPECT_EQ(Summaries(plan.diags), std::vector<std::string>{"Journal of unfinished writes unreadable"});
    auto r = h->server.ApplyResourceChange(h->ctx, kType, Value(), cfg, cfg);
    EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not buy the server"});
    EXPECT_EQ(r.diags[0].detail.find("The provider records the purchase in its journal before sending it"), 0u)
        << r.diags[0].detail;
    EXPECT_TRUE(api.Requests("POST /v1/services/purchase").empty());
  }
  std::ifstream in(h->data.path + "/quillbay-journal.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), torn);
  ::setenv("TF_DATA_DIR", h->data.path.c_str(), 1);
}

// A server of the account is marked in its private state. Terraform plans the new half of a
// replacement as a create with that private state: when it would buy, the plan fails, since the
// old server keeps billing. Adopting, and replacing a simulated server, are not refused.
TEST_F(VPS, AReplacementThatWouldBuyAnotherServerFailsAtPlan) {
  acct.serve(api);
  buyable();
  Value cfg = buyConfig();
  auto bought = h->Create(kType, cfg);
  ASSERT_FALSE(bought.diags.HasError());
  EXPECT_NE(bought.privateState.find("server_in_account"), std::string::npos) << bought.privateState;

  // The first plan of -replace sees no change; its planned private state goes to the second.
  auto first = h->server.PlanResourceChange(h->ctx, kType, bought.state, bought.state, cfg, bought.privateState);
  ASSERT_FALSE(first.diags.HasError());
  auto second = h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg, first.plannedPrivate);
  ASSERT_EQ(Summaries(second.diags), std::vector<std::string>{"Replacement would buy another server"});
  EXPECT_EQ(second.diags[0].severity, Severity::Error);
  EXPECT_EQ(second.diags[0].detail,
            "This plan replaces server 1001 (with -replace or replace_triggered_by), and the new half would buy "
            "another server with product_id. The API cannot cancel services: server 1001 would keep "
            "running and billing in the account. To buy another server on purpose, take this one out of the state "
            "first (terraform state rm ADDRESS, with the address of this resource shown above) and apply. To manage "
            "another server that the account already has, set server_id to its id.");

  // Adopting buys nothing.
  Value adopt = config({{"server_id", I(1001)}});
  EXPECT_FALSE(
      h->server.PlanResourceChange(h->ctx, kType, Value(), adopt, adopt, first.plannedPrivate).diags.HasError());
  // A server adopted or imported, once refreshed, is marked too.
  auto adopted = h->Create(kType, adopt);
  auto refreshed = h->server.ReadResource(h->ctx, kType, adopted.state, "");
  EXPECT_NE(refreshed.privateState.find("server_in_account"), std::string::npos);
  EXPECT_TRUE(h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg, refreshed.privateState).diags.HasError());

  // A simulated purchase is no server: its replacement buys one for real, as the plan says.
  api.on("POST /v1/services/purchase", [](const Req&) {
    return Reply{201, json{{"data", {{"action_id", "sim-1"}, {"status", "simulated"}, {"simulated", true}}}}.dump()};
  });
  auto simulated = h->Create(kType, cfg);
  ASSERT_TRUE(model(simulated.state).Simulated.ValueBool());
  EXPECT_EQ(simulated.privateState.find("server_in_account"), std::string::npos);
  EXPECT_FALSE(h->server.PlanResourceChange(h->ctx, kType, Value(), cfg, cfg, simulated.privateState).diags.HasError());
}

// A 402 is a definite answer, so there is one error and no second diagnostic. The detail uses the
// provider's own wording for insufficient_credit; the API's message "not enough" does not appear
// in it.
TEST_F(VPS, PurchaseRefusedSavesNothing) {
  api.on("POST /v1/services/purchase", [](const Req&) { return fail(402, "insufficient_credit", "not enough"); });
  auto r = h->Create(kType, buyConfig());
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Could not buy the server"});
  EXPECT_EQ(r.diags[0].detail,
            "Quillbay API error 402 insufficient_credit: the account does not have enough credit, "
            "nothing was charged");
  EXPECT_TRUE(r.state.IsNull());
}

TEST_F(VPS, SimulatedPurchase) {
  // The answer has no service_id. The action id supplies the resource id instead: act-1 becomes
  // simulated-act-1.
  buyable({{"action_id", "act-1"}, {"status", "simulated"}, {"simulated", true}});
  auto r = h->Create(kType, buyConfig({{"power_state", S("stopped")}, {"timezone", S("UTC")}}));
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"Simulated purchase"});
  EXPECT_EQ(r.diags[0].severity, Severity::Warning);
  EXPECT_EQ(r.diags[0].detail, "The API key is a qb_test_ key: the purchase was simulated and no server exists.");
  auto m = model(r.state);
  EXPECT_EQ(m.ID.ValueString(), "simulated-act-1");
  // The server id is 0, whereas a purchase still pending has a null one. What the server or the
  // order would supply, such as the name and the order id, stays null.
  EXPECT_EQ(m.ServerID.ValueInt64(), 0);
  EXPECT_TRUE(m.Simulated.ValueBool());
  EXPECT_TRUE(m.Name.IsNull());
  EXPECT_TRUE(m.OrderID.IsNull());
  // The desired power state is stored as configured although nothing was started or stopped.
  EXPECT_EQ(m.PowerState.ValueString(), "stopped");
  // The plan's read of the product for its price line, then only the purchase: no server is
  // read, no setting applied.
  EXPECT_EQ(api.Requests().size(), 2u);

  // Refresh, change and destroy of a simulated server call nothing.
  auto rr = read(r.state);
  EXPECT_TRUE(rr.diags.empty());
  EXPECT_TRUE(rr.state.Equal(r.state));
  // The change is taken over into the state with the id kept, and the request count checked at the
  // end of the test shows that it stayed local.
  auto ur = update(r.state, with(r.state, {{"timezone", S("Europe/Lisbon")}}));
  ASSERT_FALSE(ur.diags.HasError());
  EXPECT_EQ(model(ur.state).Timezone.ValueString(), "Europe/Lisbon");
  EXPECT_EQ(model(ur.state).ID.ValueString(), "simulated-act-1");
  // A null planned value is how Terraform asks for a destroy. No "kept in the account" warning is
  // expected here, since there is no server to keep.
  auto dr = h->server.ApplyResourceChange(h->ctx, kType, r.state, Value(), Value());
  EXPECT_TRUE(dr.diags.empty());
  EXPECT_TRUE(dr.state.IsNull());
  EXPECT_EQ(api.Requests().size(), 2u);
}

// A purchase answered without a server id: the finished action's result names the server. When
// the action is still running at the deadline or cannot be read, the purchase is saved under its
// action so that no later run buys again; when it has ended without a server, nothing is saved
// and the apply fails.
TEST_F(VPS, PurchaseWithoutAServer) {
  const std::string noServer =
      " but the API did not give a server id. Check it in QuillDesk and import it with server_id.";
  // clang-format off
  struct Case {
    std::string name;
    json answer;
    std::function<Reply()> action;  // the purchase action's polls; none when not expected
    std::vector<std::string> summaries;
    size_t polls;
    std::vector<std::string> details;
    std::string id;  // empty: nothing saved, the apply fails
  } cases[] = {
      {"action done names the server", {{"action_id", "act-1"}, {"order_id", 77}},
       [] {
         return ok({{"id", "act-1"}, {"status", "done"},
                    {"result", {{"order_id", 77}, {"invoice_id", 88}, {"service_id", 1001}}}});
       },
       {}, 1, {}, "1001"},
      {"action done without a server", {{"action_id", "act-1"}, {"order_id", 77}},
       [] { return ok({{"id", "act-1"}, {"status", "done"}, {"result", {{"note", "x"}}}}); },
       {"Purchase without a server"}, 1, {"The purchase was accepted (order 77, invoice 0)" + noServer}, ""},
      {"action failed", {{"action_id", "act-1"}, {"order_id", 77}, {"invoice_id", 88}},
       [] { return ok({{"id", "act-1"}, {"status", "failed"}, {"result", {{"reason", "out of stock"}}}}); },
       {"Purchase still in progress", "Purchase without a server"}, 1,
       {R"(Quillbay API: action act-1 failed: {"reason":"out of stock"})",
        "The purchase was accepted (order 77, invoice 88)" + noServer},
       ""},
      {"action never ends", {{"action_id", "act-1"}, {"order_id", 77}, {"invoice_id", 88}},
       [] { return ok({{"id", "act-1"}, {"status", "pending"}}); },
       {"Purchase still in progress"}, 7,
       {"Quillbay API: action act-1 still pending after 1m0s The purchase was accepted (order 77, invoice 88) and "
        "stays in the state until its server is known; run terraform apply again later."},
       "pending-act-1"},
      {"action unreadable", {{"action_id", "act-1"}, {"order_id", 77}, {"invoice_id", 88}},
       [] { return fail(404, "action_not_found", "no such action"); },
       {"Purchase still in progress"}, 1,
       {"Quillbay API error 404 action_not_found: no such action The purchase was accepted (order 77, invoice 88) "
        "and stays in the state until its server is known; run terraform apply again later."},
       "pending-act-1"},
      {"no action id", {{"order_id", 9}, {"invoice_id", 10}}, nullptr, {"Purchase without a server"}, 0,
       {"The purchase was accepted (order 9, invoice 10)" + noServer}, ""},
  };
  // clang-format on
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeAPI fresh;
    Account& served = fresh.Own<Account>();
    served.serve(fresh);
    Harness hh(testing::NewClient(fresh.URL()), {NewVPSResource});
    fresh.on("POST /v1/services/purchase", [&](const Req&) { return Reply{201, json{{"data", k.answer}}.dump()}; });
    if (k.action) fresh.on("GET /v1/actions/act-1", [&](const Req&) { return k.action(); });
    auto r = hh.Create(
        kType, Harness::Object(t, {{"product_id", I(101)}, {"billing_cycle", S("monthly")}, {"wait_minutes", I(1)}}));
    EXPECT_EQ(Summaries(r.diags), k.summaries);
    if (!k.details.empty()) {
      ASSERT_EQ(r.diags.size(), k.details.size());
      for (size_t i = 0; i < k.details.size(); ++i) EXPECT_EQ(r.diags[i].detail, k.details[i]);
    }
    EXPECT_EQ(fresh.Requests("GET /v1/actions/act-1").size(), k.polls);
    EXPECT_EQ(fresh.Requests("POST /v1/services/purchase").size(), 1u);
    if (k.id.empty()) {
      // The warning, when there is one, comes first; the error ends the apply.
      EXPECT_EQ(r.diags[r.diags.size() - 1].severity, Severity::Error);
      EXPECT_TRUE(r.state.IsNull());
      EXPECT_TRUE(fresh.Requests("GET /v1/servers/1001").empty());
      continue;
    }
    EXPECT_FALSE(r.diags.HasError());
    ASSERT_FALSE(r.state.IsNull());
    auto m = model(r.state);
    EXPECT_EQ(m.ID.ValueString(), k.id);
    EXPECT_EQ(m.OrderID.ValueInt64(), k.answer["order_id"].get<int64_t>());
    if (k.id == "1001") {
      EXPECT_EQ(m.ServerID.ValueInt64(), 1001);
      EXPECT_EQ(m.InvoiceID.ValueInt64(), 88);  // from the action's result
      EXPECT_EQ(m.Name.ValueString(), "web-1");
    } else {
      EXPECT_TRUE(m.ServerID.IsNull());
      EXPECT_TRUE(m.Name.IsNull());
      EXPECT_TRUE(fresh.Requests("GET /v1/servers/1001").empty());
    }
    if (k.name == "action never ends") {
      // Polls every 10 seconds over the one-minute budget.
      EXPECT_EQ(hh.clock.Waits(), times(6, base::Seconds(10)));
    }
  }
}

// Later runs follow the action of a purchase saved before its server was known: one look at the
// action per refresh, no wait, no purchase; the state takes the server over once it is named.
TEST_F(VPS, ReadFollowsAPendingPurchase) {
  // The server routes exist from the start, but the create does not reach them: its action never
  // names a server.
  acct.serve(api);
  api.on("POST /v1/services/purchase", [](const Req&) {
    return Reply{201, json{{"data", {{"action_id", "act-1"}, {"order_id", 77}, {"invoice_id", 88}}}}.dump()};
  });
  // The action runs on past the one-minute budget, so the create ends with the pending state that
  // the cases below start from.
  api.on("GET /v1/actions/act-1", [](const Req&) { return ok({{"id", "act-1"}, {"status", "running"}}); });
  auto created = h->Create(kType, buyConfig({{"wait_minutes", I(1)}}));
  ASSERT_EQ(model(created.state).ID.ValueString(), "pending-act-1");
  // Kept unchanged and used as the input of each refresh, so no case depends on the result of the
  // one before it.
  const Value pending = created.state;

  // clang-format off
  struct Case {
    std::string name;
    Reply action;
    Reply server;
    std::vector<std::string> summaries;
    // The id stays pending-act-1 until a service_id is read from a done action. Even a failed or
    // unknown action leaves the state in place with a diagnostic, so that a refresh does not lead
    // to a second purchase. Once the server is named the id becomes 1001, even if the server
    // itself still answers 404.
    std::string id;  // of the state after the refresh
    std::string detail;
  } cases[] = {
      {"still running", ok({{"id", "act-1"}, {"status", "running"}}), ok(acct.server), {"Purchase still in progress"},
       "pending-act-1",
       "The purchase was accepted (order 77, invoice 88) and its action act-1 is still running; its server is not "
       "known yet. It stays in the state; run terraform apply again later."},
      {"done", ok({{"id", "act-1"}, {"status", "done"}, {"result", {{"service_id", 1001}}}}), ok(acct.server), {},
       "1001", ""},
      {"done, server not shown yet", ok({{"id", "act-1"}, {"status", "done"}, {"result", {{"service_id", 1001}}}}),
       fail(404, "server_not_found"), {"Server not ready yet"}, "1001",
       "Server 1001 was bought by Terraform and the API does not show it yet. It stays in the state; run terraform "
       "apply again later. If the purchase failed, remove it with terraform state rm."},
      {"done without a server", ok({{"id", "act-1"}, {"status", "done"}, {"result", json::object()}}),
       ok(acct.server), {"Purchase without a server"}, "pending-act-1", ""},
      {"failed", ok({{"id", "act-1"}, {"status", "failed"}, {"result", {{"reason", "stock"}}}}), ok(acct.server),
       {"Purchase failed"}, "pending-act-1",
       "Quillbay API: action act-1 failed: {\"reason\":\"stock\"}. The purchase was accepted (order 77, invoice 88) "
       "but its action failed. Check the order in QuillDesk; if no server was made, remove this resource with "
       "terraform state rm and apply again."},
      {"action unknown to the API", fail(404, "action_not_found"), ok(acct.server), {"Purchase without a server"},
       "pending-act-1", ""},
      {"action unreadable", fail(403, "insufficient_scope", "vps:read"), ok(acct.server),
       {"Could not read the purchase"}, "pending-act-1", ""},
  };
  // clang-format on
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the route for this case. Capturing k by reference is sound because it refers to an
    // element of cases, which lives until the test ends.
    api.on("GET /v1/actions/act-1", [&](const Req&) { return k.action; });
    api.on("GET /v1/servers/1001", [&](const Req&) { return k.server; });
    // Taken before the read, since the create has already polled the action and waited on the same
    // clock.
    size_t polls = api.Requests("GET /v1/actions/act-1").size();
    size_t waits = h->clock.Waits().size();
    auto r = read(pending);
    EXPECT_EQ(Summaries(r.diags), k.summaries);
    if (!k.detail.empty()) {
      ASSERT_FALSE(r.diags.empty());
      EXPECT_EQ(r.diags[0].detail, k.detail);
    }
    ASSERT_FALSE(r.state.IsNull());
    auto m = model(r.state);
    EXPECT_EQ(m.ID.ValueString(), k.id);
    if (k.id == "pending-act-1") {
      // As long as no server is known the refresh must return the very same state, not a partly
      // refreshed one.
      EXPECT_TRUE(r.state.Equal(pending));
    } else {
      EXPECT_EQ(m.ServerID.ValueInt64(), 1001);
      // These action results carry no order_id, so 77 can only come from the stored pending state.
      EXPECT_EQ(m.OrderID.ValueInt64(), 77);
    }
    if (k.name == "done") {
      EXPECT_EQ(m.Name.ValueString(), "web-1");
      EXPECT_EQ(m.Status.ValueString(), "active");
    }
    EXPECT_EQ(api.Requests("GET /v1/actions/act-1").size(), polls + 1);
    // A refresh must not block: the number of waits is the same as before the read.
    EXPECT_EQ(h->clock.Waits().size(), waits);
  }
  EXPECT_EQ(api.Requests("POST /v1/services/purchase").size(), 1u);

  // Its settings cannot change before its server is known; Terraform keeps the prior state.
  api.on("GET /v1/actions/act-1", [](const Req&) { return ok({{"id", "act-1"}, {"status", "running"}}); });
  size_t before = api.Requests().size();
  auto ur = update(pending, with(pending, {{"timezone", S("Asia/Tokyo")}}));
  EXPECT_EQ(Summaries(ur.diags), std::vector<std::string>{"Server not known yet"});
  // The null state goes with an error; together with the unchanged request count it shows that the
  // change is refused before anything is sent.
  EXPECT_TRUE(ur.state.IsNull());
  EXPECT_EQ(api.Requests().size(), before);

  // Destroying it only forgets it.
  auto dr = h->server.ApplyResourceChange(h->ctx, kType, pending, Value(), Value());
  EXPECT_EQ(Summaries(dr.diags), std::vector<std::string>{"Server kept in the account"});
  EXPECT_TRUE(dr.state.IsNull());
}

// ---- Create: the readiness wait ----

TEST_F(VPS, ReadinessWait) {
  const json ready = {{"id", 1001}, {"status", "active"}, {"power_state", "running"}, {"name", "web-1"}};
  struct Case {
    std::string name;
    int64_t waitMinutes;
    // The answer to the n-th read of the server (0 first); the last read repeats.
    std::vector<Reply> answers;
    size_t polls;
    std::vector<std::string> summaries;
    std::string detail;
    std::string status;  // of the saved model, "" for null
    // The purchase's action as each look finds it (the last repeats); none: it cannot be read.
    std::vector<Reply> action = {};
    size_t actionLooks = 0;
  };
  auto pending = [](const std::string& power) {
    return ok({{"id", 1001}, {"status", "pending"}, {"power_state", power}, {"name", "web-1"}});
  };
  auto active = [](const std::string& power) {
    return ok({{"id", 1001}, {"status", "active"}, {"power_state", power}, {"name", "web-1"}});
  };
  // clang-format off
  Case cases[] = {
      {"ready at once", 30, {ok(ready)}, 1, {}, "", "active"},
      {"appears after two polls", 30, {fail(404, "server_not_found"), fail(404, "server_not_found"), ok(ready)}, 3, {}, "",
       "active"},
      {"still missing after one minute", 1, {fail(404, "server_not_found")}, 5, {"Server not ready yet"},
       "server 1001 is not ready after 1m0s It stays in the state; run terraform apply again later.", ""},
      {"missing with no budget set waits 30 minutes", 0, {fail(404, "server_not_found")}, 92, {"Server not ready yet"},
       "server 1001 is not ready after 30m0s It stays in the state; run terraform apply again later.", ""},
      {"pending until the deadline is taken as found", 1, {pending("unknown")}, 5, {}, "", "pending"},
      {"active with unknown power is not ready", 1, {active("unknown"), active("unknown"), active("stopped")}, 3, {}, "",
       "active"},
      {"active with empty power is ready", 1, {active("")}, 1, {}, "", "active"},
      {"server error ends the wait", 30, {fail(404, "server_not_found"), fail(500, "internal_error", "boom")}, 2,
       {"Server not ready yet"},
       "Quillbay API error 500 internal_error: boom It stays in the state; run terraform apply again later.", ""},
      {"an action that cannot be read leaves it to the server", 1, {pending("unknown")}, 5, {}, "", "pending", {}, 5},
      {"a done action is not looked at again", 30, {pending("unknown"), pending("unknown"), ok(ready)}, 3, {}, "",
       "active", {ok({{"id", "act-1"}, {"status", "done"}})}, 1},
      {"a failed purchase ends the wait, saved and told", 30, {pending("unknown")}, 2,
       {"Purchase failed"},
       "Quillbay API: action act-1 failed: {\"reason\":\"provisioning_failed\"}. The purchase was accepted (order 1, "
       "invoice 2) but its action failed. Check the order in QuillDesk; if no server was made, remove this resource "
       "with terraform state rm and apply again.", "",
       {ok({{"id", "act-1"}, {"status", "running"}}),
        ok({{"id", "act-1"}, {"status", "failed"}, {"result", {{"reason", "provisioning_failed"}}}})}, 2},
  };
  // clang-format on
  for (auto& k : cases) {
    FakeAPI fresh;
    auto& n = fresh.Own<size_t>(0);
    auto cl = testing::NewClient(fresh.URL());
    cl->MaxRetries = 0;
    Harness hh(cl, {NewVPSResource});
    sellProduct(fresh);
    fresh.on("POST /v1/services/purchase", [](const Req&) {
      return Reply{
          201,
          json{{"data", {{"action_id", "act-1"}, {"order_id", 1}, {"invoice_id", 2}, {"service_id", 1001}}}}.dump()};
    });
    fresh.on("GET /v1/servers/1001", [&k, &n](const Req&) { return k.answers[std::min(n++, k.answers.size() - 1)]; });
    fresh.on("GET /v1/servers/1001/timezone", [](const Req&) { return ok({{"timezone", "UTC"}}); });
    auto& looks = fresh.Own<size_t>(0);
    if (!k.action.empty())
      fresh.on("GET /v1/actions/act-1",
               [&k, &looks](const Req&) { return k.action[std::min(looks++, k.action.size() - 1)]; });
    auto r = hh.Create(
        kType, Harness::Object(
                   t, {{"product_id", I(101)}, {"billing_cycle", S("monthly")}, {"wait_minutes", I(k.waitMinutes)}}));
    EXPECT_EQ(Summaries(r.diags), k.summaries) << k.name;
    if (!k.detail.empty() && !r.diags.empty()) {
      EXPECT_EQ(r.diags[0].detail, k.detail) << k.name;
      EXPECT_EQ(r.diags[0].severity, Severity::Warning) << k.name;
    }
    // Polls of the wait, plus the settings step's own read when the wait found the server.
    size_t reads = fresh.Requests("GET /v1/servers/1001").size();
    EXPECT_EQ(reads, k.polls + (k.summaries.empty() ? 1 : 0)) << k.name;
    EXPECT_EQ(hh.clock.Waits(), times(k.polls - 1, base::Seconds(20))) << k.name;
    EXPECT_EQ(fresh.Requests("POST /v1/services/purchase").size(), 1u) << k.name;
    if (!k.action.empty() || k.actionLooks > 0) {
      EXPECT_EQ(fresh.Requests("GET /v1/actions/act-1").size(), k.actionLooks) << k.name;
    }
    ASSERT_FALSE(r.state.IsNull()) << k.name;
    vpsModel m;
    Diagnostics d;
    framework::Data(t, r.state).Get(m, d);
    EXPECT_EQ(m.ID.ValueString(), "1001") << k.name;
    EXPECT_EQ(m.ServerID.ValueInt64(), 1001) << k.name;
    EXPECT_EQ(m.OrderID.ValueInt64(), 1) << k.name;
    EXPECT_FALSE(m.Simulated.ValueBool()) << k.name;
    if (k.status.empty())
      EXPECT_TRUE(m.Status.IsNull() && m.Name.IsNull() && m.PowerState.IsNull() && m.AdditionalIPs.IsNull()) << k.name;
    else
      EXPECT_EQ(m.Status.ValueString(), k.status) << k.name;
  }
}

TEST_F(VPS, InterruptedReadinessWaitSavesTheServer) {
  // Pending with unknown power keeps the wait going, so nothing but the cancel can end it before
  // the budget does.
  acct.server["status"] = "pending";
  acct.server["power_state"] = "unknown";
  acct.serve(api);
  buyable();
  // Named members rather than a structured binding: clang 14 cannot capture a binding.
  auto withCancel = base::Context::WithCancel(h->ctx);
  auto& ctx = withCancel.ctx;
  auto& cancel = withCancel.cancel;
  // Sleeps are counted from 0, so this cancels during the second one: read, sleep 0, read, sleep 1
  // with the cancel. That is why two server reads are expected and no third.
  h->clock.onSleep = [&cancel](size_t i) {
    if (i == 1) cancel();
  };
  Value cfg = buyConfig();
  // Plan and apply are called one by one instead of through h->Create, because the cancellable
  // context has to be passed in.
  auto plan = h->server.PlanResourceChange(ctx, kType, Value(), cfg, cfg);
  auto r = h->server.ApplyResourceChange(ctx, kType, Value(), plan.planned, cfg);
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Server not ready yet"});
  EXPECT_EQ(r.diags[0].detail, "context canceled It stays in the state; run terraform apply again later.");
  // The money has been spent by now, so an interrupted wait must still leave the server in the
  // state; otherwise the next apply would buy another.
  EXPECT_EQ(model(r.state).ID.ValueString(), "1001");
  EXPECT_EQ(api.Requests("GET /v1/servers/1001").size(), 2u);
  EXPECT_EQ(api.Requests("POST /v1/services/purchase").size(), 1u);
}

TEST_F(VPS, HugeWaitBudgetStillWaits) {
  // A budget far beyond any clock must not wrap into a deadline in the past.
  api.on("GET /v1/servers/1001", [](const Req&) { return fail(404, "server_not_found"); });
  buyable();
  // Named members rather than a structured binding: clang 14 cannot capture a binding.
  auto withCancel = base::Context::WithCancel(h->ctx);
  auto& ctx = withCancel.ctx;
  auto& cancel = withCancel.cancel;
  // Cancels during the third sleep. Without this the wait would go on for as long as the budget
  // allows.
  h->clock.onSleep = [&cancel](size_t i) {
    if (i == 2) cancel();
  };
  // The largest int64 taken as minutes overflows as soon as it is turned into a smaller unit or
  // added to a time, which is the case to be guarded.
  Value cfg = buyConfig({{"wait_minutes", I(std::numeric_limits<int64_t>::max())}});
  auto plan = h->server.PlanResourceChange(ctx, kType, Value(), cfg, cfg);
  auto r = h->server.ApplyResourceChange(ctx, kType, Value(), plan.planned, cfg);
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Server not ready yet"});
  // The text names the cancel and not a passed deadline, and the three full waits show that the
  // deadline had not been reached.
  EXPECT_EQ(r.diags[0].detail, "context canceled It stays in the state; run terraform apply again later.");
  EXPECT_EQ(h->clock.Waits(), times(3, base::Seconds(20)));
}

// ---- Create: adopting, and the settings step ----

TEST_F(VPS, AdoptReadsTheServerAndBuysNothing) {
  acct.serve(api);
  auto r = h->Create(kType, config({{"server_id", I(1001)}}));
  ASSERT_TRUE(r.diags.empty()) << r.diags[0].summary;
  // Writes() is the record of requests that change something. The reads of an adoption are allowed
  // and not listed in it.
  EXPECT_TRUE(api.Writes().empty());
  auto m = model(r.state);
  EXPECT_EQ(m.ID.ValueString(), "1001");
  // Order and invoice are null on an adopted server, and the read path later uses the order id to
  // tell bought servers from adopted ones.
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_TRUE(m.InvoiceID.IsNull());
  EXPECT_FALSE(m.Simulated.ValueBool());
  EXPECT_EQ(m.Name.ValueString(), "web-1");
  // Joined from the name and the version with a space; ReadRefreshes covers the empty version.
  EXPECT_EQ(m.OperatingSystem.ValueString(), "Ubuntu 24.04");
  EXPECT_EQ(m.AdditionalIPs.Elements().size(), 1u);
  EXPECT_EQ(m.VCPU.ValueInt64(), 1);
  EXPECT_EQ(m.RAMGB.ValueInt64(), 2);
  EXPECT_EQ(m.DiskGB.ValueInt64(), 40);
  EXPECT_EQ(m.NextDueDate.ValueString(), "2030-01-01");
  EXPECT_EQ(m.PowerState.ValueString(), "running");
  EXPECT_EQ(m.Timezone.ValueString(), "UTC");
  // Unconfigured reverse DNS is left null and is not even asked for, so names the user does not
  // manage stay out of the state.
  EXPECT_TRUE(m.ReverseDNS.IsNull());
  EXPECT_TRUE(api.Requests("GET /v1/servers/1001/reverse-dns").empty());

  api.on("GET /v1/servers/404", [](const Req&) { return fail(404, "server_not_found", "gone"); });
  // With server_id a 404 is an error at once. There is no readiness wait as after a purchase,
  // since an adopted server has to exist already.
  auto missing = h->Create(kType, config({{"server_id", I(404)}}));
  EXPECT_EQ(Summaries(missing.diags), std::vector<std::string>{"Could not read the server"});
  EXPECT_TRUE(missing.state.IsNull());
}

TEST_F(VPS, PowerDecisions) {
  // clang-format off
  struct Case {
    std::string desired, api;
    std::string call;  // "" for none
  } cases[] = {
      {"running", "running", ""},       {"running", "starting", ""},      {"running", "restarting", ""},
      {"stopped", "stopped", ""},       {"stopped", "stopping", ""},      {"stopped", "restarting", "stop"},
      {"stopped", "running", "stop"},   {"running", "stopped", "start"},  {"running", "unknown", "start"},
      {"running", "", "start"},
  };
  // clang-format on
  for (auto& k : cases) {
    FakeAPI fresh;
    Account& a = fresh.Own<Account>();
    a.server["power_state"] = k.api;
    a.serve(fresh);
    Harness hh(testing::NewClient(fresh.URL()), {NewVPSResource});
    auto r = hh.Create(kType, Harness::Object(t, {{"server_id", I(1001)}, {"power_state", S(k.desired)}}));
    EXPECT_TRUE(r.diags.empty()) << k.desired << "/" << k.api;
    std::vector<std::string> want;
    if (!k.call.empty()) want.push_back("POST /v1/servers/1001/" + k.call);
    EXPECT_EQ(fresh.Writes(), want) << k.desired << "/" << k.api;
    // The configured value stays as desired.
    vpsModel m;
    Diagnostics d;
    framework::Data(t, r.state).Get(m, d);
    EXPECT_EQ(m.PowerState.ValueString(), k.desired);
  }
}

TEST_F(VPS, PowerAnswers) {
  // clang-format off
  struct Case {
    std::string name;
    Reply answer;
    std::vector<std::string> summaries;
    size_t polls;
  } cases[] = {
      {"already running is fine", fail(409, "already_running"), {}, 0},
      {"already stopped is fine", fail(409, "already_stopped"), {}, 0},
      {"simulated answer is not followed", ok({{"action_id", "act-p"}, {"simulated", true}}), {}, 0},
      {"answer without action", ok({{"action_id", ""}}), {}, 0},
      {"action followed", ok({{"action_id", "act-p"}, {"status", "pending"}}), {}, 1},
      {"refused", fail(409, "server_not_active", "pending"), {"Could not start the server"}, 0},
  };
  // clang-format on
  for (auto& k : cases) {
    FakeAPI fresh;
    Account& a = fresh.Own<Account>();
    a.server["power_state"] = "stopped";
    a.serve(fresh);
    fresh.on("POST /v1/servers/1001/start", [&](const Req&) { return k.answer; });
    fresh.on("GET /v1/actions/act-p", [](const Req&) { return ok({{"id", "act-p"}, {"status", "done"}}); });
    Harness hh(testing::NewClient(fresh.URL()), {NewVPSResource});
    auto r = hh.Create(kType, Harness::Object(t, {{"server_id", I(1001)}, {"power_state", S("running")}}));
    EXPECT_EQ(Summaries(r.diags), k.summaries) << k.name;
    EXPECT_EQ(fresh.Requests("GET /v1/actions/act-p").size(), k.polls) << k.name;
    // An adopted server whose settings fail is not saved.
    EXPECT_EQ(r.state.IsNull(), !k.summaries.empty()) << k.name;
  }
}

// The API accepted the start but its action failed. That is a warning, and even an adopted server
// is saved, in contrast to a refused start, which fails the create.
TEST_F(VPS, PowerActionNotConfirmed) {
  acct.server["power_state"] = "stopped";
  acct.serve(api);
  api.on("POST /v1/servers/1001/start", [](const Req&) { return ok({{"action_id", "act-p"}, {"status", "pending"}}); });
  api.on("GET /v1/actions/act-p", [](const Req&) {
    return ok({{"id", "act-p"}, {"status", "failed"}, {"result", {{"why", "x"}}}});
  });
  auto r = h->Create(kType, config({{"server_id", I(1001)}, {"power_state", S("running")}, {"wait_minutes", I(2)}}));
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Power action not confirmed"});
  EXPECT_EQ(r.diags[0].severity, Severity::Warning);
  EXPECT_EQ(r.diags[0].detail, "Quillbay API: action act-p failed: {\"why\":\"x\"}");
  EXPECT_FALSE(r.state.IsNull());
}

TEST_F(VPS, SettingsErrorsAfterAPurchaseAreWarnings) {
  acct.server["power_state"] = "stopped";
  acct.serve(api);
  buyable();
  // One failure for each of the three settings. All three are reported, so a failing step does not
  // stop the ones after it.
  api.on("POST /v1/servers/1001/start", [](const Req&) { return fail(409, "server_not_active", "not yet"); });
  api.on("PUT /v1/servers/1001/timezone", [](const Req&) { return fail(422, "invalid_timezone", "no such zone"); });
  api.on("GET /v1/servers/1001/reverse-dns", [](const Req&) { return fail(500, "internal_error", "down"); });
  // Makes the 500 for reverse DNS fail at once instead of being retried.
  c->MaxRetries = 0;
  auto r = h->Create(kType, buyConfig({{"power_state", S("running")},
                                       {"timezone", S("Mars/Olympus")},
                                       {"reverse_dns", StrMap({{"203.0.113.10", S("web.example.com")}})}}));
  EXPECT_EQ(Summaries(r.diags),
            (std::vector<std::string>{"Could not start the server", "Could not change the time zone",
                                      "Could not read the reverse DNS"}));
  // After a purchase each settings failure is turned into a warning with this sentence added. As
  // errors they could make Terraform treat a server that was just paid for as a failed resource.
  for (const auto& d : r.diags) {
    EXPECT_EQ(d.severity, Severity::Warning) << d.summary;
    EXPECT_TRUE(d.detail.ends_with(" The server is saved in the state; run terraform apply again.")) << d.detail;
  }
  EXPECT_EQ(r.diags[1].detail,
            "Quillbay API error 422 invalid_timezone: no such zone The server is saved in the state; run terraform "
            "apply again.");
  auto m = model(r.state);
  EXPECT_EQ(m.ID.ValueString(), "1001");
  EXPECT_EQ(m.OrderID.ValueInt64(), 77);
  EXPECT_EQ(m.InvoiceID.ValueInt64(), 88);
  // The desired values stay, so that the next plan shows what is still to do.
  EXPECT_EQ(m.PowerState.ValueString(), "running");
  EXPECT_EQ(m.Timezone.ValueString(), "Mars/Olympus");
  EXPECT_EQ(api.Requests("POST /v1/services/purchase").size(), 1u);

  // The same failures on an adopted server fail the create.
  auto adopted = h->Create(kType, config({{"server_id", I(1001)}, {"timezone", S("Mars/Olympus")}}));
  EXPECT_EQ(Summaries(adopted.diags), std::vector<std::string>{"Could not change the time zone"});
  EXPECT_EQ(adopted.diags[0].severity, Severity::Error);
  EXPECT_TRUE(adopted.state.IsNull());
}

TEST_F(VPS, TimezoneDecisions) {
  acct.timezone = "Africa/Maputo";
  acct.serve(api);
  // On create the current zone comes from the API.
  auto same = h->Create(kType, config({{"server_id", I(1001)}, {"timezone", S("Africa/Maputo")}}));
  ASSERT_TRUE(same.diags.empty());
  EXPECT_TRUE(api.Writes().empty());
  auto other = h->Create(kType, config({{"server_id", I(1001)}, {"timezone", S("UTC")}}));
  ASSERT_TRUE(other.diags.empty());
  // The list is complete for both creates so far, so it also confirms that the first one wrote
  // nothing.
  EXPECT_EQ(api.Writes(), std::vector<std::string>{"PUT /v1/servers/1001/timezone"});
  EXPECT_EQ(json::parse(api.Requests("PUT /v1/servers/1001/timezone")[0].body), (json{{"timezone", "UTC"}}));

  // On update it is the stored zone that counts, not the API's.
  acct.timezone = "Europe/Lisbon";
  auto prior = with(other.state, {{"timezone", S("UTC")}});
  auto kept = update(prior, prior);
  ASSERT_TRUE(kept.diags.empty());
  EXPECT_EQ(api.Writes().size(), 1u);
  // Here the plan differs from the stored zone, so the second write goes out and the account ends
  // up with Tokyo.
  auto changed = update(prior, with(prior, {{"timezone", S("Asia/Tokyo")}}));
  ASSERT_TRUE(changed.diags.empty());
  EXPECT_EQ(api.Writes().size(), 2u);
  EXPECT_EQ(acct.timezone, "Asia/Tokyo");

  // Not configured on create: the API's zone, or null when it has none.
  acct.timezone = "";
  auto unset = h->Create(kType, config({{"server_id", I(1001)}}));
  EXPECT_TRUE(model(unset.state).Timezone.IsNull());
}

TEST_F(VPS, ReverseDNSDecisions) {
  // clang-format off
  struct Case {
    std::string name;
    std::map<std::string, std::string> current;
    std::vector<std::pair<std::string, Value>> desired;
    json sent;  // null when nothing is sent
  } cases[] = {
      {"equal", {{"203.0.113.10", "a.example.com"}}, {{"203.0.113.10", S("a.example.com")}}, nullptr},
      {"one of two differs",
       {{"203.0.113.10", "a.example.com"}, {"198.51.100.5", "b.example.com"}},
       {{"198.51.100.5", S("c.example.com")}, {"203.0.113.10", S("a.example.com")}},
       {{"records", {{{"ip", "198.51.100.5"}, {"hostname", "c.example.com"}}}}}},
      {"empty name resets", {{"203.0.113.10", "a.example.com"}}, {{"203.0.113.10", S("")}},
       {{"records", {{{"ip", "203.0.113.10"}, {"hostname", ""}}}}}},
      {"empty name already empty", {{"203.0.113.10", ""}}, {{"203.0.113.10", S("")}}, nullptr},
      {"ip the API does not list counts as empty", {}, {{"203.0.113.10", S("")}}, nullptr},
      {"ip the API does not list is sent", {}, {{"203.0.113.10", S("x.example.com")}},
       {{"records", {{{"ip", "203.0.113.10"}, {"hostname", "x.example.com"}}}}}},
  };
  // clang-format on
  for (auto& k : cases) {
    FakeAPI fresh;
    Account& a = fresh.Own<Account>();
    a.rdns = k.current;
    a.serve(fresh);
    Harness hh(testing::NewClient(fresh.URL()), {NewVPSResource});
    auto r = hh.Create(kType, Harness::Object(t, {{"server_id", I(1001)}, {"reverse_dns", StrMap(k.desired)}}));
    EXPECT_TRUE(r.diags.empty()) << k.name;
    auto puts = fresh.Requests("PUT /v1/servers/1001/reverse-dns");
    if (k.sent.is_null()) {
      EXPECT_TRUE(puts.empty()) << k.name;
    } else {
      ASSERT_EQ(puts.size(), 1u) << k.name;
      EXPECT_EQ(json::parse(puts[0].body), k.sent) << k.name;
    }
  }
}

// An empty name gives the IP its default name back, which the API then reports under its own
// name: the configured empty name must stay in the state while the name is the default, and a
// name set elsewhere since must show.
TEST_F(VPS, ReverseDNSBackToTheDefaultConverges) {
  const std::string ip = "203.0.113.10", byDefault = "203-0-113-10.rev.quillbay.net";
  acct.rdns = {{ip, "web.example.com"}};
  acct.serve(api);
  api.on("PUT /v1/servers/1001/reverse-dns", [&](const Req& r) {
    const json body = json::parse(r.body);
    for (const auto& rec : body["records"]) {
      const std::string host = rec["hostname"];
      acct.rdns[rec["ip"]] = host.empty() ? byDefault : host;
    }
    return ok(json::object());
  });
  auto rdns = [&](const framework::StateResult& r) {
    EXPECT_TRUE(r.diags.empty()) << Summaries(r.diags)[0];
    return Harness::Attr(t, r.state, "reverse_dns");
  };
  const Value wantDefault = StrMap({{ip, S("")}});

  auto created = h->Create(kType, config({{"server_id", I(1001)}, {"reverse_dns", wantDefault}}));
  EXPECT_TRUE(rdns(created).Equal(wantDefault));
  EXPECT_EQ(acct.rdns[ip], byDefault);
  // Refreshed with what the apply kept beside the state: still the default, nothing to plan.
  auto refreshed = h->server.ReadResource(h->ctx, kType, created.state, created.privateState);
  EXPECT_TRUE(rdns(refreshed).Equal(wantDefault));
  // A later apply of the same configuration sends nothing.
  const size_t puts = api.Requests("PUT /v1/servers/1001/reverse-dns").size();
  auto again = update(refreshed.state, refreshed.state, refreshed.privateState);
  EXPECT_TRUE(rdns(again).Equal(wantDefault));
  EXPECT_EQ(api.Requests("PUT /v1/servers/1001/reverse-dns").size(), puts);

  // A name set elsewhere shows, and applying the configuration again takes it back to the default.
  acct.rdns[ip] = "elsewhere.example.com";
  auto drifted = h->server.ReadResource(h->ctx, kType, again.state, again.privateState);
  EXPECT_TRUE(rdns(drifted).Equal(StrMap({{ip, S("elsewhere.example.com")}})));
  auto back = update(drifted.state, with(drifted.state, {{"reverse_dns", wantDefault}}), drifted.privateState);
  EXPECT_TRUE(rdns(back).Equal(wantDefault));
  EXPECT_EQ(acct.rdns[ip], byDefault);
  EXPECT_TRUE(rdns(h->server.ReadResource(h->ctx, kType, back.state, back.privateState)).Equal(wantDefault));

  // A state without that knowledge (written before it was kept) shows the default name once; the
  // apply of the empty name learns it.
  auto unknowing = h->server.ReadResource(h->ctx, kType, back.state);
  EXPECT_TRUE(rdns(unknowing).Equal(StrMap({{ip, S(byDefault)}})));
  auto learned = update(unknowing.state, with(unknowing.state, {{"reverse_dns", wantDefault}}));
  EXPECT_TRUE(rdns(h->server.ReadResource(h->ctx, kType, learned.state, learned.privateState)).Equal(wantDefault));
}

// ---- Read ----

TEST_F(VPS, ReadRefreshes) {
  acct.serve(api);
  // The first name equals the account's, so it is not sent. The second IP is not listed by the API
  // and is sent, which leaves it in the fake's map.
  auto created = h->Create(kType, config({{"server_id", I(1001)},
                                          {"reverse_dns", StrMap({{"203.0.113.10", S("203-0-113-10.rev.quillbay.net")},
                                                                  {"192.0.2.1", S("gone.example.com")}})}}));
  ASSERT_FALSE(created.state.IsNull());
  // The fake took the name of an IP that is not the server's; the API would not list it.
  acct.rdns.erase("192.0.2.1");
  // Drift in the API.
  acct.server["name"] = "renamed";
  // Stored as "stopped": a refresh reduces the passing states in the same way as the create does.
  acct.server["power_state"] = "stopping";
  // An empty due date reads as null, not as an empty string.
  acct.server["next_due_date"] = "";
  // With an empty version the name stands alone, with no trailing space: "Debian".
  acct.server["operating_system"] = {{"name", "Debian"}, {"version", ""}};
  acct.timezone = "Europe/Lisbon";
  acct.rdns["203.0.113.10"] = "web.example.com";
  auto r = read(created.state);
  ASSERT_TRUE(r.diags.empty());
  auto m = model(r.state);
  EXPECT_EQ(m.Name.ValueString(), "renamed");
  EXPECT_EQ(m.PowerState.ValueString(), "stopped");
  EXPECT_TRUE(m.NextDueDate.IsNull());
  EXPECT_EQ(m.OperatingSystem.ValueString(), "Debian");
  EXPECT_EQ(m.Timezone.ValueString(), "Europe/Lisbon");
  // Only the managed IPs, never more; an IP the API does not list reads as the empty name.
  std::map<std::string, std::string> got;
  for (const auto& [ip, name] : m.ReverseDNS.Elements()) got[ip] = name.ValueString();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"203.0.113.10", "web.example.com"}, {"192.0.2.1", ""}}));
}

TEST_F(VPS, ReadFallbacks) {
  acct.serve(api);
  // The name "a" differs from what the API reports in the cases below, so it shows whether a
  // result came from the state or from the API.
  auto base =
      h->Create(kType, config({{"server_id", I(1001)}, {"reverse_dns", StrMap({{"203.0.113.10", S("a")}})}})).state;
  ASSERT_FALSE(base.IsNull());
  // clang-format off
  struct Case {
    std::string name;
    // Attributes laid over the base state before the read. A default Value() removes the stored
    // one, which is how the case without a stored power state is made.
    std::map<std::string, Value> stored;
    // "weird" lies outside the power table, so the stored value is used if there is one, and the
    // raw text if there is none.
    std::string apiPower;
    // Each makes its route answer 500. The read then keeps the stored value.
    bool timezoneFails, rdnsFails;
    std::string wantPower;
    Value wantTimezone;
    Value wantRDNS;
  } cases[] = {
      {"stored power is the fallback", {{"power_state", S("unknown")}}, "weird", false, false, "unknown", S("UTC"),
       StrMap({{"203.0.113.10", S("203-0-113-10.rev.quillbay.net")}})},
      {"no stored power gives the raw text", {{"power_state", Value()}}, "weird", false, false, "weird", S("UTC"),
       StrMap({{"203.0.113.10", S("203-0-113-10.rev.quillbay.net")}})},
      {"failed time zone keeps the stored one", {{"timezone", S("Asia/Tokyo")}}, "running", true, false, "running",
       S("Asia/Tokyo"), StrMap({{"203.0.113.10", S("203-0-113-10.rev.quillbay.net")}})},
      {"failed reverse DNS keeps the stored names", {}, "running", false, true, "running", S("UTC"),
       StrMap({{"203.0.113.10", S("a")}})},
  };
  // clang-format on
  for (auto& k : cases) {
    acct.server["power_state"] = k.apiPower;
    api.on("GET /v1/servers/1001/timezone", [&](const Req&) {
      return k.timezoneFails ? fail(500, "internal_error") : ok({{"timezone", "UTC"}});
    });
    api.on("GET /v1/servers/1001/reverse-dns", [&](const Req&) {
      return k.rdnsFails ? fail(500, "internal_error")
                         : ok({{"records", {{{"ip", "203.0.113.10"}, {"hostname", "203-0-113-10.rev.quillbay.net"}}}}});
    });
    // Keeps the deliberate 500 answers from being retried.
    c->MaxRetries = 0;
    auto r = read(with(base, k.stored));
    // A failed time zone or reverse DNS read is not reported in any way; unlike a failed read of
    // the server itself, it does not disturb the refresh.
    EXPECT_TRUE(r.diags.empty()) << k.name;
    EXPECT_TRUE(Harness::Attr(t, r.state, "power_state").Equal(S(k.wantPower))) << k.name;
    EXPECT_TRUE(Harness::Attr(t, r.state, "timezone").Equal(k.wantTimezone)) << k.name;
    EXPECT_TRUE(Harness::Attr(t, r.state, "reverse_dns").Equal(k.wantRDNS)) << k.name;
  }
}

TEST_F(VPS, ReadOutcomes) {
  acct.serve(api);
  auto base = h->Create(kType, config({{"server_id", I(1001)}})).state;
  ASSERT_FALSE(base.IsNull());

  api.on("GET /v1/servers/1001", [](const Req&) { return fail(404, "server_not_found"); });
  // Gone from the account: said, with the server's id and what the next apply does.
  auto gone = read(base);
  ASSERT_EQ(Summaries(gone.diags), std::vector<std::string>{"Server no longer in the account"});
  EXPECT_EQ(gone.diags[0].severity, Severity::Warning);
  EXPECT_EQ(gone.diags[0].detail,
            "Server 1001 is no longer in the account, so it is removed from the Terraform state. The next terraform "
            "apply adopts server_id again and fails while the account does not have that server: set server_id to a "
            "server of the account, or remove this resource from the configuration.");
  EXPECT_TRUE(gone.state.IsNull());
  auto goneBought = read(with(base, {{"product_id", I(101)}, {"billing_cycle", S("monthly")}, {"order_id", I(77)}}));
  ASSERT_EQ(Summaries(goneBought.diags), std::vector<std::string>{"Server no longer in the account"});
  EXPECT_EQ(goneBought.diags[0].detail,
            "Server 1001 is no longer in the account, so it is removed from the Terraform state. The next terraform "
            "apply buys a new one.");
  EXPECT_TRUE(goneBought.state.IsNull());

  // A server bought by Terraform that the API has never shown (saved with "Server not ready
  // yet") is not gone but still being set up: the state keeps it, so that nothing is bought again.
  auto unseen = with(base, {{"order_id", I(77)}, {"status", Value()}, {"name", Value()}});
  auto kept = read(unseen);
  EXPECT_EQ(Summaries(kept.diags), std::vector<std::string>{"Server not ready yet"});
  EXPECT_FALSE(kept.diags.HasError());
  EXPECT_TRUE(kept.state.Equal(unseen));
  // Once seen, a 404 means gone, bought or not.
  EXPECT_TRUE(read(with(base, {{"order_id", I(77)}})).state.IsNull());
  EXPECT_EQ(Summaries(read(with(base, {{"order_id", I(77)}})).diags),
            std::vector<std::string>{"Server no longer in the account"});

  c->MaxRetries = 0;
  api.on("GET /v1/servers/1001", [](const Req&) { return fail(500, "internal_error", "down"); });
  auto failed = read(base);
  EXPECT_EQ(Summaries(failed.diags), std::vector<std::string>{"Could not read the server"});

  size_t before = api.Requests().size();
  auto bad = read(with(base, {{"id", S("web-1")}}));
  EXPECT_EQ(Summaries(bad.diags), std::vector<std::string>{"Invalid id"});
  EXPECT_EQ(bad.diags[0].detail, "The server id must be a number, got web-1");
  EXPECT_EQ(api.Requests().size(), before);

  // An old state without wait_minutes or simulated gets their defaults.
  acct.serve(api);
  auto filled = read(with(base, {{"wait_minutes", Value()}, {"simulated", Value()}}));
  EXPECT_EQ(model(filled.state).WaitMinutes.ValueInt64(), 30);
  EXPECT_FALSE(model(filled.state).Simulated.ValueBool());
  EXPECT_TRUE(model(filled.state).Simulated.IsKnown());
}

// ---- Update, Delete, Import ----

TEST_F(VPS, UpdateKeepsIdentityAndFailsWithoutNewState) {
  acct.serve(api);
  auto prior = h->Create(kType, config({{"server_id", I(1001)}})).state;
  // Makes the adopted server look bought, so there are order and invoice ids that an update could
  // lose.
  prior = with(prior, {{"order_id", I(77)}, {"invoice_id", I(88)}});
  // Whatever the plan holds for these, the stored ones stay.
  auto planned = with(prior, {{"power_state", S("stopped")}, {"order_id", Value::Unknown()}, {"id", Value::Unknown()}});
  auto r = update(prior, planned);
  ASSERT_TRUE(r.diags.empty());
  auto m = model(r.state);
  EXPECT_EQ(m.ID.ValueString(), "1001");
  EXPECT_EQ(m.OrderID.ValueInt64(), 77);
  EXPECT_EQ(m.InvoiceID.ValueInt64(), 88);
  EXPECT_EQ(m.PowerState.ValueString(), "stopped");
  EXPECT_EQ(api.Writes(), std::vector<std::string>{"POST /v1/servers/1001/stop"});

  api.on("POST /v1/servers/1001/start", [](const Req&) { return fail(409, "server_not_active"); });
  // The prior state has an order id, yet the refused start still fails the update. Turning
  // settings failures into warnings applies to the create right after a purchase.
  auto failed = update(r.state, with(r.state, {{"power_state", S("running")}}));
  EXPECT_EQ(Summaries(failed.diags), std::vector<std::string>{"Could not start the server"});
  EXPECT_TRUE(failed.state.IsNull());

  // In an update a 404 is an error. Dropping the server from the state is left to the refresh.
  api.on("GET /v1/servers/1001", [](const Req&) { return fail(404, "server_not_found"); });
  auto missing = update(r.state, with(r.state, {{"power_state", S("running")}}));
  EXPECT_EQ(Summaries(missing.diags), std::vector<std::string>{"Could not read the server"});
}

TEST_F(VPS, DeleteOnlyForgets) {
  acct.serve(api);
  auto state = h->Create(kType, config({{"server_id", I(1001)}})).state;
  size_t before = api.Requests().size();
  auto r = h->server.ApplyResourceChange(h->ctx, kType, state, Value(), Value());
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"Server kept in the account"});
  EXPECT_EQ(r.diags[0].severity, Severity::Warning);
  // One text for servers and domains: Terraform shows the resource's address beside it.
  EXPECT_EQ(r.diags[0].detail,
            "The API cannot cancel services, so this only removed it from the Terraform state. It is still in your "
            "account and keeps renewing. To cancel it, use QuillDesk (" +
                portalURL() + ").");
  EXPECT_TRUE(r.state.IsNull());
  EXPECT_EQ(api.Requests().size(), before);
}

TEST_F(VPS, ImportIDs) {
  // clang-format off
  struct Case {
    // The text is parsed as a whole and written back in plain form: "0042" becomes 42 and "+7"
    // becomes 7. Spaces, letters, a lone sign and decimals are refused. 9223372036854775807 is the
    // largest int64 and passes; one more is refused instead of wrapping.
    std::string id;
    std::string want;  // "" when refused
  } cases[] = {
      {"0042", "42"}, {"12345", "12345"}, {"+7", "7"}, {"9223372036854775807", "9223372036854775807"},
      {"", ""},       {" 42", ""},        {"42 ", ""}, {"4a2", ""},
      {"abc", ""},    {"-", ""},          {"1.0", ""}, {"9223372036854775808", ""},
  };
  // clang-format on
  for (auto& k : cases) {
    auto r = h->server.ImportResourceState(h->ctx, kType, k.id);
    if (k.want.empty()) {
      EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Invalid import id"}) << k.id;
      EXPECT_EQ(r.diags[0].detail, "Use the server id, a number, such as 12345.");
      continue;
    }
    ASSERT_TRUE(r.diags.empty()) << k.id;
    auto m = model(r.state);
    EXPECT_EQ(m.ID.ValueString(), k.want) << k.id;
    // The text id and the numeric server_id have to agree, since both name the same server.
    EXPECT_EQ(std::to_string(m.ServerID.ValueInt64()), k.want) << k.id;
    // Import fills in the defaults that a configuration would otherwise supply, so the first
    // refresh starts from a complete state.
    EXPECT_EQ(m.WaitMinutes.ValueInt64(), 30);
    EXPECT_FALSE(m.Simulated.ValueBool());
    EXPECT_TRUE(m.Simulated.IsKnown());
    EXPECT_TRUE(m.ReverseDNS.IsNull());
  }
  // Import takes the id as given without asking the API. Whether the server exists shows at the
  // read that follows.
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(VPS, ImportThenReadTakesTheRawPowerState) {
  acct.server["power_state"] = "rebooting";
  acct.serve(api);
  auto imported = h->server.ImportResourceState(h->ctx, kType, "1001");
  auto r = read(imported.state);
  ASSERT_TRUE(r.diags.empty());
  auto m = model(r.state);
  // An imported state has no stored power state to fall back on, so the API's raw text is taken,
  // although it lies outside the table.
  EXPECT_EQ(m.PowerState.ValueString(), "rebooting");
  EXPECT_EQ(m.Name.ValueString(), "web-1");
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_TRUE(m.ReverseDNS.IsNull());
  EXPECT_TRUE(api.Requests("GET /v1/servers/1001/reverse-dns").empty());
}

TEST_F(VPS, UnconfiguredPowerOutsideTheTableStaysUnknown) {
  acct.server["power_state"] = "rebooting";
  acct.serve(api);
  auto r = h->Create(kType, config({{"server_id", I(1001)}}));
  // A create without power_state falls back to "unknown" here, where a read after an import would
  // give "rebooting".
  EXPECT_EQ(model(r.state).PowerState.ValueString(), "unknown");
  EXPECT_TRUE(api.Writes().empty());
  auto refreshed = read(r.state).state;
  // The stored "unknown" is now the fallback of the refresh, so the value stays the same and does
  // not cause a difference in each plan.
  EXPECT_EQ(model(refreshed).PowerState.ValueString(), "unknown");

  // The mirrored text comes back through the plan of a later change; it is not a wish, so no
  // power action is sent, whether it is the fallback or the API's raw text.
  for (const char* stored : {"unknown", "rebooting"}) {
    // Both passes start from the same refreshed state with its old zone, so each sends its own
    // time zone PUT. These two are the complete list of writes at the end.
    auto prior = with(refreshed, {{"power_state", S(stored)}});
    auto u = update(prior, with(prior, {{"timezone", S("Asia/Tokyo")}}));
    ASSERT_TRUE(u.diags.empty()) << stored;
    EXPECT_EQ(model(u.state).PowerState.ValueString(), stored);
  }
  EXPECT_EQ(api.Writes(), std::vector<std::string>(2, "PUT /v1/servers/1001/timezone"));
}

// ---- quillbay_servers ----

TEST_F(VPS, ServersDataSource) {
  // A server as the list shows it, with fewer fields than the single-server answer. Names follow
  // the id: 42 gives "s42".
  auto server = [](int64_t id, const std::string& ip) {
    return json{{"id", id}, {"name", "s" + std::to_string(id)}, {"status", "active"}, {"product", "VPS Start"},
                {"ip", ip}, {"power_state", "running"}};
  };
  api.on("GET /v1/servers", [&](const Req& r) {
    // Tested first, because a filtered request also asks for page 1 and would otherwise reach the
    // unfiltered answer below.
    if (r.query.find("status=suspended") != std::string::npos) return ok(json::array(), {{"total_pages", 1}});
    // Looks for page 2 and not page 1, because "per_page=100" itself contains "page=1". The two
    // pages hold 2 and 1 servers, and total_pages is what tells the reader to go on.
    if (r.query.find("page=2") != std::string::npos)
      return ok(json::array({server(7, "203.0.113.7")}), {{"total_pages", 2}});
    return ok(json::array({server(42, ""), server(9, "203.0.113.9")}), {{"total_pages", 2}});
  });
  auto dt = h->dataSourceType("quillbay_servers");

  auto all = h->server.ReadDataSource(h->ctx, "quillbay_servers", Harness::Object(dt, {}));
  ASSERT_TRUE(all.diags.empty()) << all.diags[0].summary << ": " << all.diags[0].detail;
  const Value& list = Harness::Attr(dt, all.state, "servers");
  ASSERT_EQ(list.items().size(), 3u);
  framework::Type itemType = dt.attrType(size_t(dt.attrIndex("servers"))).elem();
  // Picks one attribute of the i-th server; it needs the element type of the list, not the type of
  // the data source.
  auto field = [&](size_t i, const std::string& name) { return Harness::Attr(itemType, list.items()[i], name); };
  // The ids 42, 9, 7 keep the API's order across both pages: they are neither sorted as numbers
  // nor as text.
  EXPECT_EQ(field(0, "id").AsString(), "42");
  EXPECT_EQ(field(1, "id").AsString(), "9");
  EXPECT_EQ(field(2, "id").AsString(), "7");
  // A missing IP comes as an empty string and stays a known, empty value.
  EXPECT_TRUE(field(0, "ip").IsKnown());
  EXPECT_EQ(field(0, "ip").AsString(), "");
  EXPECT_EQ(field(0, "name").AsString(), "s42");
  EXPECT_EQ(field(0, "power_state").AsString(), "running");
  EXPECT_TRUE(Harness::Attr(dt, all.state, "status").IsNull());
  auto pages = api.Requests("GET /v1/servers");
  ASSERT_EQ(pages.size(), 2u);
  // Without a filter the query has no status parameter at all.
  EXPECT_EQ(pages[0].query, "page=1&per_page=100");

  auto none = h->server.ReadDataSource(h->ctx, "quillbay_servers", Harness::Object(dt, {{"status", S("suspended")}}));
  ASSERT_TRUE(none.diags.empty());
  // No match gives a known, empty list, so a configuration can loop over it or count it.
  EXPECT_TRUE(Harness::Attr(dt, none.state, "servers").IsKnown());
  EXPECT_TRUE(Harness::Attr(dt, none.state, "servers").items().empty());
  EXPECT_EQ(Harness::Attr(dt, none.state, "status").AsString(), "suspended");
  EXPECT_EQ(api.Requests("GET /v1/servers").back().query, "page=1&per_page=100&status=suspended");

  // An empty filter is no filter, and stays empty in the state.
  auto empty = h->server.ReadDataSource(h->ctx, "quillbay_servers", Harness::Object(dt, {{"status", S("")}}));
  EXPECT_EQ(Harness::Attr(dt, empty.state, "servers").items().size(), 3u);
  EXPECT_EQ(Harness::Attr(dt, empty.state, "status").AsString(), "");
  // The last request is for page 2 and has no status, so the empty filter was left out on the
  // following page too.
  EXPECT_EQ(api.Requests("GET /v1/servers").back().query, "page=2&per_page=100");

  c->MaxRetries = 0;
  api.on("GET /v1/servers", [](const Req&) { return fail(422, "validation_error", "bad status"); });
  // The filter is not checked locally against a set of values: "x" goes to the API, and its
  // refusal is reported.
  auto refused = h->server.ReadDataSource(h->ctx, "quillbay_servers", Harness::Object(dt, {{"status", S("x")}}));
  EXPECT_EQ(Summaries(refused.diags), std::vector<std::string>{"Could not list the servers"});
  EXPECT_EQ(refused.diags[0].detail, "Quillbay API error 422 validation_error: bad status");
}

TEST(VPSPermissions, KeyWithoutWrite) {
  FakeAPI api;
  // The key holds vps:read only. Resource and data source share it, so the test can show that they
  // need different permissions.
  Harness h(testing::NewClient(api.URL(), {"vps:read"}), {NewVPSResource}, {NewServersDataSource});
  auto t = h.resourceType(kType);
  auto r = h.Create(kType, Harness::Object(t, {{"server_id", I(1001)}}));
  // Asserted before the detail is read, so a missing diagnostic ends the test here instead of
  // indexing an empty list.
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"API key without the needed permissions"});
  EXPECT_TRUE(r.diags[0].detail.starts_with("The API key does not have vps:write, which quillbay_vps needs."));
  // The missing permission is found before anything is sent, so the fake needs no routes up to
  // this point.
  EXPECT_TRUE(api.Requests().empty());
  // The data source needs only vps:read.
  api.on("GET /v1/servers", [](const Req&) { return ok(json::array()); });
  auto dt = h.dataSourceType("quillbay_servers");
  auto ds = h.server.ReadDataSource(h.ctx, "quillbay_servers", Harness::Object(dt, {}));
  EXPECT_TRUE(ds.diags.empty());
}

}  // namespace
}  // namespace provider
