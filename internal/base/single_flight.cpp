#include "base/single_flight.h"

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {
namespace {

// One read of a key, from its start until the last caller waiting for it has its answer. Its
// fields are under State::mu.
struct Flight {
  // The key's generation when the read started: it answers later callers only while the key has
  // not been forgotten since.
  uint64_t generation = 0;
  TimePoint started{};
  int waiters = 0;
  bool done = false;
  // Every caller left before the answer: the read was ended and is neither joined nor kept.
  bool abandoned = false;
  SingleFlight::Value value;
  Error err;
  std::function<void()> cancel;
  // Its waiters sleep here until it is done or their own context ends.
  CondVar cv;
};

struct Entry {
  // Raised by Forget; unique across keys, so that an entry made again after its key was dropped
  // never meets a read of the entry before.
  uint64_t generation = 0;
  // The latest read started, until it ends or is abandoned.
  std::shared_ptr<Flight> flight;
  // The latest value of the current generation, reused until keptUntil.
  SingleFlight::Value kept;
  bool hasKept = false;
  TimePoint keptUntil{};
};

constexpr auto kIdleWorker = std::chrono::seconds(10);

// start + d, or the latest time there is when that is later.
TimePoint later(TimePoint start, Duration d) { return d >= TimePoint::max() - start ? TimePoint::max() : start + d; }

}  // namespace

struct SingleFlight::State {
  explicit State(std::string failedText) : failed(std::move(failedText)) {}
  const std::string failed;

  Mutex mu;
  // The keys being read or with a value kept; the others are forgotten.
  std::map<std::string, Entry> entries GUARDED_BY(mu);
  uint64_t generations GUARDED_BY(mu) = 0;
  // When each kept value runs out, earliest first (an entry may be out of date: the key's own
  // times decide).
  std::multimap<TimePoint, std::string> expiries GUARDED_BY(mu);
  // Reads that have not ended yet.
  std::set<std::shared_ptr<Flight>> running GUARDED_BY(mu);
  int waiting GUARDED_BY(mu) = 0;

  // The threads that run the reads. An idle one waits a while for the next read before it ends:
  // reading many keys one after another would otherwise start (and end) a thread for each, which
  // costs more than a small read.
  CondVar work;
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);
  int workers GUARDED_BY(mu) = 0;
  int idle GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
  // Signalled when a read ends and when a worker does: the destructor waits for both.
  CondVar ended;
};

namespace {

using State = SingleFlight::State;
using Entries = std::map<std::string, Entry>;

// Forgets a key that has neither a read under way nor a value kept.
void tidy(State& s, Entries::iterator it) REQUIRES(s.mu) {
  if (!it->second.flight && !it->second.hasKept) s.entries.erase(it);
}

// Drops the kept values whose time has passed at now.
void expire(State& s, TimePoint now) REQUIRES(s.mu) {
  while (!s.expiries.empty() && s.expiries.begin()->first <= now) {
    auto it = s.entries.find(s.expiries.begin()->second);
    s.expiries.erase(s.expiries.begin());
    if (it != s.entries.end() && it->second.hasKept && it->second.keptUntil <= now) {
      it->second.kept.reset();
      it->second.hasKept = false;
      tidy(s, it);
    }
  }
}

void work(const std::shared_ptr<State>& s) {
  MutexLock lock(s->mu);
  for (;;) {
    ++s->idle;
    const auto until = std::chrono::steady_clock::now() + kIdleWorker;
    while (s->jobs.empty() && !s->closing)
      if (!s->work.WaitUntil(s->mu, until)) break;
    --s->idle;
    if (s->jobs.empty()) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    {
      MutexUnlock unlock(s->mu);
      // A job hands its own errors to its callers (guarded); nothing else of it may end the
      // process from here.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
    }
  }
  --s->workers;
  s->ended.NotifyAll();
}

// Queues a job for a worker of st (owned by s), starting one when none is free. False when no
// worker can take the job (no thread could be started and none is running): the job is not queued
// then.
bool submit(State& st, const std::shared_ptr<State>& s, std::function<void()> job) REQUIRES(st.mu) {
  st.jobs.push_back(std::move(job));
  if (st.idle >= int(st.jobs.size())) {
    st.work.NotifyOne();
    return true;
  }
  try {
    std::thread([s] { work(s); }).detach();
    ++st.workers;
  } catch (const std::system_error&) {
    if (st.workers == 0) {
      st.jobs.pop_back();
      return false;
    }
  }
  return true;
}

// What read gives; whatever it throws is its callers' error (on a worker thread an exception
// would end the process, and its waiters would never have their answer).
std::pair<SingleFlight::Answer, Error> guarded(const State& s, const SingleFlight::Read& read, const Context& ctx) {
  try {
    auto out = read(ctx);
    if (out.second) out.first = SingleFlight::Answer{};
    return out;
  } catch (const std::exception& e) {
    return {SingleFlight::Answer{}, NewError(s.failed + ": " + e.what())};
  } catch (...) {
    return {SingleFlight::Answer{}, NewError(s.failed)};
  }
}

// One read, on a worker thread.
void run(const std::shared_ptr<State>& s, const std::shared_ptr<Flight>& f, const std::string& key, const Context& ctx,
         SingleFlight::Read& read) EXCLUDES(s->mu) {
  auto [answer, err] = guarded(*s, read, ctx);
  // Let go of what the read holds while its callers may still wait.
  read = nullptr;
  const TimePoint end = ctx.clock().Now();
  std::function<void()> cancel;
  {
    MutexLock lock(s->mu);
    f->done = true;
    f->value = answer.value;
    f->err = err;
    cancel = std::move(f->cancel);
    s->running.erase(f);
    auto it = s->entries.find(key);
    if (it != s->entries.end()) {
      Entry& e = it->second;
      if (e.flight == f) e.flight.reset();
      if (!err && answer.keep > Duration::zero() && !f->abandoned && f->generation == e.generation) {
        e.kept = answer.value;
        e.hasKept = true;
        e.keptUntil = later(f->started, answer.keep);
        s->expiries.emplace(e.keptUntil, key);
      }
      tidy(*s, it);
    }
    expire(*s, end);
    f->cv.NotifyAll();
    s->ended.NotifyAll();
  }
}

}  // namespace

