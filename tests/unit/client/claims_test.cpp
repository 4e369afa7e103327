// The order between record writes and settlements of a zone, and the records they hand out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "client/claims.h"

namespace {

using base::Context;
using client::RecordClaims;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Guards against a fault that would hang a test; never a measure of speed.
constexpr auto kGuard = seconds(60);
// Long enough for a thread that is free to go on to have done so; only ever used to see that
// something did not happen.
constexpr auto kSettle = milliseconds(100);

using Take = std::function<bool(const std::string&)>;

TEST(RecordClaims, ASettlementRunsAloneInItsZone) {
  RecordClaims claims;
  const Context ctx = Context::Background();

  // A write on its way holds the settlement back until it has returned.
  auto first = std::make_unique<RecordClaims::Write>(std::move(claims.BeginWrite(ctx, "example.com").first));
  std::atomic<bool> settled{false};
  std::promise<void> inside, leave;
  auto settlement = std::async(std::launch::async, [&] {
    return claims.Settle(ctx, "example.com", [&](const Take&) {
      settled = true;
      inside.set_value();
      leave.get_future().wait();
    });
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(settled);
  // Another zone is not held back.
  EXPECT_FALSE(claims.Settle(ctx, "example.org", [](const Take&) {}));
  first.reset();
  ASSERT_EQ(inside.get_future().wait_for(kGuard), std::future_status::ready);

  // While it runs, a new write of the zone waits; one of another zone does not.
  EXPECT_FALSE(claims.BeginWrite(ctx, "example.org").second);
  std::atomic<bool> began{false};
  auto write = std::async(std::launch::async, [&] {
    auto w = claims.BeginWrite(ctx, "example.com");
    began = true;
    return w.second;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(began);
  leave.set_value();
  ASSERT_EQ(settlement.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(settlement.get());
  ASSERT_EQ(write.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(write.get());
}

TEST(RecordClaims, ARecordIsHandedOutOnce) {
  RecordClaims claims;
  const Context ctx = Context::Background();
  claims.Given("example.com", "answered");
  std::vector<bool> first, second;
  claims.Settle(ctx, "example.com", [&](const Take& take) { first = {take("answered"), take("free"), take("free")}; });
  claims.Settle(ctx, "example.com", [&](const Take& take) { second = {take("free"), take("other")}; });
  // An id given to an answer, or taken by an earlier settlement, is not handed out again.
  EXPECT_EQ(first, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(second, (std::vector<bool>{false, true}));
  // Only what a settlement took counts as taken; ids are per zone.
  EXPECT_TRUE(claims.Taken("example.com", "free"));
  EXPECT_FALSE(claims.Taken("example.com", "answered"));
  EXPECT_FALSE(claims.Taken("example.org", "free"));
  bool elsewhere = false;
  claims.Settle(ctx, "example.org", [&](const Take& take) { elsewhere = take("free"); });
  EXPECT_TRUE(elsewhere);
}

TEST(RecordClaims, AWaitEndsWithItsContext) {
  RecordClaims claims;
  auto held =
      std::make_unique<RecordClaims::Write>(std::move(claims.BeginWrite(Context::Background(), "example.com").first));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto settlement = std::async(std::launch::async, [&, ctx = ctx] {
    return claims.Settle(ctx, "example.com", [&](const Take&) { ran = true; });
  });
  std::this_thread::sleep_for(kSettle);
  cancel();
  ASSERT_EQ(settlement.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(settlement.get());
  EXPECT_FALSE(ran);
  // The zone is left as it was: once the write returns, a settlement runs.
  held.reset();
  EXPECT_FALSE(claims.Settle(Context::Background(), "example.com", [&](const Take&) { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
