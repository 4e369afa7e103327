// Shared zone listings: one listing for the callers that ask at the same time, reuse for a short
// window, writes of this client read back, errors not kept, and callers that leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "client/zones.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::Duration;
using base::Error;
using base::FakeClock;
using client::DNSRecord;
using client::ZoneReader;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Guards against a fault that would hang a test; never a measure of speed.
constexpr auto kGuard = seconds(60);

// Zone listings that end when the test opens them (or at once when open from the start). The
// n-th listing answers one record with the id "rn", or the error set for it.
class Listings {
 public:
  explicit Listings(bool openFromTheStart = false) : open_(openFromTheStart ? 1000000 : 0) {}

  ZoneReader::Fetch fetch() {
    return [this](const Context& ctx) -> std::pair<std::vector<DNSRecord>, Error> {
      // Registered before the lock is taken: it runs at once when the context has already ended.
      Context::Registration wake = ctx.OnDone([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      const int n = ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ >= n || ctx.Done(); });
      if (ctx.Done()) {
        ++cancelled_;
        cv_.notify_all();
        return {{}, ctx.Err()};
      }
      if (auto it = errors_.find(n); it != errors_.end()) return {{}, it->second};
      if (auto it = throws_.find(n); it != throws_.end()) throw std::length_error(it->second);
      return {{DNSRecord{.ID = "r" + std::to_string(n)}}, Error()};
    };
  }
  // Lets the first n listings end.
  void Open(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = n;
    cv_.notify_all();
  }
  void FailNumber(int n, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_[n] = std::move(err);
  }
  // The n-th listing throws, as a library under it might.
  void ThrowInNumber(int n, std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    throws_[n] = std::move(what);
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  bool WaitStarted(int n) {
    return waitFor([&] { return started_ >= n; });
  }
  bool WaitCancelled(int n) {
    return waitFor([&] { return cancelled_ >= n; });
  }

 private:
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int open_;
  int started_ = 0;
  int cancelled_ = 0;
  std::map<int, Error> errors_;
  std::map<int, std::string> throws_;
};

bool waitUntil(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

std::string idOf(const ZoneReader::Listing& l) { return l && !l->empty() ? l->front().ID : "<none>"; }

TEST(ZoneReader, CallersThatAskTogetherShareOneListing) {
  Listings listings;
  // No reuse at all: what is shared here is the listing in flight.
  ZoneReader reader(Duration::zero());
  std::vector<std::future<std::pair<ZoneReader::Listing, Error>>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
    }));
  ASSERT_TRUE(waitUntil([&] { return reader.Waiting("example.com") == 5; }));
  // Another zone has a listing of its own.
  auto other = std::async(std::launch::async, [&] {
    return reader.Read(Context::Background(), "example.net", [&] { return listings.fetch(); });
  });
  ASSERT_TRUE(listings.WaitStarted(2));
  listings.Open(2);
  ZoneReader::Listing first;
  for (auto& call : calls) {
    auto [listing, err] = call.get();
    EXPECT_FALSE(err);
    if (!first) first = listing;
    EXPECT_EQ(listing, first);
  }
  EXPECT_NE(other.get().first, first);
  EXPECT_EQ(listings.Started(), 2);
}

// An exception out of a listing, on the reader's worker thread, would end the process. It is the
// error of every caller that waited for the listing, is not kept, and the worker goes on.
TEST(ZoneReader, AListingThatThrowsAnswersItsCallersWithAnError) {
  Listings listings;
  listings.ThrowInNumber(1, "field value too large");
  ZoneReader reader(Duration::zero());
  std::vector<std::future<std::pair<ZoneReader::Listing, Error>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
    }));
  ASSERT_TRUE(waitUntil([&] { return reader.Waiting("example.com") == 3; }));
  listings.Open(2);
  for (auto& call : calls) {
    auto [listing, err] = call.get();
    EXPECT_EQ(listing, nullptr);
    EXPECT_EQ(err.Text(), "Quillbay API: listing the zone failed: field value too large");
  }
  auto [listing, err] = reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(idOf(listing), "r2");
  EXPECT_EQ(listings.Started(), 2);
}

