#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace base {
namespace {

TEST(FormatDuration, GoForms) {
  // clang-format off
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {Minutes(30), "30m0s"},
      {Minutes(60), "1h0m0s"},
      {Minutes(90), "1h30m0s"},
      {Minutes(15), "15m0s"},
      {Seconds(61), "1m1s"},
      {Seconds(5), "5s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::milliseconds(250), "250ms"},
      {-Seconds(2), "-2s"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  int calls = 0;
  auto reg = child.ctx.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.ctx.Done());
  EXPECT_FALSE(child.ctx.Err());
  parent.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(IsCanceled(child.ctx.Err()));
  EXPECT_EQ(calls, 1);
  parent.cancel();
  EXPECT_EQ(calls, 1);
  // A callback registered after the end runs at once.
  auto late = child.ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, CancelReachesChildrenOfADroppedParent) {
  // The server drops its handle on a generation of contexts before cancelling it.
  auto parent = std::make_unique<Context::WithCancelResult>(Context::WithCancel(Context::Background()));
  auto child = Context::WithCancel(parent->ctx);
  auto cancel = parent->cancel;
  parent.reset();
  cancel();
  EXPECT_TRUE(child.ctx.Done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto c = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = c.ctx.OnDone([&] { ++calls; });
  }
  c.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, RealSleepEndsAtCancel) {
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = c.ctx.Sleep(Seconds(30));
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_TRUE(IsCanceled(err));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(FakeClock, RecordsWaitsAndAdvances) {
  FakeClock clock;
  auto c = Context::WithCancel(Context::Background());
  Context ctx = c.ctx.WithClock(clock);
  TimePoint t0 = clock.Now();
  EXPECT_FALSE(ctx.Sleep(Seconds(10)));
  clock.onSleep = [&](size_t i) {
    if (i == 1) c.cancel();
  };
  EXPECT_TRUE(IsCanceled(ctx.Sleep(Seconds(20))));
  EXPECT_EQ(clock.Now() - t0, Seconds(10));
  EXPECT_EQ(clock.Waits(), (std::vector<Duration>{Seconds(10), Seconds(20)}));
}

TEST(Error, WrapKeepsCauseReachable) {
  struct Special : ErrorValue {
    std::string Error() const override { return "inner"; }
  };
  base::Error inner = MakeError<Special>();
  base::Error outer = Wrap("outer: ", inner);
  EXPECT_EQ(outer.Text(), "outer: inner");
  EXPECT_NE(outer.As<Special>(), nullptr);
  EXPECT_EQ(NewError("x").As<Special>(), nullptr);
  EXPECT_FALSE(base::Error());
}

}  // namespace
}  // namespace base
