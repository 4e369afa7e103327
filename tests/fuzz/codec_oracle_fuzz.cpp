// A random walk of types and values, steered by the fuzzer's bytes, through the codec and through
// Terraform's value library (cty, by tests/oracle/cty): each value the C++ writes must read in
// cty as cty's own writing of it does, the C++ must read cty's bytes as cty holds them, and
// bytes of a value with a few changes must read the same on both sides, or be refused by both,
// unless the difference is one the codec keeps on purpose (tests/oracle/codec_oracle_test.cpp).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "cty_oracle.h"

namespace {

using framework::Type;
using framework::Value;
using oracle::Verdict;

// Pieces of text that codecs and Unicode normalisation get wrong.
const std::string_view kPieces[] = {
    "a",
    "Quillbay",
    " ",
    "\xc3\xa9",                                      // é, composed
    "e\xcc\x81",                                     // e and a combining acute: é in NFC
    "\xcc\xa3\xcc\x81",                              // two combining marks out of canonical order
    "\xe1\x84\x80\xe1\x85\xa1",                      // Hangul jamo that compose
    "\xea\xb0\x81",                                  // a composed Hangul syllable
    "\xe2\x84\xab",                                  // the Angstrom sign, Å in NFC
    "\xe0\xa5\x98",                                  // excluded from composition
    "\xef\xac\x80",                                  // a compatibility ligature (NFC keeps it)
    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",  // emoji joined by ZWJ
    "\xf4\x8f\xbf\xbf",                              // U+10FFFF
    "\xef\xbf\xbe",                                  // a noncharacter
    "\xef\xbb\xbf",                                  // BOM
    "\xef\xbf\xbd",                                  // U+FFFD written out
    "\xe2\x80\xa8",                                  // line separator
    std::string_view("\0", 1),
    "\x01\x1f\x7f",
    "<&>\"\\/",
    "\xff",              // not UTF-8
    "\xc0\x80",          // an overlong NUL
    "\xed\xa0\x80",      // a surrogate
    "\xf4\x90\x80\x80",  // past U+10FFFF
    "\xe2\x82",          // cut short
    "0.5",
    "1e3",
};

std::string randomString(FuzzedDataProvider& in, bool key = false) {
  std::string s;
  int pieces = in.ConsumeIntegralInRange(0, key ? 3 : 6);
  for (int i = 0; i < pieces; ++i) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: s += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 4)); break;
      case 1:
        if (!key) {
          // Across the fixstr, str8 and str16 headers.
          s += std::string(in.ConsumeIntegralInRange<size_t>(25, 300), 'x');
          break;
        }
        [[fallthrough]];
      default: {
        s += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
      }
    }
  }
  return s;
}

struct Walk {
  FuzzedDataProvider& in;
  int budget = 300;  // values left to make: lists in lists must not multiply without end

  Type type(int depth) {
    int kind = in.ConsumeIntegralInRange(0, depth > 0 ? 5 : 2);
    switch (kind) {
      case 0: return Type::String();
      case 1: return Type::Number();
      case 2: return Type::Bool();
      case 3: return Type::List(type(depth - 1));
      case 4: return Type::Map(type(depth - 1));
      default: {
        std::vector<std::pair<std::string, Type>> attrs;
        int n = in.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < n; ++i) attrs.emplace_back(std::string(1, char('a' + i)), type(depth - 1));
        return Type::Object(std::move(attrs));
      }
    }
  }

  Value number() {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const int64_t edges[] = {0,         1,        -1,     127,       128,       -32,
                                 -33,       255,      256,    -128,      -129,      65535,
                                 65536,     -32768,   -32769, INT32_MAX, INT32_MIN, int64_t(UINT32_MAX) + 1,
                                 INT64_MAX, INT64_MIN};
        return Value::Int(edges[in.ConsumeIntegralInRange<size_t>(0, std::size(edges) - 1)]);
      }
      case 1: return Value::Int(in.ConsumeIntegral<int64_t>());
      case 2: {
        const double edges[] = {0.0,
                                -0.0,
                                0.1,
                                1.5,
                                -2.675,
                                1e21,
                                1e23,
                                9007199254740993.0,
                                9223372036854775808.0,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
        return Value::Float(edges[in.ConsumeIntegralInRange<size_t>(0, std::size(edges) - 1)]);
      }
      case 3: {
        uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double d;
        std::memcpy(&d, &bits, 8);
        if (std::isnan(d)) d = 0.25;
        return Value::Float(d);
      }
      default: {
        // A decimal text, as configuration writes numbers that no int64 or float64 holds.
        std::string t = in.ConsumeBool() ? "-" : "";
        size_t digits = in.ConsumeIntegralInRange<size_t>(1, in.ConsumeBool() ? 60 : 20);
        for (size_t i = 0; i < digits; ++i) t += char('0' + in.ConsumeIntegralInRange(0, 9));
        if (in.ConsumeBool()) {
          t += '.';
          size_t fraction = in.ConsumeIntegralInRange<size_t>(1, 30);
          for (size_t i = 0; i < fraction; ++i) t += char('0' + in.ConsumeIntegralInRange(0, 9));
        }
        if (in.ConsumeBool()) t += "e" + std::to_string(in.ConsumeIntegralInRange(-400, 400));
        Value v;
        if (!framework::ParseNumberText(t, v)) std::abort();
        return v;
      }
    }
  }

  Value value(const Type& t, int depth) {
    int state = in.ConsumeIntegralInRange(0, 19);
    if (state == 0 || --budget < 0) return Value::Null();
    if (state == 1) return Value::Unknown();
    switch (t.kind()) {
      case Type::Kind::String: return Value::String(randomString(in));
      case Type::Kind::Number: return number();
      case Type::Kind::Bool: return Value::Bool(in.ConsumeBool());
      case Type::Kind::List: {
        std::vector<Value> elems;
        // Now and then 17 items, past the fixarray header.
        int n = in.ConsumeIntegralInRange(0, 15) == 0 ? 17 : in.ConsumeIntegralInRange(0, depth > 0 ? 4 : 1);
        for (int i = 0; i < n; ++i) elems.push_back(value(t.elem(), depth - 1));
        return Value::List(std::move(elems));
      }
      case Type::Kind::Map: {
        std::vector<std::pair<std::string, Value>> entries;
        std::set<std::string> keys;
        int n = in.ConsumeIntegralInRange(0, depth > 0 ? 4 : 1);
        for (int i = 0; i < n; ++i) {
          std::string k = randomString(in, true);
          if (keys.insert(k).second) entries.emplace_back(k, value(t.elem(), depth - 1));
        }
        return Value::Map(std::move(entries));
      }
      case Type::Kind::Object: {
        std::vector<Value> attrs;
        for (size_t i = 0; i < t.attrCount(); ++i) attrs.push_back(value(t.attrType(i), depth - 1));
        return Value::Object(std::move(attrs));
      }
    }
    return Value::Null();
  }
};

