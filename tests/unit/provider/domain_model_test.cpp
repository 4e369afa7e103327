// The model of quillbay_domain on its own: the nameserver comparison, what a domain's record fills
// in and what a registration sends, as tables of models and records, without the API.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/domain_model.h"
#include "provider/model_values.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::show;

std::map<std::string, std::string> shown(const domainModel& m) {
  return {{"id", show(m.ID)},
          {"nameservers", show(m.Nameservers)},
          {"locked", show(m.Locked)},
          {"auto_renew", show(m.AutoRenew)},
          {"domain_id", show(m.DomainID)},
          {"status", show(m.Status)},
          {"registered_at", show(m.RegisteredAt)},
          {"expires_at", show(m.ExpiresAt)},
          {"next_due_date", show(m.NextDueDate)},
          {"renewal_amount", show(m.RenewalAmount)},
          {"currency", show(m.Currency)},
          {"premium", show(m.Premium)},
          {"dns_management", show(m.DNSManagement)},
          {"registered_by_terraform", show(m.Registered)},
          {"simulated", show(m.Simulated)}};
}

types::List<types::String> names(std::vector<std::string> v) {
  std::vector<types::String> out;
  for (auto& s : v) out.push_back(types::String::Known(std::move(s)));
  return types::List<types::String>::Known(std::move(out));
}

TEST(SameNames, OrderCaseAndOneTrailingDotDoNotMatter) {
  // clang-format off
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {{"ns1.a.net", "ns2.a.net"}, {"ns2.a.net", "ns1.a.net"}, true},
      {{"NS1.A.NET.", "ns2.a.net"}, {"ns1.a.net", "Ns2.A.Net."}, true},
      {{"a.net", "a.net"}, {"A.NET.", "a.net"}, true},
      // Only one dot goes.
      {{"ns1.a.net.."}, {"ns1.a.net"}, false},
      // Blanks count.
      {{" ns1.a.net"}, {"ns1.a.net"}, false},
      // A name repeated must be repeated as often in both.
      {{"a.net", "a.net", "b.net"}, {"a.net", "b.net", "b.net"}, false},
      {{"a.net", "b.net"}, {"a.net", "b.net", "c.net"}, false},
      {{"a.net"}, {"b.net"}, false},
      {{""}, {"."}, true},
      // Unicode letter case, as Go's strings.ToLower; no blanks trimmed there either.
      {{"NS1.\xc3\x89" "COLE.FR."}, {"ns1.\xc3\xa9" "cole.fr"}, true},
      {{"\xc2\xa0ns1.a.net"}, {"ns1.a.net"}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(sameNames(c.a, c.b), c.same) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    EXPECT_EQ(sameNames(c.b, c.a), c.same) << "reversed";
  }
}

// A refresh keeps the state's written form of the nameservers while it names the API's servers.
TEST(KeptNameservers, TheStatesFormWhileTheSame) {
  // clang-format off
  struct Case {
    const char* what;
    types::List<types::String> held;
    std::vector<std::string> api;
    std::string want;
  } cases[] = {
      {"the state's form", names({"NS1.EXAMPLE.NET.", "ns2.example.net"}), {"ns2.example.net", "ns1.example.net"},
       "[\"NS1.EXAMPLE.NET.\",\"ns2.example.net\"]"},
      {"changed elsewhere", names({"ns1.example.net", "ns2.example.net"}), {"ns1.other.net", "ns2.example.net"},
       "[\"ns1.other.net\",\"ns2.example.net\"]"},
      {"one more", names({"ns1.example.net"}), {"ns1.example.net", "ns2.example.net"},
       "[\"ns1.example.net\",\"ns2.example.net\"]"},
      {"nothing held (an import)", types::List<types::String>::Null(), {"ns1.example.net"}, "[\"ns1.example.net\"]"},
      {"not known", types::List<types::String>::Unknown(), {"ns1.example.net"}, "[\"ns1.example.net\"]"},
      {"none in the account", names({}), {}, "[]"},
  };
  // clang-format on
  for (const auto& k : cases) EXPECT_EQ(show(keptNameservers(k.held, k.api)), k.want) << k.what;
}

