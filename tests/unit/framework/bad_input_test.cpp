// Requests from the client with values that cannot be read, through the gRPC service methods:
// each is answered with an error diagnostic that says what was wrong, and nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "framework/codec.h"
#include "framework/grpc_service.h"
#include "support/bytes.h"

namespace framework {
namespace {

using testing::HasSubstr;

struct recordModel {
  types::String ID, Name;
  types::Int64 TTL;
  types::List<types::String> Tags;
  types::Map<types::Int64> Options;
};
FRAMEWORK_MODEL(recordModel, (ID, "id"), (Name, "name"), (TTL, "ttl"), (Tags, "tags"), (Options, "options"))

// Checks its configuration by reading it whole, as the provider's resources do.
class recordResource : public Resource, public ResourceWithValidateConfig {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_record";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{.Attributes = {
                                        {"id", StringAttribute{.Computed = true}},
                                        {"name", StringAttribute{.Required = true}},
                                        {"ttl", Int64Attribute{.Optional = true}},
                                        {"tags", ListAttribute{.ElementType = Type::String(), .Optional = true}},
                                        {"options", MapAttribute{.ElementType = Int64Type(), .Optional = true}},
                                    }};
    // clang-format on
  }
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override {
    recordModel m;
    req.Config.Get(m, resp.Diagnostics);
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override { copy(req.Plan, resp); }
  void Read(const ReadRequest& req, ReadResponse& resp) override { copy(req.State, resp); }
  void Update(const UpdateRequest& req, UpdateResponse& resp) override { copy(req.Plan, resp); }
  void Delete(const DeleteRequest&, DeleteResponse&) override {}

 private:
  template <class Response>
  static void copy(const Data& from, Response& resp) {
    recordModel m;
    if (!from.Get(m, resp.Diagnostics)) return;
    m.ID = types::String::Known("r-1");
    resp.State.Set(m, resp.Diagnostics);
  }
};

class testProvider : public Provider {
 public:
  void Metadata(ProviderMetadataResponse& resp) override { resp.TypeName = "bad"; }
  void Schema(SchemaResponse& resp) override { resp.Schema.Attributes = {{"key", StringAttribute{.Optional = true}}}; }
  void Configure(const ProviderConfigureRequest&, ProviderConfigureResponse&) override {}
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<recordResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override { return {}; }
};

class BadInput : public testing::Test {
 protected:
  BadInput() : type(server.FindResource("bad_record")->type) {}

  // Every diagnostic as "severity summary: detail", one a line.
  template <class Response>
  static std::string text(const Response& resp) {
    std::string out;
    for (const auto& d : resp.diagnostics())
      out += std::string(d.severity() == tfplugin6::Diagnostic::ERROR ? "error " : "warning ") + d.summary() + ": " +
             d.detail() + "\n";
    return out;
  }

  // The msgpack of an object with the given attributes set (others null).
  std::string object(std::map<std::string, Value> attrs) {
    Value v = Value::NullObject(type);
    for (auto& [k, a] : attrs) v.attr(size_t(type.attrIndex(k))) = a;
    return EncodeMsgpack(v, type);
  }

  // The msgpack of an object with the given attributes written as given (others null): every
  // attribute is there, as Terraform writes objects.
  std::string rawObject(std::map<std::string, std::string> raw) {
    std::string out(1, char(0x80 | type.attrCount()));
    for (size_t i = 0; i < type.attrCount(); ++i) {
      out += char(0xa0 | type.attrName(i).size()) + type.attrName(i);
      auto it = raw.find(type.attrName(i));
      out += it == raw.end() ? std::string("\xc0") : it->second;
    }
    return out;
  }

  ProviderServer server{[] { return std::make_unique<testProvider>(); }};
  RequestContexts contexts;
  ProviderService service{server, contexts};
  grpc::ServerContext sc;
  Type type;
};

using unit::bytes;

std::string withFloat(double d) {
  std::string s = "\xcb";
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 7; i >= 0; --i) s += char((bits >> (8 * i)) & 0xff);
  return s;
}

