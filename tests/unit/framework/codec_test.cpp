#include <gtest/gtest.h>

#include "framework/codec.h"
#include "support/bytes.h"

namespace framework {
namespace {

using unit::bytes;

Value decodeOK(const std::string& data, const Type& t) {
  Value v;
  std::string err;
  EXPECT_TRUE(DecodeMsgpack(data, t, v, err)) << err;
  return v;
}

TEST(Msgpack, NumbersInEveryFormKeepTheirValue) {
  // clang-format off
  struct Case {
    std::string data;
    NumberForm form;
    int64_t i;
    std::string text;
  } cases[] = {
      {bytes({0x07}), NumberForm::Int, 7, ""},
      {bytes({0xff}), NumberForm::Int, -1, ""},
      {bytes({0xcc, 0xc8}), NumberForm::Int, 200, ""},
      {bytes({0xcd, 0x01, 0x00}), NumberForm::Int, 256, ""},
      {bytes({0xce, 0x00, 0x01, 0x00, 0x00}), NumberForm::Int, 65536, ""},
      {bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), NumberForm::Int, INT64_MAX, ""},
      {bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}), NumberForm::Text, 0, "9223372036854775808"},
      {bytes({0xd0, 0x80}), NumberForm::Int, -128, ""},
      {bytes({0xd1, 0xff, 0x00}), NumberForm::Int, -256, ""},
      {bytes({0xd2, 0xff, 0xff, 0xff, 0x00}), NumberForm::Int, -256, ""},
      {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), NumberForm::Int, INT64_MIN, ""},
      {bytes({0xa3, '0', '.', '1'}), NumberForm::Text, 0, "0.1"},
      {bytes({0xa2, '4', '2'}), NumberForm::Int, 42, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Value v = decodeOK(c.data, Type::Number());
    ASSERT_TRUE(v.IsKnown());
    EXPECT_EQ(v.numberForm(), c.form);
    if (c.form == NumberForm::Int) {
      EXPECT_EQ(v.AsInt(), c.i);
    } else {
      EXPECT_EQ(v.raw(), c.text);
    }
    // What goes back out is the same number: a decimal text stays a text.
    Value again = decodeOK(EncodeMsgpack(v, Type::Number()), Type::Number());
    EXPECT_TRUE(again.Equal(v));
    EXPECT_EQ(again.numberForm(), c.form);
  }
}

TEST(Msgpack, FloatsAndBadNumbers) {
  Value f = decodeOK(bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), Type::Number());
  EXPECT_EQ(f.numberForm(), NumberForm::Float);
  EXPECT_EQ(f.AsFloat(), 1.5);
  EXPECT_EQ(EncodeMsgpack(f, Type::Number()), bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}));
  Value f32 = decodeOK(bytes({0xca, 0x3f, 0xc0, 0, 0}), Type::Number());
  EXPECT_EQ(f32.AsFloat(), 1.5);

  Value v;
  std::string err;
  EXPECT_FALSE(DecodeMsgpack(bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1}), Type::Number(), v, err));  // NaN
  EXPECT_FALSE(DecodeMsgpack(bytes({0xa3, 'a', 'b', 'c'}), Type::Number(), v, err));
  EXPECT_FALSE(DecodeMsgpack(bytes({0xcd, 0x01}), Type::Number(), v, err));  // truncated
}

TEST(Msgpack, IntegersAreWrittenInTheMostCompactForm) {
  // clang-format off
  struct Case {
    int64_t i;
    std::string want;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7f})},
      {128, bytes({0xcc, 0x80})},
      {65535, bytes({0xcd, 0xff, 0xff})},
      {4294967296, bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {-32, bytes({0xe0})},
      {-33, bytes({0xd0, 0xdf})},
      {-40000, bytes({0xd2, 0xff, 0xff, 0x63, 0xc0})},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(EncodeMsgpack(Value::Int(c.i), Type::Number()), c.want) << c.i;
}

