// What the codecs' readers share: the failure of a read, with the path where it happened.
// Internal to the codecs (codec_msgpack.cpp, codec_json.cpp).
#pragma once

#include <string>
#include <vector>

namespace framework {
namespace codec {

// What a reader failed on: its message, and the steps of the path where it happened.
class ReadFailure {
 public:
  // The failure's message with the path where it happened.
  std::string error() const {
    std::string path;
    for (auto it = failPath_.rbegin(); it != failPath_.rend(); ++it) path += *it;
    if (!path.empty() && path[0] == '.') path.erase(0, 1);
    return path.empty() ? err_ : path + ": " + err_;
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
  std::string err_;
  std::vector<std::string> failPath_;
};

}  // namespace codec
}  // namespace framework