SingleFlight::SingleFlight(std::string failed) : s_(std::make_shared<State>(std::move(failed))) {}

SingleFlight::~SingleFlight() {
  std::vector<std::function<void()>> cancels;
  MutexLock lock(s_->mu);
  s_->closing = true;
  for (const auto& f : s_->running)
    if (f->cancel) cancels.push_back(f->cancel);
  {
    MutexUnlock unlock(s_->mu);
    for (auto& cancel : cancels) cancel();
  }
  s_->work.NotifyAll();
  while (!s_->running.empty() || s_->workers > 0) s_->ended.Wait(s_->mu);
}

void SingleFlight::Forget(const std::string& key) {
  MutexLock lock(s_->mu);
  // A key that is forgotten has no value to drop.
  auto it = s_->entries.find(key);
  if (it == s_->entries.end()) return;
  it->second.generation = ++s_->generations;
  it->second.kept.reset();
  it->second.hasKept = false;
  tidy(*s_, it);
}

int SingleFlight::Waiting(const std::string& key) const {
  MutexLock lock(s_->mu);
  auto it = s_->entries.find(key);
  if (it == s_->entries.end() || !it->second.flight) return 0;
  return it->second.flight->waiters;
}

int SingleFlight::Waiting() const {
  MutexLock lock(s_->mu);
  return s_->waiting;
}

std::pair<SingleFlight::Value, Error> SingleFlight::Do(const Context& ctx, const std::string& key,
                                                       const MakeRead& makeRead) {
  // Declared before the lock, so that it is let go of after the lock.
  Context::Registration wake;
  Clock& clock = ctx.clock();
  const TimePoint now = clock.Now();
  State& st = *s_;
  MutexLock lock(st.mu);
  auto it = st.entries.find(key);
  if (it != st.entries.end() && it->second.hasKept) {
    // A kept value answers at once, whatever the caller's context.
    Entry& e = it->second;
    if (now < e.keptUntil) return {e.kept, Error()};
    e.kept.reset();
    e.hasKept = false;
  }
  if (ctx.Done()) {
    if (it != st.entries.end()) tidy(st, it);
    return {nullptr, ctx.Err()};
  }
  // What the read and the wake-up below hold on to.
  std::shared_ptr<State> s = s_;
  if (it == st.entries.end()) it = st.entries.emplace(key, Entry{.generation = ++st.generations}).first;
  Entry& e = it->second;

  std::shared_ptr<Flight> f = e.flight;
  if (!f || f->done || f->abandoned || f->generation != e.generation) {
    Read read = makeRead();
    f = std::make_shared<Flight>();
    f->generation = e.generation;
    f->started = now;
    // The read's own context: it ends only when every caller waiting for it has left.
    auto [fctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
    f->cancel = cancel;
    e.flight = f;
    st.running.insert(f);
    const bool queued = submit(st, s, [s, f, key, fctx = fctx, read]() mutable { run(s, f, key, fctx, read); });
    if (!queued) {
      // No thread to be had: this caller reads the key itself, shared with nobody.
      st.running.erase(f);
      e.flight.reset();
      tidy(st, it);
      MutexUnlock unlock(st.mu);
      auto [answer, err] = guarded(st, read, ctx);
      return {std::move(answer.value), std::move(err)};
    }
  }

  ++f->waiters;
  ++st.waiting;
  {
    // Registered without the lock: it runs at once, and takes the lock, when the context has
    // already ended.
    MutexUnlock unlock(st.mu);
    wake = ctx.OnDone([s, f] {
      MutexLock l(s->mu);
      f->cv.NotifyAll();
    });
  }
  while (!f->done && !ctx.Done()) f->cv.Wait(st.mu);
  --f->waiters;
  --st.waiting;
  if (f->done) return {f->value, f->err};
  // This caller's context ended first. The last caller to leave ends the read. The key's entry
  // may have changed meanwhile: it is looked up again.
  if (f->waiters == 0) {
    f->abandoned = true;
    if (auto again = st.entries.find(key); again != st.entries.end() && again->second.flight == f) {
      again->second.flight.reset();
      tidy(st, again);
    }
    std::function<void()> cancel = f->cancel;
    MutexUnlock unlock(st.mu);
    if (cancel) cancel();
  }
  return {nullptr, ctx.Err()};
}

}  // namespace base
