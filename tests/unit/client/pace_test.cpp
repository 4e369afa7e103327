// The client's pace after a refusal for the rate limit: which later attempts wait and how long,
// how the rate moves, the place of paid writes, and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "client/pace.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::Duration;
using base::FakeClock;
using client::Pace;
using client::Priority;
using fake::Reply;
using nlohmann::json;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::ElementsAreArray;

Reply withRetryAfter(Reply r, const std::string& value) {
  r.headers.emplace_back("Retry-After", value);
  return r;
}

// A first call gets the answer (and gives up at once); a second call to another endpoint follows.
// What the second call waits before its one attempt is the pace that the first answer set.
TEST(Pace, AnAnswerSetsWhatEveryLaterCallWaits) {
  // clang-format off
  struct Case {
    std::string name;
    Reply first;
    std::vector<Duration> waits;
  } cases[] = {
      {"RetryAfter", withRetryAfter(fake::Fail(429, "rate_limited"), "3"), {seconds(3)}},
      {"WithoutRetryAfterTheRefusedCallsOwnBackOff", fake::Fail(429, "rate_limited"), {seconds(1)}},
      {"RetryAfterAsADateTheRefusedCallsOwnBackOff",
       withRetryAfter(fake::Fail(429, "rate_limited"), "Wed, 21 Oct 2015 07:28:00 GMT"), {seconds(1)}},
      {"RetryAfterCappedLikeTheBackOff", withRetryAfter(fake::Fail(429, "rate_limited"), "120"), {seconds(60)}},
      {"AServerErrorAddsNoWait", withRetryAfter(fake::Fail(503, "unavailable"), "3"), {}},
      {"AClientErrorAddsNoWait", fake::Fail(404, "not_found"), {}},
      {"ASuccessAddsNoWait", fake::OK(json::object()), {}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api([&](const fake::Seen& s) { return s.target == "/v1/first" ? tc.first : fake::OK(json::object()); });
    auto c = fake::NewClient(api);
    c->MaxRetries = 0;
    FakeClock clock;
    Context ctx = Context::Background().WithClock(clock);
    c->Do(ctx, "GET", "/v1/first", {}, std::nullopt, "");
    auto [res, err] = c->Do(ctx, "POST", "/v1/second", {}, json::object(), "");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_THAT(clock.Waits(), ElementsAreArray(tc.waits));
    EXPECT_EQ(api.Requests().size(), 2u);
  }
}

// The API limits availability checks apart from every other call: a refusal of one holds back the
// checks alone, while a refusal of any other call holds back every call, checks included.
TEST(Pace, AnAvailabilityRefusalPacesTheChecksAlone) {
  // The handler holds what it shares with the test: it may run until the fake is destroyed.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  fake::API api([refused](const fake::Seen& s) {
    const bool check = s.target.starts_with("/v1/domains/availability");
    if (!*refused && check == (s.target.find("first") != std::string::npos)) {
      *refused = true;
      return withRetryAfter(fake::Fail(429, "rate_limited"), "3");
    }
    return check ? fake::OK({{"status", "available"}}) : fake::OK({{"id", 1}});
  });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  FakeClock clock;
  Context ctx = Context::Background().WithClock(clock);

  EXPECT_TRUE(client::HasCode(c->Availability(ctx, "first.com").second, "rate_limited"));
  EXPECT_TRUE(c->AvailabilityPaced());
  EXPECT_FALSE(c->Paced());
  EXPECT_FALSE(c->Server(ctx, 1).second);
  EXPECT_TRUE(clock.Waits().empty()) << "a server read waited for the availability checks' limit";
  EXPECT_FALSE(c->Availability(ctx, "second.com").second);
  EXPECT_THAT(clock.Waits(), ElementsAre(seconds(3)));

  *refused = false;
  auto other = fake::NewClient(api);
  other->MaxRetries = 0;
  FakeClock later;
  ctx = Context::Background().WithClock(later);
  EXPECT_TRUE(client::HasCode(other->Server(ctx, 1).second, "rate_limited"));
  EXPECT_FALSE(other->Availability(ctx, "third.com").second);
  EXPECT_THAT(later.Waits(), ElementsAre(seconds(3)));
}

