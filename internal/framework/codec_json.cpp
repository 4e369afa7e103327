// The JSON form of values, as Terraform's value library (cty) reads and writes it: the stored
// state that the client hands back for upgrading.
#include <map>

#include "base/utf8.h"
#include "framework/codec.h"
#include "framework/codec_read.h"

namespace framework {

// The JSON form is read as Go's encoding/json reads it, for Terraform's value library: numbers keep
// their text (a stored number may hold more digits than any float64), a byte that is not UTF-8 and
// a \u escape of half a surrogate pair read as U+FFFD, and a repeated property counts once, with
// its last value.

namespace {

using codec::ReadFailure;

class JSONReader : public ReadFailure {
 public:
  JSONReader(std::string_view d, DecodeBudget& budget) : ReadFailure(budget), d_(d) {}

  // The whole text is one JSON value, with white space around it at most.
  bool Valid() {
    pos_ = 0;
    bool ok = skipValue();
    ws();
    ok = ok && pos_ == d_.size();
    pos_ = 0;
    return ok;
  }

  // Decodes the value of a valid text into out, a null value.
  bool Decode(const Type& type, Value& out) {
    ws();
    char c = d_[pos_];
    if (c == 'n') {
      pos_ += 4;
      return true;
    }
    switch (type.kind()) {
      case Type::Kind::Bool:
        if (c == 't' || c == 'f') {
          ValueBuilder::Bool(out, c == 't');
          pos_ += c == 't' ? 4 : 5;
          return true;
        }
        if (c == '"') {
          // As Terraform converts a string to a bool.
          std::string s;
          scanString(&s);
          if (s == "true" || s == "1" || s == "false" || s == "0") {
            ValueBuilder::Bool(out, s == "true" || s == "1");
            return true;
          }
        }
        return fail("a bool is required");
      case Type::Kind::String:
        if (c == '"') {
          std::string s;
          scanString(&s);
          out = Value::String(std::move(s));
          return true;
        }
        if (c == 't' || c == 'f') {
          out = Value::String(c == 't' ? "true" : "false");
          pos_ += c == 't' ? 4 : 5;
          return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
          // A number where a string belongs is the number's text as written.
          std::string_view text;
          scanNumber(&text);
          out = Value::String(std::string(text));
          return true;
        }
        return fail("a string is required");
      case Type::Kind::Number: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view text;
          scanNumber(&text);
          // Valid JSON, but perhaps with an exponent beyond the numbers Terraform reads.
          if (ParseNumberText(text, out)) return true;
          return fail("a number is required");
        }
        if (c == '"') {
          std::string s;
          scanString(&s);
          if (ParseNumberText(s, out)) return true;
        }
        return fail("a number is required");
      }
      case Type::Kind::List: {
        if (c != '[') return fail("a list is required");
        ++pos_;
        std::vector<Value> elems;
        for (bool first = true; next(']', first); first = false) {
          if (!Take(1)) return false;
          elems.emplace_back();
          if (!Decode(type.elem(), elems.back())) return at("[" + std::to_string(elems.size() - 1) + "]");
        }
        out = Value::List(std::move(elems));
        return true;
      }
      case Type::Kind::Map: {
        if (c != '{') return fail("a map is required");
        ++pos_;
        std::map<std::string, Value> entries;
        for (bool first = true; next('}', first); first = false) {
          if (!Take(1)) return false;
          std::string key;
          property(key);
          Value& e = entries[key];
          e = Value();
          if (!Decode(type.elem(), e)) return at("[\"" + key + "\"]");
        }
        std::vector<std::pair<std::string, Value>> sorted;
        sorted.reserve(entries.size());
        for (auto& [k, e] : entries) sorted.emplace_back(k, std::move(e));
        out = Value::Map(std::move(sorted));
        return true;
      }
      case Type::Kind::Object: {
        if (c != '{') return fail("an object is required");
        ++pos_;
        if (!Take(type.attrCount())) return false;
        std::vector<Value>& attrs = ValueBuilder::Items(out, type.attrCount());
        for (bool first = true; next('}', first); first = false) {
          std::string name;
          property(name);
          int idx = type.attrIndex(name);
          // A property the type lacks is ignored, so that a state written by another version of the
          // schema still reads.
          if (idx < 0) {
            skipValue();
            continue;
          }
          attrs[size_t(idx)] = Value();
          if (!Decode(type.attrType(size_t(idx)), attrs[size_t(idx)])) return at("." + name);
        }
        return true;
      }
    }
    return fail("unsupported type");
  }

