#include "client/pace.h"

#include <algorithm>
#include <chrono>

namespace client {
namespace {

using base::Duration;
using base::TimePoint;

// How long an attempt that may not go yet waits at least before it looks again: only reached
// when a paid write ahead of it has not taken its slot yet.
constexpr Duration kNap = std::chrono::milliseconds(1);

}  // namespace

Duration Pace::interval() const { return Duration(int64_t(1e9 / rate_)); }

double Pace::Rate() const {
  base::MutexLock lock(mu_);
  return rate_;
}

std::pair<Pace::Ticket, base::Error> Pace::Wait(const base::Context& ctx, Priority priority) {
  if (!on_.load(std::memory_order_acquire)) return {Ticket{}, base::Error()};
  base::Clock& clock = ctx.clock();
  base::MutexLock lock(mu_);
  const std::pair<int, uint64_t> me{int(priority), seq_++};
  waiting_.insert(me);
  for (;;) {
    if (!on_.load(std::memory_order_relaxed)) break;
    if (ctx.Done()) {
      waiting_.erase(me);
      return {Ticket{}, ctx.Err()};
    }
    const TimePoint now = clock.Now();
    const TimePoint ready = std::max(next_, blockedUntil_);
    // Attempts of the same rank that came earlier are only a guess at the order of wake-ups: the
    // first to wake after the slot opens takes it. A paid write ahead always goes first.
    int64_t ahead = 0;
    bool paidAhead = false;
    for (const auto& w : waiting_) {
      if (w == me) break;
      ++ahead;
      if (w.first < me.first) paidAhead = true;
    }
    if (now >= ready && !paidAhead) {
      waiting_.erase(me);
      next_ = now + interval();
      return {Ticket{true, now, decreases_}, base::Error()};
    }
    Duration d = ready + interval() * ahead - now;
    if (d < kNap) d = kNap;
    lock.Unlock();
    base::Error err = ctx.Sleep(d);
    lock.Lock();
    if (err) {
      waiting_.erase(me);
      return {Ticket{}, err};
    }
  }
  waiting_.erase(me);
  return {Ticket{}, base::Error()};
}

void Pace::Refused(base::Clock& clock, const Ticket& ticket, Duration wait) {
  base::MutexLock lock(mu_);
  const TimePoint now = clock.Now();
  blockedUntil_ = std::max(blockedUntil_, now + wait);
  if (!on_.load(std::memory_order_relaxed)) {
    // Start below the rate at which pacing last switched off, if it ever did.
    rate_ = std::max(kStartRate, offRate_ * kDecrease);
    probing_ = true;
    ++decreases_;
    on_.store(true, std::memory_order_release);
    return;
  }
  // Attempts that were already on their way when the rate last went down tell nothing of the new
  // rate: one burst of refusals lowers it once.
  if (ticket.paced && ticket.decreases == decreases_) {
    rate_ = std::max(kMinRate, rate_ * kDecrease);
    probing_ = false;
    ++decreases_;
  }
}

void Pace::Answered(base::Clock& clock, const Ticket& ticket) {
  // Only attempts sent at the pace say anything about it; this also keeps the path without
  // pacing free of the lock.
  if (!ticket.paced) return;
  base::MutexLock lock(mu_);
  if (!on_.load(std::memory_order_relaxed)) return;
  rate_ += probing_ ? kProbeStep : kStep;
  // Attempts that went out before a refusal may still be answered after it: they must not end a
  // wait the API asked for.
  if (rate_ >= kOffRate && clock.Now() >= blockedUntil_) {
    offRate_ = rate_;
    on_.store(false, std::memory_order_release);
  }
}

}  // namespace client
