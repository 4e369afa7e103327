#include "client/zones.h"

#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace client {
namespace {

using base::Context;
using base::Duration;
using base::Error;
using base::TimePoint;

// One listing of a zone, from its start until the last caller waiting for it has its answer.
struct Flight {
  // The zone's generation when the listing started: it answers later callers only while no
  // write to the zone has returned since.
  uint64_t generation = 0;
  TimePoint started{};
  int waiters = 0;
  bool done = false;
  // Every caller left before the answer: the listing was cancelled and is neither joined nor kept.
  bool abandoned = false;
  ZoneReader::Listing listing;
  Error err;
  std::function<void()> cancel;
};

struct Zone {
  // Raised by every write to the zone; unique across zones, so that an entry made again after its
  // zone was forgotten never meets a listing of the entry before.
  uint64_t generation = 0;
  // The latest listing started, until it ends or is abandoned.
  std::shared_ptr<Flight> flight;
  // The latest successful listing of the current generation, reused until keptStarted + reuse.
  ZoneReader::Listing kept;
  uint64_t keptGeneration = 0;
  TimePoint keptStarted{};
};

}  // namespace

struct ZoneReader::State {
  std::mutex mu;
  std::condition_variable cv;
  // The zones being listed or with a listing in its window; the others are forgotten.
  std::map<std::string, Zone> zones;
  uint64_t generations = 0;
  // When each kept listing leaves its window, earliest first (an entry may be out of date: the
  // zone's own times decide).
  std::multimap<TimePoint, std::string> expiries;
  // Listings that have not ended yet.
  std::set<std::shared_ptr<Flight>> running;

  // The threads that run the listings. An idle one waits a while for the next listing before it
  // ends: a refresh of many zones would otherwise start (and end) a thread for each zone, which
  // costs more than the listing of a small zone.
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  int workers = 0;
  int idle = 0;
  bool closing = false;
};

namespace {

using State = ZoneReader::State;
using Zones = std::map<std::string, Zone>;

constexpr auto kIdleWorker = std::chrono::seconds(10);

// Forgets a zone that has neither a listing running nor one kept.
void tidy(State& s, Zones::iterator it) {
  if (!it->second.flight && !it->second.kept) s.zones.erase(it);
}

// Drops the kept listings whose window has passed at now.
void expire(State& s, TimePoint now, Duration reuse) {
  while (!s.expiries.empty() && s.expiries.begin()->first <= now) {
    auto it = s.zones.find(s.expiries.begin()->second);
    s.expiries.erase(s.expiries.begin());
    if (it != s.zones.end() && it->second.kept && it->second.keptStarted + reuse <= now) {
      it->second.kept.reset();
      tidy(s, it);
    }
  }
}

void work(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    ++s->idle;
    s->work.wait_for(lock, kIdleWorker, [&] { return !s->jobs.empty() || s->closing; });
    --s->idle;
    if (s->jobs.empty()) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A listing hands its own errors to its callers (fetchListing); nothing else of a job may
      // end the process from here. Its callers look again at what it left.
      s->cv.notify_all();
    }
    job = nullptr;
    lock.lock();
  }
  --s->workers;
  s->cv.notify_all();
}

// Queues a job for a worker, starting one when none is free. Called with s->mu held. False when
// no worker can take the job (no thread could be started and none is running): the job is not
// queued then.
bool submit(const std::shared_ptr<State>& s, std::function<void()> job) {
  s->jobs.push_back(std::move(job));
  if (s->idle >= int(s->jobs.size())) {
    s->work.notify_one();
    return true;
  }
  try {
    std::thread([s] { work(s); }).detach();
    ++s->workers;
  } catch (const std::system_error&) {
    if (s->workers == 0) {
      s->jobs.pop_back();
      return false;
    }
  }
  return true;
}

// The listing that fetch makes. Whatever it throws is its callers' error: on a worker thread an
// exception would end the process, and its waiters would never have their answer.
std::pair<ZoneReader::Listing, Error> fetchListing(const ZoneReader::Fetch& fetch, const Context& ctx) {
  try {
    auto [records, err] = fetch(ctx);
    if (err) return {nullptr, err};
    return {std::make_shared<const std::vector<DNSRecord>>(std::move(records)), Error()};
  } catch (const std::exception& e) {
    return {nullptr, base::NewError(std::string("Quillbay API: listing the zone failed: ") + e.what())};
  } catch (...) {
    return {nullptr, base::NewError("Quillbay API: listing the zone failed")};
  }
}

