// The endpoint methods: what each puts on the wire, and how the API's records are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "client/client.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::FakeClock;
using client::Client;
using nlohmann::json;
using testing::ElementsAre;
using testing::Pair;

using Call = std::function<base::Error(const Client&, const Context&)>;

// Fits calls with different result types into the one Call signature by dropping the value and
// keeping the error. SetLock and other methods that return a bare error are called without it, and
// Timezone, which returns three values, takes std::get<2> instead.
template <class T>
base::Error errOf(const std::pair<T, base::Error>& r) {
  return r.second;
}

// Cases fill the members by position, so a new member belongs at the end with a default; otherwise
// the strings below shift into the wrong fields. The defaults let a GET case stop after its
// target.
struct WireCase {
  std::string name;
  Call call;
  // The target is compared as text, so escaping and the order of query parameters count: currency
  // comes before extension, then page, per_page and status, whatever order the method's arguments
  // have.
  std::string method, target;
  // The body as sent; empty for none.
  std::string body = "";
  // "" for no key, "<fresh>" for a key made by the method, else the key itself.
  std::string key = "";
};

// Failures name the case, not its bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: each case builds its own fake server and client in the test body, so cases
// cannot affect one another.
class WireTest : public testing::TestWithParam<WireCase> {};

// Data that every method can read: lists for the list endpoints, an object elsewhere.
fake::Reply anyAnswer(const fake::Seen& s) {
  // Paged lists are known by "page=" in the query. The DNS list has no pages, so it is known by
  // GET and its ending; a POST to the same path gets an object. "/v1/servers/42/reverse-dns" ends
  // in "-dns", not "/dns", and so also gets an object. The size test comes first because size() -
  // 4 is unsigned and would wrap on a shorter target.
  bool list = s.target.find("page=") != std::string::npos ||
              (s.method == "GET" && s.target.size() > 4 && s.target.substr(s.target.size() - 4) == "/dns");
  return fake::OK(list ? json::array() : json::object());
}

// Makes one call against a server that accepts it, then compares the recorded request with the
// case. The values returned are not looked at here; the Records tests cover how answers are read.
TEST_P(WireTest, Sends) {
  const WireCase& tc = GetParam();
  // Takes a function rather than a fixed list of replies, since the shape of the answer depends on
  // which endpoint is asked.
  fake::API api(anyAnswer);
  auto c = fake::NewClient(api);
  FakeClock clock;
  base::Error err = tc.call(*c, Context::Background().WithClock(clock));
  ASSERT_FALSE(err) << err.Text();
  auto seen = api.Requests();
  // Must stop the test on failure, as seen[0] is read next. A needless retry or a request for a
  // second page would also show up here as a count above one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, tc.method);
  EXPECT_EQ(seen[0].target, tc.target);
  // Bodies are compared as text. nlohmann::json writes object keys in sorted order, so the
  // Purchase case expects billing_cycle before product_id although it was built the other way
  // round. Arrays keep their order, which the nameserver case depends on.
  EXPECT_EQ(seen[0].body, tc.body);
  // The type header must go with a body and be missing without one: Power is a POST with no body,
  // so it must not claim to send JSON. The fake reports a missing header as "<absent>", which
  // keeps it apart from an empty one.
  EXPECT_EQ(seen[0].header("Content-Type"), tc.body.empty() ? "<absent>" : "application/json");
  // A generated key differs on every run, so only its form can be checked. regex_match must cover
  // the whole value, so 31 or 33 digits, or a capital A to F, would fail.
  if (tc.key == "<fresh>") {
    EXPECT_TRUE(std::regex_match(seen[0].header("Idempotency-Key"), std::regex("[0-9a-f]{32}")));
  } else {
    // An empty key in the case demands that the header be absent, so a write that starts sending a
    // key without its case saying so fails here.
    EXPECT_EQ(seen[0].header("Idempotency-Key"), tc.key.empty() ? "<absent>" : tc.key);
  }
}

