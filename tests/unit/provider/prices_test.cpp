// What plans of servers and domains say they buy, what it costs and what a destroy leaves
// behind; and the catalogue reads behind those lines: once per product, never failing a plan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/harness.h"
#include "provider/helpers.h"
#include "provider/prices.h"
#include "provider/resources.h"
#include "support/fake_api.h"

namespace provider {
namespace {

using framework::Diagnostics;
using framework::PlanResult;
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
using testing::ok;

// ---- the catalogue, as the API answers it ----

json cycle(const char* name, int months, double price, double setup = 0) {
  // The setup fee is written even when the caller gives none, so a plain monthly cycle reads as
  // price 450 with fee 0. That is why the expected sentences say "setup fee 0 MZN" rather than
  // dropping the fee.
  return {{"billing_cycle", name}, {"months", months}, {"price", price}, {"setup_fee", setup}};
}

// The product most tests lean on, with one choice for each way a price can look: 111 and 131 have
// no prices, 112 has an empty list, 114 is priced monthly only, and 132 adds a setup fee. Option
// 99 and choice 999 must stay absent, since tests use them as unknown ones. Changing an amount
// changes sentences and totals further down, such as 450 + 900 + 150 + 50 = 1550.
const json kProduct = {{"id", 101},
                       {"name", "VPS Start"},
                       {"kind", "vps"},
                       {"currency", "MZN"},
                       {"billing_cycles", {cycle("monthly", 1, 450), cycle("annually", 12, 4800)}},
                       {"config_options",
                        {{{"id", 11},
                          {"name", "Operating system"},
                          {"default_choice_id", 111},
                          {"choices",
                           {{{"id", 111}, {"name", "Ubuntu 24.04"}},
                            {{"id", 112}, {"name", "Debian 12"}, {"prices", json::array()}},
                            {{"id", 114}, {"name", "Windows Server 2022"}, {"prices", {cycle("monthly", 1, 900)}}}}}},
                         {{"id", 13},
                          {"name", "Extra IPv4 address"},
                          {"default_choice_id", 131},
                          {"choices",
                           {{{"id", 131}, {"name", "None"}},
                            {{"id", 132}, {"name", "One extra IPv4"}, {"prices", {cycle("monthly", 1, 150, 50)}}}}}}}},
                       {"purchasable", true}};

// Both ".mz" and ".co.mz" are endings of shop.co.mz, and their prices differ on purpose: 1500.5 in
// a sentence proves that the longer one matched, 2500 would mean the shorter. The half also shows
// that amounts are not rounded. Only ".com" has a second year, so asking it for 3 years, or ".mz"
// for 2, is a request without a price.
const json kTLDs = json::array({
    {{"extension", ".com"}, {"currency", "MZN"}, {"register", {{"1", 1100.0}, {"2", 2200.0}}}},
    {{"extension", ".mz"}, {"currency", "MZN"}, {"register", {{"1", 2500.0}}}},
    {{"extension", ".co.mz"}, {"currency", "MZN"}, {"register", {{"1", 1500.5}}}},
});

// Builds the typed value through the client's own decoder, so the fixtures pass the same decoding
// as real answers. It returns a shared pointer to const because lookupAnswer holds its value that
// way.
template <class T>
std::shared_ptr<const T> decoded(json j) {
  T out;
  // Into gives something that tests as true when decoding fails. EXPECT only records the failure,
  // so the caller still gets a value, perhaps half filled, and its own checks may fail as a
  // result; look at this failure first.
  EXPECT_FALSE(client::decode::Into(j, out));
  return std::make_shared<const T>(std::move(out));
}

// ---- the lines ----

TEST(PriceLines, Purchase) {
  // The lines are built from a decoded product and a reason, without any client or fake, so these
  // cases check wording and sums alone.
  const auto product = decoded<client::ProductDetail>(kProduct);
  // Index 1 is option 13. Making 132 its default means that a buyer who picks nothing still pays
  // for it, so the line must name it as "(default)" and add it up: 450 + 150 + 50 = 650. In the
  // unchanged product the defaults have no price and stay unmentioned.
  json costlyDefault = kProduct;
  costlyDefault["config_options"][1]["default_choice_id"] = 132;
  // The common beginning of the cases that find a price for the monthly cycle. The rows append
  // only what their options, promo code or key add to it.
  const std::string start = "Applying buys VPS Start (product 101), billed monthly: 450 MZN, setup fee 0 MZN.";
  using Options = std::optional<std::map<std::string, int64_t>>;
  // An empty map means that the options are known and none were chosen, so defaults apply. That
  // differs from std::nullopt, which means they are not known yet and makes the line say that
  // their prices are not included.
  const Options noOptions = std::map<std::string, int64_t>{};
  // A total appears only when some chosen or default option costs something: 112 is free, so its
  // row ends after naming the choice. Choice 114 has a monthly price only, so billed annually it
  // is named without an amount and, again, without a total.
  struct Case {
    const char* name;
    // Holds either the product or a null value with the reason why it is missing. With a null
    // value the line falls back to "product 101" and quotes the reason, so the reason has to read
    // well after "The price is left out:".
    lookupAnswer<client::ProductDetail> answer;
    std::string cycle;
    Options options;
    // Both flags only add a closing sentence. They do not change the amounts, and the simulated
    // one is spoken even when there is no price to show.
    bool promo, simulated;
    std::string want;
  } cases[] = {
      {"plain", {product, ""}, "monthly", noOptions, false, false, start},
      {"options with prices",
       {product, ""},
       "monthly",
       Options({{"11", 114}, {"13", 132}}),
       false,
       false,
       start + " Options: Operating system: Windows Server 2022 (+900 MZN), Extra IPv4 address: One extra IPv4 "
               "(+150 MZN, setup fee 50 MZN). First invoice: 1550 MZN."},
      {"a free option is named, no total",
       {product, ""},
       "monthly",
       Options({{"11", 112}}),
       false,
       false,
       start + " Options: Operating system: Debian 12."},
      {"a choice priced for another cycle only",
       {product, ""},
       "annually",
       Options({{"11", 114}}),
       false,
       false,
       "Applying buys VPS Start (product 101), billed annually: 4800 MZN, setup fee 0 MZN. Options: Operating "
       "system: Windows Server 2022."},
      {"a default that costs is named",
       {decoded<client::ProductDetail>(costlyDefault), ""},
       "monthly",
       noOptions,
       false,
       false,
       start + " Options: Extra IPv4 address: One extra IPv4 (+150 MZN, setup fee 50 MZN) (default). First invoice: "
               "650 MZN."},
      {"options the catalogue lacks",
       {product, ""},
       "monthly",
       Options({{"11", 999}, {"99", 1}}),
       false,
       false,
       start + " The catalogue says option 11 has no choice 999. The catalogue says option 99 is not in the "
               "catalogue."},
      {"options not known yet",
       {product, ""},
       "monthly",
       std::nullopt,
       false,
       false,
       start + " The options are not known yet, so their prices are not included."},
      {"a cycle not sold",
       {product, ""},
       "triennially",
       noOptions,
       false,
       false,
       "Applying buys VPS Start (product 101), billed triennially. The price is left out: the catalogue does not "
       "sell VPS Start billed triennially."},
      {"no catalogue",
       {nullptr, "the API key does not have catalog:read"},
       "monthly",
       noOptions,
       false,
       false,
       "Applying buys product 101, billed monthly. The price is left out: the API key does not have catalog:read."},
      {"promo code", {product, ""}, "monthly", noOptions, true, false, start + " The promo code may lower the price."},
      {"sandbox",
       {nullptr, "product 101 is not in the catalogue"},
       "monthly",
       noOptions,
       false,
       true,
       "Applying buys product 101, billed monthly. The price is left out: product 101 is not in the catalogue. The "
       "API key is a " +
           sandboxPrefix() + " key: the purchase will be simulated and nothing is charged."},
  };
  for (const auto& c : cases) {
    // The ID is given separately from the product, because the line needs it when the catalogue
    // gave no product to take it from.
    serverPurchase p{.productID = 101, .billingCycle = c.cycle, .options = c.options, .promoCode = c.promo};
    // The whole sentence is compared, including spaces and full stops, so a change of wording in
    // purchaseDetail has to be made here too.
    EXPECT_EQ(purchaseDetail(p, c.answer, c.simulated), c.want) << c.name;
  }
}

TEST(PriceLines, Registration) {
  const lookupAnswer<std::vector<client::TLD>> tlds{decoded<std::vector<client::TLD>>(kTLDs), ""};
  struct Case {
    const char* name;
    std::string domain;
    std::optional<int64_t> years;
    lookupAnswer<std::vector<client::TLD>> answer;
    bool simulated;
    registrationUnchecked unchecked;
    std::string want;
  } cases[] = {
      {"one year", "example.com", 1, tlds, false, {}, "Applying registers example.com for 1 year: 1100 MZN."},
      {"two years", "example.com", 2, tlds, false, {}, "Applying registers example.com for 2 years: 2200 MZN."},
      {"the longest extension",
       "shop.co.mz",
       1,
       tlds,
       false,
       {},
       "Applying registers shop.co.mz for 1 year: 1500.5 MZN."},
      {"years without a price",
       "example.com",
       3,
       tlds,
       false,
       {},
       "Applying registers example.com for 3 years. The price is left out: the catalogue has no price of .com for "
       "3 years; it prices 1 or 2 years."},
      {"an extension priced for one year",
       "example.mz",
       2,
       tlds,
       false,
       {},
       "Applying registers example.mz for 2 years. The price is left out: the catalogue has no price of .mz for 2 "
       "years; it prices 1 year."},
      {"an extension not sold",
       "example.dev",
       1,
       tlds,
       false,
       {},
       "Applying registers example.dev for 1 year. The price is left out: the catalogue does not sell the extension "
       "of example.dev."},
      {"a bare extension is no name",
       "com",
       1,
       tlds,
       false,
       {},
       "Applying registers com for 1 year. The price is left out: the catalogue does not sell the extension of com."},
      {"years not known",
       "example.com",
       std::nullopt,
       tlds,
       false,
       {},
       "Applying registers example.com. The price is left out: the number of years is not known yet."},
      {"the account could not tell",
       "example.com",
       1,
       tlds,
       false,
       {.account = "boom"},
       "Applying registers example.com for 1 year unless it is already in the account, which could not be checked "
       "(boom): 1100 MZN."},
      {"the availability could not tell",
       "example.com",
       1,
       tlds,
       false,
       {.availability = "the API's limit of availability checks was reached"},
       "Applying registers example.com for 1 year: 1100 MZN. Whether example.com is free could not be checked: the "
       "API's limit of availability checks was reached."},
      {"sandbox",
       "example.com",
       1,
       {nullptr, "the API key does not have catalog:read"},
       true,
       {},
       "Applying registers example.com for 1 year. The price is left out: the API key does not have catalog:read. "
       "The API key is a " +
           sandboxPrefix() + " key: the registration will be simulated and nothing is charged."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(registrationDetail(c.domain, c.years, c.answer, c.simulated, c.unchecked), c.want) << c.name;
}

// ---- what the catalogue refuses ----

TEST(PlanFaults, Purchase) {
  // A product of another kind, with its options emptied. The case that uses it still asks for
  // option 11 and expects only the fault on product_id, so the wrong kind is not buried under
  // follow-on faults.
  json hosting = kProduct;
  hosting["name"] = "Hosting Starter";
  hosting["kind"] = "hosting";
  hosting["config_options"] = json::array();
  // The reason given by the catalogue is repeated inside the fault's detail, so the user sees why
  // the product cannot be bought and not just that it cannot.
  json closed = kProduct;
  closed["purchasable"] = false;
  closed["not_purchasable_reason"] = "This plan is no longer sold";
  json bare = kProduct;  // a product whose lists the catalogue left empty
  bare["billing_cycles"] = json::array();
  bare["config_options"] = json::array();
  // An empty kind has to count as unknown, not as "something other than vps". Otherwise an
  // incomplete answer from the catalogue would block a purchase that the API might accept.
  bare["kind"] = "";
  using Options = std::optional<std::map<std::string, int64_t>>;
  // A fault is a refusal that the catalogue makes certain, so each row pairs a product with a
  // request and lists what must be reported, or nothing. The row with three mistakes shows that
  // checking goes on after the first: the user gets the cycle, option 11 and option 99 together,
  // while the valid choice 132 of option 13 adds none.
  struct Case {
    const char* name;
    json product;
    std::string cycle;
    // Options() in the row of the closed product is the same as std::nullopt, so that product is
    // refused although its options are not known yet.
    Options options;
    // "path: summary: detail" of each fault.
    std::vector<std::string> want;
  } cases[] = {
      {"sound", kProduct, "monthly", Options({{"11", 114}, {"13", 131}}), {}},
      {"options not known yet", kProduct, "monthly", std::nullopt, {}},
      {"not a vps",
       hosting,
       "monthly",
       Options({{"11", 111}}),
       {"product_id: Not a VPS product: Hosting Starter (product 101) is a product of kind hosting, not a VPS: "
        "buying it would make no server for this resource to manage. Choose a product of kind vps. The "
        "quillbay_catalog_products data source lists the products on sale."}},
      {"not sold through the API",
       closed,
       "monthly",
       Options(),
       {"product_id: Product not sold through the API: The catalogue says VPS Start (product 101) cannot be bought "
        "through the API: This plan is no longer sold. The quillbay_catalog_products data source lists the products "
        "on sale."}},
      {"cycle, option and choice at once",
       kProduct,
       "quarterly",
       Options({{"11", 999}, {"13", 132}, {"99", 1}}),
       {"billing_cycle: Billing cycle not offered: VPS Start (product 101) is not sold billed quarterly; it is sold "
        "billed monthly or annually.",
        "config_options[\"11\"]: Choice not offered: Option 11 (Operating system) of VPS Start (product 101) has no "
        "choice 999; its choices are 111 (Ubuntu 24.04), 112 (Debian 12) or 114 (Windows Server 2022).",
        "config_options[\"99\"]: Option not offered: VPS Start (product 101) has no option 99; its options are 11 "
        "(Operating system) or 13 (Extra IPv4 address). The quillbay_catalog_product data source shows them with "
        "their choices."}},
      // An answer without cycles, options or kind proves nothing.
      {"empty lists", bare, "triennially", Options({{"11", 999}}), {}},
  };
  for (const auto& c : cases) {
    serverPurchase p{.productID = 101, .billingCycle = c.cycle, .options = c.options};
    std::vector<std::string> got;
    // Before C++23 the decoded product, a temporary of this expression, is gone by the time the
    // loop body runs, so the faults have to own their text and not point into the product.
    for (const auto& f : purchaseFaults(p, *decoded<client::ProductDetail>(c.product)))
      got.push_back(f.path.String() + ": " + f.summary + ": " + f.detail);
    // Vectors are compared element by element, so the order of the faults is part of the
    // expectation: the cycle first, then the options in the order of their keys.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PlanFaults, Registration) {
  const auto tlds = decoded<std::vector<client::TLD>>(kTLDs);
  client::Availability taken{.Status = "registered", .Available = false};
  client::Availability unsure{.Status = "unknown", .Available = false};
  client::Availability free{.Status = "available", .Available = true};
  client::Availability portal{.Status = "available", .Available = true, .PortalOnly = true};
  struct Case {
    const char* name;
    std::string domain;
    std::vector<client::TLD> tlds;
    const client::Availability* availability;
    std::vector<std::string> want;
  } cases[] = {
      {"sound", "example.com", *tlds, &free, {}},
      {"the longest extension decides", "shop.co.mz", *tlds, &free, {}},
      {"extension not sold",
       "example.dev",
       *tlds,
       &unsure,
       {"domain: Extension not sold: Quillbay does not sell the extension of example.dev, so it cannot be "
        "registered. The quillbay_catalog_tlds data source lists the extensions on sale."}},
      {"registered in QuillDesk only",
       "example.mz",
       *tlds,
       &portal,
       {"domain: Domain registered in QuillDesk only: example.mz is registered in QuillDesk and not through the API: "
        "the API's availability check marks it portal-only, so registering it here would be refused. Register it in "
        "QuillDesk (" +
        portalURL() + "); once it is in the account, this resource takes it over."}},
      {"taken elsewhere",
       "example.com",
       *tlds,
       &taken,
       {"domain: Domain not available: example.com is registered already, and not in this account: the API's "
        "availability check answers \"registered\", so registering it would be refused. Choose another name. If "
        "Terraform registered it a moment ago, the registration may still be on its way: apply again once the domain "
        "shows in the account, and it is taken over."}},
      // No catalogue and no availability answer: nothing is certain.
      {"nothing known", "example.dev", {}, nullptr, {}},
      {"availability unknown", "example.com", *tlds, &unsure, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : registrationFaults(c.domain, c.tlds, c.availability))
      got.push_back(f.path.String() + ": " + f.summary + ": " + f.detail);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- the catalogue reads ----

TEST(PriceCatalog, ReadsEachProductOnceForManyCallers) {
  // Eight threads ask one catalogue for the same product while the first read is still running.
  // They must share that read, and later questions must be answered from what was kept.
  FakeAPI api;
  api.on("GET /v1/catalog/products/101", [](const Req&) {
    // Long enough for the other callers to arrive while this read is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The answer comes only after the pause. Without the pause the first read could end before the
    // other threads start, and the test would then show only that answers are kept, not that
    // callers join a read under way.
    return ok(kProduct);
  });
  auto c = testing::NewClient(api.URL());
  priceCatalog cat;
  const base::Context ctx = base::Context::Background();
  std::vector<std::thread> callers;
  // Atomic because the eight threads add to it without a lock. Expectations on the result stay in
  // the main thread, after the joins.
  std::atomic<int> named{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      auto a = cat.Product(ctx, *c, 101);
      if (a.value && a.value->Name == "VPS Start") ++named;
    });
  // Joining comes before the count is read, and also before the locals that the threads use by
  // reference go out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(named, 8);
  // A product missing from the catalogue is an answer too.
  EXPECT_EQ(cat.Product(ctx, *c, 7).why, "product 7 is not in the catalogue");
  // The same question a second time. The fake has no route for product 7, and the count of 1
  // further down shows that the missing product was remembered and not looked up again.
  EXPECT_EQ(cat.Product(ctx, *c, 7).why, "product 7 is not in the catalogue");
  auto reads = api.Requests("GET /v1/catalog/products/101");
  // ASSERT and not EXPECT, because the next check indexes the first request and would read past
  // the end of an empty list.
  ASSERT_EQ(reads.size(), 1u);
  // No currency asked: the account's, as the data source shows prices when none is configured.
  EXPECT_EQ(reads[0].query, "");
  EXPECT_EQ(api.Count("GET /v1/catalog/products/7"), 1u);
}

TEST(PriceCatalog, KeepsAFailureOnlyBriefly) {
  FakeAPI api;
  auto& broken = api.Own<std::atomic<bool>>(true);
  api.on("GET /v1/catalog/tlds", [&broken](const Req&) { return broken ? fail(500, "internal", "down") : ok(kTLDs); });
  auto c = testing::NewClient(api.URL());
  base::FakeClock clock;
  const base::Context ctx = base::Context::Background().WithClock(clock);
  priceCatalog cat;

  auto first = cat.TLDs(ctx, *c);
  EXPECT_FALSE(first.value);
  EXPECT_EQ(first.why, "the catalogue could not be read (Quillbay API error 500 internal: down)");
  const size_t calls = api.Count();
  broken = false;
  // Within the time a failure is kept, nobody waits for the catalogue again.
  EXPECT_EQ(cat.TLDs(ctx, *c).why, first.why);
  EXPECT_EQ(api.Count(), calls);
  clock.Advance(kFailedLookupKept);
  auto later = cat.TLDs(ctx, *c);
  ASSERT_TRUE(later.value);
  EXPECT_EQ(later.value->size(), 3u);
  EXPECT_EQ(api.Count(), calls + 1);
}

TEST(PriceCatalog, GivesUpAtItsDeadline) {
  FakeAPI api;
  auto& release = api.Own<std::atomic<bool>>(false);
  api.on("GET /v1/catalog/products/101", [&release](const Req&) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok(kProduct);
  });
  auto c = testing::NewClient(api.URL());
  // Long enough for the answers that do come, also under qemu on a busy machine (test-arm64.sh).
  priceCatalog cat(std::chrono::seconds(1));
  auto a = cat.Product(base::Context::Background(), *c, 101);
  release = true;
  EXPECT_FALSE(a.value);
  EXPECT_EQ(a.why, "the catalogue did not answer within 1s");

  // Terraform stopping is no failure of the catalogue: nothing is kept, the next plan asks again.
  auto [stopped, stop] = base::Context::WithCancel(base::Context::Background());
  stop();
  EXPECT_EQ(cat.Product(stopped, *c, 102).why, "the plan was stopped before the catalogue answered");
  EXPECT_EQ(cat.Product(base::Context::Background(), *c, 102).why, "product 102 is not in the catalogue");
}

// The plan that started the read of a product is stopped while other plans wait for that read:
// it leaves at once, and so does a waiter whose own plan stops, while the read goes on for the
// waiter whose plan goes on and answers it.
TEST(PriceCatalog, AWaiterOutlivesTheStoppedReader) {
  FakeAPI api;
  // The fake's own: the first read's handler may still be in its sleep when the test ends.
  auto& reads = api.Own<std::atomic<int>>(0);
  auto& release = api.Own<std::atomic<bool>>(false);
  api.on("GET /v1/catalog/products/101", [&reads, &release](const Req&) {
    if (++reads == 1)
      for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok(kProduct);
  });
  auto c = testing::NewClient(api.URL());
  priceCatalog cat;
  auto [readerCtx, stopReader] = base::Context::WithCancel(base::Context::Background());
  auto reader = std::async(std::launch::async, [&, ctx = readerCtx] { return cat.Product(ctx, *c, 101); });
  while (reads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [quitterCtx, stopQuitter] = base::Context::WithCancel(base::Context::Background());
  auto quitter = std::async(std::launch::async, [&, ctx = quitterCtx] { return cat.Product(ctx, *c, 101); });
  auto waiter = std::async(std::launch::async, [&] { return cat.Product(base::Context::Background(), *c, 101); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopQuitter();
  EXPECT_EQ(quitter.get().why, "the plan was stopped before the catalogue answered");
  stopReader();
  EXPECT_EQ(reader.get().why, "the plan was stopped before the catalogue answered");
  release = true;
  auto a = waiter.get();
  ASSERT_TRUE(a.value) << a.why;
  EXPECT_EQ(a.value->Name, "VPS Start");
  EXPECT_EQ(reads, 1);
}

// What one client has read is its own: another client (another provider configuration) reads the
// catalogue for itself.
TEST(PriceCatalog, OnePerClient) {
  FakeAPI api;
  api.on("GET /v1/catalog/products/101", [](const Req&) { return ok(kProduct); });
  auto a = testing::NewClient(api.URL());
  auto b = testing::NewClient(api.URL());
  const base::Context ctx = base::Context::Background();
  for (const auto& c : {a, a, b, b}) EXPECT_TRUE(priceCatalog().Product(ctx, *c, 101).value);
  EXPECT_EQ(api.Count("GET /v1/catalog/products/101"), 2u);
}

// ---- plans through the plugin server ----

class PricePlans : public ::testing::Test {
 protected:
  void SetUp() override {
    api.on("GET /v1/catalog/products/101", [](const Req&) { return ok(kProduct); });
    api.on("GET /v1/catalog/tlds", [](const Req&) { return ok(kTLDs); });
    api.on("GET /v1/domains/taken.com", [](const Req&) {
      return ok({{"id", 5}, {"domain", "taken.com"}, {"status", "active"}});
    });
    api.on("GET /v1/domains/broken.com", [](const Req&) { return fail(403, "forbidden", "not today"); });
    api.on("GET /v1/domains/availability", [](const Req& r) {
      const bool taken = r.query.find("elsewhere") != std::string::npos;
      return ok({{"status", taken ? "registered" : "available"},
                 {"available", !taken},
                 {"portal_only", r.query.find("portal") != std::string::npos}});
    });
  }
  // A harness over a client with these permissions; sandbox keys simulate writes.
  std::unique_ptr<Harness> harness(std::vector<std::string> perms = testing::kAllPermissions, bool sandbox = false) {
    auto c = testing::NewClient(api.URL(), std::move(perms));
    c->Token->WritesSimulated = sandbox;
    return std::make_unique<Harness>(
        c, std::vector<framework::ResourceFactory>{NewVPSResource, NewDomainResource, NewDNSRecordResource});
  }
  PlanResult plan(Harness& h, const std::string& type, const Value& prior, std::map<std::string, Value> config) {
    const Value cfg = Harness::Object(h.resourceType(type), std::move(config));
    return h.server.PlanResourceChange(h.ctx, type, prior, cfg, cfg);
  }
  PlanResult destroy(Harness& h, const std::string& type, std::map<std::string, Value> prior) {
    return h.server.PlanResourceChange(h.ctx, type, Harness::Object(h.resourceType(type), std::move(prior)), Value(),
                                       Value());
  }
  static std::vector<std::string> lines(const Diagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) {
      EXPECT_EQ(x.severity, Severity::Warning) << x.summary;
      out.push_back(x.summary + ": " + x.detail);
    }
    return out;
  }
  FakeAPI api;
};

// The smallest configuration that buys a server. Tests copy it and change one attribute, so a
// differing result can be put down to that attribute.
const std::map<std::string, Value> kBuy = {{"product_id", Value::Int(101)},
                                           {"billing_cycle", Value::String("monthly")}};
const std::string kStart = "Applying buys VPS Start (product 101), billed monthly: 450 MZN, setup fee 0 MZN.";

TEST_F(PricePlans, NewServersSayWhatTheyBuyFromOneRead) {
  auto h = harness();
  // A copy with choice 114 of option 11, which costs 900 more a month. It makes a different
  // sentence from the same product, so the read can be shared although the lines differ.
  auto withOptions = kBuy;
  withOptions["config_options"] = Value::Map({{"11", Value::Int(114)}});
  for (const auto& config : {kBuy, withOptions, kBuy}) {
    PlanResult r = plan(*h, "quillbay_vps", Value(), config);
    // Stops the test when the number is wrong, as the checks below index the first diagnostic.
    ASSERT_EQ(r.diags.size(), 1u);
    EXPECT_EQ(r.diags[0].summary, "Purchase in this plan: VPS Start, monthly");
    // rfind with position 0 tests for a prefix. The plan with options continues after this
    // beginning with its choice and the first invoice, 450 + 900 = 1350 MZN.
    EXPECT_EQ(r.diags[0].detail.rfind(kStart, 0), 0u) << r.diags[0].detail;
    // The plan itself is what it would be without the line.
    EXPECT_TRUE(Harness::Attr(h->resourceType("quillbay_vps"), r.planned, "id").IsUnknown());
  }
  // Three plans, one request in total. Besides the shared product read this shows that planning a
  // new server asks the API nothing else.
  EXPECT_EQ(api.Count(), 1u);
}

TEST_F(PricePlans, NothingIsLookedUpForWhatBuysNothingOrIsNotKnown) {
  // Four plans that must stay silent and make no request: taking over a server, an unknown
  // product, an unknown server ID and an update. Anything said about them would be a guess or
  // would announce a purchase that does not happen.
  auto h = harness();
  const framework::Type vps = h->resourceType("quillbay_vps");
  // Naming a server_id in place of a product and a cycle takes over an existing server, so there
  // is nothing to buy.
  auto adopted = kBuy;
  adopted.erase("product_id");
  adopted.erase("billing_cycle");
  adopted["server_id"] = Value::Int(1001);
  auto unknownProduct = kBuy;
  unknownProduct["product_id"] = Value::Unknown();
  // The product is known here, but the server ID may still turn out to name an existing server.
  // Until that is known, the plan cannot say that it buys one.
  auto unknownServer = kBuy;
  unknownServer["server_id"] = Value::Unknown();
  // A complete state of a bought server, so that the plan below differs from it in power_state and
  // is an update in place, although product and cycle are still in its configuration.
  const Value prior = Harness::Object(vps, {{"id", Value::String("1001")},
                                            {"server_id", Value::Int(1001)},
                                            {"product_id", Value::Int(101)},
                                            {"billing_cycle", Value::String("monthly")},
                                            {"wait_minutes", Value::Int(30)},
                                            {"simulated", Value::Bool(false)}});
  auto changed = kBuy;
  changed["power_state"] = Value::String("stopped");
  struct Case {
    const char* name;
    Value prior;
    std::map<std::string, Value> config;
  } cases[] = {
      {"adopted", Value(), adopted},
      {"product not known yet", Value(), unknownProduct},
      {"server id not known yet", Value(), unknownServer},
      {"update", prior, changed},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(*h, "quillbay_vps", c.prior, c.config);
    // The detail is read only when there is a diagnostic, because the message is built from the
    // first element of a list that should be empty.
    EXPECT_TRUE(r.diags.empty()) << c.name << ": " << (r.diags.empty() ? "" : r.diags[0].detail);
  }
  EXPECT_EQ(api.Count(), 0u);
}

TEST_F(PricePlans, KeysThatCannotReadTheCatalogueOrOnlySimulate) {
  std::vector<std::string> noCatalog = testing::kAllPermissions;
  // Relies on catalog:read standing first in kAllPermissions. If that list is reordered, a
  // different permission is removed and the expected reason no longer appears.
  noCatalog.erase(noCatalog.begin());  // catalog:read
  auto h = harness(noCatalog);
  EXPECT_EQ(lines(plan(*h, "quillbay_vps", Value(), kBuy).diags),
            std::vector<std::string>{"Purchase in this plan: product 101, monthly: Applying buys product 101, billed "
                                     "monthly. The price is left out: the API key does not have catalog:read."});
  // The name is given as "New.com" and reported as new.com, and the missing years count as 1. Both
  // are settled before the line is written, even when no price can be looked up.
  EXPECT_EQ(lines(plan(*h, "quillbay_domain", Value(), {{"domain", Value::String("New.com")}}).diags),
            std::vector<std::string>{"Registration in this plan: new.com: Applying registers new.com for 1 year. The "
                                     "price is left out: the API key does not have catalog:read."});
  // The missing permission is known from the key itself, so the plan gives its reason without
  // sending a request that would be refused.
  EXPECT_EQ(api.Count("GET /v1/catalog/products/101") + api.Count("GET /v1/catalog/tlds"), 0u);

  auto sandbox = harness(testing::kAllPermissions, true);
  // A sandbox key that may read the catalogue still gets the real price. The line then adds that
  // nothing is charged, so the amount is not mistaken for a bill.
  EXPECT_EQ(lines(plan(*sandbox, "quillbay_vps", Value(), kBuy).diags),
            std::vector<std::string>{"Purchase in this plan: VPS Start, monthly: " + kStart + " The API key is a " +
                                     sandboxPrefix() + " key: the purchase will be simulated and nothing is charged."});
}

TEST_F(PricePlans, NewDomainsSayWhetherTheyRegister) {
  auto h = harness();
  // The rows differ in what the account says about the name: not found, held, or an error. Only
  // "held" silences the line; an error makes it conditional. Spaces and capitals around
  // Example.COM are removed before the name is looked up and shown.
  struct Case {
    const char* name;
    std::map<std::string, Value> config;
    std::vector<std::string> want;
  } cases[] = {
      {"not in the account",
       {{"domain", Value::String(" Example.COM ")}, {"years", Value::Int(2)}},
       {"Registration in this plan: example.com: Applying registers example.com for 2 years: 2200 MZN."}},
      {"in the account: adopted", {{"domain", Value::String("taken.com")}}, {}},
      {"the account cannot tell",
       {{"domain", Value::String("broken.com")}},
       {"Registration in this plan: broken.com: Applying registers broken.com for 1 year unless it is already in "
        "the account, which could not be checked (Quillbay API error 403 forbidden: not today): 1100 MZN."}},
      {"name not known yet", {{"domain", Value::Unknown()}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(plan(*h, "quillbay_domain", Value(), c.config).diags), c.want) << c.name;
  // Two of the rows need a price, for 2 years and for 1 year, and both are served from one read of
  // the extensions.
  EXPECT_EQ(api.Count("GET /v1/catalog/tlds"), 1u);
}

// The detail of a plan's "kept in the account" line; what names what it keeps.
std::string removes(const std::string& what) {
  return "Applying removes " + what +
         " from the Terraform state only; it stays in your account and keeps renewing, since the API cannot cancel "
         "services. To cancel it, use QuillDesk (" +
         portalURL() + ").";
}

// Each line names what it keeps in its summary: Terraform folds lines of one summary into one.
TEST_F(PricePlans, DestroyingSaysWhatStaysInTheAccount) {
  auto h = harness();
  struct Case {
    const char* name;
    std::string type;
    std::map<std::string, Value> prior;
    std::vector<std::string> want;
  } cases[] = {
      {"server",
       "quillbay_vps",
       {{"id", Value::String("1001")}, {"server_id", Value::Int(1001)}, {"simulated", Value::Bool(false)}},
       {"Server kept in the account: server 1001: " + removes("server 1001")}},
      {"imported server",
       "quillbay_vps",
       {{"id", Value::String("1001")}},
       {"Server kept in the account: server 1001: " + removes("server 1001")}},
      {"simulated server",
       "quillbay_vps",
       {{"id", Value::String("simulated-a1")}, {"simulated", Value::Bool(true)}},
       {}},
      {"domain",
       "quillbay_domain",
       {{"id", Value::String("example.com")}, {"simulated", Value::Bool(false)}},
       {"Domain kept in the account: example.com: " + removes("domain example.com")}},
      {"simulated domain",
       "quillbay_domain",
       {{"id", Value::String("example.com")}, {"simulated", Value::Bool(true)}},
       {}},
  };
  for (const auto& c : cases) {
    PlanResult r = destroy(*h, c.type, c.prior);
    EXPECT_TRUE(r.planned.IsNull()) << c.name;
    EXPECT_EQ(lines(r.diags), c.want) << c.name;
  }
  EXPECT_EQ(api.Count(), 0u);
}

// The errors of a plan as "path: summary".
std::vector<std::string> errors(const Diagnostics& d) {
  // Warnings are skipped here, unlike in lines(), which reports a failure for errors. A diagnostic
  // without a path appears as its bare summary, as the missing-permission error does.
  std::vector<std::string> out;
  for (const auto& x : d)
    if (x.severity == Severity::Error) out.push_back((x.path ? x.path->String() + ": " : "") + x.summary);
  return out;
}

// Takes the map by value, so the shared kBuy stays unchanged and the calls can be written inside a
// table. An existing key is overwritten, a new one is added.
std::map<std::string, Value> with(std::map<std::string, Value> m, const std::string& k, Value v) {
  m[k] = std::move(v);
  return m;
}

// What the catalogue, or the name's availability, makes certain the API would refuse fails the
// plan on the attribute at fault, instead of a price line; nothing is written.
TEST_F(PricePlans, DefiniteRefusalsFailThePlan) {
  json hosting = kProduct;
  hosting["name"] = "Hosting Starter";
  hosting["kind"] = "hosting";
  json closed = kProduct;
  closed["purchasable"] = false;
  api.on("GET /v1/catalog/products/201", [&](const Req&) { return ok(hosting); });
  api.on("GET /v1/catalog/products/104", [&](const Req&) { return ok(closed); });
  auto h = harness();
  struct Case {
    const char* name;
    std::string type;
    std::map<std::string, Value> config;
    std::vector<std::string> want;
  } cases[] = {
      {"product not in the catalogue",
       "quillbay_vps",
       with(kBuy, "product_id", Value::Int(999)),
       {"product_id: Product not in the catalogue"}},
      {"hosting product", "quillbay_vps", with(kBuy, "product_id", Value::Int(201)), {"product_id: Not a VPS product"}},
      {"not sold through the API",
       "quillbay_vps",
       with(kBuy, "product_id", Value::Int(104)),
       {"product_id: Product not sold through the API"}},
      {"cycle not sold",
       "quillbay_vps",
       with(kBuy, "billing_cycle", Value::String("quarterly")),
       {"billing_cycle: Billing cycle not offered"}},
      {"choice not offered",
       "quillbay_vps",
       with(kBuy, "config_options", Value::Map({{"11", Value::Int(999)}, {"13", Value::Int(131)}})),
       {"config_options[\"11\"]: Choice not offered"}},
      {"extension not sold", "quillbay_domain", {{"domain", Value::String("new.zz")}}, {"domain: Extension not sold"}},
      {"registered in QuillDesk only",
       "quillbay_domain",
       {{"domain", Value::String("portal.com")}},
       {"domain: Domain registered in QuillDesk only"}},
      {"taken elsewhere",
       "quillbay_domain",
       {{"domain", Value::String("elsewhere.com")}},
       {"domain: Domain not available"}},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(*h, c.type, Value(), c.config);
    EXPECT_EQ(errors(r.diags), c.want) << c.name;
    EXPECT_EQ(r.diags.size(), c.want.size()) << c.name << ": no price line beside the errors";
  }
  EXPECT_TRUE(api.Writes().empty());
}

// Whatever is not certain leaves the plan going on with its price line: no catalog:read, a
// catalogue that fails, an account that cannot say whether it holds the name, options not known.
TEST_F(PricePlans, UncertainAnswersLetThePlanGoOn) {
  api.on("GET /v1/catalog/products/102", [](const Req&) { return fail(403, "forbidden", "not today"); });
  api.on("GET /v1/domains/broken-elsewhere.com", [](const Req&) { return fail(403, "forbidden", "not today"); });
  auto h = harness();
  std::vector<std::string> noCatalog = testing::kAllPermissions;
  noCatalog.erase(noCatalog.begin());  // catalog:read
  auto blind = harness(noCatalog);
  struct Case {
    const char* name;
    Harness& h;
    std::string type;
    std::map<std::string, Value> config;
    std::string summary;
  } cases[] = {
      {"no catalog:read", *blind, "quillbay_vps", with(kBuy, "product_id", Value::Int(999)),
       "Purchase in this plan: product 999, monthly"},
      {"catalogue fails", *h, "quillbay_vps", with(kBuy, "product_id", Value::Int(102)),
       "Purchase in this plan: product 102, monthly"},
      {"options not known", *h, "quillbay_vps", with(kBuy, "config_options", Value::Unknown()),
       "Purchase in this plan: VPS Start, monthly"},
      {"an option not known", *h, "quillbay_vps",
       with(kBuy, "config_options", Value::Map({{"11", Value::Unknown()}, {"99", Value::Int(1)}})),
       "Purchase in this plan: VPS Start, monthly"},
      {"extension unknown without catalog:read",
       *blind,
       "quillbay_domain",
       {{"domain", Value::String("new.zz")}},
       "Registration in this plan: new.zz"},
      {"the account cannot tell",
       *h,
       "quillbay_domain",
       {{"domain", Value::String("broken-elsewhere.com")}},
       "Registration in this plan: broken-elsewhere.com"},
      // The catalogue lists prices by number of years; the API takes others.
      {"years without a price",
       *h,
       "quillbay_domain",
       {{"domain", Value::String("new.com")}, {"years", Value::Int(4)}},
       "Registration in this plan: new.com"},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(c.h, c.type, Value(), c.config);
    EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{c.summary}) << c.name;
  }
}

// Terraform plans a replacement twice and keeps only the first call's warnings: that call says
// both what the new half buys and what the old half leaves in the account.
TEST_F(PricePlans, ReplacementsSayWhatTheyBuyAndKeep) {
  api.on("GET /v1/domains/old.com", [](const Req&) { return ok({{"id", 5}, {"domain", "old.com"}}); });
  auto h = harness();
  const framework::Type dt = h->resourceType("quillbay_domain");
  const Value domain = Harness::Object(dt, {{"id", Value::String("old.com")},
                                            {"domain", Value::String("old.com")},
                                            {"years", Value::Int(1)},
                                            {"wait_minutes", Value::Int(15)},
                                            {"simulated", Value::Bool(false)}});
  const framework::Type vt = h->resourceType("quillbay_vps");
  const Value server = Harness::Object(vt, {{"id", Value::String("1001")},
                                            {"server_id", Value::Int(1001)},
                                            {"wait_minutes", Value::Int(30)},
                                            {"simulated", Value::Bool(false)}});
  struct Case {
    const char* name;
    std::string type;
    Value prior;
    std::map<std::string, Value> config;
    std::vector<std::string> summaries;
  } cases[] = {
      {"another domain",
       "quillbay_domain",
       domain,
       {{"domain", Value::String("new.com")}},
       {"Domain kept in the account: old.com", "Registration in this plan: new.com"}},
      // The same name in other letters: the new half takes the same domain over.
      {"the name in capitals", "quillbay_domain", domain, {{"domain", Value::String("Old.com")}}, {}},
      {"another server",
       "quillbay_vps",
       server,
       {{"server_id", Value::Int(1002)}},
       {"Server kept in the account: server 1001"}},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(*h, c.type, c.prior, c.config);
    ASSERT_EQ(r.requiresReplace.size(), 1u) << c.name;
    EXPECT_EQ(Summaries(r.diags), c.summaries) << c.name;
  }
}

// A state from a sandbox key stays simulated under a live key; the plan says so, each time.
TEST_F(PricePlans, SimulatedStateUnderALiveKey) {
  // Two keys look at the same simulated state. Under the live key it is misleading, as it
  // describes things that do not exist; under the sandbox key it is normal and needs no warning.
  auto live = harness();
  auto sandbox = harness(testing::kAllPermissions, true);
  // What a simulated purchase leaves in the state: a made-up id, server_id 0 as there is no real
  // server, and the flag that the warning depends on.
  const Value server = Harness::Object(live->resourceType("quillbay_vps"), {{"id", Value::String("simulated-a1")},
                                                                            {"server_id", Value::Int(0)},
                                                                            {"product_id", Value::Int(101)},
                                                                            {"billing_cycle", Value::String("monthly")},
                                                                            {"wait_minutes", Value::Int(30)},
                                                                            {"simulated", Value::Bool(true)}});
  const Value domain = Harness::Object(live->resourceType("quillbay_domain"), {{"id", Value::String("sim.com")},
                                                                               {"domain", Value::String("sim.com")},
                                                                               {"years", Value::Int(1)},
                                                                               {"wait_minutes", Value::Int(15)},
                                                                               {"simulated", Value::Bool(true)}});
  // Prior state, proposed state and configuration are the same object, so nothing changes in this
  // plan. The warning must appear all the same, or the state would look like a real server for as
  // long as nobody edits it.
  PlanResult r = live->server.PlanResourceChange(live->ctx, "quillbay_vps", server, server, server);
  ASSERT_EQ(Summaries(r.diags), std::vector<std::string>{"Simulated server in the state: simulated-a1"});
  EXPECT_EQ(r.diags[0].severity, Severity::Warning);
  // Only the two parts that matter are checked, what is wrong and how to get a real server, so the
  // rest of the wording can change freely.
  EXPECT_NE(r.diags[0].detail.find("nothing was bought and no server exists"), std::string::npos);
  EXPECT_NE(r.diags[0].detail.find("terraform apply -replace=<address>"), std::string::npos);
  r = live->server.PlanResourceChange(live->ctx, "quillbay_domain", domain, domain, domain);
  EXPECT_EQ(Summaries(r.diags), std::vector<std::string>{"Simulated domain in the state: sim.com"});
  for (const auto& [type, prior] : {std::pair{"quillbay_vps", server}, std::pair{"quillbay_domain", domain}})
    EXPECT_TRUE(sandbox->server.PlanResourceChange(sandbox->ctx, type, prior, prior, prior).diags.empty()) << type;
  // The flag in the state and the kind of key are enough to decide, so neither harness sends a
  // request.
  EXPECT_EQ(api.Count(), 0u);
}

// A key that only reads refreshes and plans any change (the plan job of a CI): a plan that creates,
// changes or destroys a resource only warns that the apply needs the write permission, and the
// apply fails on it before any request.
TEST_F(PricePlans, AKeyThatOnlyReadsPlansEveryChange) {
  auto h = harness({"catalog:read", "domains:read", "dns:read", "vps:read"});
  struct Case {
    std::string type, write;
    std::map<std::string, Value> prior, changed, created;
  } cases[] = {
      {"quillbay_vps",
       "vps:write",
       {{"id", Value::String("simulated-a1")},
        {"server_id", Value::Int(0)},
        {"wait_minutes", Value::Int(30)},
        {"simulated", Value::Bool(true)}},
       {{"id", Value::String("simulated-a1")}, {"server_id", Value::Int(0)}, {"wait_minutes", Value::Int(5)}},
       kBuy},
      {"quillbay_domain",
       "domains:write",
       {{"id", Value::String("sim.com")},
        {"domain", Value::String("sim.com")},
        {"years", Value::Int(1)},
        {"wait_minutes", Value::Int(15)},
        {"simulated", Value::Bool(true)}},
       {{"domain", Value::String("sim.com")}, {"years", Value::Int(2)}},
       {{"domain", Value::String("new.com")}}},
      {"quillbay_dns_record",
       "dns:write",
       {{"id", Value::String("r1")},
        {"domain", Value::String("example.com")},
        {"name", Value::String("www")},
        {"type", Value::String("A")},
        {"value", Value::String("192.0.2.1")},
        {"ttl", Value::Int(14400)},
        {"priority", Value::Int(0)},
        {"simulated", Value::Bool(true)}},
       {{"domain", Value::String("example.com")},
        {"name", Value::String("www")},
        {"type", Value::String("A")},
        {"value", Value::String("192.0.2.2")}},
       {{"domain", Value::String("example.com")},
        {"name", Value::String("www")},
        {"type", Value::String("A")},
        {"value", Value::String("192.0.2.1")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const framework::Type t = h->resourceType(c.type);
    const Value prior = Harness::Object(t, c.prior);
    if (c.type != "quillbay_dns_record") {
      EXPECT_TRUE(h->server.ReadResource(h->ctx, c.type, prior).diags.empty());
    }
    // A plan that changes nothing says nothing of permissions (a simulated state under a live key
    // only gets its own warning).
    for (const auto& d : h->server.PlanResourceChange(h->ctx, c.type, prior, prior, prior).diags)
      EXPECT_NE(d.summary, "API key without the needed permissions");
    const std::string detail = "The API key does not have " + c.write + ", which " + c.type +
                               " needs. Add them to the key in QuillDesk (" + portalURL() +
                               ") and run again. The plan needs only the read permissions; applying it needs " +
                               c.write + " as well, and stops before any request without it.";
    const Value created = Harness::Object(t, c.created), changed = Harness::Object(t, c.changed);
    struct Step {
      Value prior, config;
    } steps[] = {{Value(), created}, {prior, changed}, {prior, Value()}};
    for (const auto& [before, config] : steps) {
      PlanResult r = h->server.PlanResourceChange(h->ctx, c.type, before, config, config);
      EXPECT_FALSE(r.diags.HasError()) << Summaries(r.diags)[0];
      ASSERT_FALSE(r.diags.empty());
      EXPECT_EQ(r.diags[0].severity, Severity::Warning);
      EXPECT_EQ(r.diags[0].summary, "API key without the needed permissions");
      EXPECT_EQ(r.diags[0].detail, detail);
      framework::StateResult applied = h->server.ApplyResourceChange(h->ctx, c.type, before, r.planned, config);
      EXPECT_EQ(errors(applied.diags), std::vector<std::string>{"API key without the needed permissions"});
      EXPECT_EQ(applied.diags[0].detail.rfind("The API key does not have " + c.write + ", which", 0), 0u);
    }
  }
  EXPECT_TRUE(api.Writes().empty());
}

// What the availability check could not tell is said in the line; a 429 of the check holds back
// no other call.
TEST_F(PricePlans, AvailabilityChecksThatTellNothingAreSaid) {
  api.on("GET /v1/domains/availability", [](const Req& r) {
    if (r.query.find("limited") != std::string::npos) return fail(429, "rate_limited", "30 a minute");
    if (r.query.find("failing") != std::string::npos) return fail(403, "forbidden", "not today");
    return ok({{"status", "unknown"}, {"available", false}});
  });
  auto h = harness();
  struct Case {
    std::string name, sentence;
  } cases[] = {
      {"limited.com", "the API's limit of availability checks was reached"},
      {"failing.com", "the availability check failed (Quillbay API error 403 forbidden: not today)"},
      {"unsure.com", "the availability check answers \"unknown\""},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(*h, "quillbay_domain", Value(), {{"domain", Value::String(c.name)}});
    EXPECT_EQ(lines(r.diags),
              std::vector<std::string>{"Registration in this plan: " + c.name + ": Applying registers " + c.name +
                                       " for 1 year: 1100 MZN. Whether " + c.name +
                                       " is free could not be checked: " + c.sentence + "."});
  }
}

}  // namespace
}  // namespace provider
