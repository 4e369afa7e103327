// The codec held against Terraform's value library (cty, through tests/oracle/cty): what each makes
// of the same bytes, and how each writes the same value. A row expects "agree" or "both-refused"
// unless the codec keeps a difference on purpose; then the row says why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cty_oracle.h"

namespace oracle {
namespace {

using framework::NumberForm;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

// A msgpack string header and its text.
std::string str(std::string_view s) {
  std::string out;
  if (s.size() < 32) {
    out += char(0xa0 | s.size());
  } else {
    out += bytes({0xd9, int(s.size())});
  }
  return out + std::string(s);
}

std::string float64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s = "\xcb";
  for (int i = 7; i >= 0; --i) s += char((bits >> (8 * i)) & 0xff);
  return s;
}

std::string float32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  std::string s = "\xca";
  for (int i = 3; i >= 0; --i) s += char((bits >> (8 * i)) & 0xff);
  return s;
}

class CtyOracleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { oracle_ = new CtyOracle(); }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  static CtyOracle* oracle_;
};
CtyOracle* CtyOracleTest::oracle_ = nullptr;

// Differences the codec keeps, and why.
const char* const kTrailing =
    "Terraform sends one value per field, so bytes after it mean a broken request: the codec refuses "
    "them, cty ignores them";
const char* const kNFC =
    "cty holds strings in Unicode NFC, so Terraform sends nothing else and normalises what the plugin "
    "sends; the codec keeps the bytes it is given, as the Go plugin framework does";
const char* const kNFCKeys =
    "cty merges map keys that are equal in NFC and keeps one of their values at random; Terraform never "
    "sends such a map, and the codec keeps both";
const char* const kBinaryExponent =
    "a binary exponent (\"1p3\" is 8) is a quirk of Go's big.Float parser that no writer of Terraform "
    "values produces; the codec reads decimal notation only";
const char* const kDuplicateKeys =
    "cty keeps the last of duplicate map keys; Terraform never writes a key twice, and the codec refuses the "
    "ambiguity";
const char* const kIntegerKey =
    "cty reads a map key that is no string (an integer, nil) as \"\", dropping its own error; Terraform never "
    "writes one, and the codec refuses it";
const char* const kUnknownProperty =
    "a stored state may hold properties of another version of the schema; the codec ignores them, as the Go "
    "plugin framework does, where cty refuses them";
const char* const kTruncated =
    "cty reads an extension as an unknown value whether or not its bytes are all there (it ignores the "
    "error of skipping them); the codec refuses data cut short";
const char* const kNotJSON = "cty reads the first JSON value and ignores what follows, valid or not";

struct DecodeCase {
  std::string name;
  Type type;
  std::string input;
  std::string want = "agree";
  std::string why = "";  // a difference kept on purpose
};

void runDecode(CtyOracle& o, const char* format, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    bool same = c.want == "agree" || c.want == "both-refused";
    EXPECT_EQ(same, c.why.empty()) << c.name << ": a difference is kept with its reason, and only then";
    Verdict v = JudgeDecode(o, format, c.type, c.input);
    std::printf("%-8s %-40s %-13s %s\n", format, c.name.c_str(), v.verdict.c_str(), v.detail.c_str());
    EXPECT_EQ(v.verdict, c.want) << format << " " << c.name << ": " << v.detail;
  }
}

