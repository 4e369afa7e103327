// The API's errors as the user reads them, the tests the provider makes on them, the key check
// and idempotency keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client/client.h"
#include "client/http/failure.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using client::APIError;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// One row of the table: the middle fields are copied onto an APIError and want is the whole text
// it must print. The rows are filled by position, so a field that is added or moved here shifts
// the values of each row below.
struct TextCase {
  std::string name;
  int status;
  std::string code, message, correlationID;
  // No details and an empty object are separate inputs. The insufficient_credit rows also pass an
  // address that is a number or an empty text, and in each of these the sentence about adding
  // funds has to drop out.
  std::optional<json> details;
  // Zero, written {} in the rows, means no wait is known, and the text then ends at "asked to
  // wait" without a number. Other values are cut to whole seconds: 2900 ms reads as "2 seconds".
  base::Duration retryAfter;
  std::string want;
};

// Failures name the case, not its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own. The suite names each test after its row, so row names must be unique
// and made of letters, digits or underscores, as gtest demands.
class APIErrorText : public testing::TestWithParam<TextCase> {};

// The error is filled by hand instead of being read from an answer, so a failure here points at
// the wording alone. The comparison is exact down to the end of the text: the 404 row with an
// empty message still expects the colon and the space after its code.
TEST_P(APIErrorText, Reads) {
  const TextCase& tc = GetParam();
  APIError e;
  e.Status = tc.status;
  e.Code = tc.code;
  e.Message = tc.message;
  e.CorrelationID = tc.correlationID;
  e.Details = tc.details;
  e.RetryAfter = tc.retryAfter;
  EXPECT_EQ(e.Error(), tc.want);
}

using std::chrono::milliseconds;
using std::chrono::seconds;
// The same details serve opposite expectations: a "conflict" prints the reason in brackets,
// account_email_domain leaves it out, and HasCode below matches on it.
const json kReason = {{"reason", "already_running"}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, APIErrorText,
    testing::Values(
        TextCase{"RateLimitedWithWait", 429, "rate_limited", "slow down", "abc", std::nullopt, seconds(30),
                 "Quillbay API error 429 rate_limited: too many requests, the API asked to wait 30 seconds "
                 "[correlation_id abc]"},
        TextCase{"RateLimitedDropsTheFraction", 429, "rate_limited", "", "", std::nullopt, milliseconds(2900),
                 "Quillbay API error 429 rate_limited: too many requests, the API asked to wait 2 seconds"},
        TextCase{"RateLimitedWithoutWait", 429, "rate_limited", "", "", std::nullopt, {},
                 "Quillbay API error 429 rate_limited: too many requests, the API asked to wait"},
        TextCase{"Unauthorized", 401, "unauthorized", "ignored", "", std::nullopt, {},
                 "Quillbay API error 401 unauthorized: the API key is missing, not valid, revoked or expired. Check "
                 "the key or create another one in QuillDesk"},
        TextCase{"InsufficientScope", 403, "insufficient_scope", "needs vps:write", "", std::nullopt, {},
                 "Quillbay API error 403 insufficient_scope: the API key does not have the permission this "
                 "operation needs: needs vps:write"},
        TextCase{"InsufficientCreditWithAddress", 402, "insufficient_credit", "", "",
                 json{{"add_funds_url", "https://desk.example/funds"}}, {},
                 "Quillbay API error 402 insufficient_credit: the account does not have enough credit, nothing was "
                 "charged. Add funds at https://desk.example/funds and run again"},
        TextCase{"InsufficientCreditWithoutAddress", 402, "insufficient_credit", "", "", json::object(), {},
                 "Quillbay API error 402 insufficient_credit: the account does not have enough credit, nothing was "
                 "charged"},
        TextCase{"InsufficientCreditWithNumberAddress", 402, "insufficient_credit", "", "",
                 json{{"add_funds_url", 5}}, {},
                 "Quillbay API error 402 insufficient_credit: the account does not have enough credit, nothing was "
                 "charged"},
        TextCase{"InsufficientCreditWithEmptyAddress", 402, "insufficient_credit", "", "",
                 json{{"add_funds_url", ""}}, {},
                 "Quillbay API error 402 insufficient_credit: the account does not have enough credit, nothing was "
                 "charged"},
        TextCase{"AccountEmailDomainHidesTheReason", 409, "account_email_domain", "", "", kReason, {},
                 "Quillbay API error 409 account_email_domain: this change touches the mail of the domain of the "
                 "account email and must be made in QuillDesk"},
        TextCase{"SpendingLimit", 402, "spending_limit_exceeded", "", "", std::nullopt, {},
                 "Quillbay API error 402 spending_limit_exceeded: the operation goes over the spending limit of the "
                 "API key, nothing was charged"},
        TextCase{"OtherCodeShowsMessageAndReason", 409, "conflict", "server busy", "c-1", kReason, {},
                 "Quillbay API error 409 conflict: server busy (reason: already_running) [correlation_id c-1]"},
        TextCase{"ReasonThatIsNotAString", 409, "conflict", "busy", "", json{{"reason", 3}}, {},
                 "Quillbay API error 409 conflict: busy"},
        TextCase{"NotFoundWithoutErrorObject", 404, "Not Found", "", "", std::nullopt, {},
                 "Quillbay API error 404 Not Found: "}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });
// clang-format on

base::Error apiError(int status, std::string code, std::optional<json> details = std::nullopt) {
  // The error is held by a shared pointer inside base::Error, the form in which the checks below
  // must find it, also under a base::Wrap. Message, correlation id and wait keep their defaults,
  // since those checks are given rows that differ only in status, code and details.
  auto e = std::make_shared<APIError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Details = std::move(details);
  return base::Error(e);
}

// HasCode accepts a match on either the code or the "reason" in the details, so a 409 "conflict"
// with the reason already_running counts as already_running. IsNotFound goes by the status: a 404
// with the code "gone" is still not found.
TEST(APIError, HasCodeAndIsNotFound) {
  // clang-format off
  struct Case {
    std::string name;
    base::Error err;
    std::string code;
    // The two answers are independent: the row with status 404 and code "gone", asked for "x",
    // expects false and true.
    bool hasCode, notFound;
  } cases[] = {
      {"CodeMatches", apiError(409, "already_running"), "already_running", true, false},
      {"ReasonMatches", apiError(409, "conflict", kReason), "already_running", true, false},
      {"CaseMatters", apiError(409, "Already_Running"), "already_running", false, false},
      {"ThroughAWrappedCause", base::Wrap("Could not start: ", apiError(404, "not_found")), "not_found", true, true},
      {"NotFoundByStatusAlone", apiError(404, "gone"), "x", false, true},
      {"NotAnAPIError", base::NewError("Get \"u\": request timed out after 1m0s"), "already_running", false, false},
      {"NoError", base::Error(), "", false, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The row without an error asks for the empty code, which must not match merely because there
    // is no code to compare.
    EXPECT_EQ(client::HasCode(tc.err, tc.code), tc.hasCode);
    EXPECT_EQ(client::IsNotFound(tc.err), tc.notFound);
  }
}

TEST(APIError, OutcomeUnknown) {
  // clang-format off
  struct Case {
    std::string name;
    base::Error err;
    bool unknown;
  } cases[] = {
      {"NoAnswer", base::NewError("Post \"u\": Empty reply from server"), true},
      {"TimedOut", base::NewError("Post \"u\": request timed out after 1m0s"), true},
      {"ServerError", apiError(503, "service_unavailable"), true},
      {"GatewayTimeout", apiError(504, "Gateway Timeout"), true},
      {"SameKeyStillBeingProcessed", apiError(409, "idempotency_conflict"), true},
      {"WrappedServerError", base::Wrap("Could not buy: ", apiError(500, "internal_error")), true},
      {"RateLimited", apiError(429, "rate_limited"), false},
      {"Refused", apiError(402, "insufficient_credit"), false},
      {"OtherConflict", apiError(409, "domain_already_in_account"), false},
      {"Canceled", base::Canceled(), false},
      {"CanceledTransfer", base::Wrap("Post \"u\": ", base::Canceled()), false},
      // The transport's failures say whether any of the request went out.
      {"NothingWentOut", client::http::Fail("Post \"u\": dial tcp 10.0.0.1:443: connect: connection refused"), false},
      {"LostAfterItWentOut", client::http::Fail("Post \"u\": EOF", {true}), true},
      {"WrappedLostAfterItWentOut", base::Wrap("Could not buy: ", client::http::Fail("Post \"u\": EOF", {true})),
       true},
      {"CanceledBeforeItWentOut",
       base::MakeError<client::http::Failure>("Post \"u\": ", base::Canceled(), client::http::Failure::Facts{false}),
       false},
      {"CanceledAfterItWentOut",
       base::MakeError<client::http::Failure>("Post \"u\": ", base::Canceled(), client::http::Failure::Facts{true}),
       true},
      {"NoError", base::Error(), false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(client::OutcomeUnknown(tc.err), tc.unknown);
  }
}

TEST(NewIdempotencyKey, Is32HexDigitsAndNewEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    std::string k = client::NewIdempotencyKey();
    // regex_match must cover the whole string, so a longer or shorter key fails, as does one with
    // capital letters.
    EXPECT_TRUE(std::regex_match(k, std::regex("[0-9a-f]{32}"))) << k;
    keys.insert(k);
  }
  // The set drops duplicates, so it reaches 100 only if no two keys were equal.
  EXPECT_EQ(keys.size(), 100u);
}

TEST(CheckKey, StoresTheTokenOnlyOnSuccess) {
  // The replies are used in turn, so the accepted check has to come before the refused one. The
  // inner list of two plain strings becomes a JSON array, whereas the outer list of name and value
  // pairs becomes an object.
  fake::API api({fake::OK({{"type", "api_key"},
                           {"mode", "test"},
                           {"permissions", {"vps:read", "dns:read"}},
                           {"writes_simulated", true}}),
                 fake::Fail(401, "unauthorized")});
  auto c = fake::NewClient(api);
  auto [tok, err] = c->CheckKey(Context::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tok.Type, "api_key");
  EXPECT_EQ(tok.Mode, "test");
  EXPECT_TRUE(tok.WritesSimulated);
  // Stops the test here if no token was stored, because the next line dereferences it.
  ASSERT_TRUE(c->Token);
  EXPECT_THAT(c->Token->Permissions, ElementsAre("vps:read", "dns:read"));
  EXPECT_EQ(api.Requests()[0].method, "GET");
  EXPECT_EQ(api.Requests()[0].target, "/v1/token");

  // The second check gets the 401. The token from the first must survive it: a failed check
  // neither clears nor replaces what the client holds.
  auto [tok2, err2] = c->CheckKey(Context::Background());
  EXPECT_TRUE(client::HasCode(err2, "unauthorized"));
  ASSERT_TRUE(c->Token);
  EXPECT_THAT(c->Token->Permissions, ElementsAre("vps:read", "dns:read"));
}

// The result is the asked list with the held permissions taken out, so it keeps the order and the
// repeats of the question. Names are compared exactly, and dns:write does not stand in for
// dns:read.
TEST(Missing, ListsWhatTheKeyLacksInOrder) {
  // clang-format off
  struct Case {
    std::string name;
    // Without a value the client has no token and nothing is reported missing; an empty list is a
    // token without permissions, which lacks whatever is asked.
    std::optional<std::vector<std::string>> held;
    std::vector<std::string> asked, want;
  } cases[] = {
      {"LacksWriteOnly", std::vector<std::string>{"vps:read", "dns:read"}, {"vps:read", "vps:write"}, {"vps:write"}},
      {"CaseMatters", std::vector<std::string>{"VPS:read"}, {"vps:read"}, {"vps:read"}},
      {"WriteDoesNotImplyRead", std::vector<std::string>{"dns:write"}, {"dns:read"}, {"dns:read"}},
      {"EmptyTokenLacksAll", std::vector<std::string>{}, {"dns:read", "vps:read"}, {"dns:read", "vps:read"}},
      {"TwiceAskedTwiceListed", std::vector<std::string>{}, {"dns:read", "dns:read"}, {"dns:read", "dns:read"}},
      {"NoTokenNothingMissing", std::nullopt, {"vps:write"}, {}},
      {"NothingAsked", std::vector<std::string>{}, {}, {}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No fake API stands behind this client, so the result has to come from the token it holds.
    client::Client c;
    if (tc.held) c.Token = client::Token{"", "", *tc.held, false};
    // Compares length and order too, so an empty want passes only for an empty result.
    EXPECT_THAT(c.Missing(tc.asked), ElementsAreArray(tc.want));
  }
}

}  // namespace
