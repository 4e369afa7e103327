// The typed values of a model as the model tests read and compare them: "null", "unknown", or the
// value ("\"web-1\"", "42", "true", "[\"a\",\"b\"]").
#pragma once

#include <string>

#include "framework/types.h"

namespace provider::testing {

inline std::string show(const types::String& v) {
  return v.IsNull() ? "null" : v.IsUnknown() ? "unknown" : "\"" + v.ValueString() + "\"";
}
inline std::string show(const types::Int64& v) {
  return v.IsNull() ? "null" : v.IsUnknown() ? "unknown" : std::to_string(v.ValueInt64());
}
inline std::string show(const types::Float64& v) {
  return v.IsNull() ? "null" : v.IsUnknown() ? "unknown" : std::to_string(v.ValueFloat64());
}
inline std::string show(const types::Bool& v) {
  return v.IsNull() ? "null" : v.IsUnknown() ? "unknown" : v.ValueBool() ? "true" : "false";
}
inline std::string show(const types::List<types::String>& v) {
  if (!v.IsKnown()) return v.IsNull() ? "null" : "unknown";
  std::string out = "[";
  for (const auto& e : v.Elements()) out += (out.size() > 1 ? "," : "") + show(e);
  return out + "]";
}

}  // namespace provider::testing