TEST(Pace, WithoutRefusalsNothingEverWaits) {
  fake::API api([n = std::make_shared<int>(0)](const fake::Seen&) {
    const int i = ++*n;
    return i % 3 == 0 ? fake::Fail(404, "not_found") : i % 3 == 1 ? fake::Fail(500, "x") : fake::OK(1);
  });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  FakeClock clock;
  for (int i = 0; i < 30; ++i) c->Do(Context::Background().WithClock(clock), "GET", "/v1/x", {}, std::nullopt, "");
  EXPECT_TRUE(clock.Waits().empty());
  EXPECT_FALSE(c->Paced());
}

// The gaps between attempts that follow one another.
std::vector<Duration> gaps(const std::vector<Pace::Ticket>& tickets) {
  std::vector<Duration> out;
  for (size_t i = 1; i < tickets.size(); ++i) out.push_back(tickets[i].at - tickets[i - 1].at);
  return out;
}

TEST(Pace, TheRateFallsOnRefusalsAndClimbsOnAnswersUntilPacingStops) {
  Pace pace;
  FakeClock clock;
  Context ctx = Context::Background().WithClock(clock);
  pace.Refused(clock, Pace::Ticket{}, seconds(2));
  ASSERT_TRUE(pace.On());

  // Nothing goes before the wait the API asked for.
  auto [first, err] = pace.Wait(ctx, Priority::Normal);
  ASSERT_FALSE(err);
  EXPECT_TRUE(first.paced);
  EXPECT_THAT(clock.Waits(), ElementsAre(seconds(2)));

  // Answered attempts narrow the gaps until pacing switches off.
  std::vector<Pace::Ticket> tickets{first};
  pace.Answered(clock, first);
  while (pace.On() && tickets.size() < 1000) {
    auto [t, werr] = pace.Wait(ctx, Priority::Normal);
    ASSERT_FALSE(werr);
    tickets.push_back(t);
    pace.Answered(clock, t);
  }
  EXPECT_FALSE(pace.On());
  auto climbing = gaps(tickets);
  ASSERT_GT(climbing.size(), 2u);
  EXPECT_TRUE(std::is_sorted(climbing.rbegin(), climbing.rend()));
  EXPECT_LT(climbing.back(), climbing.front());
  EXPECT_GT(climbing.back(), Duration::zero());
  // Then attempts no longer wait, nor count.
  size_t waits = clock.Waits().size();
  auto [free, ferr] = pace.Wait(ctx, Priority::Normal);
  EXPECT_FALSE(free.paced);
  EXPECT_EQ(clock.Waits().size(), waits);

  // The next refusal starts below the rate at which pacing stopped, not from the start.
  pace.Refused(clock, free, Duration::zero());
  EXPECT_GT(pace.Rate(), Pace::kStartRate);
  EXPECT_LT(pace.Rate(), Pace::kOffRate);

  // A refusal of an attempt sent at the pace lowers the rate; refusals of attempts that were
  // already on their way when it went down do not lower it again.
  auto [a, aerr] = pace.Wait(ctx, Priority::Normal);
  auto [b, berr] = pace.Wait(ctx, Priority::Normal);
  double before = pace.Rate();
  pace.Refused(clock, a, seconds(1));
  EXPECT_DOUBLE_EQ(pace.Rate(), before * Pace::kDecrease);
  pace.Refused(clock, b, seconds(1));
  EXPECT_DOUBLE_EQ(pace.Rate(), before * Pace::kDecrease);
  auto [c, cerr] = pace.Wait(ctx, Priority::Normal);
  pace.Refused(clock, c, seconds(1));
  EXPECT_DOUBLE_EQ(pace.Rate(), before * Pace::kDecrease * Pace::kDecrease);
}