TEST(Msgpack, UnknownsKeepTheirRefinements) {
  Type t = Type::String();
  Value plain = decodeOK(bytes({0xd4, 0x00, 0x00}), t);
  EXPECT_TRUE(plain.IsUnknown());
  EXPECT_EQ(EncodeMsgpack(plain, t), bytes({0xd4, 0x00, 0x00}));

  // Unknown, known not to be null, in the ext8 and fixext forms.
  for (const std::string& refined :
       {bytes({0xc7, 0x03, 0x0c, 0x81, 0x01, 0xc2}), bytes({0xd6, 0x0c, 0x81, 0x01, 0xc2, 0xc0})}) {
    Value v = decodeOK(refined, t);
    EXPECT_TRUE(v.IsUnknown());
    EXPECT_EQ(EncodeMsgpack(v, t), refined);
  }
  Value v;
  std::string err;
  EXPECT_FALSE(DecodeMsgpack(bytes({0xc7, 0x09, 0x0c, 0x81}), t, v, err));  // truncated
}

TEST(Msgpack, ObjectsNullsAndCollections) {
  Type t = Type::Object({{"name", Type::String()},
                         {"tags", Type::List(Type::String())},
                         {"opts", Type::Map(Type::Number())},
                         {"on", Type::Bool()}});
  // Keys in any order, a null list, an empty map.
  std::string data = bytes({0x84, 0xa2, 'o', 'n', 0xc3, 0xa4, 't', 'a', 'g', 's', 0xc0, 0xa4,
                            'o',  'p',  't', 's', 0x80, 0xa4, 'n', 'a', 'm', 'e', 0xa1, 'x'});
  Value v = decodeOK(data, t);
  EXPECT_EQ(v.attr(t.attrIndex("name")).AsString(), "x");
  EXPECT_TRUE(v.attr(t.attrIndex("tags")).IsNull());
  EXPECT_TRUE(v.attr(t.attrIndex("opts")).IsKnown());
  EXPECT_TRUE(v.attr(t.attrIndex("opts")).items().empty());
  EXPECT_TRUE(v.attr(t.attrIndex("on")).AsBool());
  // Written back with every attribute, sorted by name.
  std::string out = EncodeMsgpack(v, t);
  EXPECT_EQ(out, bytes({0x84, 0xa4, 'n', 'a', 'm', 'e',  0xa1, 'x', 0xa2, 'o', 'n', 0xc3,
                        0xa4, 'o',  'p', 't', 's', 0x80, 0xa4, 't', 'a',  'g', 's', 0xc0}));

  std::string err;
  Value bad;
  EXPECT_FALSE(DecodeMsgpack(bytes({0x81, 0xa3, 'z', 'z', 'z', 0xc0}), t, bad, err));
  EXPECT_NE(err.find("zzz"), std::string::npos);
  EXPECT_FALSE(DecodeMsgpack(bytes({0x81, 0xa4, 'n', 'a', 'm', 'e', 0x05}), t, bad, err));
  EXPECT_NE(err.find("name"), std::string::npos);
  EXPECT_FALSE(DecodeMsgpack(data + "x", t, bad, err));
}

// The values of one request are bounded: a count claimed by the data must fit in what is left of
// the data and of the request's budget before anything is allocated for it. (A list of 20 MB of
// nulls took more than 3 GB when each claimed element was allocated first.)
TEST(Msgpack, DecodedValuesAreBoundedByTheDataAndTheBudget) {
  // A list header (array 32) of n elements, then the elements' bytes.
  auto list = [](uint32_t n, const std::string& elems) {
    return bytes({0xdd, int(n >> 24), int(n >> 16 & 0xff), int(n >> 8 & 0xff), int(n & 0xff)}) + elems;
  };
  auto nulls = [](size_t n) { return std::string(n, char(0xc0)); };
  const Type strings = Type::List(Type::String());
  const Type nested = Type::List(strings);
  // clang-format off
  struct Case {
    const char* name;
    std::string data;
    Type type;
    size_t budget;
    std::string err;  // empty: decodes
  } cases[] = {
      {"a list of nulls within the budget", list(999, nulls(999)), strings, 1000, ""},
      {"a list of nulls one past the budget", list(1000, nulls(1000)), strings, 1000,
       "the request holds more than 1000 values, more than the provider reads in one request"},
      {"20 MB of nulls, at the default budget", list(20 << 20, nulls(20 << 20)), strings, kMaxDecodedValues,
       "the request holds more than 262144 values, more than the provider reads in one request"},
      {"a list claiming more elements than bytes", list(0x7fffffff, nulls(8)), strings, kMaxDecodedValues,
       "a list of 2147483647 elements is longer than the data"},
      {"a map claiming more entries than bytes", bytes({0xdf, 0x00, 0x01, 0x00, 0x00, 0xa1, 'k', 0xc0}),
       Type::Map(Type::String()), kMaxDecodedValues, "a map of 65536 entries is longer than the data"},
      {"nested lists within the budget", list(2, list(400, nulls(400)) + list(400, nulls(400))), nested, 1000, ""},
      {"nested lists over the budget together", list(2, list(600, nulls(600)) + list(600, nulls(600))), nested, 1000,
       "[1]: the request holds more than 1000 values, more than the provider reads in one request"},
  };
  // clang-format on
  for (auto& c : cases) {
    DecodeBudget budget(c.budget);
    Value v;
    std::string err;
    EXPECT_EQ(DecodeMsgpack(c.data, c.type, v, err, budget), c.err.empty()) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }

  // The values of one request share the budget: what one took, the next cannot.
  DecodeBudget budget(1000);
  Value v;
  std::string err;
  ASSERT_TRUE(DecodeMsgpack(list(600, nulls(600)), strings, v, err, budget)) << err;
  EXPECT_EQ(budget.Left(), 399u);
  EXPECT_FALSE(DecodeMsgpack(list(600, nulls(600)), strings, v, err, budget));
  // So does the JSON form.
  budget = DecodeBudget(10);
  EXPECT_TRUE(DecodeJSON("[null,null,null,null,null,null,null,null,null]", strings, v, err, budget)) << err;
  EXPECT_FALSE(DecodeJSON("[null]", strings, v, err, budget));
  EXPECT_EQ(err, "the request holds more than 10 values, more than the provider reads in one request");
}