// fillDomain copies the record's facts; fillUnknownDomain then clears only what is still unknown,
// leaving the id, the settings read and the bookkeeping as they are.
TEST(FillDomain, TheRecordsFactsThenTheUnknownsCleared) {
  const auto U = types::String::Unknown();
  const auto UB = types::Bool::Unknown();
  const domainModel planned{.ID = types::String::Known("example.com"),
                            .Nameservers = types::List<types::String>::Unknown(),
                            .Locked = UB,
                            .AutoRenew = UB,
                            .DomainID = types::Int64::Unknown(),
                            .Status = U,
                            .RegisteredAt = U,
                            .ExpiresAt = U,
                            .NextDueDate = U,
                            .RenewalAmount = types::Float64::Unknown(),
                            .Currency = U,
                            .Premium = UB,
                            .DNSManagement = UB,
                            .Registered = types::Bool::Known(true),
                            .Simulated = types::Bool::Known(false)};
  client::Domain full;
  full.ID = 42;
  full.Status = "active";
  full.RegisteredAt = "2025-01-02";
  full.ExpiresAt = "2026-01-02";
  full.NextDueDate = "";
  full.RenewalAmount = 12.5;
  full.Currency = "USD";
  full.Premium = true;
  full.AutoRenew = true;
  full.Features.DNSManagement = true;

  domainModel m = planned;
  fillDomain(m, full);
  std::map<std::string, std::string> want = shown(planned);
  for (const auto& [attr, v] : std::map<std::string, std::string>{{"domain_id", "42"},
                                                                  {"status", "\"active\""},
                                                                  {"registered_at", "\"2025-01-02\""},
                                                                  {"expires_at", "\"2026-01-02\""},
                                                                  {"next_due_date", "null"},
                                                                  {"renewal_amount", show(types::Float64::Known(12.5))},
                                                                  {"currency", "\"USD\""},
                                                                  {"premium", "true"},
                                                                  {"dns_management", "true"}})
    want[attr] = v;
  // The renewal setting and the nameservers are the settings' to read, not the record's to fill.
  EXPECT_EQ(shown(m), want);
  fillUnknownDomain(m);
  want["nameservers"] = "null";
  want["locked"] = "null";
  want["auto_renew"] = "null";
  EXPECT_EQ(shown(m), want);

  // Nothing filled: every computed value becomes null; the id and the bookkeeping stay.
  m = planned;
  fillUnknownDomain(m);
  for (auto& [attr, v] : want) v = "null";
  want["id"] = "\"example.com\"";
  want["registered_by_terraform"] = "true";
  want["simulated"] = "false";
  EXPECT_EQ(shown(m), want);
}

TEST(Registration, TheBodyAndTheJournalsEntriesOfIt) {
  // clang-format off
  struct Case {
    const char* what;
    domainModel m;
    json want;
  } cases[] = {
      {"the name and years", {.Years = types::Int64::Known(2)}, {{"domain", "example.com"}, {"years", 2}}},
      {"settings known at the start",
       {.Years = types::Int64::Known(1), .PromoCode = types::String::Known("NEW"),
        .Nameservers = names({"ns1.example.net", "NS2.example.net."}), .Locked = types::Bool::Known(false)},
       {{"domain", "example.com"}, {"years", 1}, {"nameservers", {"ns1.example.net", "NS2.example.net."}},
        {"locked", false}, {"promo_code", "NEW"}}},
      {"settings not known yet, an empty promo",
       {.Years = types::Int64::Known(1), .PromoCode = types::String::Known(""),
        .Nameservers = types::List<types::String>::Unknown(), .Locked = types::Bool::Unknown()},
       {{"domain", "example.com"}, {"years", 1}}},
  };
  // clang-format on
  for (const auto& k : cases) {
    const json body = registration(k.m, "example.com");
    EXPECT_EQ(body, k.want) << k.what;
    EXPECT_TRUE(registers(Entry{.request = body}, "example.com")) << k.what;
    EXPECT_FALSE(registers(Entry{.request = body}, "example.org")) << k.what;
  }
  EXPECT_FALSE(registers(Entry{.request = json("example.com")}, "example.com"));
  EXPECT_FALSE(registers(Entry{.request = json{{"domain", 7}}}, "example.com"));
  EXPECT_FALSE(registers(Entry{.request = json{{"domain", {"example.com"}}}}, "example.com"));

  EXPECT_EQ(plannedYears({.Years = types::Int64::Known(3)}), 3);
  EXPECT_EQ(plannedYears({.Years = types::Int64::Unknown()}), std::nullopt);
}

TEST(WaitBudget, WaitMinutesOrFifteen) {
  // clang-format off
  struct Case {
    types::Int64 minutes;
    base::Duration want;
  } cases[] = {
      {types::Int64::Known(5), base::Minutes(5)}, {types::Int64::Known(0), base::Minutes(15)},
      {types::Int64::Known(-1), base::Minutes(15)}, {types::Int64::Null(), base::Minutes(15)},
      // A century at the most: the deadline must stay within what a time point holds.
      {types::Int64::Known(std::numeric_limits<int64_t>::max()), base::Minutes(int64_t(100) * 365 * 24 * 60)},
  };
  // clang-format on
  for (const auto& k : cases) EXPECT_EQ(waitBudget({.WaitMinutes = k.minutes}), k.want) << show(k.minutes);
}

}  // namespace
}  // namespace provider
