// The pace of a whole Client after the API has refused an attempt for its rate limit (429).
//
// Until the first refusal the pace costs one atomic load per attempt and never waits. From then
// on every attempt of every call takes a slot: no slot before the time the API asked for (its
// Retry-After, or the refused call's own back-off), and slots spaced by an interval that adapts:
// it widens by a fixed factor on a refusal and narrows a little on each answered attempt
// (additive increase of the rate, multiplicative decrease). Once the rate has climbed back past
// kOffRate, pacing switches off again. Paid writes (a purchase, a registration) take the next
// slot before every other waiting attempt, so that a run under a rate limit never starves the
// calls that spend money, whose outcome must be settled.
//
// Waiting for a slot is not an attempt: it uses the caller's context and clock, and ends at once
// when that context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace client {

// The order in which waiting attempts take slots: paid writes first, then the others in the order
// they came.
enum class Priority { Paid = 0, Normal = 1 };

class Pace {
 public:
  // The rate, in attempts a second, at the first refusal of a process.
  static constexpr double kStartRate = 1.0;
  // What each answered attempt adds to the rate until the first refusal after pacing switched on
  // (the pace probes quickly for the limit), and after it.
  static constexpr double kProbeStep = 0.5;
  static constexpr double kStep = 0.05;
  // A refusal multiplies the rate by this.
  static constexpr double kDecrease = 0.7;
  static constexpr double kMinRate = 0.1;
  // At this rate pacing stops: spacing attempts that far apart no longer matters to any limit the
  // API sets, and the fast path is free again. The rate is remembered for the next refusal.
  static constexpr double kOffRate = 50.0;

  // What an attempt was granted, for the report of its answer.
  struct Ticket {
    // The attempt took a paced slot (pacing was on), at this time.
    bool paced = false;
    base::TimePoint at{};
    // How often the rate had gone down when the slot was taken.
    uint64_t decreases = 0;
  };

  // Waits for the attempt's slot. Returns at once while pacing is off; otherwise waits on the
  // context's clock and returns the context's error when it ends first.
  std::pair<Ticket, base::Error> Wait(const base::Context& ctx, Priority priority) EXCLUDES(mu_);

  // The attempt was refused for the rate limit; no attempt may start before now + wait.
  void Refused(base::Clock& clock, const Ticket& ticket, base::Duration wait) EXCLUDES(mu_);

  // The API answered the attempt, neither refusing it for its rate limit nor failing (5xx).
  // Pacing switches off only once the time asked for by the last refusal has passed.
  void Answered(base::Clock& clock, const Ticket& ticket) EXCLUDES(mu_);

  // Whether attempts are paced: the API has refused one for its rate limit, and the rate has not
  // climbed back since.
  bool On() const { return on_.load(std::memory_order_acquire); }
  // For tests and benchmarks.
  double Rate() const EXCLUDES(mu_);

 private:
  base::Duration interval() const REQUIRES(mu_);

  // Written under mu_; read without it on the path where pacing is off.
  std::atomic<bool> on_{false};
  mutable base::Mutex mu_;
  double rate_ GUARDED_BY(mu_) = kStartRate;
  // The rate at which pacing last switched off; zero before.
  double offRate_ GUARDED_BY(mu_) = 0;
  // Before the first refusal after switching on.
  bool probing_ GUARDED_BY(mu_) = true;
  base::TimePoint next_ GUARDED_BY(mu_){};
  base::TimePoint blockedUntil_ GUARDED_BY(mu_){};
  uint64_t decreases_ GUARDED_BY(mu_) = 0;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  // The attempts waiting for a slot, in the order they take one.
  std::set<std::pair<int, uint64_t>> waiting_ GUARDED_BY(mu_);
};

}  // namespace client
