// Record changes of one client to one zone: take-overs in place of writes, writes that wait for
// the record they would meet to go, refusals that give the old record up, records left for a
// refused caller, and creates whose answer was lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "client/zone_writes.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::Error;
using client::DNSRecord;
using client::RecordChange;
using client::RecordChangeResult;
using client::WantedRecord;
using client::ZoneWrites;
using nlohmann::json;
using Step = RecordChangeResult::Step;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// One zone that answers as the API does: ids change with the value, and an equal record is
// refused (or held, when holdsEqual). Records are A records of the name "www" whose value is the
// last part of the address ("192.0.2.<v>").
class zoneState {
 public:
  explicit zoneState(std::vector<std::pair<std::string, int>> records, bool holdsEqual) : holdsEqual_(holdsEqual) {
    for (const auto& [id, v] : records) records_.push_back({id, v, 14400});
  }

  // The writes made, as "POST 5", "PUT r1 5", "DELETE r1".
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The values the zone holds, by id.
  std::map<std::string, int> Values() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& r : records_) out[r.id] = r.value;
    return out;
  }
  // The next creates that are made but whose answer is lost.
  void LoseCreates(int n) {
    std::lock_guard lock(mu_);
    lose_ = n;
  }
  // Holds the next change of the record for d before it is made.
  void SlowChange(std::string id, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    slow_[std::move(id)] = d;
  }

  fake::Reply answer(const fake::Seen& s) {
    std::unique_lock lock(mu_);
    return answer(s, lock);
  }

 private:
  struct rec {
    std::string id;
    int value;
    int64_t ttl;
  };

  fake::Reply answer(const fake::Seen& s, std::unique_lock<std::mutex>& lock) {
    const std::string prefix = "/v1/domains/example.com/dns";
    const std::string id = s.path.size() > prefix.size() + 1 ? s.path.substr(prefix.size() + 1) : "";
    if (s.method == "GET") {
      json out = json::array();
      for (const auto& r : records_) out.push_back(view(r));
      return fake::OK(out);
    }
    if (auto it = slow_.find(id); it != slow_.end()) {
      auto d = it->second;
      slow_.erase(it);
      lock.unlock();
      std::this_thread::sleep_for(d);
      lock.lock();
    }
    if (s.method == "DELETE") {
      writes_.push_back("DELETE " + id);
      std::erase_if(records_, [&](const rec& r) { return r.id == id; });
      return fake::OK({{"deleted", true}});
    }
    const json body = s.JSON();
    const int value = std::stoi(body["value"].get<std::string>().substr(8));
    const int64_t ttl = body["ttl"];
    writes_.push_back(s.method + " " + (id.empty() ? "" : id + " ") + std::to_string(value));
    for (const auto& r : records_)
      if (r.value == value && r.id != id && !holdsEqual_) return fake::Fail(409, "conflict", "equal record");
    if (s.method == "POST") {
      rec r{"n" + std::to_string(++made_), value, ttl};
      records_.push_back(r);
      if (lose_ > 0) {
        --lose_;
        return fake::Fail(503, "unavailable", "lost");
      }
      auto out = fake::OK(view(r));
      out.status = 201;
      return out;
    }
    for (auto& r : records_) {
      if (r.id != id) continue;
      if (r.value != value) r.id = "n" + std::to_string(++made_);
      r.value = value;
      r.ttl = ttl;
      return fake::OK(view(r));
    }
    return fake::Fail(404, "record_not_found", "no such record");
  }

  static json view(const rec& r) {
    return {{"id", r.id},        {"name", "www.example.com."},
            {"type", "A"},       {"value", "192.0.2." + std::to_string(r.value)},
            {"ttl", r.ttl},      {"priority", 0},
            {"read_only", false}};
  }

  std::mutex mu_;
  std::vector<rec> records_;
  bool holdsEqual_;
  std::vector<std::string> writes_;
  std::map<std::string, std::chrono::milliseconds> slow_;
  int made_ = 0;
  int lose_ = 0;
};

// The zone behind the API fake. Its state belongs to the fake's handler, so it lives as long as
// any handler can run.
class zone {
 public:
  explicit zone(std::vector<std::pair<std::string, int>> records, bool holdsEqual = false)
      : state_(std::make_shared<zoneState>(std::move(records), holdsEqual)) {}

