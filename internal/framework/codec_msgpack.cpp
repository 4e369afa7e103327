// The msgpack form of values, as Terraform's value library (cty) reads and writes it: every
// DynamicValue of the protocol.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/codec.h"
#include "framework/codec_read.h"

namespace framework {
namespace {

using codec::ReadFailure;

class Reader : public ReadFailure {
 public:
  Reader(std::string_view d, DecodeBudget& budget) : ReadFailure(budget), d_(d) {}

  // Decodes one value into out, a null value. The path of a failure is only put together on the
  // way back out, so the common, successful case pays nothing for it.
  bool Decode(const Type& type, Value& out) {
    if (pos_ >= d_.size()) return fail("unexpected end of data");
    uint8_t c = uint8_t(d_[pos_]);
    if (c == 0xc0) {
      ++pos_;
      return true;
    }
    if ((c >= 0xd4 && c <= 0xd8) || (c >= 0xc7 && c <= 0xc9)) return unknown(out);
    switch (type.kind()) {
      case Type::Kind::Bool:
        if (c == 0xc2 || c == 0xc3) {
          ++pos_;
          ValueBuilder::Bool(out, c == 0xc3);
          return true;
        }
        return fail("a bool is required");
      case Type::Kind::String: {
        std::string_view s;
        if (!str(s)) return fail("a string is required");
        ValueBuilder::String(out, s);
        return true;
      }
      case Type::Kind::Number: return number(out);
      case Type::Kind::List: {
        uint32_t n;
        if (!arrayHeader(n)) return fail("a list is required");
        // Every element takes at least one byte.
        if (!fits(n, 1, "a list", "elements")) return false;
        if (!Take(n)) return false;
        std::vector<Value>& elems = ValueBuilder::Items(out, n);
        const Type& elem = type.elem();
        for (uint32_t i = 0; i < n; ++i)
          if (!Decode(elem, elems[i])) return at("[" + std::to_string(i) + "]");
        return true;
      }
      case Type::Kind::Map: {
        uint32_t n;
        if (!mapHeader(n)) return fail("a map is required");
        // Every entry takes at least two bytes, its key and its value.
        if (!fits(n, 2, "a map", "entries")) return false;
        if (!Take(n)) return false;
        std::vector<std::pair<std::string, Value>> entries(n);
        for (uint32_t i = 0; i < n; ++i) {
          std::string_view k;
          if (!str(k)) return fail("map keys must be strings");
          entries[i].first = std::string(k);
          if (!Decode(type.elem(), entries[i].second)) return at("[\"" + entries[i].first + "\"]");
        }
        out = Value::Map(std::move(entries));
        for (size_t i = 1; i < out.keys().size(); ++i)
          if (out.keys()[i] == out.keys()[i - 1]) return fail("duplicate map key \"" + out.keys()[i] + "\"");
        return true;
      }
      case Type::Kind::Object: {
        uint32_t n;
        if (!mapHeader(n)) return fail("an object is required");
        if (!fits(n, 2, "an object", "attributes")) return false;
        const size_t count = type.attrCount();
        if (!Take(count)) return false;
        std::vector<Value>& attrs = ValueBuilder::Items(out, count);
        // Objects of a schema are small; a bitmask covers them without an allocation.
        std::vector<bool> seenMany(count > 64 ? count : 0);
        uint64_t seenBits = 0;
        auto seen = [&](size_t i) { return count > 64 ? bool(seenMany[i]) : bool(seenBits >> i & 1); };
        auto mark = [&](size_t i) { count > 64 ? void(seenMany[i] = true) : void(seenBits |= uint64_t(1) << i); };
        size_t next = 0;
        for (uint32_t i = 0; i < n; ++i) {
          std::string_view k;
          if (!str(k)) return fail("attribute names must be strings");
          // Clients write attributes in name order, so the next one is almost always expected.
          int idx = next < count && type.attrName(next) == k ? int(next) : type.attrIndex(k);
          if (idx < 0) return fail("unsupported attribute \"" + std::string(k) + "\"");
          if (seen(size_t(idx))) return fail("duplicate attribute \"" + std::string(k) + "\"");
          mark(size_t(idx));
          next = size_t(idx) + 1;
          if (!Decode(type.attrType(size_t(idx)), attrs[size_t(idx)])) return at("." + std::string(k));
        }
        // Every attribute is written, null or not, as Terraform's decoder requires.
        if (n != count)
          return fail("an object with " + std::to_string(count) + " attributes is required (" + std::to_string(n) +
                      " given)");
        return true;
      }
    }
    return fail("unsupported type");
  }

