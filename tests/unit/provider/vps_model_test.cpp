// The model of quillbay_vps on its own: what the API's records fill in, what a purchase sends and
// how a purchase on its way is kept, as tables of models and records, without the API.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/model_values.h"
#include "provider/vps_model.h"

namespace provider {
namespace {

using framework::Diagnostics;
using nlohmann::json;
using testing::show;

// Every attribute of the model that a server's record or the clearing of unknowns may touch.
std::map<std::string, std::string> shown(const vpsModel& m) {
  return {{"id", show(m.ID)},
          {"server_id", show(m.ServerID)},
          {"power_state", show(m.PowerState)},
          {"timezone", show(m.Timezone)},
          {"name", show(m.Name)},
          {"status", show(m.Status)},
          {"product", show(m.Product)},
          {"ip", show(m.IP)},
          {"additional_ips", show(m.AdditionalIPs)},
          {"operating_system", show(m.OperatingSystem)},
          {"location", show(m.Location)},
          {"vcpu", show(m.VCPU)},
          {"ram_gb", show(m.RAMGB)},
          {"disk_gb", show(m.DiskGB)},
          {"next_due_date", show(m.NextDueDate)},
          {"order_id", show(m.OrderID)},
          {"invoice_id", show(m.InvoiceID)},
          {"simulated", show(m.Simulated)}};
}

// A model as a plan leaves it for a create: every computed value unknown.
vpsModel planned() {
  const auto unknownS = types::String::Unknown();
  const auto unknownN = types::Int64::Unknown();
  return vpsModel{.ID = unknownS,
                  .ServerID = unknownN,
                  .PowerState = unknownS,
                  .Timezone = unknownS,
                  .Name = unknownS,
                  .Status = unknownS,
                  .Product = unknownS,
                  .IP = unknownS,
                  .AdditionalIPs = types::List<types::String>::Unknown(),
                  .OperatingSystem = unknownS,
                  .Location = unknownS,
                  .VCPU = unknownN,
                  .RAMGB = unknownN,
                  .DiskGB = unknownN,
                  .NextDueDate = unknownS,
                  .OrderID = unknownN,
                  .InvoiceID = unknownN,
                  .Simulated = types::Bool::Unknown()};
}

TEST(NormPower, Table) {
  // clang-format off
  struct Case {
    std::string api, fallback, want;
  } cases[] = {
      {"running", "", "running"},    {"starting", "", "running"},     {"restarting", "", "running"},
      {"stopped", "", "stopped"},    {"stopping", "", "stopped"},     {"unknown", "", "unknown"},
      {"", "", ""},                  {"unknown", "unknown", "unknown"}, {"suspended", "stopped", "stopped"},
      {"Running", "", "Running"},    {"starting", "stopped", "running"}, {"stopping", "running", "stopped"},
  };
  // clang-format on
  for (const auto& k : cases) EXPECT_EQ(normPower(k.api, k.fallback), k.want) << k.api << " / " << k.fallback;
}

// fillVPS copies the record's facts and nothing else; fillUnknownVPS then clears only what is
// still unknown, leaving the id and what the record or the configuration gave.
TEST(FillVPS, TheRecordsFactsThenTheUnknownsCleared) {
  const client::Server full{.ID = 9999,
                            .Name = "web-1",
                            .Status = "active",
                            .Product = "VPS Start",
                            .IP = "203.0.113.10",
                            .PowerState = "stopping",
                            .NextDueDate = "2030-01-01",
                            .AdditionalIPs = {"198.51.100.5", "198.51.100.6"},
                            .OperatingSystem = {.Name = "Ubuntu", .Version = "24.04"},
                            .Location = "Maputo",
                            .Resources = {.VCPU = 2, .RAMGB = 4, .DiskGB = 80, .TrafficGB = 1000},
                            .BillingCycle = "annually"};
  // A record the API sent with nearly every field left out.
  const client::Server bare{.OperatingSystem = {.Name = "", .Version = "12"}};
  // clang-format off
  struct Case {
    const char* what;
    client::Server record;
    std::map<std::string, std::string> filled, cleared;
  } cases[] = {
      {"a whole record", full,
       {{"name", "\"web-1\""}, {"status", "\"active\""}, {"product", "\"VPS Start\""}, {"ip", "\"203.0.113.10\""},
        {"additional_ips", "[\"198.51.100.5\",\"198.51.100.6\"]"}, {"operating_system", "\"Ubuntu 24.04\""},
        {"location", "\"Maputo\""}, {"vcpu", "2"}, {"ram_gb", "4"}, {"disk_gb", "80"},
        {"next_due_date", "\"2030-01-01\""}},
       // The record's id, power state and billing cycle are not the model's to take.
       {{"id", "unknown"}, {"server_id", "null"}, {"power_state", "null"}, {"timezone", "null"},
        {"order_id", "null"}, {"invoice_id", "null"}, {"simulated", "false"}}},
      {"a bare record", bare,
       {{"name", "\"\""}, {"status", "\"\""}, {"product", "\"\""}, {"ip", "\"\""}, {"additional_ips", "[]"},
        {"operating_system", "\" 12\""}, {"location", "\"\""}, {"vcpu", "0"}, {"ram_gb", "0"}, {"disk_gb", "0"},
        {"next_due_date", "null"}},
       {{"id", "unknown"}, {"server_id", "null"}, {"power_state", "null"}, {"timezone", "null"},
        {"order_id", "null"}, {"invoice_id", "null"}, {"simulated", "false"}}},
  };
  // clang-format on
  for (const auto& k : cases) {
    vpsModel m = planned();
    fillVPS(m, k.record);
    std::map<std::string, std::string> want = shown(planned());
    for (const auto& [attr, v] : k.filled) want[attr] = v;
    EXPECT_EQ(shown(m), want) << k.what << ", filled";
    fillUnknownVPS(m);
    for (const auto& [attr, v] : k.cleared) want[attr] = v;
    EXPECT_EQ(shown(m), want) << k.what << ", cleared";
  }
}

TEST(FillUnknownVPS, KnownAndNullValuesStay) {
  vpsModel m{.ID = types::String::Known("1001"),
             .ServerID = types::Int64::Known(1001),
             .PowerState = types::String::Known("running"),
             .Timezone = types::String::Null(),
             .Name = types::String::Known("web-1"),
             .AdditionalIPs = types::List<types::String>::Known({}),
             .VCPU = types::Int64::Known(1),
             .OrderID = types::Int64::Null(),
             .Simulated = types::Bool::Known(true)};
  const auto before = shown(m);
  fillUnknownVPS(m);
  EXPECT_EQ(shown(m), before);
}

// The body of a purchase, as the plan's journal lookup and the purchase itself build it.
TEST(PurchaseBody, WhatIsSentAndWhenNothingCanBe) {
  const auto K = [](int64_t v) { return types::Int64::Known(v); };
  const auto base = [] {
    return vpsModel{.ProductID = types::Int64::Known(101), .BillingCycle = types::String::Known("monthly")};
  };
  const json plain = {{"product_id", 101}, {"billing_cycle", "monthly"}};
  // clang-format off
  struct Case {
    const char* what;
    std::function<void(vpsModel&)> change;
    std::optional<json> sent, planned;  // purchaseBody, plannedBody; none: no body
  } cases[] = {
      {"plain", [](vpsModel&) {}, plain, plain},
      {"empty promo left out", [](vpsModel& m) { m.PromoCode = types::String::Known(""); }, plain, plain},
      {"promo", [](vpsModel& m) { m.PromoCode = types::String::Known("WELCOME10"); },
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"promo_code", "WELCOME10"}},
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"promo_code", "WELCOME10"}}},
      {"options", [&](vpsModel& m) { m.ConfigOptions = types::Map<types::Int64>::Known({{"11", K(112)}, {"12", K(123)}}); },
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", {{"11", 112}, {"12", 123}}}},
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", {{"11", 112}, {"12", 123}}}}},
      {"empty options sent", [](vpsModel& m) { m.ConfigOptions = types::Map<types::Int64>::Known({}); },
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", json::object()}},
       json{{"product_id", 101}, {"billing_cycle", "monthly"}, {"config_options", json::object()}}},
      // A choice that is null can never be sent; one not known yet only keeps the plan from telling.
      {"null choice", [&](vpsModel& m) { m.ConfigOptions = types::Map<types::Int64>::Known({{"11", types::Int64::Null()}}); },
       std::nullopt, std::nullopt},
      {"unknown choice", [&](vpsModel& m) { m.ConfigOptions = types::Map<types::Int64>::Known({{"11", types::Int64::Unknown()}}); },
       std::nullopt, std::nullopt},
      {"unknown options", [](vpsModel& m) { m.ConfigOptions = types::Map<types::Int64>::Unknown(); }, plain, std::nullopt},
      {"unknown promo", [](vpsModel& m) { m.PromoCode = types::String::Unknown(); }, plain, std::nullopt},
      {"unknown product", [](vpsModel& m) { m.ProductID = types::Int64::Unknown(); },
       json{{"product_id", 0}, {"billing_cycle", "monthly"}}, std::nullopt},
      {"unknown cycle", [](vpsModel& m) { m.BillingCycle = types::String::Unknown(); },
       json{{"product_id", 101}, {"billing_cycle", ""}}, std::nullopt},
  };
  // clang-format on
  for (const auto& k : cases) {
    vpsModel m = base();
    k.change(m);
    Diagnostics d;
    EXPECT_EQ(purchaseBody(m, d), k.sent) << k.what;
    EXPECT_EQ(d.HasError(), !k.sent) << k.what;
    EXPECT_EQ(plannedBody(m), k.planned) << k.what;
  }
  vpsModel m = base();
  m.ConfigOptions = types::Map<types::Int64>::Known({{"11", types::Int64::Null()}});
  Diagnostics d;
  purchaseBody(m, d);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path, framework::Path::Root("config_options").AtMapKey("11"));
}