TEST_F(CtyOracleTest, MsgpackNumbers) {
  Type n = Type::Number();
  double inf = std::numeric_limits<double>::infinity();
  std::vector<DecodeCase> cases = {
      {"positive fixint", n, bytes({0x07})},
      {"negative fixint", n, bytes({0xe0})},
      {"uint8", n, bytes({0xcc, 0xc8})},
      {"uint16", n, bytes({0xcd, 0x01, 0x00})},
      {"uint32", n, bytes({0xce, 0xff, 0xff, 0xff, 0xff})},
      {"uint64 INT64_MAX", n, bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"uint64 2^63", n, bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"uint64 max", n, bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"int8", n, bytes({0xd0, 0x80})},
      {"int16", n, bytes({0xd1, 0x80, 0x00})},
      {"int32", n, bytes({0xd2, 0x80, 0, 0, 0})},
      {"int64 min", n, bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"float64", n, float64(1.5)},
      {"float64 -0", n, float64(-0.0)},
      {"float64 +inf", n, float64(inf)},
      {"float64 -inf", n, float64(-inf)},
      {"float64 NaN", n, float64(std::nan("")), "both-refused"},
      {"float64 subnormal", n, float64(5e-324)},
      {"float64 max", n, float64(1.7976931348623157e308)},
      {"float64 0.1", n, float64(0.1)},
      {"float64 2^63", n, float64(9223372036854775808.0)},
      {"float64 1e300", n, float64(1e300)},
      {"float32", n, float32(1.5f)},
      {"float32 0.1", n, float32(0.1f)},
      {"float32 NaN", n, float32(std::nanf("")), "both-refused"},
      {"float32 inf", n, float32(float(inf))},
      {"text 0.1", n, str("0.1")},
      {"text 42", n, str("42")},
      {"text -0", n, str("-0")},
      {"text 1e3", n, str("1e3")},
      {"text 1E+3", n, str("1E+3")},
      {"text 1e400", n, str("1e400")},
      {"text 1e-400", n, str("1e-400")},
      {"text 30 digits", n, str("123456789012345678901234567890")},
      {"text 0.30000000000000000001", n, str("0.30000000000000000001")},
      {"text +5", n, str("+5")},
      {"text .5", n, str(".5")},
      {"text 5.", n, str("5.")},
      {"text .", n, str("."), "both-refused"},
      {"text empty", n, str(""), "both-refused"},
      {"text leading space", n, str(" 1"), "both-refused"},
      {"text trailing space", n, str("1 "), "both-refused"},
      {"text Inf", n, str("Inf")},
      {"text -Inf", n, str("-Inf")},
      {"text inf", n, str("inf")},
      {"text +inf", n, str("+inf")},
      {"text INF", n, str("INF"), "both-refused"},
      {"text Infinity", n, str("Infinity"), "both-refused"},
      {"text NaN", n, str("NaN"), "both-refused"},
      {"text 0x10", n, str("0x10"), "both-refused"},
      {"text 1p3", n, str("1p3"), "cpp-refused", kBinaryExponent},
      {"text 1.5P-1", n, str("1.5P-1"), "cpp-refused", kBinaryExponent},
      {"text 1_000", n, str("1_000"), "both-refused"},
      {"text 1e", n, str("1e"), "both-refused"},
      {"text --1", n, str("--1"), "both-refused"},
      {"text 007", n, str("007")},
      {"text INT64_MAX", n, str("9223372036854775807")},
      {"text INT64_MIN", n, str("-9223372036854775808")},
      {"text below INT64_MIN", n, str("-9223372036854775809")},
      {"text huge exponent", n, str("1e99999999999"), "both-refused"},
      {"text tiny exponent", n, str("1e-99999999999"), "both-refused"},
      {"text 200 digits", n, str(std::string(200, '7'))},
      {"text 1e1000000000", n, str("1e1000000000")},
      {"text 1e-1000000000", n, str("1e-1000000000")},
      {"text below the largest exponent", n, str("1e646456990")},
      {"text beyond the largest float", n, str("1e646456995")},
      {"text below the smallest float", n, str("1e-646456995")},
      {"text at the largest exponent", n, str("1e2147483646")},
      {"text beyond the largest exponent", n, str("1e2147483647"), "both-refused"},
      {"text at the smallest exponent", n, str("1e-2147483649")},
      {"text beyond the smallest exponent", n, str("1e-2147483650"), "both-refused"},
      {"text beyond the largest exponent by its digits", n, str("100e2147483644"), "both-refused"},
      {"text back in range by its fraction", n, str("0.001e2147483648")},
      {"text long digits, large exponent", n, str(std::string(60, '9') + "e646456930")},
      {"text zero, huge exponent", n, str("0e99999999999")},
      {"text exponent past int64", n, str("0e9223372036854775808"), "both-refused"},
      {"bin8 text", n, bytes({0xc4, 0x02, '1', '2'})},
      {"nil", n, bytes({0xc0})},
      {"unknown", n, bytes({0xd4, 0x00, 0x00})},
      {"unknown, refined", n, bytes({0xc7, 0x03, 0x0c, 0x81, 0x01, 0xc2})},
      {"extension of another type", n, bytes({0xd5, 0x05, 0xab, 0xcd})},
      {"extension cut short", n, bytes({0xd4, 0x00}), "cpp-refused", kTruncated},
      {"extension cut short in a list", Type::List(n), bytes({0x91, 0xc7, 0x05, 0x0c, 0x81}), "cpp-refused",
       kTruncated},
      {"bool", n, bytes({0xc3}), "both-refused"},
      {"truncated uint16", n, bytes({0xcd, 0x01}), "both-refused"},
      {"two values", n, bytes({0x01, 0x02}), "cpp-refused", kTrailing},
      {"empty", n, "", "both-refused"},
  };
  runDecode(*oracle_, "msgpack", cases);
}