// The values of one request share one budget of decoded values: a plan whose prior state, proposed
// state and configuration each hold 100,000 tags is refused at the third, though each alone fits.
TEST_F(BadInput, TheValuesOfARequestShareOneBudget) {
  const std::string many =
      object({{"name", Value::String("a")}, {"tags", Value::List(std::vector<Value>(100000, Value::String("t")))}});
  tfplugin6::PlanResourceChange::Request req;
  tfplugin6::PlanResourceChange::Response resp;
  req.set_type_name("bad_record");
  req.mutable_prior_state()->set_msgpack(many);
  req.mutable_proposed_new_state()->set_msgpack(many);
  req.mutable_config()->set_msgpack(many);
  ASSERT_TRUE(service.PlanResourceChange(&sc, &req, &resp).ok());
  EXPECT_EQ(text(resp),
            "error Invalid request from Terraform: The configuration sent to the provider could not be read: tags: "
            "the request holds more than 262144 values, more than the provider reads in one request.\n");
  EXPECT_FALSE(resp.has_planned_state());

  // Each value alone is read: a request of its own has a budget of its own.
  tfplugin6::ReadResource::Request rreq;
  tfplugin6::ReadResource::Response rresp;
  rreq.set_type_name("bad_record");
  rreq.mutable_current_state()->set_msgpack(many);
  ASSERT_TRUE(service.ReadResource(&sc, &rreq, &rresp).ok());
  EXPECT_EQ(text(rresp), "");
}