// Positional order is name, type, value, ttl, priority, while the JSON below is in key order. The
// zero priority is still expected on the wire: it is not treated as unset.
const client::DNSRecordInput kInput{"www", "A", "192.0.2.1", 300, 0};
const std::string kInputJSON = R"({"name":"www","priority":0,"ttl":300,"type":"A","value":"192.0.2.1"})";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Endpoints, WireTest,
    testing::Values(
        WireCase{"ProductsWithoutCurrency", [](const auto& c, const auto& x) { return errOf(c.Products(x, "")); }, "GET",
                 "/v1/catalog/products?page=1&per_page=100"},
        WireCase{"ProductsInMZN", [](const auto& c, const auto& x) { return errOf(c.Products(x, "MZN")); }, "GET",
                 "/v1/catalog/products?currency=MZN&page=1&per_page=100"},
        WireCase{"ProductWithoutCurrency", [](const auto& c, const auto& x) { return errOf(c.Product(x, 7, "")); }, "GET",
                 "/v1/catalog/products/7"},
        WireCase{"ProductInEUR", [](const auto& c, const auto& x) { return errOf(c.Product(x, 7, "EUR")); }, "GET",
                 "/v1/catalog/products/7?currency=EUR"},
        WireCase{"TLDsWithExtensionAndCurrency", [](const auto& c, const auto& x) { return errOf(c.TLDs(x, ".co.mz", "MZN")); },
                 "GET", "/v1/catalog/tlds?currency=MZN&extension=.co.mz&page=1&per_page=100"},
        WireCase{"TLDsPlain", [](const auto& c, const auto& x) { return errOf(c.TLDs(x, "", "")); }, "GET",
                 "/v1/catalog/tlds?page=1&per_page=100"},
        WireCase{"AvailabilityTrimmedAndLowerCased",
                 [](const auto& c, const auto& x) { return errOf(c.Availability(x, "  Example.COM \t")); }, "GET",
                 "/v1/domains/availability?domain=example.com"},
        WireCase{"AvailabilityOfNothingStillSendsTheKey", [](const auto& c, const auto& x) { return errOf(c.Availability(x, "")); },
                 "GET", "/v1/domains/availability?domain="},
        WireCase{"ServersOfAnyStatus", [](const auto& c, const auto& x) { return errOf(c.Servers(x, "")); }, "GET",
                 "/v1/servers?page=1&per_page=100"},
        WireCase{"ActiveServers", [](const auto& c, const auto& x) { return errOf(c.Servers(x, "active")); }, "GET",
                 "/v1/servers?page=1&per_page=100&status=active"},
        WireCase{"Server", [](const auto& c, const auto& x) { return errOf(c.Server(x, 42)); }, "GET", "/v1/servers/42"},
        WireCase{"Purchase",
                 [](const auto& c, const auto& x) { return errOf(c.Purchase(x, json{{"product_id", 7}, {"billing_cycle", "monthly"}}, "key-1")); },
                 "POST", "/v1/services/purchase", R"({"billing_cycle":"monthly","product_id":7})", "key-1"},
        WireCase{"Power", [](const auto& c, const auto& x) { return errOf(c.Power(x, 42, "stop")); }, "POST",
                 "/v1/servers/42/stop", "", "<fresh>"},
        WireCase{"Timezone", [](const auto& c, const auto& x) { return std::get<2>(c.Timezone(x, 42)); }, "GET",
                 "/v1/servers/42/timezone"},
        WireCase{"SetTimezone", [](const auto& c, const auto& x) { return errOf(c.SetTimezone(x, 42, "Africa/Maputo")); }, "PUT",
                 "/v1/servers/42/timezone", R"({"timezone":"Africa/Maputo"})"},
        WireCase{"ReverseDNS", [](const auto& c, const auto& x) { return errOf(c.ReverseDNS(x, 42)); }, "GET",
                 "/v1/servers/42/reverse-dns"},
        WireCase{"SetReverseDNS",
                 [](const auto& c, const auto& x) { return c.SetReverseDNS(x, 42, {{"192.0.2.1", "a.example"}, {"2001:db8::1", ""}}); },
                 "PUT", "/v1/servers/42/reverse-dns",
                 R"({"records":[{"hostname":"a.example","ip":"192.0.2.1"},{"hostname":"","ip":"2001:db8::1"}]})"},
        WireCase{"Domain", [](const auto& c, const auto& x) { return errOf(c.Domain(x, " Example.COM ")); }, "GET",
                 "/v1/domains/example.com"},
        WireCase{"Register",
                 [](const auto& c, const auto& x) { return errOf(c.Register(x, json{{"domain", "example.com"}, {"years", 1}}, "key-2")); },
                 "POST", "/v1/domains/register", R"({"domain":"example.com","years":1})", "key-2"},
        WireCase{"Nameservers", [](const auto& c, const auto& x) { return errOf(c.Nameservers(x, "example.com")); }, "GET",
                 "/v1/domains/example.com/nameservers"},
        WireCase{"SetNameserversKeepsTheOrder",
                 [](const auto& c, const auto& x) { return c.SetNameservers(x, "example.com", {"ns2.example", "ns1.example"}); },
                 "PUT", "/v1/domains/example.com/nameservers", R"({"nameservers":["ns2.example","ns1.example"]})"},
        WireCase{"Lock", [](const auto& c, const auto& x) { return errOf(c.Lock(x, "example.com")); }, "GET",
                 "/v1/domains/example.com/lock"},
        WireCase{"SetLock", [](const auto& c, const auto& x) { return c.SetLock(x, "example.com", true); }, "PUT",
                 "/v1/domains/example.com/lock", R"({"locked":true})"},
        WireCase{"SetAutoRenew", [](const auto& c, const auto& x) { return c.SetAutoRenew(x, "example.com", false); }, "PUT",
                 "/v1/domains/example.com/auto-renew", R"({"auto_renew":false})"},
        WireCase{"DNSRecords", [](const auto& c, const auto& x) { return errOf(c.DNSRecords(x, "Example.com")); }, "GET",
                 "/v1/domains/example.com/dns"},
        WireCase{"CreateDNSRecord", [](const auto& c, const auto& x) { return errOf(c.CreateDNSRecord(x, "example.com", kInput)); },
                 "POST", "/v1/domains/example.com/dns", kInputJSON},
        WireCase{"UpdateDNSRecordKeepsTheIdsCase",
                 [](const auto& c, const auto& x) { return errOf(c.UpdateDNSRecord(x, "example.com", "Rec/AbC", kInput)); }, "PUT",
                 "/v1/domains/example.com/dns/Rec%2FAbC", kInputJSON}),
    [](const testing::TestParamInfo<WireCase>& info) { return info.param.name; });