 private:
  void ws() {
    while (pos_ < d_.size() && (d_[pos_] == ' ' || d_[pos_] == '\t' || d_[pos_] == '\n' || d_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    ws();
    if (pos_ < d_.size() && d_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // In a valid array or object: true when another item follows (after its comma), false at the end.
  bool next(char close, bool first) {
    if (eat(close)) return false;
    if (!first) eat(',');
    return true;
  }
  // A property name and its colon.
  void property(std::string& name) {
    ws();
    scanString(&name);
    eat(':');
  }

  bool literal(std::string_view word) {
    if (d_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The code unit of "\uXXXX" at i, or -1.
  int escapedUnit(size_t i) const {
    if (d_.size() - i < 6 || d_[i] != '\\' || d_[i + 1] != 'u') return -1;
    int u = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = hex(d_[i + k]);
      if (h < 0) return -1;
      u = u << 4 | h;
    }
    return u;
  }

  // A string at pos_, decoded into out when out is given.
  bool scanString(std::string* out) {
    if (pos_ >= d_.size() || d_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < d_.size()) {
      unsigned char c = d_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= d_.size()) return false;
        char e = d_[pos_ + 1];
        char32_t r;
        switch (e) {
          case '"': r = '"'; break;
          case '\\': r = '\\'; break;
          case '/': r = '/'; break;
          case 'b': r = '\b'; break;
          case 'f': r = '\f'; break;
          case 'n': r = '\n'; break;
          case 'r': r = '\r'; break;
          case 't': r = '\t'; break;
          case 'u': {
            int u = escapedUnit(pos_);
            if (u < 0) return false;
            pos_ += 6;
            r = char32_t(u);
            if (u >= 0xD800 && u < 0xE000) {
              // Half of a surrogate pair is U+FFFD; a high half takes a low half that follows.
              int low = u < 0xDC00 ? escapedUnit(pos_) : -1;
              if (low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + (char32_t(u - 0xD800) << 10) + char32_t(low - 0xDC00);
                pos_ += 6;
              } else {
                r = base::kReplacementRune;
              }
            }
            if (out) base::AppendRune(*out, r);
            continue;
          }
          default: return false;
        }
        if (out) *out += char(r);
        pos_ += 2;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += char(c);
        ++pos_;
        continue;
      }
      size_t w;
      char32_t r = base::DecodeRune(d_, pos_, w);
      if (out) {
        if (r == base::kReplacementRune && w == 1)
          base::AppendRune(*out, r);
        else
          out->append(d_.substr(pos_, w));
      }
      pos_ += w;
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    size_t start = pos_;
    while (pos_ < d_.size() && digit(d_[pos_])) ++pos_;
    return pos_ > start;
  }
  // A number at pos_ in JSON's grammar; its text into text when given.
  bool scanNumber(std::string_view* text) {
    size_t start = pos_;
    if (pos_ < d_.size() && d_[pos_] == '-') ++pos_;
    if (pos_ < d_.size() && d_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < d_.size() && d_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < d_.size() && (d_[pos_] == 'e' || d_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < d_.size() && (d_[pos_] == '+' || d_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    if (text) *text = d_.substr(start, pos_ - start);
    return true;
  }

  // Checks one value of any depth without recursion, and moves past it.
  bool skipValue() {
    std::vector<char> open;  // the closing bracket of each array and object around pos_
    for (;;) {
      ws();
      if (pos_ >= d_.size()) return false;
      char c = d_[pos_];
      if (c == '[' || c == '{') {
        ++pos_;
        char close = c == '[' ? ']' : '}';
        if (eat(close)) {
          // empty: a whole value
        } else {
          open.push_back(close);
          if (close == '}' && !(ws(), scanString(nullptr) && eat(':'))) return false;
          continue;
        }
      } else if (c == '"') {
        if (!scanString(nullptr)) return false;
      } else if (c == '-' || digit(c)) {
        if (!scanNumber(nullptr)) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: close what ends here, or go on after a comma.
      for (;;) {
        if (open.empty()) return true;
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (open.back() == '}' && !(ws(), scanString(nullptr) && eat(':'))) return false;
        break;
      }
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
};

// Strings as Go's encoding/json writes them: HTML-safe, U+2028 and U+2029 escaped, and every byte
// that is not UTF-8 written as U+FFFD.
void jsonString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += char(c);
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = base::DecodeRune(s, i, w);
    if (r == base::kReplacementRune && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, w);
    }
    i += w;
  }
  out += '"';
}

bool toJSON(const Value& v, const Type& type, std::string& out, std::string& err) {
  if (v.IsNull()) {
    out += "null";
    return true;
  }
  if (v.IsUnknown()) {
    err = "an unknown value has no JSON form";
    return false;
  }
  switch (type.kind()) {
    case Type::Kind::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case Type::Kind::String: jsonString(out, v.AsString()); return true;
    case Type::Kind::Number: {
      // Plain decimal notation, as Terraform writes numbers.
      std::string text = NumberToShortestText(v);
      if (text.find_first_of("Ii") != std::string::npos) {
        err = "an infinite number has no JSON form";
        return false;
      }
      out += text;
      return true;
    }
    case Type::Kind::List:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        if (!toJSON(v.items()[i], type.elem(), out, err)) return false;
      }
      out += ']';
      return true;
    case Type::Kind::Map:
      out += '{';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        jsonString(out, v.keys()[i]);
        out += ':';
        if (!toJSON(v.items()[i], type.elem(), out, err)) return false;
      }
      out += '}';
      return true;
    case Type::Kind::Object:
      out += '{';
      for (size_t i = 0; i < type.attrCount(); ++i) {
        if (i) out += ',';
        jsonString(out, type.attrName(i));
        out += ':';
        if (!toJSON(i < v.items().size() ? v.items()[i] : Value::Null(), type.attrType(i), out, err)) return false;
      }
      out += '}';
      return true;
  }
  err = "unsupported type";
  return false;
}

}  // namespace

bool DecodeJSON(std::string_view data, const Type& type, Value& out, std::string& err, DecodeBudget& budget) {
  JSONReader r(data, budget);
  if (!r.Valid()) {
    err = "the stored state is not valid JSON";
    return false;
  }
  Value v;
  if (!r.Take(1) || !r.Decode(type, v)) {
    err = r.error();
    return false;
  }
  out = std::move(v);
  return true;
}

bool DecodeJSON(std::string_view data, const Type& type, Value& out, std::string& err) {
  DecodeBudget budget;
  return DecodeJSON(data, type, out, err, budget);
}

bool EncodeJSON(const Value& v, const Type& type, std::string& out, std::string& err) {
  std::string text;
  if (!toJSON(v, type, text, err)) return false;
  out = std::move(text);
  return true;
}

}  // namespace framework