  bool AtEnd() const { return pos_ == d_.size(); }

 private:
  bool need(size_t n) const { return d_.size() - pos_ >= n; }
  uint64_t be(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | uint8_t(d_[pos_ + i]);
    pos_ += n;
    return v;
  }

  bool unknown(Value& out) {
    size_t start = pos_;
    uint8_t c = uint8_t(d_[pos_++]);
    size_t len;
    if (c >= 0xd4 && c <= 0xd8) {
      len = size_t(1) << (c - 0xd4);
    } else {
      size_t w = c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4;
      if (!need(w)) return fail("truncated extension");
      len = be(w);
    }
    if (!need(len + 1)) return fail("truncated extension");
    uint8_t extType = uint8_t(d_[pos_]);
    pos_ += len + 1;
    // A plain unknown (type 0) is written back in its one canonical form.
    if (extType == 0 && len == 1) {
      out = Value::Unknown();
    } else {
      out = Value::Unknown(std::string(d_.substr(start, pos_ - start)));
    }
    return true;
  }

  bool str(std::string_view& s) {
    if (!need(1)) return false;
    uint8_t c = uint8_t(d_[pos_]);
    size_t len;
    if (c >= 0xa0 && c <= 0xbf) {
      ++pos_;
      len = c & 0x1f;
    } else if ((c >= 0xd9 && c <= 0xdb) || (c >= 0xc4 && c <= 0xc6)) {
      // str 8/16/32, and bin 8/16/32, which Terraform's decoder takes for a string as well.
      size_t w = size_t(1) << (c >= 0xd9 ? c - 0xd9 : c - 0xc4);
      if (!need(1 + w)) return false;
      ++pos_;
      len = be(w);
    } else {
      return false;
    }
    if (!need(len)) return false;
    s = d_.substr(pos_, len);
    pos_ += len;
    return true;
  }

  // The header of a collection of n items: a fix form (fix to fix + 15) or the 16- and 32-bit forms
  // (c16, c16 + 1). False when there is none at pos_.
  bool collectionHeader(uint8_t fix, uint8_t c16, uint32_t& n) {
    uint8_t c = uint8_t(d_[pos_]);
    if (c >= fix && c <= fix + 0x0f) {
      ++pos_;
      n = c & 0x0f;
      return true;
    }
    if (c != c16 && c != c16 + 1) return false;
    size_t w = c == c16 ? 2 : 4;
    if (!need(1 + w)) return false;
    ++pos_;
    n = uint32_t(be(w));
    return true;
  }
  bool arrayHeader(uint32_t& n) { return collectionHeader(0x90, 0xdc, n); }
  bool mapHeader(uint32_t& n) { return collectionHeader(0x80, 0xde, n); }

  // True when n items of at least size bytes each fit in the data left; otherwise the failure that
  // the collection (what, of n items) is longer than the data.
  bool fits(uint32_t n, size_t size, const char* what, const char* items) {
    if (n <= (d_.size() - pos_) / size) return true;
    return fail(std::string(what) + " of " + std::to_string(n) + " " + items + " is longer than the data");
  }

