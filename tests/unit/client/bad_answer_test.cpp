// Answers that no API should give and names that would change a path: each ends in an error
// with a clear text (or is read as it should be), never in a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::FakeClock;
using nlohmann::json;
using testing::HasSubstr;

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Deeply nested "data" is refused before anything recursive sees it: copying or printing an
// action's raw result recursed once per level and overflowed the stack at 100000 levels.
TEST(BadAnswers, NestingIsLimited) {
  // clang-format off
  struct Case {
    std::string name, body, err;
  } cases[] = {
      {"ArraysInData", R"({"data":{"id":"a","status":"failed","result":)" + nested(100000) + "}}",
       "Quillbay API: response is not JSON (HTTP 200)"},
      {"ObjectsInData", R"({"data":{"result":)" + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         return s + "1" + std::string(100000, '}');
       }() + "}}",
       "Quillbay API: response is not JSON (HTTP 200)"},
      {"JustOverTheLimit", R"({"data":{"result":)" + nested(999) + "}}", "Quillbay API: response is not JSON (HTTP 200)"},
      // Brackets inside a text are not nesting.
      {"BracketsInAString", R"({"data":{"id":")" + std::string(5000, '[') + R"(","status":"done"}})", ""},
      {"AtTheLimit", R"({"data":{"id":"a","status":"done","result":)" + nested(998) + "}}", ""},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    client::HTTPResponse resp;
    resp.status = 200;
    resp.body = tc.body;
    client::Action action;
    auto [res, err] = client::ReadAnswer(resp, client::Into(action));
    EXPECT_EQ(err.Text(), tc.err);
    if (!err) {
      EXPECT_EQ(action.Status, "done");
    }
  }
}

// The same through a real transfer and WaitAction, which prints a failed action's result.
TEST(BadAnswers, FailedActionWithADeepResultOverTheWire) {
  fake::API api({fake::Reply{200, R"({"data":{"id":"a","status":"failed","result":)" + nested(100000) + "}}", {}}});
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  FakeClock clock;
  auto [action, err] = c->WaitAction(Context::Background().WithClock(clock), "a", base::Minutes(1));
  EXPECT_EQ(err.Text(), "Quillbay API: response is not JSON (HTTP 200)");
  EXPECT_FALSE(action.has_value());
}

TEST(BadAnswers, DeepErrorDetailsLeaveTheStatus) {
  client::HTTPResponse resp;
  resp.status = 503;
  resp.body = R"({"error":{"code":"x","details":)" + nested(100000) + "}}";
  auto [res, err] = client::ReadAnswer(resp, nullptr);
  const auto* api = err.As<client::APIError>();
  ASSERT_NE(api, nullptr) << err.Text();
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Code, "Service Unavailable");
}

// A huge text is read whole; a number beyond int64 is an integer field's error, and one beyond
// float64 makes the answer unreadable.
TEST(BadAnswers, HugeValues) {
  const std::string big(8 << 20, 'x');
  client::HTTPResponse resp;
  resp.status = 200;
  resp.body = R"({"data":{"id":")" + big + R"(","ttl":)" + std::string(30, '9') + "}}";
  client::DNSRecord rec;
  auto [res, err] = client::ReadAnswer(resp, client::Into(rec));
  EXPECT_THAT(err.Text(), HasSubstr("cannot unmarshal number"));
  EXPECT_THAT(err.Text(), HasSubstr("into field DNSRecord.ttl of type int64"));

  resp.body = R"({"data":{"id":")" + big + R"(","ttl":1e400}})";
  std::tie(res, err) = client::ReadAnswer(resp, client::Into(rec));
  EXPECT_EQ(err.Text(), "Quillbay API: response is not JSON (HTTP 200)");

  resp.body = R"({"data":{"id":")" + big + R"(","ttl":60}})";
  rec = {};
  std::tie(res, err) = client::ReadAnswer(resp, client::Into(rec));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rec.ID, big);
  EXPECT_EQ(rec.TTL, 60);
}

// Wrong kinds at the top of the envelope and of "data" for each kind of record.
TEST(BadAnswers, WrongKindsOfData) {
  // clang-format off
  struct Case {
    std::string name, body, err;
    std::function<base::Error(std::string)> read;
  } cases[] = {
      {"EnvelopeIsAList", "[1,2]", "Quillbay API: response is not JSON (HTTP 200)", nullptr},
      {"EnvelopeIsAText", R"("data")", "Quillbay API: response is not JSON (HTTP 200)", nullptr},
      {"ServerIsAList", R"({"data":[]})", "json: cannot unmarshal array into value of type Server", nullptr},
      {"DomainIsANumber", R"({"data":5})", "json: cannot unmarshal number into value of type Domain", nullptr},
      {"TokenPermissionsAreText", R"({"data":{"permissions":"all"}})",
       "json: cannot unmarshal string into field Token.permissions of type []string", nullptr},
      {"TLDPricesAreAList", R"({"data":{"register":[1]}})",
       "json: cannot unmarshal array into field TLD.register of type map[string]float64", nullptr},
      {"ChoicePriceIsText", R"({"data":{"config_options":[{"choices":[{"prices":[{"price":"9"}]}]}]}})",
       "json: cannot unmarshal string into field ProductDetail.config_options.choices.prices.price of type float64",
       nullptr},
  };
  // clang-format on
  auto read = [](const std::string& name, std::string body) {
    client::HTTPResponse resp;
    resp.status = 200;
    resp.body = std::move(body);
    client::Server srv;
    client::Domain dom;
    client::Token tok;
    client::TLD tld;
    client::ProductDetail pd;
    client::Target target = client::Into(srv);
    if (name.rfind("Domain", 0) == 0) target = client::Into(dom);
    if (name.rfind("Token", 0) == 0) target = client::Into(tok);
    if (name.rfind("TLD", 0) == 0) target = client::Into(tld);
    if (name.rfind("Choice", 0) == 0) target = client::Into(pd);
    return client::ReadAnswer(resp, target).second;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(read(tc.name, tc.body).Text(), HasSubstr(tc.err));
  }
}