TEST(JSONState, OlderSchemasAndNumbers) {
  Type t =
      Type::Object({{"id", Type::String()}, {"n", Type::Number()}, {"big", Type::Number()}, {"f", Type::Number()}});
  Value v;
  std::string err;
  ASSERT_TRUE(DecodeJSON(R"({"id":"a","gone":true,"n":42,"big":18446744073709551615,"f":0.5})", t, v, err)) << err;
  EXPECT_EQ(v.attr(t.attrIndex("id")).AsString(), "a");
  EXPECT_EQ(v.attr(t.attrIndex("n")).AsInt(), 42);
  EXPECT_EQ(v.attr(t.attrIndex("big")).raw(), "18446744073709551615");
  EXPECT_EQ(v.attr(t.attrIndex("f")).AsFloat(), 0.5);
  ASSERT_TRUE(DecodeJSON(R"({"id":"a"})", t, v, err));
  EXPECT_TRUE(v.attr(t.attrIndex("n")).IsNull());
  EXPECT_FALSE(DecodeJSON(R"({"id":[1]})", t, v, err));
  EXPECT_FALSE(DecodeJSON(R"({"id":)", t, v, err));
}

TEST(Value, EqualityOfStatesAndNumbers) {
  EXPECT_TRUE(Value::Unknown().Equal(Value::Unknown("\xd4\x0c\x00")));
  EXPECT_FALSE(Value::Unknown().Equal(Value::Null()));
  EXPECT_FALSE(Value::List({}).Equal(Value::Null()));
  EXPECT_TRUE(Value::Int(3).Equal(Value::Float(3.0)));
  EXPECT_TRUE(Value::NumberText("1.50").Equal(Value::NumberText("1.5")));
  // The smallest subnormal float64 is no zero, and 2^63 as a float64 is the integer 2^63.
  EXPECT_FALSE(Value::Float(5e-324).Equal(Value::Int(0)));
  EXPECT_TRUE(Value::Float(9223372036854775808.0).Equal(Value::NumberText("9223372036854775808")));
  EXPECT_FALSE(Value::Int(3).Equal(Value::Int(4)));
  EXPECT_TRUE(Value::Map({{"b", Value::Int(1)}, {"a", Value::Int(2)}})
                  .Equal(Value::Map({{"a", Value::Int(2)}, {"b", Value::Int(1)}})));
}