// One caller at a time, on a clock that only the test moves.
TEST(ZoneReader, ReuseWindowWritesAndErrors) {
  struct Step {
    enum Kind { Read, Advance, Write, WriteElsewhere } kind;
    Duration by{};
  };
  // clang-format off
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> reads;  // what each Read got: the listing's id, or the error
    int listings;
    bool firstFails = false;
  } cases[] = {
      {"ReusedWithinTheWindow", {{Step::Read}, {Step::Advance, milliseconds(4999)}, {Step::Read}}, {"r1", "r1"}, 1},
      {"ListedAgainOnceTheWindowHasPassed", {{Step::Read}, {Step::Advance, seconds(5)}, {Step::Read}, {Step::Read}},
       {"r1", "r2", "r2"}, 2},
      {"AWriteDropsTheListing", {{Step::Read}, {Step::Write}, {Step::Read}, {Step::Read}}, {"r1", "r2", "r2"}, 2},
      {"AWriteToAnotherZoneDoesNot", {{Step::Read}, {Step::WriteElsewhere}, {Step::Read}}, {"r1", "r1"}, 1},
      {"AnErrorIsNotKept", {{Step::Read}, {Step::Read}, {Step::Read}}, {"boom", "r2", "r2"}, 2, true},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listings listings(true);
    if (tc.firstFails) listings.FailNumber(1, base::NewError("boom"));
    FakeClock clock;
    ZoneReader reader;
    Context ctx = Context::Background().WithClock(clock);
    std::vector<std::string> reads;
    for (const auto& step : tc.steps) {
      switch (step.kind) {
        case Step::Read: {
          auto [listing, err] = reader.Read(ctx, "example.com", [&] { return listings.fetch(); });
          reads.push_back(err ? err.Text() : idOf(listing));
          break;
        }
        case Step::Advance: clock.Advance(step.by); break;
        case Step::Write: reader.Invalidate("example.com"); break;
        case Step::WriteElsewhere: reader.Invalidate("example.net"); break;
      }
    }
    EXPECT_EQ(reads, tc.reads);
    EXPECT_EQ(listings.Started(), tc.listings);
  }
}

TEST(ZoneReader, AReadAfterAWriteNeverJoinsAListingThatStartedBeforeIt) {
  Listings listings;
  ZoneReader reader;
  auto before = std::async(std::launch::async, [&] {
    return reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
  });
  ASSERT_TRUE(listings.WaitStarted(1));
  reader.Invalidate("example.com");
  auto after = std::async(std::launch::async, [&] {
    return reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
  });
  // The read after the write starts a listing of its own while the first one still runs.
  ASSERT_TRUE(listings.WaitStarted(2));
  listings.Open(2);
  EXPECT_EQ(idOf(before.get().first), "r1");
  EXPECT_EQ(idOf(after.get().first), "r2");
  // The listing that started before the write answered only its own caller and was not kept.
  EXPECT_EQ(idOf(reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); }).first), "r2");
  EXPECT_EQ(listings.Started(), 2);
}

TEST(ZoneReader, ACallerThatLeavesEndsOnlyItsOwnWait) {
  Listings listings;
  ZoneReader reader;
  auto [leaving, leave] = Context::WithCancel(Context::Background());
  auto left = std::async(std::launch::async, [&, ctx = leaving] {
    return reader.Read(ctx, "example.com", [&] { return listings.fetch(); });
  });
  ASSERT_TRUE(listings.WaitStarted(1));
  auto staying = std::async(std::launch::async, [&] {
    return reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
  });
  ASSERT_TRUE(waitUntil([&] { return reader.Waiting("example.com") == 2; }));

  leave();
  // It returns while the listing is still running.
  ASSERT_EQ(left.wait_for(kGuard), std::future_status::ready);
  auto [none, err] = left.get();
  EXPECT_TRUE(base::IsCanceled(err)) << err.Text();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(reader.Waiting("example.com"), 1);

  listings.Open(1);
  auto [listing, serr] = staying.get();
  EXPECT_FALSE(serr) << serr.Text();
  EXPECT_EQ(idOf(listing), "r1");
  EXPECT_EQ(listings.Started(), 1);
}

