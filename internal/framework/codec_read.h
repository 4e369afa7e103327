// What the codecs' readers share: the failure of a read, with the path where it happened, and the
// budget of values they take from.
// Internal to the codecs (codec_msgpack.cpp, codec_json.cpp).
#pragma once

#include <string>
#include <vector>

#include "framework/codec.h"

namespace framework {
namespace codec {

// What a reader failed on: its message, and the steps of the path where it happened; and the
// request's budget of values, which the reader takes from.
class ReadFailure {
 public:
  explicit ReadFailure(DecodeBudget& budget) : budget_(budget) {}

  // The failure's message with the path where it happened.
  std::string error() const {
    std::string path;
    for (auto it = failPath_.rbegin(); it != failPath_.rend(); ++it) path += *it;
    if (!path.empty() && path[0] == '.') path.erase(0, 1);
    return path.empty() ? err_ : path + ": " + err_;
  }

  // Takes n values from the budget before they are allocated; false, with the failure, when the
  // request holds more than it may.
  bool Take(size_t n) {
    if (budget_.Take(n)) return true;
    return fail("the request holds more than " + std::to_string(budget_.Limit()) +
                " values, more than the provider reads in one request");
  }

 protected:
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  // Adds one step (innermost first) to the path of a failure coming back out.
  bool at(std::string step) {
    failPath_.push_back(std::move(step));
    return false;
  }

 private:
  DecodeBudget& budget_;
  std::string err_;
  std::vector<std::string> failPath_;
};

}  // namespace codec
}  // namespace framework
