/*
 * Words the decoder's type errors and finds the raw text of one member of a JSON object without
 * building a document. RawMember steps through the outermost object key by key; the skip helpers
 * take an index and return the one just past what they passed, or the text's size when it ends
 * early. The view it returns points into the caller's text, which must outlive it.
 */
#include "client/decode.h"

#include <vector>

#include "base/utf8.h"

namespace client::decode {

// Collects names from the innermost outwards, then joins them in reverse. Empty names are left
// out, so the nameless root that Into passes adds no stray dot.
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
  // A mismatch at the nameless root has no field to name: a string read into a top-level int64
  // gives "cannot unmarshal string into value of type int64".
  std::string where = at.parent == nullptr && at.name.empty() ? "value" : "field " + at.String();
  err = base::NewError("json: cannot unmarshal " + kind + " into " + where + " of type " + std::string(wanted));
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// Just past the string that opens at s[i].
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is passed unseen, so an escaped quote does not end the
    // string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Just past the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  // One counter serves both bracket kinds, since valid JSON nests them properly. Strings are
  // skipped whole, so a brace inside one does not count: {"a":"}"} ends at index 9, not 7.
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

unsigned hex4(std::string_view s) {
  unsigned v = 0;
  // Setting bit 0x20 turns A-F into a-f, so both cases work: "00E9" gives 14 * 16 + 9 = 233.
  for (char c : s.substr(0, 4)) v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// The characters of a string literal's inside, escapes resolved.
std::string unescape(std::string_view lit) {
  std::string out;
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] != '\\' || i + 1 >= lit.size()) {
      out += lit[i];
      continue;
    }
    const char e = lit[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = hex4(lit.substr(i + 1));
        i += 4;
        // A valid document pairs every high surrogate with a low one.
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < lit.size() && lit.substr(i + 1, 2) == "\\u") {
          r = 0x10000 + ((r - 0xD800) << 10) + (hex4(lit.substr(i + 3)) - 0xDC00);
          i += 6;
        }
        base::AppendRune(out, r);
        break;
      }
      default: out += e;  // " \\ /
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skipSpace(text, i + 1);
  std::optional<std::string_view> found;
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = skipString(text, i);
    // keyEnd lies past the closing quote, so subtracting 2 drops both quotes.
    const std::string_view lit = text.substr(i + 1, keyEnd - i - 2);
    const bool match = lit.find('\\') == std::string_view::npos ? lit == key : unescape(lit) == key;
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    if (i >= text.size()) break;
    const size_t end = skipValue(text, i);
    // The scan goes on after a match, because a later duplicate key must replace this one.
    if (match) found = text.substr(i, end - i);
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  return found;
}

base::Error EndOfInput() { return base::NewError("unexpected end of JSON input"); }

}  // namespace client::decode