TEST_F(CtyOracleTest, MsgpackStrings) {
  Type s = Type::String();
  std::vector<DecodeCase> cases = {
      {"ascii", s, str("quillbay")},
      {"NFC e-acute", s, str("\xc3\xa9")},
      {"e + combining acute", s, str("e\xcc\x81"), "nfc", kNFC},
      {"combining marks out of order", s, str("a\xcc\x81\xcc\xa3"), "nfc", kNFC},
      {"Hangul jamo", s, str("\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"), "nfc", kNFC},
      {"Angstrom sign", s, str("\xe2\x84\xab"), "nfc", kNFC},
      {"composition exclusion", s, str("\xe0\xa5\x98"), "nfc", kNFC},
      {"emoji ZWJ sequence", s, str("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb")},
      {"NUL", s, str(std::string("a\0b", 3))},
      {"BOM", s, str("\xef\xbb\xbfx")},
      {"noncharacter U+FFFE", s, str("\xef\xbf\xbe")},
      {"invalid byte", s, str("a\xff")},
      {"overlong NUL", s, str("\xc0\x80")},
      {"surrogate", s, str("\xed\xa0\x80")},
      {"past U+10FFFF", s, str("\xf4\x90\x80\x80")},
      {"lone continuation", s, str("\x80")},
      {"truncated sequence", s, str("\xe2\x82")},
      {"combining after invalid", s, str("\xff\xcc\x81")},
      {"str8", s, bytes({0xd9, 0x01, 'x'})},
      {"str16", s, bytes({0xda, 0x00, 0x01, 'x'})},
      {"str32", s, bytes({0xdb, 0x00, 0x00, 0x00, 0x01, 'x'})},
      {"bin8", s, bytes({0xc4, 0x01, 'x'})},
      {"bin16", s, bytes({0xc5, 0x00, 0x01, 'x'})},
      {"bin32", s, bytes({0xc6, 0x00, 0x00, 0x00, 0x01, 'x'})},
      {"integer", s, bytes({0x05}), "both-refused"},
      {"truncated", s, bytes({0xa3, 'a'}), "both-refused"},
  };
  runDecode(*oracle_, "msgpack", cases);
}

