// Path segments and queries built from outside text (domain names, record ids, import ids):
// every output byte is an allowed character or a %XX escape, decoding gives back exactly what
// was meant to be sent, and nothing can add a segment or end the path.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/client.h"

using client::EncodeQuery;
using client::esc;
using client::escapeSegment;
using client::NormalName;
using client::Query;

namespace {

bool allowedInSegment(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
}

bool allowedInQuery(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex digits are never written
}

// Decodes %XX escapes (and '+' as a space in a query); none when the text holds a byte that may
// not stand bare there, or a broken escape.
std::optional<std::string> unescape(std::string_view s, bool (*allowed)(unsigned char), bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && c == '+') {
      out += ' ';
    } else if (allowed(c)) {
      out += char(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkSegment(const std::string& escaped, std::string_view meant) {
  auto back = unescape(escaped, allowedInSegment, false);
  if (!back || *back != meant) std::abort();
  if (escaped.find_first_of("/?#") != std::string::npos) std::abort();
  // "." and ".." stay as they are (url.PathEscape keeps dots); the transport sends them as is
  // (the request line carries the path as built), which the client's endpoint tests check on the wire.
  if (escaped.empty() != meant.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // A record id: escaped alone, neither trimmed nor lower-cased.
  checkSegment(escapeSegment(in), in);

  // A domain name: trimmed, lower-cased, then escaped; the form a resource stores is already
  // normal, so that what it stores is what every later call sends.
  const std::string normal = NormalName(in);
  checkSegment(esc(in), normal);
  if (NormalName(normal) != normal || esc(normal) != esc(in)) std::abort();

  // A query of one key and one value, split where the first byte says.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string key = in.substr(0, cut), value = in.substr(cut);
  const std::string q = EncodeQuery(Query{{key, {value}}});
  const size_t eq = q.find('=');
  if (eq == std::string::npos || q.find('=', eq + 1) != std::string::npos || q.find('&') != std::string::npos)
    std::abort();
  auto k = unescape(std::string_view(q).substr(0, eq), allowedInQuery, true);
  auto v = unescape(std::string_view(q).substr(eq + 1), allowedInQuery, true);
  if (!k || !v || *k != key || *v != value) std::abort();
  return 0;
}
