// Cancellable contexts and the clock that every wait goes through.
//
// A Context is a shared handle: copies see the same cancellation. Each context carries the clock
// that its waits use, so a test hands one fake clock to everything below it and proves the exact
// waits without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr Duration Seconds(int64_t s) { return std::chrono::seconds(s); }
constexpr Duration Minutes(int64_t m) { return std::chrono::minutes(m); }

// A duration written as Go writes one: 30m0s, 1h30m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(Duration d);

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits for d, or until ctx ends, whichever comes first. True when the whole duration passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The process's real clock.
Clock& RealClock();

class Context {
 public:
  // A context that never ends, on the real clock.
  static Context Background();

  // A child that ends when its parent ends or when cancel is called.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);

  // A context that shares the parent's cancellation but uses another clock.
  Context WithClock(Clock& clock) const;

  bool Done() const;
  // No error while the context runs; Canceled() once it has ended.
  Error Err() const;
  Clock& clock() const;

  // Waits for d on this context's clock; returns the context's error when it ends first.
  Error Sleep(Duration d) const;

  // Runs fn once when the context ends (at once when it already has). The returned token
  // unregisters fn when it is destroyed; fn never runs after that.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks the calling thread until the context ends or d of real time has passed.
  // True when the context ended. Used by the real clock.
  bool WaitDone(std::chrono::steady_clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state, Clock* clock) : state_(std::move(state)), clock_(clock) {}
  std::shared_ptr<State> state_;
  Clock* clock_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  // Unregisters now.
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

// Runs fn with a child of ctx that also ends once d of real time has passed. True when the
// deadline, not fn's own end, ended it.
bool WithDeadline(const Context& ctx, Duration d, const std::function<void(const Context&)>& fn);

// A clock for tests: Now() moves only when Sleep is called, and every wait is recorded.
class FakeClock : public Clock {
 public:
  TimePoint Now() override;
  bool Sleep(const Context& ctx, Duration d) override;

  // The waits asked for, in order.
  std::vector<Duration> Waits();
  void Advance(Duration d);
  // Called at the start of every Sleep with the wait's index; a test can cancel a context there.
  std::function<void(size_t)> onSleep;

 private:
  Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_){};
  std::vector<Duration> waits_ GUARDED_BY(mu_);
};

}  // namespace base