// clang-format on

TEST(Power, EachCallMakesItsOwnKeySharedByItsAttempts) {
  // Two replies serve three requests: the first call meets the 503 and repeats into the OK, and
  // the second call relies on the fake still answering OK once the list is used up.
  fake::API api({fake::Fail(503, "unavailable"), fake::OK({{"action_id", "a"}})});
  auto c = fake::NewClient(api);
  FakeClock clock;
  auto ctx = Context::Background().WithClock(clock);
  ASSERT_FALSE(c->Power(ctx, 1, "start").second);
  ASSERT_FALSE(c->Power(ctx, 1, "start").second);
  auto seen = api.Requests();
  // Two requests from the first call and one from the second. Any other count would make the
  // indexes below compare the wrong pair.
  ASSERT_EQ(seen.size(), 3u);
  // Both attempts of the first call must carry one key, so that a server which did act on the
  // failed attempt can recognise the repeat. The second call is a new action and needs a different
  // key, or it could be taken for a repeat of the first.
  EXPECT_EQ(seen[0].header("Idempotency-Key"), seen[1].header("Idempotency-Key"));
  EXPECT_NE(seen[1].header("Idempotency-Key"), seen[2].header("Idempotency-Key"));
}

// The request carries no Idempotency-Key, as its wire case above shows, so repeating it after a
// 502 could add the record twice if the first attempt had in fact been carried out. Compare Power,
// which has a key and is retried after a 503.
TEST(CreateDNSRecord, AServerErrorIsNotRepeated) {
  fake::API api({fake::Fail(502, "bad_gateway", "upstream")});
  auto c = fake::NewClient(api);
  FakeClock clock;
  auto [rec, err] = c->CreateDNSRecord(Context::Background().WithClock(clock), "example.com", kInput);
  EXPECT_EQ(err.Text(), "Quillbay API error 502 bad_gateway: upstream");
  // The error text alone would not reveal a retry; the request count does.
  EXPECT_EQ(api.Requests().size(), 1u);
}