// Pacing is switched on by a refusal; a normal call is waiting for its slot when a paid write
// (or, for comparison, another normal call) comes. Where the newcomer is placed shows in its
// first wait: at the head it waits for the slot itself, behind the first call one interval more.
TEST(Pace, PaidWritesTakeTheNextSlotBeforeOtherWaitingAttempts) {
  // clang-format off
  struct Case {
    std::string name;
    std::function<base::Error(const client::Client&, const Context&)> call;
    Duration wait;
  } cases[] = {
      {"Purchase", [](const client::Client& c, const Context& ctx) {
         return c.Purchase(ctx, json{{"product_id", 101}}, "key-1").second; }, seconds(10)},
      {"Register", [](const client::Client& c, const Context& ctx) {
         return c.Register(ctx, json{{"domain", "new.example"}}, "key-2").second; }, seconds(10)},
      {"AnotherReadQueuesBehind", [](const client::Client& c, const Context& ctx) {
         return c.Do(ctx, "GET", "/v1/other", {}, std::nullopt, "").second; }, seconds(11)},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api([](const fake::Seen& s) {
      return s.target == "/v1/first" ? withRetryAfter(fake::Fail(429, "rate_limited"), "10") : fake::OK(json::object());
    });
    auto c = fake::NewClient(api);
    c->MaxRetries = 0;
    FakeClock clock;
    Context ctx = Context::Background().WithClock(clock);
    c->Do(ctx, "GET", "/v1/first", {}, std::nullopt, "");

    std::promise<void> newcomerWaits;
    std::future<base::Error> newcomer;
    clock.onSleep = [&](size_t i) {
      if (i == 0) {
        // The first call waits: the newcomer comes now, and the first call's clock moves only
        // once the newcomer waits too.
        newcomer = std::async(std::launch::async, [&] { return tc.call(*c, ctx); });
        // Bounded only so that a fault shows as a failure instead of a hang.
        EXPECT_EQ(newcomerWaits.get_future().wait_for(seconds(60)), std::future_status::ready);
      } else if (i == 1) {
        newcomerWaits.set_value();
      }
    };
    auto [res, err] = c->Do(ctx, "GET", "/v1/normal", {}, std::nullopt, "");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(newcomer.get());
    auto waits = clock.Waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits[0], seconds(10));
    EXPECT_EQ(waits[1], tc.wait);
    EXPECT_EQ(api.Requests().size(), 3u);
  }
}

// Answers of attempts that went out before a refusal can lift the rate past the point where
// pacing switches off; the wait that refusal asked for still holds, and pacing goes off only after.
TEST(Pace, PacingStaysOnUntilTheWaitAskedForHasPassed) {
  Pace pace;
  FakeClock clock;
  Context ctx = Context::Background().WithClock(clock);
  pace.Refused(clock, Pace::Ticket{}, Duration::zero());
  while (pace.Rate() + 3 * Pace::kProbeStep < Pace::kOffRate)
    pace.Answered(clock, pace.Wait(ctx, Priority::Normal).first);
  std::vector<Pace::Ticket> inFlight;
  for (int i = 0; i < 3; ++i) inFlight.push_back(pace.Wait(ctx, Priority::Normal).first);
  // An attempt sent before pacing switched on is refused with a minute to wait.
  const base::TimePoint refusedAt = clock.Now();
  pace.Refused(clock, Pace::Ticket{}, seconds(60));
  for (const auto& t : inFlight) pace.Answered(clock, t);
  EXPECT_GE(pace.Rate(), Pace::kOffRate);
  EXPECT_TRUE(pace.On());
  auto [next, err] = pace.Wait(ctx, Priority::Normal);
  ASSERT_FALSE(err);
  EXPECT_TRUE(next.paced);
  EXPECT_GE(next.at - refusedAt, seconds(60));
  pace.Answered(clock, next);
  EXPECT_FALSE(pace.On());
}

// A purchase refused for the rate limit waits for its next attempt in the pace's queue, where it
// goes before a read that queued meanwhile; sleeping apart, it would find the slot taken.
TEST(Pace, ARefusedPurchaseKeepsItsPlaceBeforeOtherCalls) {
  fake::API api([purchases = std::make_shared<int>(0)](const fake::Seen& s) {
    if (s.target == "/v1/first") return withRetryAfter(fake::Fail(429, "rate_limited"), "10");
    if (s.method == "POST" && ++*purchases == 1) return withRetryAfter(fake::Fail(429, "rate_limited"), "2");
    return fake::OK(json::object());
  });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  FakeClock clock;
  Context ctx = Context::Background().WithClock(clock);
  c->Do(ctx, "GET", "/v1/first", {}, std::nullopt, "");
  c->MaxRetries = 4;

  std::future<base::Error> read;
  clock.onSleep = [&](size_t i) {
    if (i == 1) {
      // The purchase was refused and waits for its next attempt: a read comes now, and has its
      // chance to go first before the purchase's clock moves on.
      read = std::async(std::launch::async, [&] { return c->Do(ctx, "GET", "/v1/read", {}, std::nullopt, "").second; });
      read.wait_for(std::chrono::milliseconds(500));
    } else if (i > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a read that waits for its turn
    }
  };
  auto [out, err] = c->Purchase(ctx, json{{"product_id", 101}}, "key-1");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(read.get());
  std::vector<std::string> order;
  for (const auto& r : api.Requests()) order.push_back(r.method + " " + r.path);
  EXPECT_THAT(order,
              ElementsAre("GET /v1/first", "POST /v1/services/purchase", "POST /v1/services/purchase", "GET /v1/read"));
}