// One listing, on a worker thread.
void list(const std::shared_ptr<State>& s, const std::shared_ptr<Flight>& f, const std::string& zone,
          const Context& ctx, ZoneReader::Fetch& fetch, Duration reuse) {
  auto [listing, err] = fetchListing(fetch, ctx);
  // Let go of what the fetch holds (the client's connections) while the reader still waits for
  // this listing.
  fetch = nullptr;
  const TimePoint end = ctx.clock().Now();
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    f->done = true;
    f->listing = listing;
    f->err = err;
    cancel = std::move(f->cancel);
    s->running.erase(f);
    auto it = s->zones.find(zone);
    if (it != s->zones.end()) {
      Zone& z = it->second;
      if (z.flight == f) z.flight.reset();
      if (listing && !f->abandoned && f->generation == z.generation) {
        z.kept = listing;
        z.keptGeneration = f->generation;
        z.keptStarted = f->started;
        s->expiries.emplace(f->started + reuse, zone);
      }
      tidy(*s, it);
    }
    expire(*s, end, reuse);
  }
  s->cv.notify_all();
}

}  // namespace

ZoneReader::ZoneReader(Duration reuse) : reuse_(reuse), s_(std::make_shared<State>()) {}

ZoneReader::~ZoneReader() {
  std::vector<std::function<void()>> cancels;
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->closing = true;
  for (const auto& f : s_->running)
    if (f->cancel) cancels.push_back(f->cancel);
  lock.unlock();
  for (auto& cancel : cancels) cancel();
  lock.lock();
  s_->work.notify_all();
  s_->cv.wait(lock, [this] { return s_->running.empty() && s_->workers == 0; });
}

void ZoneReader::Invalidate(const std::string& zone) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // A zone that is forgotten has no listing to drop.
  auto it = s_->zones.find(zone);
  if (it == s_->zones.end()) return;
  it->second.generation = ++s_->generations;
  it->second.kept.reset();
  tidy(*s_, it);
}

int ZoneReader::Waiting(const std::string& zone) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->zones.find(zone);
  if (it == s_->zones.end() || !it->second.flight) return 0;
  return it->second.flight->waiters;
}

std::pair<ZoneReader::Listing, Error> ZoneReader::Read(const Context& ctx, const std::string& zone, Fetch fetch) {
  std::shared_ptr<State> s = s_;
  // Wakes the waiting callers when this caller's context ends. Registered before the lock is
  // taken, since it runs at once when the context has already ended.
  Context::Registration wake = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  base::Clock& clock = ctx.clock();
  std::unique_lock<std::mutex> lock(s->mu);
  if (ctx.Done()) return {nullptr, ctx.Err()};
  const TimePoint now = clock.Now();
  auto it = s->zones.find(zone);
  if (it == s->zones.end()) it = s->zones.emplace(zone, Zone{.generation = ++s->generations}).first;
  Zone& z = it->second;
  if (z.kept) {
    if (z.keptGeneration == z.generation && now < z.keptStarted + reuse_) return {z.kept, Error()};
    z.kept.reset();
  }

  std::shared_ptr<Flight> f = z.flight;
  if (!f || f->done || f->abandoned || f->generation != z.generation) {
    f = std::make_shared<Flight>();
    f->generation = z.generation;
    f->started = now;
    // The listing's own context: it ends only when every caller waiting for it has left.
    auto [fctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
    f->cancel = cancel;
    z.flight = f;
    s->running.insert(f);
    const Duration reuse = reuse_;
    const bool queued =
        submit(s, [s, f, zone, fctx = fctx, fetch, reuse]() mutable { list(s, f, zone, fctx, fetch, reuse); });
    if (!queued) {
      // No thread to be had: this caller lists the zone itself, shared with nobody.
      s->running.erase(f);
      z.flight.reset();
      tidy(*s, it);
      lock.unlock();
      return fetchListing(fetch, ctx);
    }
  }

  ++f->waiters;
  s->cv.wait(lock, [&] { return f->done || ctx.Done(); });
  --f->waiters;
  if (f->done) return {f->listing, f->err};
  // This caller's context ended first. The last caller to leave ends the listing. The zone's
  // entry may have changed meanwhile: it is looked up again.
  if (f->waiters == 0) {
    f->abandoned = true;
    if (auto again = s->zones.find(zone); again != s->zones.end() && again->second.flight == f) {
      again->second.flight.reset();
      tidy(*s, again);
    }
    std::function<void()> cancel = f->cancel;
    lock.unlock();
    if (cancel) cancel();
  }
  return {nullptr, ctx.Err()};
}

}  // namespace client