  const fake::API& api() const { return api_; }
  zoneState* operator->() { return state_.get(); }

 private:
  std::shared_ptr<zoneState> state_;
  fake::API api_{[state = state_](const fake::Seen& s) { return state->answer(s); }};
};

WantedRecord want(int value, int64_t ttl = 14400) {
  const std::string v = "192.0.2." + std::to_string(value);
  return WantedRecord{.input = {.Name = "www", .Type = "A", .Value = v, .TTL = ttl},
                      .is = [v](const DNSRecord& r) { return r.Value == v; }};
}

struct change {
  std::string held;
  std::optional<int> wanted;
};

// The changes made at the same time; each one's result and error.
std::vector<std::pair<RecordChangeResult, Error>> together(ZoneWrites& w, const client::Client& c,
                                                           const std::vector<change>& changes) {
  std::vector<std::future<std::pair<RecordChangeResult, Error>>> runs;
  for (const auto& ch : changes)
    runs.push_back(std::async(std::launch::async, [&w, &c, ch] {
      RecordChange rc{.held = ch.held};
      if (ch.wanted) rc.want = want(*ch.wanted);
      return w.Change(Context::Background(), c, "example.com", std::move(rc));
    }));
  std::vector<std::pair<RecordChangeResult, Error>> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

std::string held(const std::pair<RecordChangeResult, Error>& r) { return r.first.record ? r.first.record->ID : "-"; }

const ZoneWrites::Timing kTiming{std::chrono::milliseconds(100), std::chrono::seconds(5)};

TEST(ZoneWrites, ChangesMadeTogetherTakeEachOthersRecordsInsteadOfWriting) {
  for (bool holdsEqual : {false, true}) {
    SCOPED_TRACE(holdsEqual ? "zone holds equal records" : "zone refuses equal records");
    struct Case {
      const char* what;
      std::vector<std::pair<std::string, int>> before;
      std::vector<change> changes;
      std::vector<std::string> holders;  // what each change holds afterwards
      std::vector<std::string> writes;
    } cases[] = {
        {"a swap", {{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 1}}, {"b", "a"}, {}},
        {"a rotation", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 2}, {"b", 3}, {"c", 1}}, {"b", "c", "a"}, {}},
        {"a count shifted by one at its front",
         {{"a", 201}, {"b", 202}},
         {{"a", 200}, {"b", 201}, {"", 202}},
         {"n1", "a", "b"},
         {"POST 200"}},
        {"a count shrunk at its front",
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {{"a", 2}, {"b", 3}, {"c", std::nullopt}},
         {"b", "c", "-"},
         {"DELETE a"}},
        {"one value to another's old value",
         {{"a", 1}, {"b", 2}},
         {{"a", 2}, {"b", 5}},
         {"b", "n1"},
         {"POST 5", "DELETE a"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      zone z(c.before, holdsEqual);
      auto cl = fake::NewClient(z.api());
      ZoneWrites w(kTiming);
      auto results = together(w, *cl, c.changes);
      for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].second) << i << ": " << results[i].second.Text();
        EXPECT_EQ(held(results[i]), c.holders[i]) << i;
      }
      EXPECT_THAT(z->Writes(), testing::UnorderedElementsAreArray(c.writes));
    }
  }
}

