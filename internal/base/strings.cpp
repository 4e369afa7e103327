#include "base/strings.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace base {

namespace {

namespace ut = unicode_tables;

constexpr char32_t kMaxRune = 0x10FFFF;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The entry of a table sorted by lo whose span holds r, or nullptr.
template <class T, size_t N>
const T* spanOf(const T (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), uint32_t(r),
                             [](uint32_t v, const T& e) { return v < e.lo; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return r <= it->hi ? &*it : nullptr;
}

template <size_t N>
char32_t mapDelta(const ut::DeltaRange (&table)[N], char32_t r) {
  const ut::DeltaRange* e = spanOf(table, r);
  if (e == nullptr || (r - e->lo) % e->stride != 0) return r;
  return char32_t(int64_t(r) + e->delta);
}

template <char (*Ascii)(char), char32_t (*Rune)(char32_t)>
std::string mapText(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; })) {
    std::string out(s);
    for (char& c : out) c = Ascii(c);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    AppendRune(out, Rune(DecodeRune(s, i, w)));
    i += w;
  }
  return out;
}

// The part of EqualFold after the first non-ASCII byte: rune by rune, through the folding orbits.
bool equalFoldRunes(std::string_view s, std::string_view t) {
  size_t si = 0, ti = 0;
  while (si < s.size()) {
    size_t w;
    char32_t sr = DecodeRune(s, si, w);
    si += w;
    if (ti == t.size()) return false;
    char32_t tr = DecodeRune(t, ti, w);
    ti += w;
    if (tr == sr) continue;
    if (tr < sr) std::swap(tr, sr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // The orbit of sr, upwards from sr, reaches tr before it wraps round when both are one letter.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return ti == t.size();
}

}  // namespace

// ---- ASCII only ----

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// ---- single code points ----

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return char32_t(asciiLower(char(r)));
  return mapDelta(ut::kToLower, r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return char32_t(asciiUpper(char(r)));
  return mapDelta(ut::kToUpper, r);
}

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  auto it = std::lower_bound(std::begin(ut::kCaseOrbit), std::end(ut::kCaseOrbit), uint32_t(r),
                             [](const ut::OrbitStep& e, uint32_t v) { return e.from < v; });
  if (it != std::end(ut::kCaseOrbit) && it->from == r) return char32_t(it->to);
  // Otherwise the orbit is r with its lower or upper case, or r alone.
  if (char32_t l = ToLowerRune(r); l != r) return l;
  return ToUpperRune(r);
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return spanOf(ut::kSpace, r) != nullptr;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= ' ' && r < 0x7f;
  return spanOf(ut::kPrint, r) != nullptr;
}

// ---- texts ----

std::string ToLower(std::string_view s) { return mapText<asciiLower, ToLowerRune>(s); }

std::string ToUpper(std::string_view s) { return mapText<asciiUpper, ToUpperRune>(s); }

bool EqualFold(std::string_view s, std::string_view t) {
  for (size_t i = 0; i < s.size() && i < t.size(); ++i) {
    unsigned char sr = s[i], tr = t[i];
    if ((sr | tr) >= 0x80) return equalFoldRunes(s.substr(i), t.substr(i));
    if (tr == sr) continue;
    if (tr < sr) std::swap(tr, sr);
    if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
    return false;
  }
  return s.size() == t.size();
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII blanks at both ends are the common case and need no decoding.
  size_t start = 0, stop = s.size();
  while (start < stop && (unsigned char)s[start] < 0x80 && IsSpace(char32_t(s[start]))) ++start;
  while (stop > start && (unsigned char)s[stop - 1] < 0x80 && IsSpace(char32_t(s[stop - 1]))) --stop;
  if (start == stop) return std::string_view();
  if ((unsigned char)s[start] < 0x80 && (unsigned char)s[stop - 1] < 0x80) return s.substr(start, stop - start);
  // Otherwise rune by rune. An invalid byte reads as U+FFFD, which is not a space: trimming stops
  // there, as in Go. A rune that ends the text decodes the same forwards as backwards.
  s = s.substr(start, stop - start);
  size_t first = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (!IsSpace(DecodeRune(s, i, w))) {
      if (first == std::string_view::npos) first = i;
      end = i + w;
    }
    i += w;
  }
  if (first == std::string_view::npos) return std::string_view();
  return s.substr(first, end - first);
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto byteEscape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const char32_t r = DecodeRune(s, i, n);
    if (r == kReplacementRune && n == 1) {
      byteEscape((unsigned char)s[i]);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < ' ' || r == 0x7f) {
          byteEscape((unsigned char)r);
        } else {
          const int digits = r < 0x10000 ? 4 : 8;
          out += digits == 4 ? "\\u" : "\\U";
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
        }
    }
    i += n;
  }
  return out + "\"";
}

// ---- numbers ----

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return negative ? int64_t(0 - n) : int64_t(n);
}

}  // namespace base
