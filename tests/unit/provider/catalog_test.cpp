// The value rules of the catalogue data sources that the API stand-in cannot easily produce:
// negative or zero months, and price maps that are empty.
#include <gtest/gtest.h>

#include "provider/data_sources.h"

namespace provider {
namespace {

TEST(CatalogPrices, MonthsAreNullUnlessPositive) {
  struct Case {
    const char* name;
    int64_t months;
    bool known;
  };
  // clang-format off
  const Case cases[] = {
      {"a year", 12, true},
      {"one month", 1, true},
      {"not given (read as zero)", 0, false},
      {"negative", -1, false},
      {"very negative", INT64_MIN, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = prices({client::Price{.BillingCycle = "cycle", .Months = tc.months, .Price = 0, .SetupFee = 0}});
    ASSERT_TRUE(out.IsKnown());
    ASSERT_EQ(out.Elements().size(), 1u);
    const priceModel& p = out.Elements()[0];
    EXPECT_EQ(p.Months.IsKnown(), tc.known);
    EXPECT_EQ(p.Months.IsNull(), !tc.known);
    if (tc.known) {
      EXPECT_EQ(p.Months.ValueInt64(), tc.months);
    }
    // A price of 0 is a real price (free), not a missing one.
    ASSERT_TRUE(p.Price.IsKnown());
    ASSERT_TRUE(p.SetupFee.IsKnown());
    EXPECT_EQ(p.Price.ValueFloat64(), 0);
    EXPECT_EQ(p.SetupFee.ValueFloat64(), 0);
    EXPECT_EQ(p.BillingCycle.ValueString(), "cycle");
  }
}

TEST(CatalogFloatMap, Conversions) {
  struct Case {
    const char* name;
    std::map<std::string, double> in;
  };
  // clang-format off
  const Case cases[] = {
      // The client reads an absent or null map as an empty one.
      {"absent", {}},
      {"years as the API keys them", {{"1", 1100}, {"2", 2200}, {"10", 9000}}},
      {"a free transfer", {{"1", 0}}},
      {"keys that are not numbers stay as given", {{" 1", 1}, {"one", 2}}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = floatMap(tc.in);
    ASSERT_TRUE(out.IsKnown());
    ASSERT_EQ(out.Elements().size(), tc.in.size());
    for (const auto& [k, v] : tc.in) {
      auto it = out.Elements().find(k);
      ASSERT_NE(it, out.Elements().end()) << k;
      EXPECT_TRUE(it->second.IsKnown()) << k;
      EXPECT_EQ(it->second.ValueFloat64(), v) << k;
    }
  }
}

}  // namespace
}  // namespace provider
