#include "base/utf8.h"

namespace base {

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
    return kReplacementRune;
  }
  char32_t r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      width = 1;
      return kReplacementRune;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    width = 1;
    return kReplacementRune;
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
  size_t done = 0;  // s[0, done) is in out already
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (DecodeRune(s, i, w) == kReplacementRune && w == 1) {
      out.append(s.substr(done, i - done));
      AppendRune(out, kReplacementRune);
      done = i + 1;
    }
    i += w;
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

}  // namespace base