// Bytes that are not a value of the resource's type, as msgpack or JSON, in every place a
// request carries one.
TEST_F(BadInput, UnreadableValuesInEveryRequest) {
  // clang-format off
  struct Case {
    std::string name, data;
    bool json;
    std::string detail;
    // The provider's configuration has other attributes; JSON ignores those it lacks.
    bool badForProvider = true;
  } cases[] = {
      {"Truncated", bytes({0x81, 0xa4, 'n', 'a', 'm', 'e', 0xa5, 'a'}), false, "name: a string is required"},
      {"TruncatedName", bytes({0x81, 0xa4, 'n', 'a'}), false, "attribute names must be strings"},
      {"StringForAnObject", "\xa3" "abc", false, "an object is required"},
      {"DataAfterTheValue", object({}) + bytes({0x00}), false, "unexpected data after the value"},
      {"MissingAttributes", bytes({0x81, 0xa4, 'n', 'a', 'm', 'e', 0xa1, 'a'}), false,
       "an object with 5 attributes is required (1 given)"},
      {"UnknownAttribute", bytes({0x81, 0xa3, 'z', 'z', 'z', 0xc0}), false, "unsupported attribute \"zzz\""},
      {"DuplicateAttribute", bytes({0x82, 0xa4, 'n', 'a', 'm', 'e', 0xc0, 0xa4, 'n', 'a', 'm', 'e', 0xc0}), false,
       "duplicate attribute \"name\""},
      {"NumberForATag", bytes({0x81, 0xa4, 't', 'a', 'g', 's', 0x91, 0x01}), false, "tags[0]: a string is required"},
      {"HugeCount", bytes({0xdf, 0xff, 0xff, 0xff, 0xff}), false, "an object of 4294967295 attributes is longer than the data"},
      {"TruncatedExtension", bytes({0x81, 0xa3, 't', 't', 'l', 0xc8, 0xff, 0xff}), false, "ttl: truncated extension"},
      {"NaN", "\x81\xa3ttl" + withFloat(std::nan("")), false, "ttl: NaN is not a number"},
      {"TextThatIsNoNumber", "\x81\xa3ttl\xa2" "1x", false, "ttl: \"1x\" is not a number"},
      {"NotJSON", "{\"name\":", true, "the stored state is not valid JSON"},
      {"JSONList", "[1]", true, "an object is required"},
      {"JSONWrongKind", R"({"tags":"a"})", true, "tags: a list is required", false},
      {"JSONDeepNesting", R"({"tags":)" + std::string(100000, '[') + std::string(100000, ']') + "}", true,
       "tags[0]: a string is required", false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto set = [&](tfplugin6::DynamicValue* dv) { tc.json ? dv->set_json(tc.data) : dv->set_msgpack(tc.data); };
    const std::string want = "error Invalid request from Terraform: The ";

    tfplugin6::ValidateResourceConfig::Request vreq;
    tfplugin6::ValidateResourceConfig::Response vresp;
    vreq.set_type_name("bad_record");
    set(vreq.mutable_config());
    ASSERT_TRUE(service.ValidateResourceConfig(&sc, &vreq, &vresp).ok());
    EXPECT_THAT(text(vresp), HasSubstr(want + "configuration sent to the provider could not be read: "));
    EXPECT_THAT(text(vresp), HasSubstr(tc.detail));

    tfplugin6::PlanResourceChange::Request preq;
    tfplugin6::PlanResourceChange::Response presp;
    preq.set_type_name("bad_record");
    preq.mutable_config()->set_msgpack(object({{"name", Value::String("a")}}));
    set(preq.mutable_proposed_new_state());
    ASSERT_TRUE(service.PlanResourceChange(&sc, &preq, &presp).ok());
    EXPECT_THAT(text(presp), HasSubstr(want + "proposed new state sent to the provider could not be read: "));
    EXPECT_THAT(text(presp), HasSubstr(tc.detail));
    EXPECT_FALSE(presp.has_planned_state());

    tfplugin6::ApplyResourceChange::Request areq;
    tfplugin6::ApplyResourceChange::Response aresp;
    areq.set_type_name("bad_record");
    set(areq.mutable_prior_state());
    ASSERT_TRUE(service.ApplyResourceChange(&sc, &areq, &aresp).ok());
    EXPECT_THAT(text(aresp), HasSubstr(want + "prior state sent to the provider could not be read: "));

    tfplugin6::ReadResource::Request rreq;
    tfplugin6::ReadResource::Response rresp;
    rreq.set_type_name("bad_record");
    set(rreq.mutable_current_state());
    ASSERT_TRUE(service.ReadResource(&sc, &rreq, &rresp).ok());
    EXPECT_THAT(text(rresp), HasSubstr(want + "current state sent to the provider could not be read: "));
    EXPECT_THAT(text(rresp), HasSubstr(tc.detail));

    if (!tc.badForProvider) continue;
    tfplugin6::ConfigureProvider::Request creq;
    tfplugin6::ConfigureProvider::Response cresp;
    set(creq.mutable_config());
    ASSERT_TRUE(service.ConfigureProvider(&sc, &creq, &cresp).ok());
    EXPECT_THAT(text(cresp), HasSubstr(want + "provider configuration sent to the provider could not be read: "));
  }
}

// Terraform proposes an object whose attributes may be unknown, never a wholly unknown one; the
// plan used to index into such a value's (missing) attributes.
TEST_F(BadInput, WhollyUnknownProposedState) {
  for (const std::string& unknown : {bytes({0xd4, 0x00, 0x00}), bytes({0xc7, 0x02, 0x0c, 0x81, 0xc3})}) {
    tfplugin6::PlanResourceChange::Request req;
    tfplugin6::PlanResourceChange::Response resp;
    req.set_type_name("bad_record");
    req.mutable_prior_state()->set_msgpack(object({{"name", Value::String("a")}}));
    req.mutable_proposed_new_state()->set_msgpack(unknown);
    req.mutable_config()->set_msgpack(object({{"name", Value::String("a")}}));
    ASSERT_TRUE(service.PlanResourceChange(&sc, &req, &resp).ok());
    EXPECT_EQ(text(resp),
              "error Invalid request from Terraform: The proposed new state sent to the provider could not be read: "
              "an object is required, not an unknown value.\n");
    EXPECT_FALSE(resp.has_planned_state());
  }
}

// Numbers an int64 attribute cannot hold, in each form they can arrive in: validation of the
// configuration refuses them as the Go framework's Int64 type does, and apply (which reads the
// planned value) names them in its own words.
TEST_F(BadInput, NumbersOutOfRangeForInt64) {
  const std::string tooBig = "The number 9223372036854775808 does not fit a 64-bit integer";
  const std::string tooBigGo = "Value 9.223372037e+18 cannot be represented as a 64-bit integer.";
  // clang-format off
  struct Case {
    std::string name, ttl;  // the msgpack of the value
    std::string validate, apply;
  } cases[] = {
      {"Uint64", bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}), tooBigGo, tooBig},
      {"Uint64Max", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "Value 1.844674407e+19 cannot be represented as a 64-bit integer.",
       "The number 18446744073709551615 does not fit a 64-bit integer"},
      {"FloatTwoTo63", withFloat(9223372036854775808.0), tooBigGo, tooBig},
      {"Float1e30", withFloat(1e30), "Value 1e+30 cannot be represented as a 64-bit integer.",
       "The number 1000000000000000019884624838656 does not fit a 64-bit integer"},
      {"FloatInfinity", withFloat(INFINITY), "cannot be represented as a 64-bit integer.",
       "does not fit a 64-bit integer"},
      {"Fraction", withFloat(1.5), "Value 1.5 is not an integer.", "The number 1.5 is not a whole number"},
      {"FractionOfALargeNumber", withFloat(12345678901.5), "Value 1.23456789e+10 is not an integer.",
       "The number 12345678901.5 is not a whole number"},
      {"TextTooBig", "\xb3" "9223372036854775808", tooBigGo, tooBig},
      // The whole number 10^30 written with an exponent; it used to be called "not a whole number".
      {"TextWithExponent", "\xa4" "1e30", "Value 1e+30 cannot be represented as a 64-bit integer.",
       "The number 1000000000000000000000000000000 does not fit a 64-bit integer"},
      {"TextWithNegativeExponent", "\xa5" "15e-1", "Value 1.5 is not an integer.",
       "The number 1.5 is not a whole number"},
      {"TextWholeWithExponent", "\xa8" "1.5e+100", "Value 1.5e+100 cannot be represented as a 64-bit integer.",
       "The number 15" + std::string(99, '0') + " does not fit"},
      {"TextFraction", "\xa3" "0.1", "Value 0.1 is not an integer.", "The number 0.1 is not a whole number"},
      {"TooSmall", "\xb4" "-9223372036854775809", "Value -9.223372037e+18 cannot be represented as a 64-bit integer.",
       "The number -9223372036854775809 does not fit a 64-bit integer"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string value = rawObject({{"name",
                                    "\xa1"
                                    "a"},
                                   {"ttl", tc.ttl}});

    tfplugin6::ValidateResourceConfig::Request vreq;
    tfplugin6::ValidateResourceConfig::Response vresp;
    vreq.set_type_name("bad_record");
    vreq.mutable_config()->set_msgpack(value);
    ASSERT_TRUE(service.ValidateResourceConfig(&sc, &vreq, &vresp).ok());
    ASSERT_EQ(vresp.diagnostics_size(), 1) << text(vresp);
    EXPECT_EQ(vresp.diagnostics(0).summary(), "Int64 Type Validation Error");
    EXPECT_THAT(vresp.diagnostics(0).detail(), HasSubstr(tc.validate));
    ASSERT_EQ(vresp.diagnostics(0).attribute().steps_size(), 1);
    EXPECT_EQ(vresp.diagnostics(0).attribute().steps(0).attribute_name(), "ttl");

    tfplugin6::ApplyResourceChange::Request areq;
    tfplugin6::ApplyResourceChange::Response aresp;
    areq.set_type_name("bad_record");
    areq.mutable_planned_state()->set_msgpack(value);
    areq.mutable_config()->set_msgpack(value);
    ASSERT_TRUE(service.ApplyResourceChange(&sc, &areq, &aresp).ok());
    EXPECT_THAT(text(aresp), HasSubstr("error Value Conversion Error: The number "));
    EXPECT_THAT(text(aresp), HasSubstr(tc.apply));
  }
}

