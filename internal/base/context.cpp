#include "base/context.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Keeps the link to the parent alive for as long as this context lives.
  Registration parentLink;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

class Real : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return !ctx.WaitDone(d);
  }
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

Context Context::Background() {
  static const std::shared_ptr<State> kNever = std::make_shared<State>();
  return Context(kNever, &RealClock());
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  state->parentLink = parent.OnDone([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  Context child(state, parent.clock_);
  // The cancel function keeps the context alive: cancelling must reach it and its children even
  // when nobody else holds it any more.
  return {child, [state] { state->Cancel(); }};
}

Context Context::WithClock(Clock& clock) const { return Context(state_, &clock); }

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::Err() const { return Done() ? Canceled() : Error(); }

Clock& Context::clock() const { return *clock_; }

Error Context::Sleep(Duration d) const {
  if (clock_->Sleep(*this, d)) return Error();
  return Err() ? Err() : Error();
}

bool Context::WaitDone(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->nextID++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = waits_.size();
    waits_.push_back(d);
  }
  if (onSleep) onSleep(index);
  if (ctx.Done()) return false;
  Advance(d);
  return true;
}

std::vector<Duration> FakeClock::Waits() {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

std::string FormatDuration(Duration d) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  char buf[64];
  if (u < 1000000000ULL) {
    // Below one second Go picks the largest unit that keeps a whole part.
    const char* unit;
    uint64_t scale;
    if (u < 1000) {
      unit = "ns";
      scale = 1;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      scale = 1000;
    } else {
      unit = "ms";
      scale = 1000000;
    }
    std::string frac;
    uint64_t rem = u % scale;
    if (rem != 0) {
      std::snprintf(buf, sizeof buf, "%0*llu", scale == 1000 ? 3 : 6, (unsigned long long)rem);
      frac = buf;
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      frac = "." + frac;
    }
    return sign + std::to_string(u / scale) + frac + unit;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t fracNs = u % 1000000000ULL;
  std::string out = sign;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (fracNs != 0) {
    std::snprintf(buf, sizeof buf, "%09llu", (unsigned long long)fracNs);
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

}  // namespace base
