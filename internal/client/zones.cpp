#include "client/zones.h"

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
  // Entries are never erased, so that a generation never starts again from zero; each holds a
  // few words once its listing has expired.
  std::map<std::string, Zone> zones;
  // Listings whose thread is still running.
  std::set<std::shared_ptr<Flight>> running;
};

ZoneReader::ZoneReader(Duration reuse) : reuse_(reuse), s_(std::make_shared<State>()) {}

ZoneReader::~ZoneReader() {
  std::vector<std::function<void()>> cancels;
  std::unique_lock<std::mutex> lock(s_->mu);
  for (const auto& f : s_->running)
    if (f->cancel) cancels.push_back(f->cancel);
  lock.unlock();
  for (auto& cancel : cancels) cancel();
  lock.lock();
  s_->cv.wait(lock, [this] { return s_->running.empty(); });
}

void ZoneReader::Invalidate(const std::string& zone) {
  std::lock_guard<std::mutex> lock(s_->mu);
  Zone& z = s_->zones[zone];
  ++z.generation;
  z.kept.reset();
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
  Zone& z = s->zones[zone];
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
    try {
      std::thread([s, f, zone, fctx = fctx, fetch, reuse]() mutable {
        auto [records, err] = fetch(fctx);
        // Let go of what the fetch holds (the client's connections) while the reader still
        // waits for this thread.
        fetch = nullptr;
        Listing listing;
        if (!err) listing = std::make_shared<const std::vector<DNSRecord>>(std::move(records));
        const TimePoint end = fctx.clock().Now();
        std::function<void()> cancel;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          f->done = true;
          f->listing = listing;
          f->err = err;
          Zone& z = s->zones[zone];
          if (z.flight == f) z.flight.reset();
          if (listing && !f->abandoned && f->generation == z.generation) {
            z.kept = listing;
            z.keptGeneration = f->generation;
            z.keptStarted = f->started;
          }
          // Listings past their window are dropped here too, not only when their zone is read again.
          for (auto& [name, other] : s->zones)
            if (other.kept && end >= other.keptStarted + reuse) other.kept.reset();
          cancel = std::move(f->cancel);
          s->running.erase(f);
        }
        s->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this caller lists the zone itself, shared with nobody.
      s->running.erase(f);
      z.flight.reset();
      lock.unlock();
      auto [records, err] = fetch(ctx);
      if (err) return {nullptr, err};
      return {std::make_shared<const std::vector<DNSRecord>>(std::move(records)), Error()};
    }
  }

  ++f->waiters;
  s->cv.wait(lock, [&] { return f->done || ctx.Done(); });
  --f->waiters;
  if (f->done) return {f->listing, f->err};
  // This caller's context ended first. The last caller to leave ends the listing.
  if (f->waiters == 0) {
    f->abandoned = true;
    if (z.flight == f) z.flight.reset();
    std::function<void()> cancel = f->cancel;
    lock.unlock();
    if (cancel) cancel();
  }
  return {nullptr, ctx.Err()};
}

}  // namespace client