// Whole numbers within int64 pass validation in every form, exponents and float64 included, and
// read back as the same number.
TEST_F(BadInput, WholeNumbersInEveryFormPass) {
  for (const std::string& ttl : {withFloat(3600.0),
                                 std::string("\xa3"
                                             "3e3"),
                                 withFloat(-0.0),
                                 std::string("\xb4"
                                             "-9223372036854775808"),
                                 bytes({0xd4, 0x00, 0x00})}) {
    std::string value = rawObject({{"name",
                                    "\xa1"
                                    "a"},
                                   {"ttl", ttl}});
    tfplugin6::ValidateResourceConfig::Request req;
    tfplugin6::ValidateResourceConfig::Response resp;
    req.set_type_name("bad_record");
    req.mutable_config()->set_msgpack(value);
    ASSERT_TRUE(service.ValidateResourceConfig(&sc, &req, &resp).ok());
    EXPECT_EQ(resp.diagnostics_size(), 0) << text(resp);
  }
}

// The same numbers in a map of int64 name the element's key; the other elements pass.
TEST_F(BadInput, NumberOutOfRangeInAMap) {
  std::string value = rawObject({{"name",
                                  "\xa1"
                                  "a"},
                                 {"options", "\x83\xa2k1" + withFloat(2.5) + "\xa2k2\x07\xa2k3" + withFloat(1e19)}});
  tfplugin6::ValidateResourceConfig::Request req;
  tfplugin6::ValidateResourceConfig::Response resp;
  req.set_type_name("bad_record");
  req.mutable_config()->set_msgpack(value);
  ASSERT_TRUE(service.ValidateResourceConfig(&sc, &req, &resp).ok());
  ASSERT_EQ(resp.diagnostics_size(), 2) << text(resp);
  EXPECT_EQ(resp.diagnostics(0).detail(), "Value 2.5 is not an integer.");
  ASSERT_EQ(resp.diagnostics(0).attribute().steps_size(), 2);
  EXPECT_EQ(resp.diagnostics(0).attribute().steps(1).element_key_string(), "k1");
  EXPECT_EQ(resp.diagnostics(1).detail(), "Value 1e+19 cannot be represented as a 64-bit integer.");
  EXPECT_EQ(resp.diagnostics(1).attribute().steps(1).element_key_string(), "k3");
}