TEST(ZoneReader, WhenTheLastCallerLeavesTheListingEnds) {
  Listings listings;
  ZoneReader reader;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto left = std::async(std::launch::async,
                         [&, c = ctx] { return reader.Read(c, "example.com", [&] { return listings.fetch(); }); });
  ASSERT_TRUE(listings.WaitStarted(1));
  cancel();
  EXPECT_TRUE(base::IsCanceled(left.get().second));
  // The listing's own request was ended, and its error is not kept: the next caller lists anew.
  ASSERT_TRUE(listings.WaitCancelled(1));
  listings.Open(2);
  auto [listing, err] = reader.Read(Context::Background(), "example.com", [&] { return listings.fetch(); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(idOf(listing), "r2");
}

// Through the client: its own record writes, whatever their outcome, make its next shared read
// list the zone again; reads and writes of a zone meet whatever way the name is written.
TEST(SharedDNSRecords, WritesOfThisClientAreReadBack) {
  // Whatever a write's outcome (refused or unanswered too), the next read lists the zone again: the
  // writes' errors are not what this test looks at.
  using Write = std::function<void(const client::Client&, const Context&)>;
  const client::DNSRecordInput in{.Name = "www", .Type = "A", .Value = "192.0.2.1", .TTL = 300};
  // clang-format off
  struct Case {
    std::string name;
    int writeStatus;
    Write write;
    size_t listings;
  } cases[] = {
      {"Create", 201, [&](auto& c, auto& ctx) { c.CreateDNSRecord(ctx, "example.com", in); }, 2},
      {"CreateRefused", 422, [&](auto& c, auto& ctx) { c.CreateDNSRecord(ctx, "example.com", in); }, 2},
      {"CreateWithoutAnswer", 502, [&](auto& c, auto& ctx) { c.CreateDNSRecord(ctx, "example.com", in); }, 2},
      {"Update", 200, [&](auto& c, auto& ctx) { (void)c.UpdateDNSRecord(ctx, "example.com", "r1", in); }, 2},
      {"Delete", 200, [&](auto& c, auto& ctx) { (void)c.DeleteDNSRecord(ctx, "example.com", "r1"); }, 2},
      {"DeleteOfARecordAlreadyGone", 404, [&](auto& c, auto& ctx) { (void)c.DeleteDNSRecord(ctx, "example.com", "r1"); }, 2},
      {"NameWrittenOtherwise", 201, [&](auto& c, auto& ctx) { c.CreateDNSRecord(ctx, " Example.COM ", in); }, 2},
      {"AnotherZone", 201, [&](auto& c, auto& ctx) { c.CreateDNSRecord(ctx, "example.net", in); }, 1},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api([&](const fake::Seen& s) {
      if (s.method == "GET") return fake::OK(json::array({{{"id", "r1"}, {"name", "www"}, {"type", "A"}}}));
      if (tc.writeStatus >= 300) return fake::Fail(tc.writeStatus, "refused");
      return fake::OK(json{{"id", "r2"}});
    });
    auto c = fake::NewClient(api);
    c->MaxRetries = 0;
    FakeClock clock;
    Context ctx = Context::Background().WithClock(clock);
    auto [first, err] = c->SharedDNSRecords(ctx, "example.com");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(idOf(first), "r1");
    c->SharedDNSRecords(ctx, "EXAMPLE.com");
    tc.write(*c, ctx);
    c->SharedDNSRecords(ctx, "example.com");
    size_t listings = 0;
    for (const auto& s : api.Requests()) listings += s.method == "GET" && s.target == "/v1/domains/example.com/dns";
    EXPECT_EQ(listings, tc.listings);
  }
}

}  // namespace