TEST_F(CtyOracleTest, MsgpackCollectionsAndObjects) {
  Type b = Type::Bool();
  Type l = Type::List(Type::String());
  Type m = Type::Map(Type::Number());
  Type o = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  Type lo = Type::List(o);
  std::vector<DecodeCase> cases = {
      {"bool true", b, bytes({0xc3})},
      {"bool false", b, bytes({0xc2})},
      {"bool from integer", b, bytes({0x01}), "both-refused"},
      {"bool from string", b, str("true"), "both-refused"},
      {"empty list", l, bytes({0x90})},
      {"list", l, bytes({0x92, 0xa1, 'x', 0xc0})},
      {"list with unknown", l, bytes({0x91, 0xd4, 0x00, 0x00})},
      {"array16 list", l, bytes({0xdc, 0x00, 0x01, 0xa1, 'x'})},
      {"list of wrong elements", l, bytes({0x91, 0x01}), "both-refused"},
      {"list from map", l, bytes({0x80}), "both-refused"},
      {"empty map", m, bytes({0x80})},
      {"map", m, bytes({0x82, 0xa1, 'b', 0x02, 0xa1, 'a', 0x01})},
      {"map16", m, bytes({0xde, 0x00, 0x01, 0xa1, 'a', 0x01})},
      {"map with duplicate keys", m, bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}), "cpp-refused", kDuplicateKeys},
      {"map with integer key", m, bytes({0x81, 0x01, 0x01}), "cpp-refused", kIntegerKey},
      {"map with nil key", m, bytes({0x81, 0xc0, 0x01}), "cpp-refused", kIntegerKey},
      {"map with bin key", m, bytes({0x81, 0xc4, 0x01, 'a', 0x01})},
      {"map keys equal in NFC", m, bytes({0x82, 0xa2, 0xc3, 0xa9, 0x01, 0xa3, 'e', 0xcc, 0x81, 0x02}), "nfc", kNFCKeys},
      {"map with non-NFC key", m, bytes({0x81, 0xa3, 'e', 0xcc, 0x81, 0x02}), "nfc", kNFC},
      {"object", o, bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0x01})},
      {"object, attributes reversed", o, bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0xa1, 'x'})},
      {"object with nulls", o, bytes({0x82, 0xa1, 'a', 0xc0, 0xa1, 'b', 0xc0})},
      {"object missing an attribute", o, bytes({0x81, 0xa1, 'a', 0xa1, 'x'}), "both-refused"},
      {"object from an empty map", o, bytes({0x80}), "both-refused"},
      {"object with an extra attribute", o, bytes({0x83, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0x01, 0xa1, 'c', 0x01}),
       "both-refused"},
      {"object with an unknown attribute", o, bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'z', 0x01}), "both-refused"},
      {"object with a duplicate attribute", o, bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'a', 0xa1, 'y'}),
       "both-refused"},
      {"object with a bin attribute name", o, bytes({0x82, 0xc4, 0x01, 'a', 0xa1, 'x', 0xa1, 'b', 0x01})},
      {"object with an integer attribute name", o, bytes({0x82, 0x01, 0xa1, 'x', 0xa1, 'b', 0x01}), "both-refused"},
      {"object followed by more", o, bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0x01, 0xc0}), "cpp-refused",
       kTrailing},
      {"unknown object", o, bytes({0xd4, 0x00, 0x00})},
      {"list of objects", lo, bytes({0x91, 0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0x01})},
      {"list of objects, one null", lo, bytes({0x91, 0xc0})},
  };
  runDecode(*oracle_, "msgpack", cases);
}

TEST_F(CtyOracleTest, JSON) {
  Type o = Type::Object({{"s", Type::String()}, {"n", Type::Number()}, {"b", Type::Bool()}});
  Type l = Type::List(Type::String());
  Type m = Type::Map(Type::String());
  Type n = Type::Number();
  Type s = Type::String();
  Type b = Type::Bool();
  std::vector<DecodeCase> cases = {
      {"object", o, R"({"s":"x","n":1,"b":true})"},
      {"object, missing attributes", o, R"({"s":"x"})"},
      {"object, unknown attribute", o, R"({"s":"x","gone":1})", "cty-refused", kUnknownProperty},
      {"object, duplicate attribute", o, R"({"s":"x","s":"y"})"},
      {"object with spaces", o, " { \"s\" : \"x\" , \"n\" : 1 } "},
      {"null", o, "null"},
      {"object followed by more", o, R"({"s":"x"} x)", "cpp-refused", kNotJSON},
      {"two objects", o, R"({"s":"x"}{"s":"y"})", "cpp-refused", kNotJSON},
      {"not JSON", o, "{", "both-refused"},
      {"white space only", o, " \n", "both-refused"},
      {"a byte order mark first", o, "\xef\xbb\xbf{}", "both-refused"},
      {"empty", o, "", "both-refused"},
      {"number", n, "12"},
      {"number -0", n, "-0"},
      {"number 0.1", n, "0.1"},
      {"number 1e400", n, "1e400"},
      {"number 1e-400", n, "1e-400"},
      {"number with an exponent beyond Terraform's", n, "-8e826988239097", "both-refused"},
      {"number 30 digits", n, "123456789012345678901234567890"},
      {"number 0.30000000000000000001", n, "0.30000000000000000001"},
      {"number uint64 max", n, "18446744073709551615"},
      {"number 2^64", n, "18446744073709551616"},
      {"number 1.0", n, "1.0"},
      {"number 1E2", n, "1E2"},
      {"number with a plus", n, "+1", "both-refused"},
      {"number with a leading zero", n, "01", "cpp-refused", kNotJSON},
      {"number from a string", n, R"("12")"},
      {"number from a string 0.1", n, R"("0.1")"},
      {"number from the string Inf", n, R"("Inf")"},
      {"number from the string 1p3", n, R"("1p3")", "cpp-refused", kBinaryExponent},
      {"number from a bad string", n, R"("x")", "both-refused"},
      {"number from a bool", n, "true", "both-refused"},
      {"number NaN", n, "NaN", "both-refused"},
      {"string", s, R"("x")"},
      {"string from a number", s, "1.50"},
      {"string from -0", s, "-0"},
      {"string from 1E2", s, "1E2"},
      {"string from a big number", s, "123456789012345678901234567890"},
      {"string from true", s, "true"},
      {"string from an array", s, "[]", "both-refused"},
      {"string, escapes", s, R"("a\"\\\/\b\f\n\r\t\u00e9")"},
      {"string, surrogate pair", s, R"("\ud83d\ude00")"},
      {"string, lone high surrogate", s, R"("\ud800")"},
      {"string, lone low surrogate", s, R"("\udc00x")"},
      {"string, high surrogate then a letter", s, R"("\ud800\u0041")"},
      {"string, invalid UTF-8", s, "\"a\xff\""},
      {"string, surrogate in UTF-8", s, "\"\xed\xa0\x80\""},
      {"string, not NFC", s, "\"e\xcc\x81\"", "nfc", kNFC},
      {"string, escaped not NFC", s, R"("e\u0301")", "nfc", kNFC},
      {"string, raw control character", s, "\"a\tb\"", "both-refused"},
      {"string, bad escape", s, R"("\x")", "both-refused"},
      {"bool", b, "true"},
      {"bool from the string true", b, R"("true")"},
      {"bool from the string 1", b, R"("1")"},
      {"bool from the string 0", b, R"("0")"},
      {"bool from the string True", b, R"("True")", "both-refused"},
      {"bool from a number", b, "1", "both-refused"},
      {"list", l, R"(["a",null,"b"])"},
      {"empty list", l, "[]"},
      {"list from an object", l, "{}", "both-refused"},
      {"map", m, R"({"b":"2","a":"1"})"},
      {"map, duplicate keys", m, R"({"a":"1","a":"2"})"},
      {"map, keys equal in NFC", m, "{\"\xc3\xa9\":\"1\",\"e\xcc\x81\":\"2\"}", "nfc", kNFCKeys},
      {"empty map", m, "{}"},
      {"deep nesting under an unknown attribute", o, R"({"gone":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})", "cty-refused",
       kUnknownProperty},
  };
  runDecode(*oracle_, "json", cases);
}

