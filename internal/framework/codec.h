// Wire encodings of values: the msgpack form of every DynamicValue, and the JSON form of stored
// state that the client hands back for upgrading.
#pragma once

#include <string>
#include <string_view>

#include "framework/value.h"

namespace framework {

// Decodes msgpack data of the given type. Any msgpack extension is an unknown value whose bytes are
// kept for echoing. On failure returns false and sets err to a message naming the place.
bool DecodeMsgpack(std::string_view data, const Type& type, Value& out, std::string& err);

// Encodes a value of the given type. Object attributes are written in name order; numbers in the
// form they arrived in (or the most compact integer form, float64, or decimal text).
std::string EncodeMsgpack(const Value& v, const Type& type);
void EncodeMsgpack(const Value& v, const Type& type, std::string& out);

// Decodes the JSON form of a stored object. Properties the type lacks are ignored and missing
// ones read as null, so that a state written by an older schema still reads.
bool DecodeJSON(std::string_view data, const Type& type, Value& out, std::string& err);

// Encodes a value in the same JSON form. A value with unknowns or infinities has none: returns
// false and sets err.
bool EncodeJSON(const Value& v, const Type& type, std::string& out, std::string& err);

}  // namespace framework
