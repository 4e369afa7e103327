#include "decode.h"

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

constexpr char32_t kReplacement = 0xFFFD;

char32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  unsigned char c = s[i];
  if (c < 0x80) {
    width = 1;
    return c;
  }
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) {
    width = 1;
    return kReplacement;
  }
  char32_t r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      width = 1;
      return kReplacement;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    width = 1;
    return kReplacement;
  }
  width = size_t(n);
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, w);
    if (r == kReplacement && w == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

base::Error EndOfInput() { return base::NewError("unexpected end of JSON input"); }

}  // namespace client::decode