// What a plan's price line is told of the purchase, and which configurations buy at all.
TEST(PlannedPurchase, OptionsOnlyWhenAllAreKnown) {
  const auto K = [](int64_t v) { return types::Int64::Known(v); };
  vpsModel m{.ProductID = K(101),
             .BillingCycle = types::String::Known("monthly"),
             .ConfigOptions = types::Map<types::Int64>::Known({{"11", K(112)}, {"12", K(123)}}),
             .PromoCode = types::String::Known("X")};
  serverPurchase p = plannedPurchase(m);
  EXPECT_EQ(p.productID, 101);
  EXPECT_EQ(p.billingCycle, "monthly");
  EXPECT_EQ(p.options, (std::map<std::string, int64_t>{{"11", 112}, {"12", 123}}));
  EXPECT_TRUE(p.promoCode);
  EXPECT_TRUE(buys(m));

  m.PromoCode = types::String::Known("");
  m.ConfigOptions = types::Map<types::Int64>::Null();
  p = plannedPurchase(m);
  EXPECT_EQ(p.options, (std::map<std::string, int64_t>{}));
  EXPECT_FALSE(p.promoCode);

  for (auto options : {types::Map<types::Int64>::Unknown(),
                       types::Map<types::Int64>::Known({{"11", K(112)}, {"12", types::Int64::Unknown()}})}) {
    m.ConfigOptions = options;
    EXPECT_FALSE(plannedPurchase(m).options.has_value());
  }

  // Adopting buys nothing, and neither does a purchase whose product or cycle is not known yet.
  m.ServerID = K(1001);
  EXPECT_FALSE(buys(m));
  m.ServerID = types::Int64::Unknown();
  EXPECT_FALSE(buys(m));
  m.ServerID = types::Int64::Null();
  m.BillingCycle = types::String::Unknown();
  EXPECT_FALSE(buys(m));
}