// A domain name or record id that escapes to nothing would send "/v1/domains/" (the list of
// domains) or a path with an empty segment; such calls are refused before any request.
TEST(BadNames, SegmentsThatChangeThePathAreRefusedBeforeAnyRequest) {
  using Call = std::function<base::Error(const client::Client&, const Context&)>;
  const client::DNSRecordInput in{"www", "A", "192.0.2.1", 60, 0};
  // clang-format off
  struct Case {
    std::string name;
    Call call;
    std::string err;
  } cases[] = {
      {"Domain", [](auto& c, auto& x) { return c.Domain(x, "").second; }, "Quillbay API: the domain name is empty"},
      {"DomainOfBlanks", [](auto& c, auto& x) { return c.Domain(x, " \t\u00a0").second; },
       "Quillbay API: the domain name is empty"},
      {"Nameservers", [](auto& c, auto& x) { return c.Nameservers(x, "").second; }, "Quillbay API: the domain name is empty"},
      {"SetNameservers", [](auto& c, auto& x) { return c.SetNameservers(x, " ", {"ns1.example"}); },
       "Quillbay API: the domain name is empty"},
      {"Lock", [](auto& c, auto& x) { return c.Lock(x, "").second; }, "Quillbay API: the domain name is empty"},
      {"SetLock", [](auto& c, auto& x) { return c.SetLock(x, "", true); }, "Quillbay API: the domain name is empty"},
      {"SetAutoRenew", [](auto& c, auto& x) { return c.SetAutoRenew(x, "", true); }, "Quillbay API: the domain name is empty"},
      {"DNSRecords", [](auto& c, auto& x) { return c.DNSRecords(x, "").second; }, "Quillbay API: the domain name is empty"},
      {"CreateDNSRecord", [in](auto& c, auto& x) { return c.CreateDNSRecord(x, "", in).second; },
       "Quillbay API: the domain name is empty"},
      {"UpdateDNSRecordWithoutId", [in](auto& c, auto& x) { return c.UpdateDNSRecord(x, "example.com", "", in).second; },
       "Quillbay API: the DNS record id is empty"},
      {"UpdateDNSRecordWithoutDomain", [in](auto& c, auto& x) { return c.UpdateDNSRecord(x, "", "r1", in).second; },
       "Quillbay API: the domain name is empty"},
      {"DeleteDNSRecordWithoutId", [](auto& c, auto& x) { return c.DeleteDNSRecord(x, "example.com", ""); },
       "Quillbay API: the DNS record id is empty"},
      // Dot segments that a server or proxy could resolve into another endpoint.
      {"DomainOfDots", [](auto& c, auto& x) { return c.Domain(x, " .. ").second; },
       "Quillbay API: the domain name \"..\" cannot be part of a request path"},
      {"DNSRecordsOfDot", [](auto& c, auto& x) { return c.DNSRecords(x, ".").second; },
       "Quillbay API: the domain name \".\" cannot be part of a request path"},
      {"DeleteDNSRecordOfDots", [](auto& c, auto& x) { return c.DeleteDNSRecord(x, "example.com", ".."); },
       "Quillbay API: the DNS record id \"..\" cannot be part of a request path"},
      {"UpdateDNSRecordOfDot", [in](auto& c, auto& x) { return c.UpdateDNSRecord(x, "example.com", ".", in).second; },
       "Quillbay API: the DNS record id \".\" cannot be part of a request path"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api({fake::OK(json::array())});
    auto c = fake::NewClient(api);
    FakeClock clock;
    EXPECT_EQ(tc.call(*c, Context::Background().WithClock(clock)).Text(), tc.err);
    EXPECT_TRUE(api.Requests().empty());
  }
}

// Names and ids that hold the characters of a path, a query or a fragment stay one segment.
TEST(BadNames, ReservedCharactersStayInOneSegment) {
  // clang-format off
  struct Case {
    std::string domain, id, target;
  } cases[] = {
      {"a.com/../b.com", "r1", "/v1/domains/a.com%2F..%2Fb.com/dns/r1"},
      {"a.com?x=1#f", "r1", "/v1/domains/a.com%3Fx=1%23f/dns/r1"},
      {"%2e%2E", "r1", "/v1/domains/%252e%252e/dns/r1"},
      {"a.com", "../../servers/1", "/v1/domains/a.com/dns/..%2F..%2Fservers%2F1"},
      {"a.com", "r?1#2", "/v1/domains/a.com/dns/r%3F1%232"},
      {"a.com", "%2e%2e", "/v1/domains/a.com/dns/%252e%252e"},
      {"\xc3\xa9.com", "\xff", "/v1/domains/%C3%A9.com/dns/%FF"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    fake::API api({fake::OK(json::object())});
    auto c = fake::NewClient(api);
    FakeClock clock;
    EXPECT_FALSE(c->DeleteDNSRecord(Context::Background().WithClock(clock), tc.domain, tc.id));
    auto seen = api.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, tc.target);
  }
}

}  // namespace