TEST(Msgpack, StringsAndCollectionsAtEveryHeaderSize) {
  // fixstr up to 31 bytes, then str8, str16 and str32 headers.
  const std::pair<size_t, std::string> headers[] = {{0, "\xa0"},
                                                    {31, "\xbf"},
                                                    {32, "\xd9\x20"},
                                                    {255, "\xd9\xff"},
                                                    {256, std::string("\xda\x01\x00", 3)},
                                                    {65536, std::string("\xdb\x00\x01\x00\x00", 5)}};
  for (const auto& [n, header] : headers) {
    std::string text(n, 'q');
    std::string wire = EncodeMsgpack(Value::String(text), Type::String());
    EXPECT_EQ(wire, header + text) << n;
    EXPECT_EQ(decodeOK(wire, Type::String()).AsString(), text) << n;
  }
  // fixarray up to 15 items, then array16 and array32; fixmap likewise.
  for (size_t n : {size_t(15), size_t(16), size_t(65535), size_t(65536)}) {
    std::vector<Value> items;
    for (size_t i = 0; i < n; ++i) items.push_back(Value::Bool(i % 2 == 1));
    Type t = Type::List(Type::Bool());
    std::string wire = EncodeMsgpack(Value::List(items), t);
    EXPECT_EQ(wire.size(), n + (n < 16 ? 1 : n <= 0xffff ? 3 : 5)) << n;
    Value back = decodeOK(wire, t);
    ASSERT_EQ(back.items().size(), n);
    EXPECT_TRUE(back.items()[n - 1].AsBool() == (n % 2 == 0));
  }
  std::vector<std::pair<std::string, Value>> entries;
  for (int i = 0; i < 20; ++i) entries.emplace_back("k" + std::to_string(100 + i), Value::Int(i));
  Type mt = Type::Map(Type::Number());
  std::string wire = EncodeMsgpack(Value::Map(entries), mt);
  EXPECT_EQ(wire.substr(0, 3), std::string("\xde\x00\x14", 3));
  Value m = decodeOK(wire, mt);
  ASSERT_EQ(m.keys().size(), 20u);
  EXPECT_EQ(m.keys()[19], "k119");
  EXPECT_EQ(m.items()[19].AsInt(), 19);
}

TEST(Msgpack, EncodingAppendsToWhatIsThere) {
  std::string out = "prefix";
  EncodeMsgpack(Value::String("x"), Type::String(), out);
  EncodeMsgpack(Value::Int(300), Type::Number(), out);
  EncodeMsgpack(Value::Null(), Type::Number(), out);
  EXPECT_EQ(out, std::string("prefix\xa1x\xcd\x01\x2c\xc0", 12));
  EXPECT_EQ(EncodeMsgpack(Value::Null(), Type::String()), "\xc0");
}

TEST(Msgpack, AFailedDecodeLeavesTheTargetAsItWas) {
  Type t = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  Value v = Value::String("kept");
  std::string err;
  EXPECT_FALSE(DecodeMsgpack(bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0xa1, 'y'}), t, v, err));
  EXPECT_EQ(v.AsString(), "kept");
  EXPECT_EQ(err, "b: \"y\" is not a number");
}

TEST(Value, NumbersReadInEveryForm) {
  EXPECT_EQ(Value::Int(-7).AsInt(), -7);
  EXPECT_EQ(Value::Int(-7).AsFloat(), -7.0);
  EXPECT_EQ(Value::Float(2.5).AsFloat(), 2.5);
  EXPECT_EQ(Value::Float(2.5).AsInt(), 0);
  EXPECT_EQ(Value::NumberText("0.1").AsFloat(), 0.1);
  EXPECT_EQ(Value::NumberText("0.1").AsInt(), 0);
  EXPECT_EQ(Value::String("s").AsInt(), 0);
  EXPECT_EQ(Value::String("s").AsFloat(), 0.0);
  EXPECT_EQ(Value::Null().AsFloat(), 0.0);
  Value d = decodeOK(bytes({0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}), Type::Number());
  EXPECT_EQ(d.numberForm(), NumberForm::Float);
  EXPECT_EQ(d.AsFloat(), 2.5);
}

TEST(Value, CopiesOfMapsAreIndependent) {
  Value m = Value::Map({{"b", Value::String("2")}, {"a", Value::String("1")}});
  Value c = m;
  EXPECT_TRUE(c.Equal(m));
  EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "b"}));
  c.items()[0] = Value::String("changed");
  EXPECT_EQ(m.items()[0].AsString(), "1");
  Value assigned = Value::Int(1);
  assigned = m;
  EXPECT_EQ(assigned.keys(), m.keys());
  Value moved = std::move(assigned);
  EXPECT_EQ(moved.keys(), m.keys());
  EXPECT_TRUE(Value::List({}).keys().empty());
  EXPECT_FALSE(Value::Map({}).Equal(Value::Map({{"a", Value::Null()}})));
}

}  // namespace
}  // namespace framework