  bool number(Value& out) {
    uint8_t c = uint8_t(d_[pos_]);
    if (c <= 0x7f) {
      ++pos_;
      ValueBuilder::Int(out, c);
      return true;
    }
    if (c >= 0xe0) {
      ++pos_;
      ValueBuilder::Int(out, int8_t(c));
      return true;
    }
    auto fixed = [&](size_t w) -> bool {
      if (!need(1 + w)) return false;
      ++pos_;
      return true;
    };
    switch (c) {
      case 0xcc:
      case 0xcd:
      case 0xce: {
        size_t w = size_t(1) << (c - 0xcc);
        if (!fixed(w)) return fail("truncated number");
        ValueBuilder::Int(out, int64_t(be(w)));
        return true;
      }
      case 0xcf: {
        if (!fixed(8)) return fail("truncated number");
        uint64_t u = be(8);
        if (u > uint64_t(INT64_MAX))
          out = Value::NumberText(std::to_string(u));
        else
          ValueBuilder::Int(out, int64_t(u));
        return true;
      }
      case 0xd0:
        if (!fixed(1)) return fail("truncated number");
        ValueBuilder::Int(out, int8_t(be(1)));
        return true;
      case 0xd1:
        if (!fixed(2)) return fail("truncated number");
        ValueBuilder::Int(out, int16_t(be(2)));
        return true;
      case 0xd2:
        if (!fixed(4)) return fail("truncated number");
        ValueBuilder::Int(out, int32_t(be(4)));
        return true;
      case 0xd3:
        if (!fixed(8)) return fail("truncated number");
        ValueBuilder::Int(out, int64_t(be(8)));
        return true;
      case 0xca: {
        if (!fixed(4)) return fail("truncated number");
        uint32_t bits = uint32_t(be(4));
        float f;
        std::memcpy(&f, &bits, 4);
        if (std::isnan(f)) return fail("NaN is not a number");
        ValueBuilder::Float(out, f);
        return true;
      }
      case 0xcb: {
        if (!fixed(8)) return fail("truncated number");
        uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, 8);
        if (std::isnan(d)) return fail("NaN is not a number");
        ValueBuilder::Float(out, d);
        return true;
      }
      default: break;
    }
    std::string_view s;
    if (str(s)) {
      if (ParseNumberText(s, out)) return true;
      return fail("\"" + std::string(s) + "\" is not a number");
    }
    return fail("a number is required");
  }

  std::string_view d_;
  size_t pos_ = 0;
};

// Appends to a string through a pointer: the string is grown in large steps (its new bytes
// zero-filled once, which is cheap) and cut back to what was written at the end, so that writing
// a byte or a short string is a bounds check and a copy rather than a call of std::string::append.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), len_(out.size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(len_); }

  // Room for n more bytes; write them at the pointer returned, then call advance(n).
  char* room(size_t n) {
    if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n + 256));
    return out_.data() + len_;
  }
  void advance(size_t n) { len_ += n; }

  void byte(uint8_t b) {
    *room(1) = char(b);
    ++len_;
  }
  void bytes(const char* p, size_t n) {
    if (n) std::memcpy(room(n), p, n);
    len_ += n;
  }

  // A type byte followed by n big-endian bytes of v.
  void tagged(uint8_t tag, uint64_t v, size_t n) {
    char* p = room(n + 1);
    p[0] = char(tag);
    for (size_t i = 0; i < n; ++i) p[1 + i] = char((v >> (8 * (n - 1 - i))) & 0xff);
    len_ += n + 1;
  }

  void str(const std::string& s) {
    size_t n = s.size();
    if (n < 32) {
      // Header and text together: most strings of a state (names, ids, addresses) are short.
      char* p = room(n + 1);
      p[0] = char(0xa0 | n);
      // msgpack strings carry their length and no terminating NUL.
      std::memcpy(p + 1, s.data(), n);  // NOLINT(bugprone-not-null-terminated-result)
      len_ += n + 1;
      return;
    }
    if (n <= 0xff) {
      tagged(0xd9, n, 1);
    } else if (n <= 0xffff) {
      tagged(0xda, n, 2);
    } else {
      tagged(0xdb, n, 4);
    }
    bytes(s.data(), n);
  }

  void header(size_t n, uint8_t fix, uint8_t c16) {
    if (n < 16) {
      byte(uint8_t(fix | n));
    } else if (n <= 0xffff) {
      tagged(c16, n, 2);
    } else {
      tagged(uint8_t(c16 + 1), n, 4);
    }
  }

  void integer(int64_t i) {
    if (i >= 0) {
      if (i <= 0x7f) {
        byte(uint8_t(i));
      } else if (i <= 0xff) {
        tagged(0xcc, uint64_t(i), 1);
      } else if (i <= 0xffff) {
        tagged(0xcd, uint64_t(i), 2);
      } else if (i <= 0xffffffffLL) {
        tagged(0xce, uint64_t(i), 4);
      } else {
        tagged(0xcf, uint64_t(i), 8);
      }
    } else if (i >= -32) {
      byte(uint8_t(int8_t(i)));
    } else if (i >= INT8_MIN) {
      tagged(0xd0, uint64_t(i), 1);
    } else if (i >= INT16_MIN) {
      tagged(0xd1, uint64_t(i), 2);
    } else if (i >= INT32_MIN) {
      tagged(0xd2, uint64_t(i), 4);
    } else {
      tagged(0xd3, uint64_t(i), 8);
    }
  }

 private:
  std::string& out_;
  size_t len_;  // bytes written; out_ may be longer until the end
};