// A purchase accepted before its server is known is kept as "pending-" and its action; the action,
// once finished, names the server, the order and the invoice.
TEST(PendingPurchase, IdsAndWhatTheActionNames) {
  EXPECT_EQ(pendingID("act-1"), "pending-act-1");
  // clang-format off
  struct Case {
    types::String id;
    bool pending;
    std::string action;
  } ids[] = {
      {types::String::Known(pendingID("act-1")), true, "act-1"},
      {types::String::Known(pendingID("a-b-c")), true, "a-b-c"},
      {types::String::Known("pending-"), true, ""},
      {types::String::Known("pending"), true, ""},
      {types::String::Known("1001"), false, ""},
      {types::String::Known("simulated-act-1"), false, ""},
      {types::String::Unknown(), false, ""},
      {types::String::Null(), false, ""},
  };
  // clang-format on
  for (const auto& k : ids) {
    const vpsModel m{.ID = k.id};
    EXPECT_EQ(pendingPurchase(m), k.pending) << show(k.id);
    if (k.pending) {
      EXPECT_EQ(pendingAction(m), k.action) << show(k.id);
    }
  }

  // clang-format off
  struct Action {
    const char* what;
    std::optional<json> result;
    types::Int64 order;  // the model's before
    int64_t server;
    std::string orderAfter, invoiceAfter;
  } actions[] = {
      {"all three", json{{"service_id", 1001}, {"order_id", 77}, {"invoice_id", 88}}, types::Int64::Null(), 1001, "77", "88"},
      {"the model's order stays", json{{"service_id", 1001}, {"order_id", 77}}, types::Int64::Known(5), 1001, "5", "null"},
      {"no result", std::nullopt, types::Int64::Null(), 0, "null", "null"},
      {"a null result", json(nullptr), types::Int64::Null(), 0, "null", "null"},
      {"not numbers", json{{"service_id", "1001"}, {"order_id", 7.5}}, types::Int64::Null(), 0, "null", "null"},
      {"not positive", json{{"service_id", -3}, {"order_id", 0}, {"invoice_id", -1}}, types::Int64::Null(), 0, "null", "null"},
  };
  // clang-format on
  for (const auto& k : actions) {
    vpsModel m{.OrderID = k.order, .InvoiceID = types::Int64::Null()};
    const client::Action a{.ID = "act-1", .Status = "done", .Result = k.result};
    EXPECT_EQ(takeFromAction(a, m), k.server) << k.what;
    EXPECT_EQ(show(m.OrderID), k.orderAfter) << k.what;
    EXPECT_EQ(show(m.InvoiceID), k.invoiceAfter) << k.what;
  }
}