TEST(ZoneWrites, AWriteWaitsForTheRecordItWouldMeetToGo) {
  // a changes 1 to 2 and is slow about it; c, a moment later, wants 1: the record a holds goes to
  // 2, so c makes 1 once a's change is done, and the zone never refuses it.
  zone z({{"a", 1}});
  z->SlowChange("a", std::chrono::milliseconds(300));
  auto cl = fake::NewClient(z.api());
  ZoneWrites w({std::chrono::milliseconds(20), std::chrono::seconds(5)});
  auto first = std::async(std::launch::async, [&] {
    RecordChange ch{.held = "a", .want = want(2)};
    return w.Change(Context::Background(), *cl, "example.com", std::move(ch));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = w.Change(Context::Background(), *cl, "example.com", RecordChange{.want = want(1)});
  EXPECT_FALSE(first.get().second);
  EXPECT_FALSE(second.second) << second.second.Text();
  EXPECT_THAT(z->Writes(), ElementsAre("PUT a 2", "POST 1"));
}

TEST(ZoneWrites, ARefusedChangeGivesItsOldRecordUpAndHoldsNone) {
  // The zone holds 2 under "x", which no change of the client gives up.
  zone z({{"a", 1}, {"x", 2}});
  auto cl = fake::NewClient(z.api());
  ZoneWrites w(kTiming);
  auto [res, err] = w.Change(Context::Background(), *cl, "example.com", RecordChange{.held = "a", .want = want(2)});
  EXPECT_TRUE(err);
  EXPECT_EQ(res.step, Step::Refused);
  EXPECT_TRUE(res.released);
  EXPECT_FALSE(res.record);
  ASSERT_EQ(res.blocking.size(), 1u);
  EXPECT_EQ(res.blocking[0].ID, "x");
  EXPECT_THAT(z->Writes(), ElementsAre("PUT a 2", "DELETE a"));
  EXPECT_EQ(z->Values(), (std::map<std::string, int>{{"x", 2}}));
}

TEST(ZoneWrites, ARecordGivenUpLaterIsLeftForTheRefusedCaller) {
  // One at a time, as -parallelism=1 runs them: the create of 2 is refused while "b" holds 2;
  // then b changes to 3, and its record, the one the create wanted, stays for it.
  zone z({{"b", 2}});
  auto cl = fake::NewClient(z.api());
  ZoneWrites w({std::chrono::milliseconds(10), std::chrono::seconds(1)});
  std::vector<std::string> left;
  RecordChange create{.want = want(2), .leftFor = [&](const DNSRecord& r) { left.push_back(r.ID); }};
  auto [refused, err] = w.Change(Context::Background(), *cl, "example.com", std::move(create));
  EXPECT_EQ(refused.step, Step::Refused);
  EXPECT_TRUE(err);
  auto [changed, cerr] =
      w.Change(Context::Background(), *cl, "example.com", RecordChange{.held = "b", .want = want(3)});
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(changed.step, Step::Created);
  EXPECT_THAT(left, ElementsAre("b"));
  EXPECT_THAT(z->Writes(), ElementsAre("POST 2", "POST 3"));
  EXPECT_EQ(z->Values().count("b"), 1u);
}

TEST(ZoneWrites, ALostCreateTakesTheRecordItMadeNotOneThatWasThere) {
  // A zone that holds equal records held 7 under "old" before; the create makes a second 7 and its
  // answer is lost.
  zone z({{"old", 7}}, true);
  z->LoseCreates(1);
  auto cl = fake::NewClient(z.api());
  cl->MaxRetries = 0;
  ZoneWrites w(kTiming);
  std::vector<std::string> before, created;
  RecordChange ch{.want = want(7),
                  .beforeCreate =
                      [&](const std::vector<std::string>& ids) {
                        before = ids;
                        return Error();
                      },
                  .created = [&](const DNSRecord& r) { created.push_back(r.ID); }};
  auto done = w.Change(Context::Background(), *cl, "example.com", std::move(ch));
  EXPECT_FALSE(done.second) << done.second.Text();
  EXPECT_EQ(done.first.step, Step::Found);
  EXPECT_EQ(held(done), "n1");
  EXPECT_THAT(before, ElementsAre("old"));
  EXPECT_THAT(created, ElementsAre("n1"));
}

TEST(ZoneWrites, AFailedHookStopsTheCreateAndACancelledWaitWritesNothing) {
  zone z({{"a", 1}});
  auto cl = fake::NewClient(z.api());
  ZoneWrites w(kTiming);
  RecordChange ch{.want = want(5), .beforeCreate = [](const std::vector<std::string>&) {
                    return base::NewError("journal not writable");
                  }};
  auto [res, err] = w.Change(Context::Background(), *cl, "example.com", std::move(ch));
  EXPECT_EQ(err.Text(), "journal not writable");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return w.Change(ctx, *cl, "example.com", RecordChange{.held = "a", .want = want(2)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  EXPECT_TRUE(base::IsCanceled(waiting.get().second));
  EXPECT_TRUE(z->Writes().empty());
}

}  // namespace
