// One read for the callers that ask for the same key at the same time.
//
// The callers of Do that ask for a key while a read of it is under way wait for that read instead
// of making their own, and its value answers later callers too for as long as the read said it
// may (measured from the read's start). An error answers only the callers that waited for it and
// is never kept. Forget(key) ends the reuse: a caller that comes after it never gets a value of a
// read that started before it.
//
// Each read runs on a worker thread of its own SingleFlight, not on a caller's, under a context
// that ends when no caller waits for it any more. A waiting caller sleeps until the read ends or
// its own context does, whichever comes first (no polling): a caller whose context ends leaves at
// once while the read goes on for the others, and when the last one leaves, the read's context
// ends too and what it gives is not kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

class SingleFlight {
 public:
  using Value = std::shared_ptr<const void>;
  // What a read gives: its value, and how long after the read started that value answers later
  // callers (zero: only those that waited for it).
  struct Answer {
    Value value;
    Duration keep{};
  };
  // Reads the key; runs on a worker thread with the read's own context.
  using Read = std::function<std::pair<Answer, Error>(const Context& ctx)>;
  // Makes the read of a key when a new one starts, on the caller's thread and with the flights'
  // lock held (it must not call them): what the read holds is only gathered for a read that is made.
  using MakeRead = std::function<Read()>;

  // failed: the start of the error of a read that throws ("X failed", then ": " and what it threw).
  explicit SingleFlight(std::string failed);
  // Ends every read still running and waits for the worker threads to end.
  ~SingleFlight();
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The value of key: the one kept, the one of the read under way, or that of a new read made by
  // makeRead. The context's error when it ends first (or had ended already), unless a value is kept.
  std::pair<Value, Error> Do(const Context& ctx, const std::string& key, const MakeRead& makeRead);

  // The value kept for key, and any read of it under way, no longer answer callers that come after.
  void Forget(const std::string& key);

  // How many callers wait for the latest read of key that is still under way, and for any read
  // at all; for tests.
  int Waiting(const std::string& key) const;
  int Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A SingleFlight whose values are Ts.
template <class T>
class SingleFlightOf {
 public:
  using Value = std::shared_ptr<const T>;
  struct Answer {
    Value value;
    Duration keep{};
  };
  using Read = std::function<std::pair<Answer, Error>(const Context& ctx)>;
  using MakeRead = std::function<Read()>;

  explicit SingleFlightOf(std::string failed) : flights_(std::move(failed)) {}

  std::pair<Value, Error> Do(const Context& ctx, const std::string& key, const MakeRead& makeRead) {
    auto [value, err] = flights_.Do(ctx, key, [&makeRead]() -> SingleFlight::Read {
      return [read = makeRead()](const Context& rctx) -> std::pair<SingleFlight::Answer, Error> {
        auto [answer, err] = read(rctx);
        return {{std::move(answer.value), answer.keep}, std::move(err)};
      };
    });
    return {std::static_pointer_cast<const T>(std::move(value)), std::move(err)};
  }
  void Forget(const std::string& key) { flights_.Forget(key); }
  int Waiting(const std::string& key) const { return flights_.Waiting(key); }
  int Waiting() const { return flights_.Waiting(); }

 private:
  SingleFlight flights_;
};

}  // namespace base