const char* const kFloatDigits =
    "cty writes a float64 in JSON with the shortest digits within half an ulp on either side (Go's "
    "big.Float), not within the float64's own rounding interval, which is narrower below a power of two "
    "and for subnormals; the codec writes the shortest digits that read back as the float64 (Go's "
    "strconv), and the oracle checks that they do. Terraform writes state itself: the codec's JSON writer "
    "serves tests only";

struct EncodeCase {
  std::string name;
  Type type;
  Value value;
  std::string wantJSON = "agree";
  std::string why = "";
};

// Each value written by the C++ reads (in cty) as cty's own writing of it, and cty's writing reads
// (in the C++) as the value cty holds.
void runEncode(CtyOracle& o, const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    bool same = c.wantJSON == "agree" || c.wantJSON == "both-refused";
    EXPECT_EQ(same, c.why.empty()) << c.name << ": a difference is kept with its reason, and only then";
    EncodeVerdict e = JudgeEncode(o, c.value, c.type);
    std::printf("%-40s msgpack %-8s json %-13s %s\n", c.name.c_str(), e.msgpack.c_str(), e.json.c_str(),
                e.detail.c_str());
    EXPECT_EQ(e.msgpack, "agree") << c.name << ": " << e.detail;
    EXPECT_EQ(e.json, c.wantJSON) << c.name << ": " << e.detail;
    Verdict back = JudgeDecode(o, "msgpack", c.type, e.ctyMsgpack);
    EXPECT_EQ(back.verdict, "agree") << c.name << ", cty's msgpack: " << back.detail;
    if (!e.ctyJSON.empty()) {
      back = JudgeDecode(o, "json", c.type, e.ctyJSON);
      EXPECT_EQ(back.verdict, "agree") << c.name << ", cty's JSON " << e.ctyJSON << ": " << back.detail;
    }
  }
}

