// One read for the callers that ask for a key at the same time: shared reads, the window of reuse,
// errors that answer only their waiters, Forget, and callers that leave. Each case is a script of
// callers and reads that the test moves one step at a time.
#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace {

using base::Context;
using base::Duration;
using base::Error;
using base::SingleFlightOf;
using std::chrono::seconds;

// Guards against a fault that would hang a test; never a measure of speed.
constexpr auto kGuard = seconds(60);
constexpr Duration kForever = Duration::max();

// The reads the flights make, each held until the script ends it. A read is named by its key and
// its number among the reads of that key (1 for the first).
class Reads {
 public:
  enum class End { Value, Error, Throw };

  SingleFlightOf<std::string>::Read read(const std::string& key) {
    return [this, key](const Context& ctx) -> std::pair<SingleFlightOf<std::string>::Answer, Error> {
      // Registered before the lock is taken: it runs at once when the context has already ended.
      Context::Registration wake = ctx.OnDone([this] {
        base::MutexLock l(mu_);
        cv_.NotifyAll();
      });
      base::MutexLock lock(mu_);
      const int n = ++started_[key];
      cv_.NotifyAll();
      const std::pair<std::string, int> me{key, n};
      while (!ends_.count(me) && !ctx.Done()) cv_.Wait(mu_);
      if (!ends_.count(me)) {
        cancelled_.insert(me);
        cv_.NotifyAll();
        return {{}, ctx.Err()};
      }
      const auto [how, text, keep] = ends_[me];
      if (how == End::Error) return {{}, base::NewError(text)};
      if (how == End::Throw) throw std::length_error(text);
      return {{std::make_shared<const std::string>(text), keep}, Error()};
    };
  }
  void end(const std::string& key, int n, End how, const std::string& text, Duration keep) {
    base::MutexLock lock(mu_);
    ends_[{key, n}] = {how, text, keep};
    cv_.NotifyAll();
  }
  bool waitStarted(const std::string& key, int n) {
    return waitFor([&]() REQUIRES(mu_) { return started_[key] >= n; });
  }
  bool waitCancelled(const std::string& key, int n) {
    return waitFor([&]() REQUIRES(mu_) { return cancelled_.count({key, n}) > 0; });
  }
  int started() {
    base::MutexLock lock(mu_);
    int n = 0;
    for (const auto& [key, count] : started_) n += count;
    return n;
  }

 private:
  template <class Pred>
  bool waitFor(Pred done) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    base::MutexLock lock(mu_);
    while (!done())
      if (!cv_.WaitUntil(mu_, until)) return done();
    return true;
  }
  struct ending {
    End how;
    std::string text;
    Duration keep;
  };
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, int> started_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, ending> ends_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, int>> cancelled_ GUARDED_BY(mu_);
};

struct Step {
  enum Kind {
    Call,     // who asks for key
    Leave,    // who's context ends
    Started,  // n reads of key have started
    Answer,   // read n of key gives text, kept for keep
    Fail,     // read n of key fails with text
    Throw,    // read n of key throws text
    Ended,    // read n of key saw its context end
    Advance,  // the clock moves by keep
    Forget,   // key is forgotten
    Gets,     // who's call returns text: a value, an error's text, or "canceled"
  } kind;
  std::string who, key;
  int n = 0;
  std::string text;
  Duration keep{};
};

Step call(std::string who, std::string key) { return {Step::Call, std::move(who), std::move(key)}; }
Step leave(std::string who) { return {Step::Leave, std::move(who)}; }
Step started(std::string key, int n) { return {Step::Started, "", std::move(key), n}; }
Step answer(std::string key, int n, std::string text, Duration keep = Duration::zero()) {
  return {Step::Answer, "", std::move(key), n, std::move(text), keep};
}
Step fail(std::string key, int n, std::string text) { return {Step::Fail, "", std::move(key), n, std::move(text)}; }
Step raise(std::string key, int n, std::string text) { return {Step::Throw, "", std::move(key), n, std::move(text)}; }
Step ended(std::string key, int n) { return {Step::Ended, "", std::move(key), n}; }
Step advance(Duration by) { return {Step::Advance, "", "", 0, "", by}; }
Step forget(std::string key) { return {Step::Forget, "", std::move(key)}; }
Step gets(std::string who, std::string text) { return {Step::Gets, std::move(who), "", 0, std::move(text)}; }

