// Wire encodings of values: the msgpack form of every DynamicValue, and the JSON form of stored
// state that the client hands back for upgrading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/value.h"

namespace framework {

// The most values that the values of one request (a prior state, a plan and a configuration, say)
// may hold together. Each counts, null or not: the value itself, each element of a list or map and
// each attribute of an object. A state of this provider's schemas holds a few hundred; the budget
// bounds what a request can make the plugin allocate, which would otherwise grow with the data: a
// value takes 80 bytes, and one byte of msgpack is a null.
inline constexpr size_t kMaxDecodedValues = size_t(1) << 18;

// What is left of one request's budget of decoded values. The decoders take from it before they
// allocate, so that a count claimed by the data costs nothing until it is known to fit.
class DecodeBudget {
 public:
  explicit DecodeBudget(size_t values = kMaxDecodedValues) : limit_(values), left_(values) {}
  // Takes n values; false, taking nothing, when fewer are left.
  bool Take(size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  size_t Limit() const { return limit_; }
  size_t Left() const { return left_; }

 private:
  size_t limit_, left_;
};

// Decodes msgpack data of the given type. Any msgpack extension is an unknown value whose bytes are
// kept for echoing. On failure returns false and sets err to a message naming the place. The
// values decoded are taken from budget (a budget of their own when none is given).
bool DecodeMsgpack(std::string_view data, const Type& type, Value& out, std::string& err, DecodeBudget& budget);
bool DecodeMsgpack(std::string_view data, const Type& type, Value& out, std::string& err);

// Encodes a value of the given type. Object attributes are written in name order; numbers in the
// form they arrived in (or the most compact integer form, float64, or decimal text).
std::string EncodeMsgpack(const Value& v, const Type& type);
void EncodeMsgpack(const Value& v, const Type& type, std::string& out);

// Decodes the JSON form of a stored object. Properties the type lacks are ignored and missing
// ones read as null, so that a state written by an older schema still reads. The values decoded are
// taken from budget as DecodeMsgpack takes them.
bool DecodeJSON(std::string_view data, const Type& type, Value& out, std::string& err, DecodeBudget& budget);
bool DecodeJSON(std::string_view data, const Type& type, Value& out, std::string& err);

// Encodes a value in the same JSON form. A value with unknowns or infinities has none: returns
// false and sets err.
bool EncodeJSON(const Value& v, const Type& type, std::string& out, std::string& err);

}  // namespace framework