TEST_F(CtyOracleTest, WritingValues) {
  Type n = Type::Number();
  Type s = Type::String();
  double inf = std::numeric_limits<double>::infinity();
  Type item = Type::Object({{"name", s}, {"n", n}, {"tags", Type::List(s)}});
  Type state = Type::Object({{"id", s}, {"items", Type::List(item)}, {"prices", Type::Map(n)}, {"on", Type::Bool()}});
  std::vector<EncodeCase> cases = {
      {"zero", n, Value::Int(0)},
      {"INT64_MIN", n, Value::Int(std::numeric_limits<int64_t>::min())},
      {"INT64_MAX", n, Value::Int(std::numeric_limits<int64_t>::max())},
      {"float 1.5", n, Value::Float(1.5)},
      {"float 0.1", n, Value::Float(0.1)},
      {"float -0", n, Value::Float(-0.0)},
      {"float 3.0", n, Value::Float(3.0)},
      {"float 2^63", n, Value::Float(9223372036854775808.0)},
      {"float 1e21", n, Value::Float(1e21)},
      {"float 1e300", n, Value::Float(1e300)},
      {"float subnormal", n, Value::Float(5e-324), "float64-digits", kFloatDigits},
      {"float power of two", n, Value::Float(-0x1p-875), "float64-digits", kFloatDigits},
      {"float max", n, Value::Float(std::numeric_limits<double>::max())},
      {"float +inf", n, Value::Float(inf), "both-refused"},
      {"float -inf", n, Value::Float(-inf), "both-refused"},
      {"text 0.1", n, Value::NumberText("0.1")},
      {"text 2^63", n, Value::NumberText("9223372036854775808")},
      {"text 1.50", n, Value::NumberText("1.50")},
      {"text +5.5", n, Value::NumberText("+5.5")},
      {"text .5", n, Value::NumberText(".5")},
      {"text 5.", n, Value::NumberText("5.")},
      {"text -0.0", n, Value::NumberText("-0.0")},
      {"text 1e400", n, Value::NumberText("1e400")},
      {"text -1.5e-400", n, Value::NumberText("-1.5e-400")},
      {"text 1e5000", n, Value::NumberText("1e5000")},
      {"text 60 digits", n, Value::NumberText("0." + std::string(59, '3') + "1")},
      {"empty string", s, Value::String("")},
      {"NFC", s, Value::String("\xc3\xa9")},
      {"not NFC", s, Value::String("e\xcc\x81")},
      {"invalid UTF-8", s,
       Value::String("a\xff"
                     "b")},
      {"surrogate in UTF-8", s, Value::String("\xed\xa0\x80")},
      {"controls and NUL", s, Value::String(std::string("\x01\x1f\x7f\0\n\t", 6))},
      {"HTML characters", s, Value::String("<a href=\"x\">&</a>")},
      {"line and paragraph separators", s, Value::String("\xe2\x80\xa8\xe2\x80\xa9")},
      {"BOM", s, Value::String("\xef\xbb\xbf")},
      {"64 KiB + 1", s, Value::String(std::string(65537, 'q'))},
      {"null", state, Value::Null()},
      {"unknown", s, Value::Unknown(), "both-refused"},
      {"unknown, refined", s, Value::Unknown(bytes({0xc7, 0x03, 0x0c, 0x81, 0x01, 0xc2})), "both-refused"},
      {"empty list", Type::List(s), Value::List({})},
      {"list with a null", Type::List(s), Value::List({Value::String("a"), Value::Null()})},
      {"list with an unknown", Type::List(s), Value::List({Value::Unknown()}), "both-refused"},
      {"empty map", Type::Map(n), Value::Map({})},
      {"map with keys to escape", Type::Map(n),
       Value::Map({{"\"q\"", Value::Int(1)}, {"<&>", Value::Float(0.5)}, {"\xff", Value::Null()}})},
      {"map with a non-NFC key", Type::Map(n), Value::Map({{"e\xcc\x81", Value::Int(1)}})},
      {"state", state,
       Value::Object({Value::String("vps-1"),
                      Value::List({Value::Object({Value::NumberText("0.1"), Value::String("a"),
                                                  Value::List({Value::String("x"), Value::Null()})}),
                                   Value::Null()}),
                      Value::Bool(true), Value::Map({{"EUR", Value::Float(12.5)}, {"USD", Value::Int(13)}})})},
  };
  runEncode(*oracle_, cases);
}

}  // namespace
}  // namespace oracle