void encode(const Value& v, const Type& type, Writer& w) {
  if (v.IsNull()) {
    w.byte(0xc0);
    return;
  }
  if (v.IsUnknown()) {
    if (v.raw().empty())
      w.bytes("\xd4\x00\x00", 3);
    else
      w.bytes(v.raw().data(), v.raw().size());
    return;
  }
  switch (type.kind()) {
    case Type::Kind::Bool: w.byte(v.AsBool() ? 0xc3 : 0xc2); return;
    case Type::Kind::String: w.str(v.AsString()); return;
    case Type::Kind::Number:
      switch (v.numberForm()) {
        case NumberForm::Int: w.integer(v.AsInt()); return;
        case NumberForm::Float: {
          uint64_t bits;
          double d = v.AsFloat();
          std::memcpy(&bits, &d, 8);
          w.tagged(0xcb, bits, 8);
          return;
        }
        case NumberForm::Text: w.str(v.raw()); return;
      }
      return;
    case Type::Kind::List: {
      w.header(v.items().size(), 0x90, 0xdc);
      const Type& elem = type.elem();
      for (const auto& e : v.items()) encode(e, elem, w);
      return;
    }
    case Type::Kind::Map:
      w.header(v.items().size(), 0x80, 0xde);
      for (size_t i = 0; i < v.items().size(); ++i) {
        w.str(v.keys()[i]);
        encode(v.items()[i], type.elem(), w);
      }
      return;
    case Type::Kind::Object:
      w.header(type.attrCount(), 0x80, 0xde);
      for (size_t i = 0; i < type.attrCount(); ++i) {
        w.str(type.attrName(i));
        if (i < v.items().size())
          encode(v.items()[i], type.attrType(i), w);
        else
          w.byte(0xc0);
      }
      return;
  }
}

}  // namespace

bool DecodeMsgpack(std::string_view data, const Type& type, Value& out, std::string& err, DecodeBudget& budget) {
  Reader r(data, budget);
  Value v;
  if (!r.Take(1) || !r.Decode(type, v)) {
    err = r.error();
    return false;
  }
  out = std::move(v);
  if (!r.AtEnd()) {
    err = "unexpected data after the value";
    return false;
  }
  return true;
}

bool DecodeMsgpack(std::string_view data, const Type& type, Value& out, std::string& err) {
  DecodeBudget budget;
  return DecodeMsgpack(data, type, out, err, budget);
}

void EncodeMsgpack(const Value& v, const Type& type, std::string& out) {
  Writer w(out);
  encode(v, type, w);
}

std::string EncodeMsgpack(const Value& v, const Type& type) {
  std::string out;
  EncodeMsgpack(v, type, out);
  return out;
}

}  // namespace framework