// A 404 means the wanted state already holds, so it gives no error, whether it comes with an error
// body or with an empty one. Other refusals must still be reported: the 403 keeps its code and
// message, with an explanation of the missing permission between them.
TEST(DeleteDNSRecord, AlreadyGoneCountsAsDeleted) {
  // clang-format off
  struct Case {
    fake::Reply reply;
    // Empty when the deletion must count as a success, since an error that is not set has empty
    // text.
    std::string err;
  } cases[] = {
      {fake::Fail(404, "not_found", "no record"), ""},
      {fake::Reply{404, "", {}}, ""},
      {fake::Fail(403, "insufficient_scope", "dns:write"),
       "Quillbay API error 403 insufficient_scope: the API key does not have the permission this operation needs: "
       "dns:write"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    fake::API api({tc.reply});
    auto c = fake::NewClient(api);
    EXPECT_EQ(c->DeleteDNSRecord(Context::Background(), "example.com", "r1").Text(), tc.err);
  }
}

// A simulated write is told by the X-API-Simulated header or by the body's own flag.
TEST(Simulated, HeaderOrBody) {
  // clang-format off
  struct Method {
    std::string name;
    // The methods return different record types, so each lambda reduces its result to the
    // Simulated flag and the error. That lets one loop run every method against every answer.
    std::function<std::pair<bool, base::Error>(const Client&, const Context&)> call;
  } methods[] = {
      {"Purchase", [](const auto& c, const auto& x) { auto [r, e] = c.Purchase(x, json::object(), "k"); return std::pair{r.Simulated, e}; }},
      {"Power", [](const auto& c, const auto& x) { auto [r, e] = c.Power(x, 1, "start"); return std::pair{r.Simulated, e}; }},
      {"SetTimezone", [](const auto& c, const auto& x) { auto [r, e] = c.SetTimezone(x, 1, "UTC"); return std::pair{r.Simulated, e}; }},
      {"Register", [](const auto& c, const auto& x) { auto [r, e] = c.Register(x, json::object(), "k"); return std::pair{r.Simulated, e}; }},
      {"CreateDNSRecord", [](const auto& c, const auto& x) { auto [r, e] = c.CreateDNSRecord(x, "a.example", kInput); return std::pair{r.Simulated, e}; }},
      {"UpdateDNSRecord", [](const auto& c, const auto& x) { auto [r, e] = c.UpdateDNSRecord(x, "a.example", "r1", kInput); return std::pair{r.Simulated, e}; }},
  };
  // clang-format on
  // clang-format off
  struct Answer {
    std::string name;
    // Empty means the header is not sent at all, which differs from sending "false". The value
    // "True" in the second row shows that letter case does not matter.
    std::string header;
    json data;
    // Either source is enough to set the flag: a true header wins over a false in the body, and a
    // true body needs no header. Only when neither says true is the write reported as real.
    bool want;
  } answers[] = {
      {"HeaderOnly", "true", json{{"status", "ok"}}, true},
      {"HeaderOverridesBodyFalse", "True", json{{"simulated", false}}, true},
      {"BodyOnly", "", json{{"simulated", true}}, true},
      {"Neither", "false", json{{"simulated", false}}, false},
  };
  // clang-format on
  for (const auto& m : methods) {
    for (const auto& a : answers) {
      // Names the failing pair, such as "Power/BodyOnly", since all combinations share the same
      // assertions.
      SCOPED_TRACE(m.name + "/" + a.name);
      fake::Reply r = fake::OK(a.data);
      if (!a.header.empty()) r.headers.emplace_back("X-API-Simulated", a.header);
      fake::API api({r});
      auto c = fake::NewClient(api);
      auto [simulated, err] = m.call(*c, Context::Background());
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(simulated, a.want);
    }
  }
}

// Serves data as the answer to one call and returns the record read from it. T cannot be deduced
// from the arguments and is named by the caller; F is deduced from the lambda.
template <class T, class F>
T readVia(const json& data, F call) {
  fake::API api({fake::OK(data)});
  auto c = fake::NewClient(api);
  auto [out, err] = call(*c, Context::Background());
  // Has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
  // function that returns T. After a failure the caller therefore still goes on with whatever was
  // read.
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(Records, ServerWithEveryField) {
  // Neighbouring fields hold different values, such as 2, 4, 80 and 2000 for the resources, so two
  // fields read into each other's place would be noticed. The unknown key at the end must be
  // ignored, so that the API can add fields without breaking the client.
  json data = {{"id", 42},
               {"name", "web-1"},
               {"status", "active"},
               {"product", "VPS S"},
               {"ip", "192.0.2.10"},
               {"power_state", "running"},
               {"next_due_date", "2030-01-01"},
               {"additional_ips", {"192.0.2.11"}},
               {"operating_system", {{"name", "Debian"}, {"version", "12"}}},
               {"location", "Maputo"},
               {"resources", {{"vcpu", 2}, {"ram_gb", 4}, {"disk_gb", 80}, {"traffic_gb", 2000}}},
               {"billing_cycle", "monthly"},
               {"state_stale", true},
               {"unknown_key", "ignored"}};
  auto s = readVia<client::Server>(data, [](const auto& c, const auto& x) { return c.Server(x, 42); });
  EXPECT_EQ(s.ID, 42);
  EXPECT_EQ(s.Name, "web-1");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.Product, "VPS S");
  EXPECT_EQ(s.IP, "192.0.2.10");
  EXPECT_EQ(s.PowerState, "running");
  // NextDueDate is optional, and comparing it with a text holds only when it has a value, so this
  // checks presence as well.
  EXPECT_EQ(s.NextDueDate, "2030-01-01");
  EXPECT_THAT(s.AdditionalIPs, ElementsAre("192.0.2.11"));
  EXPECT_EQ(s.OperatingSystem.Name, "Debian");
  EXPECT_EQ(s.OperatingSystem.Version, "12");
  EXPECT_EQ(s.Location, "Maputo");
  EXPECT_EQ(s.Resources.VCPU, 2);
  EXPECT_EQ(s.Resources.RAMGB, 4);
  EXPECT_EQ(s.Resources.DiskGB, 80);
  EXPECT_EQ(s.Resources.TrafficGB, 2000);
  EXPECT_EQ(s.BillingCycle, "monthly");
  EXPECT_TRUE(s.StateStale);
}

// Optional fields tell absent (and null) from a present zero.
TEST(Records, AbsentIsNotZero) {
  // Null and missing are treated alike: the optional date has no value and the list is empty. ID
  // is a plain integer, so a missing id reads as 0 and cannot be told from a real zero.
  auto empty = readVia<client::Server>(json{{"next_due_date", nullptr}, {"additional_ips", nullptr}},
                                       [](const auto& c, const auto& x) { return c.Server(x, 1); });
  EXPECT_FALSE(empty.NextDueDate);
  EXPECT_TRUE(empty.AdditionalIPs.empty());
  EXPECT_EQ(empty.ID, 0);

  auto avail =
      readVia<client::Availability>(json{{"available", true}, {"one_year_price", {{"register", 0}, {"renew", 12.5}}}},
                                    [](const auto& c, const auto& x) { return c.Availability(x, "example.com"); });
  // An optional without a value does not equal 0.0, so this passes only if the zero price was kept
  // as present. Transfer, missing from the data, must stay without a value rather than turn into a
  // price of zero.
  EXPECT_EQ(avail.OneYearPrice.Register, 0.0);
  EXPECT_EQ(avail.OneYearPrice.Renew, 12.5);
  EXPECT_FALSE(avail.OneYearPrice.Transfer);

  auto reg = readVia<client::Registration>(
      json{{"domain", "example.com"}}, [](const auto& c, const auto& x) { return c.Register(x, json::object(), "k"); });
  EXPECT_FALSE(reg.Locked);
  auto locked = readVia<client::Registration>(
      json{{"locked", false}}, [](const auto& c, const auto& x) { return c.Register(x, json::object(), "k"); });
  // Checks that a value is present; the next line checks that it is false. The order matters, as
  // reading an optional without a value is undefined behaviour.
  ASSERT_TRUE(locked.Locked);
  EXPECT_FALSE(*locked.Locked);

  auto domain = readVia<client::Domain>(json{{"registered_at", "2024-01-01"}, {"expires_at", ""}},
                                        [](const auto& c, const auto& x) { return c.Domain(x, "example.com"); });
  EXPECT_EQ(domain.RegisteredAt, "2024-01-01");
  // An empty text that was sent counts as present, unlike next_due_date, which was not sent and
  // has no value.
  EXPECT_EQ(domain.ExpiresAt, "");
  EXPECT_FALSE(domain.NextDueDate);
}

TEST(Records, ProductDetailAndTLDs) {
  // Used twice below, under billing_cycles and under a choice's prices, because both places hold
  // price records of the same form.
  json price = {{"billing_cycle", "monthly"}, {"months", 1}, {"price", 9.5}, {"setup_fee", 0}};
  // Nests four levels deep: product, option, choice, price. The default choice id, 21, matches the
  // id of the only choice, and every id in the data is different, so a mix-up between levels
  // shows.
  json data = {{"id", 7},
               {"group", {{"id", 3}, {"name", "VPS"}}},
               {"billing_cycles", {price}},
               {"config_options",
                {{{"id", 11},
                  {"name", "OS"},
                  {"default_choice_id", 21},
                  {"choices", {{{"id", 21}, {"name", "Debian"}, {"prices", {price}}}}}}}},
               {"not_purchasable_reason", "out of stock"}};
  auto p = readVia<client::ProductDetail>(data, [](const auto& c, const auto& x) { return c.Product(x, 7, ""); });
  EXPECT_EQ(p.Group.Name, "VPS");
  // The size checks stop the test before an index into an empty list, which would be undefined
  // behaviour instead of a plain failure.
  ASSERT_EQ(p.BillingCycles.size(), 1u);
  EXPECT_EQ(p.BillingCycles[0].Price, 9.5);
  ASSERT_EQ(p.ConfigOptions.size(), 1u);
  EXPECT_EQ(p.ConfigOptions[0].DefaultChoiceID, 21);
  ASSERT_EQ(p.ConfigOptions[0].Choices.size(), 1u);
  EXPECT_EQ(p.ConfigOptions[0].Choices[0].Prices[0].Months, 1);
  EXPECT_EQ(p.NotPurchasableReason, "out of stock");

  // nlohmann::json turns a brace list made only of pairs that start with a string into an object,
  // so json::array spells out that the outer level is a list.
  json tlds = json::array(
      {{{"extension", ".mz"}, {"register", {{"1", 50}, {"2", 95.5}}}, {"features", {{"dns_management", true}}}}});
  auto list = readVia<std::vector<client::TLD>>(tlds, [](const auto& c, const auto& x) { return c.TLDs(x, "", ""); });
  ASSERT_EQ(list.size(), 1u);
  // The whole number 50 must be accepted where a floating-point price is wanted, although the
  // reverse, a fraction or 3.0 for an integer, is an error in WrongKindsAreErrors.
  EXPECT_THAT(list[0].Register, ElementsAre(Pair("1", 50.0), Pair("2", 95.5)));
  EXPECT_TRUE(list[0].Renew.empty());
  EXPECT_TRUE(list[0].Features.DNSManagement);
}

TEST(Records, TimezoneReverseDNSNameserversAndLock) {
  // Timezone returns three values and readVia unpacks two, so the call is made in a lambda run on
  // the spot. The server and client end with the lambda; only the returned values are used
  // afterwards.
  auto [tz, available, err] = [] {
    fake::API api({fake::OK({{"timezone", nullptr}, {"available", {"UTC", "Africa/Maputo"}}})});
    return fake::NewClient(api)->Timezone(Context::Background(), 1);
  }();
  EXPECT_FALSE(err);
  // A null timezone reads as an empty text without an error, and the list of available zones is
  // still delivered.
  EXPECT_EQ(tz, "");
  EXPECT_THAT(available, ElementsAre("UTC", "Africa/Maputo"));

  auto rdns =
      readVia<std::map<std::string, std::string>>(json{{"records",
                                                        {{{"ip", "192.0.2.1"}, {"hostname", nullptr}},
                                                         {{"ip", "192.0.2.2"}, {"hostname", "old.example"}},
                                                         {{"ip", "192.0.2.2"}, {"hostname", "new.example"}}}}},
                                                  [](const auto& c, const auto& x) { return c.ReverseDNS(x, 1); });
  EXPECT_THAT(rdns, ElementsAre(Pair("192.0.2.1", ""), Pair("192.0.2.2", "new.example")));

  auto ns =
      readVia<std::vector<std::string>>(json{{"nameservers", {"ns1.example", "ns2.example"}}},
                                        [](const auto& c, const auto& x) { return c.Nameservers(x, "a.example"); });
  EXPECT_THAT(ns, ElementsAre("ns1.example", "ns2.example"));
  EXPECT_TRUE(
      readVia<bool>(json{{"locked", true}}, [](const auto& c, const auto& x) { return c.Lock(x, "a.example"); }));
}

// A value of the wrong kind is an error, never a silent zero or a truncation.
TEST(Records, WrongKindsAreErrors) {
  // clang-format off
  struct Case {
    std::string name;
    // Raw text rather than a json value, so that numbers reach the reader exactly as written: the
    // messages must quote 3.0 as "3.0", and 9223372036854775808, one more than int64 can hold,
    // must arrive unchanged.
    std::string body;
    Call call;
    // The full message, or empty for success. Errors in a single answer start with a "cannot read
    // the response" prefix, while those from the paged lists Servers and Products come without it.
    // The paged rows also separate two similar answers: a page with no data key is an error, but a
    // page whose data is null simply adds nothing.
    std::string err;
  } cases[] = {
      {"FractionForAnInteger", R"({"data":{"id":1.5}})", [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal number 1.5 into field Server.id of type "
       "int64"},
      {"WholeFloatForAnInteger", R"({"data":{"resources":{"vcpu":3.0}}})",
       [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal number 3.0 into field "
       "Server.resources.vcpu of type int64"},
      {"IntegerTooLarge", R"({"data":{"id":9223372036854775808}})",
       [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal number 9223372036854775808 into field "
       "Server.id of type int64"},
      {"StringForAnInteger", R"({"data":{"id":"42"}})", [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal string into field Server.id of type int64"},
      {"ObjectForAList", R"({"data":{"additional_ips":{"a":1}}})",
       [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal object into field Server.additional_ips of "
       "type []string"},
      {"NumberForAnOptionalString", R"({"data":{"next_due_date":5}})",
       [](const auto& c, const auto& x) { return errOf(c.Server(x, 1)); },
       "Quillbay API: cannot read the response: json: cannot unmarshal number into field Server.next_due_date of "
       "type string"},
      {"StringForAPrice", R"({"data":{"one_year_price":{"transfer":"9"}}})",
       [](const auto& c, const auto& x) { return errOf(c.Availability(x, "a.example")); },
       "Quillbay API: cannot read the response: json: cannot unmarshal string into field "
       "Availability.one_year_price.transfer of type float64"},
      {"ObjectForTheRecordList", R"({"data":{}})", [](const auto& c, const auto& x) { return errOf(c.DNSRecords(x, "a.example")); },
       "Quillbay API: cannot read the response: json: cannot unmarshal object into value of type []DNSRecord"},
      {"PageThatIsNotAList", R"({"data":{"id":1}})", [](const auto& c, const auto& x) { return errOf(c.Servers(x, "")); },
       "json: cannot unmarshal object into value of type []Server"},
      {"PageWithoutData", R"({"meta":{"total_pages":1}})", [](const auto& c, const auto& x) { return errOf(c.Products(x, "")); },
       "unexpected end of JSON input"},
      {"PageOfNullAddsNothing", R"({"data":null})", [](const auto& c, const auto& x) { return errOf(c.TLDs(x, "", "")); }, ""},
      {"StringForABool", R"({"data":{"locked":"true"}})", [](const auto& c, const auto& x) { return errOf(c.Lock(x, "a.example")); },
       "Quillbay API: cannot read the response: json: cannot unmarshal string into field lockAnswer.locked of type "
       "bool"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api({fake::Reply{200, tc.body, {}}});
    auto c = fake::NewClient(api);
    // Limits each case to a single attempt, so the text compared below comes from the first
    // reading of the body. It has to be set before the call.
    c->MaxRetries = 0;
    EXPECT_EQ(tc.call(*c, Context::Background()).Text(), tc.err);
  }
}

// Compares two escapers on the same input. esc first trims Unicode white space and lower-cases,
// then escapes; escapeSegment only escapes. The wire cases show where each matters: domain names
// are folded, while the record id "Rec/AbC" keeps its case and becomes "Rec%2FAbC", its slash
// escaped so that it stays one path segment.
TEST(Esc, PathSegments) {
  // clang-format off
  struct Case {
    std::string in, esc, segment;
  } cases[] = {
      {"  Example.COM \t", "example.com", "%20%20Example.COM%20%09"},
      {"a/b?c;d,e f", "a%2Fb%3Fc%3Bd%2Ce%20f", "a%2Fb%3Fc%3Bd%2Ce%20f"},
      {"$&+=:@-_.~", "$&+=:@-_.~", "$&+=:@-_.~"},
      {"..", "..", ".."},
      {"ÉXAMPLE.mz", "%C3%A9xample.mz", "%C3%89XAMPLE.mz"},
      {"\u00a0\u3000Shop.mz\u2003", "shop.mz", "%C2%A0%E3%80%80Shop.mz%E2%80%83"},
      {"Rec_AbC%", "rec_abc%25", "Rec_AbC%25"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    // Lower-casing has to come before escaping: É becomes é and then %C3%A9. The other way round,
    // the escape would still spell the capital letter, and its hex digits would be lower-cased as
    // well.
    EXPECT_EQ(client::esc(tc.in), tc.esc);
    EXPECT_EQ(client::escapeSegment(tc.in), tc.segment);
  }
}

// With no currency the parameter is left out altogether, so Product(7, "") asks for
// "/v1/catalog/products/7" with no query. Availability differs: it sends "domain=" even for an
// empty name.
TEST(CurrencyQuery, OnlyWhenGiven) {
  EXPECT_TRUE(client::currencyQuery("").empty());
  // A Query maps each name to a list of values, hence the inner braces around the single "MZN".
  EXPECT_EQ(client::currencyQuery("MZN"), (client::Query{{"currency", {"MZN"}}}));
}

}  // namespace