TEST(SingleFlight, Behaviours) {
  // clang-format off
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int reads;  // how many reads were made in all
  } cases[] = {
      {"CallersThatAskTogetherShareOneRead",
       {call("a", "k"), call("b", "k"), call("c", "k"), started("k", 1), answer("k", 1, "v"),
        gets("a", "v"), gets("b", "v"), gets("c", "v")}, 1},
      {"AnotherKeyHasAReadOfItsOwn",
       {call("a", "k"), call("b", "other"), started("k", 1), started("other", 1), answer("other", 1, "w"),
        gets("b", "w"), answer("k", 1, "v"), gets("a", "v")}, 2},
      {"AValueIsReusedWithinItsWindow",
       {call("a", "k"), answer("k", 1, "v", seconds(5)), gets("a", "v"), advance(seconds(4)),
        call("b", "k"), gets("b", "v")}, 1},
      {"TheWindowCountsFromTheReadsStart",
       {call("a", "k"), answer("k", 1, "v", seconds(5)), gets("a", "v"), advance(seconds(5)),
        call("b", "k"), answer("k", 2, "w", seconds(5)), gets("b", "w")}, 2},
      {"AValueKeptForeverStaysPastAnyWindow",
       {call("a", "k"), answer("k", 1, "v", kForever), gets("a", "v"), advance(seconds(1000000)),
        call("b", "k"), gets("b", "v")}, 1},
      {"AValueWithoutAWindowAnswersOnlyItsWaiters",
       {call("a", "k"), answer("k", 1, "v"), gets("a", "v"), call("b", "k"), answer("k", 2, "w"), gets("b", "w")}, 2},
      {"AnErrorAnswersItsWaitersAndIsNotKept",
       {call("a", "k"), call("b", "k"), fail("k", 1, "boom"), gets("a", "boom"), gets("b", "boom"),
        call("c", "k"), answer("k", 2, "v"), gets("c", "v")}, 2},
      {"AReadThatThrowsIsAnError",
       {call("a", "k"), call("b", "k"), raise("k", 1, "too large"), gets("a", "reading failed: too large"),
        gets("b", "reading failed: too large"), call("c", "k"), answer("k", 2, "v"), gets("c", "v")}, 2},
      {"ACallerThatLeavesEndsOnlyItsOwnWait",
       {call("a", "k"), call("b", "k"), started("k", 1), leave("a"), gets("a", "canceled"),
        answer("k", 1, "v", seconds(5)), gets("b", "v"), call("c", "k"), gets("c", "v")}, 1},
      {"WhenTheLastCallerLeavesTheReadEnds",
       {call("a", "k"), call("b", "k"), started("k", 1), leave("a"), leave("b"), gets("a", "canceled"),
        gets("b", "canceled"), ended("k", 1), call("c", "k"), answer("k", 2, "v"), gets("c", "v")}, 2},
      {"ACallerWhoseContextHasEndedReadsNothing", {leave("a"), call("a", "k"), gets("a", "canceled")}, 0},
      {"ButAKeptValueStillAnswersIt",
       {call("a", "k"), answer("k", 1, "v", kForever), gets("a", "v"), leave("b"), call("b", "k"), gets("b", "v")}, 1},
      {"AfterForgetAReadNeverJoinsOneStartedBefore",
       {call("a", "k"), started("k", 1), forget("k"), call("b", "k"), started("k", 2), answer("k", 1, "v", kForever),
        gets("a", "v"), answer("k", 2, "w", kForever), gets("b", "w"), call("c", "k"), gets("c", "w")}, 2},
      {"ForgetDropsTheKeptValue",
       {call("a", "k"), answer("k", 1, "v", kForever), gets("a", "v"), forget("other"), call("b", "k"), gets("b", "v"),
        forget("k"), call("c", "k"), answer("k", 2, "w"), gets("c", "w")}, 2},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reads reads;
    base::FakeClock clock;
    SingleFlightOf<std::string> flights("reading failed");
    std::map<std::string, Context::WithCancelResult> contexts;
    std::map<std::string, std::future<std::pair<std::shared_ptr<const std::string>, Error>>> calls;
    auto contextOf = [&](const std::string& who) -> Context::WithCancelResult& {
      auto it = contexts.find(who);
      if (it == contexts.end())
        it = contexts.emplace(who, Context::WithCancel(Context::Background().WithClock(clock))).first;
      return it->second;
    };
    for (const auto& step : tc.steps) {
      switch (step.kind) {
        case Step::Call: {
          const int before = flights.Waiting();
          Context ctx = contextOf(step.who).ctx;
          calls[step.who] = std::async(std::launch::async, [&, ctx, key = step.key] {
            return flights.Do(ctx, key, [&] { return reads.read(key); });
          });
          // The call is on its way once it waits or has returned.
          const auto until = std::chrono::steady_clock::now() + kGuard;
          while (flights.Waiting() == before &&
                 calls[step.who].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            ASSERT_LT(std::chrono::steady_clock::now(), until) << step.who << " never arrived";
          break;
        }
        case Step::Leave: contextOf(step.who).cancel(); break;
        case Step::Started: ASSERT_TRUE(reads.waitStarted(step.key, step.n)); break;
        case Step::Answer: reads.end(step.key, step.n, Reads::End::Value, step.text, step.keep); break;
        case Step::Fail: reads.end(step.key, step.n, Reads::End::Error, step.text, {}); break;
        case Step::Throw: reads.end(step.key, step.n, Reads::End::Throw, step.text, {}); break;
        case Step::Ended: EXPECT_TRUE(reads.waitCancelled(step.key, step.n)); break;
        case Step::Advance: clock.Advance(step.keep); break;
        case Step::Forget: flights.Forget(step.key); break;
        case Step::Gets: {
          auto& call = calls.at(step.who);
          ASSERT_EQ(call.wait_for(kGuard), std::future_status::ready) << step.who << " never returned";
          auto [value, err] = call.get();
          const std::string got = base::IsCanceled(err) ? "canceled" : err ? err.Text() : value ? *value : "<none>";
          EXPECT_EQ(got, step.text) << step.who;
          break;
        }
      }
    }
    EXPECT_EQ(reads.started(), tc.reads);
    EXPECT_EQ(flights.Waiting(), 0);
  }
}

// The flights end the reads still running when they end, and wait for them.
TEST(SingleFlight, EndingTheFlightsEndsTheirReads) {
  Reads reads;
  std::future<std::pair<std::shared_ptr<const std::string>, Error>> call;
  {
    SingleFlightOf<std::string> flights("reading failed");
    call = std::async(std::launch::async,
                      [&] { return flights.Do(Context::Background(), "k", [&] { return reads.read("k"); }); });
    ASSERT_TRUE(reads.waitStarted("k", 1));
    // Let the caller go first, as a caller whose request ends would.
    while (flights.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(reads.waitCancelled("k", 1));
  ASSERT_EQ(call.wait_for(kGuard), std::future_status::ready);
}

}  // namespace