// The journal keeps what a purchase's answer named; a refresh confirms the entry that names the
// server its state holds, or the action of its purchase on the way.
TEST(PurchaseJournal, AnswersAndTheServerTheyName) {
  const client::Purchase p{.ActionID = "act-1", .OrderID = 77, .InvoiceID = 88, .ServiceID = 1001};
  const client::Purchase back = purchaseOf(answerOf(p));
  EXPECT_EQ(back.ActionID, "act-1");
  EXPECT_EQ(back.OrderID, 77);
  EXPECT_EQ(back.InvoiceID, 88);
  EXPECT_EQ(back.ServiceID, 1001);
  // A journal edited by hand may hold anything: what is not of its type is not there.
  for (const json& answer :
       {json::object(), json("1001"), json::array({1001}),
        json{{"service_id", "1001"}, {"order_id", nullptr}, {"invoice_id", true}, {"action_id", 7}}}) {
    const client::Purchase none = purchaseOf(answer);
    EXPECT_EQ(none.ServiceID, 0) << answer.dump();
    EXPECT_EQ(none.OrderID, 0) << answer.dump();
    EXPECT_EQ(none.InvoiceID, 0) << answer.dump();
    EXPECT_EQ(none.ActionID, "") << answer.dump();
  }

  const auto entry = [](std::optional<json> answer) { return Entry{.answer = std::move(answer)}; };
  const auto state = [](std::string id) { return vpsModel{.ID = types::String::Known(std::move(id))}; };
  // clang-format off
  struct Case {
    const char* what;
    Entry e;
    vpsModel m;
    bool names;
  } cases[] = {
      {"the server", entry(answerOf(p)), state("1001"), true},
      {"another server", entry(answerOf(p)), state("1002"), false},
      {"no answer yet", entry(std::nullopt), state("1001"), false},
      {"an answer that is no object", entry(json("1001")), state("1001"), false},
      {"the pending purchase's action", entry(json{{"action_id", "act-1"}}), state(pendingID("act-1")), true},
      {"another action", entry(json{{"action_id", "act-2"}}), state(pendingID("act-1")), false},
      {"an answer without an action", entry(json{{"service_id", 1001}}), state("pending"), false},
      {"a state id that is no number", entry(json{{"service_id", 0}}), state("simulated-act-1"), false},
      {"a server id written as a text", entry(json{{"service_id", "1001"}}), state("1001"), false},
      {"an action id written as a number", entry(json{{"action_id", 7}}), state(pendingID("7")), false},
  };
  // clang-format on
  for (const auto& k : cases) EXPECT_EQ(namesServer(k.e, k.m), k.names) << k.what;
}

TEST(WaitBudget, WaitMinutesFromOneUpElseThirty) {
  // clang-format off
  struct Case {
    types::Int64 minutes;
    int64_t want;
  } cases[] = {
      {types::Int64::Null(), 30}, {types::Int64::Unknown(), 30}, {types::Int64::Known(0), 30},
      {types::Int64::Known(-5), 30}, {types::Int64::Known(1), 1}, {types::Int64::Known(45), 45},
      {types::Int64::Known(kVPSMaxWaitMinutes + 1), kVPSMaxWaitMinutes},
      {types::Int64::Known(std::numeric_limits<int64_t>::max()), kVPSMaxWaitMinutes},
  };
  // clang-format on
  for (const auto& k : cases)
    EXPECT_EQ(wait(vpsModel{.WaitMinutes = k.minutes}), base::Minutes(k.want)) << show(k.minutes);
}

TEST(ServerNamed, TheIdTheOrderOrTheStatesId) {
  EXPECT_EQ(serverNamed({.ID = types::String::Known("1001"), .ServerID = types::Int64::Known(1001)}), "server 1001");
  EXPECT_EQ(serverNamed({.ID = types::String::Known(pendingID("act-1")), .OrderID = types::Int64::Known(77)}),
            "the server of order 77");
  EXPECT_EQ(serverNamed({.ID = types::String::Known(pendingID("act-1"))}), "server pending-act-1");
  EXPECT_EQ(acceptedText({.OrderID = types::Int64::Known(77)}), "The purchase was accepted (order 77, invoice 0)");
}

}  // namespace
}  // namespace provider