// A few changes to bytes: a byte replaced, put in or taken out.
std::string mutate(FuzzedDataProvider& in, std::string data) {
  const uint8_t kCodes[] = {0xc0, 0xc2, 0xc3, 0xc4, 0xcc, 0xcf, 0xd0, 0xd3, 0xca, 0xcb, 0xd4, 0xc7, 0xd9, 0xda,
                            0x80, 0x81, 0x8f, 0x90, 0x91, 0xdc, 0xde, 0xa0, 0xa1, 0x00, 0xff, '"',  '\\', '{',
                            '}',  '[',  ']',  ',',  ':',  'e',  'p',  '-',  '.',  '0',  '9',  'u',  ' '};
  int n = in.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < n && !data.empty(); ++i) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, data.size() - 1);
    char c = in.ConsumeBool() ? char(kCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)])
                              : char(in.ConsumeIntegral<uint8_t>());
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: data[at] = c; break;
      case 1: data.insert(at, 1, c); break;
      default: data.erase(at, 1); break;
    }
  }
  return data;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The C++ refused a number text with a binary exponent ("1p3"), which cty reads.
bool binaryExponent(const Verdict& v) {
  size_t end = v.detail.find("\" is not a number");
  size_t start = v.detail.rfind('"', end == std::string::npos ? 0 : end - 1);
  if (end == std::string::npos || start == std::string::npos) return false;
  return v.detail.find_first_of("pP", start) < end;
}

// The differences the codec keeps, and nothing else.
bool acceptable(const Verdict& v, const std::string& format) {
  if (v.verdict == "agree" || v.verdict == "both-refused" || v.verdict == "nfc") return true;
  if (v.verdict == "cpp-refused")
    return contains(v.detail, "(cty ignores them)") || contains(v.detail, "cty reads the first and ignores the rest") ||
           contains(v.detail, "duplicate map key") || contains(v.detail, "map keys must be strings") ||
           contains(v.detail, "truncated extension") || binaryExponent(v);
  if (v.verdict == "cty-refused") return format == "json" && contains(v.detail, "unsupported attribute");
  return false;
}

[[noreturn]] void found(const char* what, const Type& t, const Value& v, const std::string& detail) {
  std::fprintf(stderr, "codec and cty disagree: %s\ntype %s\nvalue %s\n%s\n", what, t.JSON().c_str(),
               oracle::Describe(v, t).c_str(), detail.c_str());
  std::abort();
}

void check(const char* what, const Verdict& v, const std::string& format, const Type& t, const Value& value) {
  if (!acceptable(v, format)) found(what, t, value, v.verdict + ": " + v.detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static oracle::CtyOracle* cty = new oracle::CtyOracle();  // one for the whole run
  FuzzedDataProvider in(data, size);
  Walk walk{in};
  Type t = walk.type(in.ConsumeIntegralInRange(0, 3));
  Value v = walk.value(t, 4);

  oracle::EncodeVerdict e = oracle::JudgeEncode(*cty, v, t);
  if (e.msgpack == "nfc") return 0;  // map keys that are one key in NFC: cty cannot hold the value
  if (e.msgpack != "agree") found("cty reads the C++'s msgpack otherwise", t, v, e.detail);
  if (e.json != "agree" && e.json != "both-refused" && e.json != "float64-digits")
    found("cty reads the C++'s JSON otherwise", t, v, e.json + ": " + e.detail);

  check("the C++ reads cty's msgpack otherwise", oracle::JudgeDecode(*cty, "msgpack", t, e.ctyMsgpack), "msgpack", t,
        v);
  if (!e.ctyJSON.empty())
    check("the C++ reads cty's JSON otherwise", oracle::JudgeDecode(*cty, "json", t, e.ctyJSON), "json", t, v);

  // The C++ reads its own bytes as it wrote them.
  std::string own = framework::EncodeMsgpack(v, t);
  Value back;
  std::string err;
  if (!framework::DecodeMsgpack(own, t, back, err) || !back.Equal(v)) found("the C++ misreads its msgpack", t, v, err);

  // Changed bytes, read by both.
  bool json = !e.ctyJSON.empty() && in.ConsumeBool();
  std::string changed = mutate(in, json ? e.ctyJSON : own);
  const std::string format = json ? "json" : "msgpack";
  Verdict m = oracle::JudgeDecode(*cty, format, t, changed);
  if (!acceptable(m, format)) {
    std::string hex;
    for (unsigned char c : changed) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    found("changed bytes read otherwise", t, v, format + " " + hex + "\n" + m.verdict + ": " + m.detail);
  }
  return 0;
}
