#include "client/decode.h"

#include <vector>

namespace client::decode {

std::string Path::String() const {
  std::vector<std::string_view> names;
  for (const Path* p = this; p != nullptr; p = p->parent) {
    if (!p->name.empty()) names.push_back(p->name);
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

void State::mismatch(const json& got, std::string_view wanted, const Path& at, bool numberText) {
  if (err) return;
  std::string kind;
  switch (got.type()) {
    case json::value_t::object: kind = "object"; break;
    case json::value_t::array: kind = "array"; break;
    case json::value_t::string: kind = "string"; break;
    case json::value_t::boolean: kind = "bool"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // For an integer field the number itself tells what was wrong with it (1.5, 1e2, 2^64).
      kind = numberText ? "number " + got.dump() : "number";
      break;
    default: kind = "value"; break;
  }
  std::string where = at.parent == nullptr && at.name.empty() ? "value" : "field " + at.String();
  err = base::NewError("json: cannot unmarshal " + kind + " into " + where + " of type " + std::string(wanted));
}

base::Error EndOfInput() { return base::NewError("unexpected end of JSON input"); }

}  // namespace client::decode