// Stored state that cannot be read, and stored numbers that only fail when a resource reads them.
TEST_F(BadInput, UnreadableStoredState) {
  // clang-format off
  struct Case {
    std::string name, json, err;
  } cases[] = {
      {"NotJSON", R"({"name":"a",)", "the stored state is not valid JSON"},
      {"Empty", "", "is in a format of Terraform before 0.12"},
      {"List", "[]", "an object is required"},
      {"WrongKind", R"({"ttl":true})", "ttl: a number is required"},
      {"TextForANumber", R"({"ttl":"soon"})", "ttl: a number is required"},
      {"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), "an object is required"},
      {"DeepNestingInAList", R"({"tags":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}",
       "tags[0]: a string is required"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tfplugin6::UpgradeResourceState::Request req;
    tfplugin6::UpgradeResourceState::Response resp;
    req.set_type_name("bad_record");
    req.mutable_raw_state()->set_json(tc.json);
    ASSERT_TRUE(service.UpgradeResourceState(&sc, &req, &resp).ok());
    EXPECT_THAT(text(resp), HasSubstr("error Unable to read the stored state: "));
    EXPECT_THAT(text(resp), HasSubstr(tc.err));
    EXPECT_FALSE(resp.has_upgraded_state());
  }

  // A number beyond int64 is kept exactly through the upgrade; the refresh names it.
  tfplugin6::UpgradeResourceState::Request ureq;
  tfplugin6::UpgradeResourceState::Response uresp;
  ureq.set_type_name("bad_record");
  ureq.mutable_raw_state()->set_json(R"({"id":"r-1","name":"a","ttl":9223372036854775808})");
  ASSERT_TRUE(service.UpgradeResourceState(&sc, &ureq, &uresp).ok());
  ASSERT_EQ(uresp.diagnostics_size(), 0) << text(uresp);
  tfplugin6::ReadResource::Request rreq;
  tfplugin6::ReadResource::Response rresp;
  rreq.set_type_name("bad_record");
  *rreq.mutable_current_state() = uresp.upgraded_state();
  ASSERT_TRUE(service.ReadResource(&sc, &rreq, &rresp).ok());
  EXPECT_THAT(text(rresp), HasSubstr("error Value Conversion Error: The number 9223372036854775808 does not fit"));
}

// A diagnostic that quotes bytes of the request which are not UTF-8 must still be a valid
// answer: protocol strings are UTF-8, and the client refused (here: protobuf's own parser
// refuses) any answer that held such bytes.
TEST_F(BadInput, DiagnosticsQuotingBytesThatAreNotUTF8) {
  const std::string fffd = "\xef\xbf\xbd";
  // clang-format off
  struct Case {
    std::string name, config, detail, key;
  } cases[] = {
      {"AttributeName", "\x81\xa2\xff\xfe\xc0", "unsupported attribute \"" + fffd + fffd + "\"", ""},
      {"NumberText", rawObject({{"name", "\xa1" "a"}, {"ttl", "\xa2" "1\xff"}}), "ttl: \"1" + fffd + "\" is not a number", ""},
      {"MapKey", rawObject({{"name", "\xa1" "a"}, {"options", "\x81\xa1\xc3" + withFloat(2.5)}}),
       "Value 2.5 is not an integer.", fffd},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tfplugin6::ValidateResourceConfig::Request req;
    tfplugin6::ValidateResourceConfig::Response resp;
    req.set_type_name("bad_record");
    req.mutable_config()->set_msgpack(tc.config);
    ASSERT_TRUE(service.ValidateResourceConfig(&sc, &req, &resp).ok());
    std::string wire;
    ASSERT_TRUE(resp.SerializeToString(&wire));
    tfplugin6::ValidateResourceConfig::Response back;
    ASSERT_TRUE(back.ParseFromString(wire));
    ASSERT_EQ(back.diagnostics_size(), 1) << text(back);
    EXPECT_THAT(back.diagnostics(0).detail(), HasSubstr(tc.detail));
    if (!tc.key.empty()) {
      ASSERT_EQ(back.diagnostics(0).attribute().steps_size(), 2);
      EXPECT_EQ(back.diagnostics(0).attribute().steps(1).element_key_string(), tc.key);
    }
  }
}

// Numbers written with an exponent have the exact value of their digits.
TEST(NumberText, ExponentFormsAreExact) {
  // clang-format off
  struct Case {
    std::string in, text;
  } cases[] = {
      {"1e30", "1000000000000000000000000000000"},
      {"-1.25E+3", "-1250"},
      {"15e-1", "1.5"},
      {"0.0012e2", "0.12"},
      {"123e-5", "0.00123"},
      {"0e999", "0"},
      {"-0.0e-3", "0"},
      {"1e-4096", "0." + std::string(4095, '0') + "1"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    Value v;
    ASSERT_TRUE(ParseNumberText(tc.in, v));
    EXPECT_EQ(NumberToText(v), tc.text);
    Value plain;
    ASSERT_TRUE(ParseNumberText(tc.text, plain));
    EXPECT_TRUE(v.Equal(plain));
  }
  // Far beyond any use, the digits are not written out: the text keeps an exponent, and is still
  // the same for equal numbers.
  Value huge, same;
  ASSERT_TRUE(ParseNumberText("1e600000000", huge));
  EXPECT_EQ(NumberToText(huge), "1e600000000");
  ASSERT_TRUE(ParseNumberText("-0.0100e600000002", same));
  EXPECT_EQ(NumberToText(same), "-1e600000000");
  ASSERT_TRUE(ParseNumberText("-" + std::string(4097, '1') + ".5", same));
  EXPECT_EQ(NumberToText(same), "-1." + std::string(4096, '1') + "5e4096");
  // Beyond the numbers Terraform reads, there is no number.
  EXPECT_FALSE(ParseNumberText("1e999999999999", huge));
}

}  // namespace
}  // namespace framework
