/*
 * Keeps, per zone, a count of running writes, a settling flag and the ids handed out, all under
 * one mutex. BeginWrite waits for the flag to clear and returns a handle whose destructor lowers
 * the count; Settle waits for a clear flag and a zero count, then runs its callback unlocked. Call
 * Given while the Write handle still lives, or a settlement could start in between and take the
 * id.
 */
#include "client/claims.h"

#include <condition_variable>
#include <mutex>

namespace client {

namespace {

struct Zone {
  int writes = 0;
  bool settling = false;
  // Record id -> whether a settlement (rather than a write's answer) took it.
  std::map<std::string, bool> handedOut;
};

}  // namespace

struct RecordClaims::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Zone> zones;
};

namespace {

// Waits under lock until ready holds or ctx ends; false when ctx ended first.
template <class Pred>
bool waitFor(RecordClaims::State& s, std::unique_lock<std::mutex>& lock, const base::Context& ctx, Pred ready) {
  s.cv.wait(lock, [&] { return ready() || ctx.Done(); });
  // Asked again, so a caller whose condition holds goes ahead even if ctx has ended too.
  return ready();
}

// Wakes the waiters of s when ctx ends. Registered before the lock is taken: it runs at once when
// ctx has already ended.
base::Context::Registration wakeOnDone(const std::shared_ptr<RecordClaims::State>& s, const base::Context& ctx) {
  return ctx.OnDone([s] {
    // Without the mutex, the notification could fall between a waiter's check and its sleep and be
    // lost.
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
}

}  // namespace

RecordClaims::Write::~Write() {
  // A default or moved-from handle holds no state, so each write is uncounted once.
  if (!s_) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  --s_->zones[zone_].writes;
  s_->cv.notify_all();
}

RecordClaims::RecordClaims() : s_(std::make_shared<State>()) {}

std::pair<RecordClaims::Write, base::Error> RecordClaims::BeginWrite(const base::Context& ctx,
                                                                     const std::string& zone) {
  auto wake = wakeOnDone(s_, ctx);
  std::unique_lock<std::mutex> lock(s_->mu);
  // Stays valid while the wait releases the mutex: map inserts move no entries, and none is
  // erased.
  Zone& z = s_->zones[zone];
  if (!waitFor(*s_, lock, ctx, [&] { return !z.settling; })) return {Write(), ctx.Err()};
  ++z.writes;
  return {Write(s_, zone), base::Error()};
}

void RecordClaims::Given(const std::string& zone, const std::string& id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // An existing entry stays as it is, so an id a settlement took remains true.
  s_->zones[zone].handedOut.emplace(id, false);
}

base::Error RecordClaims::Settle(
    const base::Context& ctx, const std::string& zone,
    const std::function<void(const std::function<bool(const std::string& id)>& take)>& settle) {
  {
    auto wake = wakeOnDone(s_, ctx);
    std::unique_lock<std::mutex> lock(s_->mu);
    Zone& z = s_->zones[zone];
    if (!waitFor(*s_, lock, ctx, [&] { return !z.settling && z.writes == 0; })) return ctx.Err();
    // Set under the same lock as the check, so no write slips in between.
    z.settling = true;
  }
  auto take = [this, &zone](const std::string& id) {
    std::lock_guard<std::mutex> lock(s_->mu);
    // The first take of "7" inserts it and gives true; a repeat, or one after Given, gives false.
    return s_->zones[zone].handedOut.emplace(id, true).second;
  };
  struct endSettling {
    State& s;
    const std::string& zone;
    // Runs even if settle throws; otherwise the zone would stay blocked.
    ~endSettling() {
      std::lock_guard<std::mutex> lock(s.mu);
      s.zones[zone].settling = false;
      s.cv.notify_all();
    }
  } end{*s_, zone};
  settle(take);
  return base::Error();
}

bool RecordClaims::Taken(const std::string& zone, const std::string& id) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto z = s_->zones.find(zone);
  if (z == s_->zones.end()) return false;
  auto it = z->second.handedOut.find(id);
  return it != z->second.handedOut.end() && it->second;
}

}  // namespace client