TEST(Pace, APaidWriteIsGrantedBeforeANormalAttemptThatWaitedLonger) {
  Pace pace;
  FakeClock clock;
  Context ctx = Context::Background().WithClock(clock);
  pace.Refused(clock, Pace::Ticket{}, seconds(5));
  std::promise<void> paidWaits;
  std::future<Pace::Ticket> paid;
  clock.onSleep = [&](size_t i) {
    if (i == 0) {
      paid = std::async(std::launch::async, [&] { return pace.Wait(ctx, Priority::Paid).first; });
      EXPECT_EQ(paidWaits.get_future().wait_for(seconds(60)), std::future_status::ready);
    } else if (i == 1) {
      paidWaits.set_value();
    }
  };
  auto [normal, err] = pace.Wait(ctx, Priority::Normal);
  ASSERT_FALSE(err);
  Pace::Ticket first = paid.get();
  EXPECT_TRUE(first.paced && normal.paced);
  EXPECT_LT(first.at, normal.at);
}

TEST(Pace, CancellingEndsTheWaitWithoutAnAttempt) {
  fake::API api([](const fake::Seen& s) {
    return s.target == "/v1/first" ? withRetryAfter(fake::Fail(429, "rate_limited"), "30") : fake::OK(json::object());
  });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  FakeClock clock;
  c->Do(Context::Background().WithClock(clock), "GET", "/v1/first", {}, std::nullopt, "");
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
  clock.onSleep = [cancel = cancel](size_t) { cancel(); };
  auto [res, err] = c->Do(ctx, "GET", "/v1/second", {}, std::nullopt, "");
  EXPECT_TRUE(base::IsCanceled(err)) << err.Text();
  EXPECT_THAT(clock.Waits(), ElementsAre(seconds(30)));
  EXPECT_EQ(api.Requests().size(), 1u);
}

// A purchase whose outcome is unknown (a 503) is settled after the context ends: it waits for
// its back-off and then for the pace, and its next attempt goes out with the same key.
TEST(Pace, AnUnsettledPurchaseWaitsForThePaceAfterTheContextEnded) {
  fake::API api([purchases = std::make_shared<int>(0)](const fake::Seen& s) {
    if (s.target == "/v1/first") return withRetryAfter(fake::Fail(429, "rate_limited"), "5");
    return ++*purchases == 1 ? fake::Fail(503, "unavailable") : fake::OK(json{{"simulated", false}});
  });
  auto c = fake::NewClient(api);
  FakeClock clock;
  // Two refusals: the second, of an attempt sent at the pace, makes the slots more than the
  // purchase's first back-off (1 s) apart.
  c->MaxRetries = 0;
  for (int i = 0; i < 2; ++i) c->Do(Context::Background().WithClock(clock), "GET", "/v1/first", {}, std::nullopt, "");
  c->MaxRetries = 4;
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
  // Stopped during the back-off after the 503.
  clock.onSleep = [cancel = cancel](size_t i) {
    if (i == 2) cancel();
  };
  auto [out, err] = c->Purchase(ctx, json{{"product_id", 101}}, "key-1");
  EXPECT_FALSE(err) << err.Text();
  auto waits = clock.Waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], seconds(5));        // the pace before the second refused call
  EXPECT_EQ(waits[1], seconds(5));        // the pace before the purchase's first attempt
  EXPECT_EQ(waits[2], seconds(1));        // the purchase's own back-off, during which it is stopped
  EXPECT_GT(waits[3], Duration::zero());  // the pace again, after the stop
  auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].header("Idempotency-Key"), "key-1");
  EXPECT_EQ(seen[3].header("Idempotency-Key"), "key-1");
}

}  // namespace
