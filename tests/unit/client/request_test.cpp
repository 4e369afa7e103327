// Do and once: what goes on the wire, when an attempt is repeated and after which wait, and
// how each kind of answer comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::Duration;
using base::FakeClock;
using client::APIError;
using fake::Reply;
using nlohmann::json;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// Takes the reply by value and returns the changed copy, so calls can be nested to add several
// headers and a shared reply such as kOK stays as it was.
Reply withHeader(Reply r, const std::string& name, const std::string& value) {
  r.headers.emplace_back(name, value);
  return r;
}

// The body goes out exactly as given, without the "data" wrapping of fake::OK, which is what the
// malformed and hand-written answers need.
Reply raw(int status, const std::string& body) { return Reply{status, body, {}}; }

// One call of Do against a scripted server. The cases show what makes an attempt repeatable: a GET
// or DELETE, or a write with a key, is repeated after a server error, while a write without a key
// is repeated only after a 429.
struct RetryCase {
  std::string name;
  std::string method;
  // Empty means that the call has no idempotency key, and then the header must be absent.
  std::string key;
  // Replies are used in order. Where a case expects a single attempt, a success often stands
  // second, so a wrong repeat would show both in the count and in the missing error.
  std::vector<Reply> replies;
  size_t attempts;
  // There is one wait fewer than there are attempts, because nothing is waited for after the last
  // one. Without a usable Retry-After the waits double: 1, 2, 4, 8 seconds.
  std::vector<Duration> waits;
  // Empty for success.
  std::string err;
};

// Failures name the case, not its bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryTest, AttemptsAndWaits) {
  const RetryCase& tc = GetParam();
  fake::API api(tc.replies);
  auto c = fake::NewClient(api);
  FakeClock clock;
  std::optional<json> body;
  // Only the writes carry a body. The GET and DELETE cases pass none and must arrive with an empty
  // one.
  if (tc.method == "POST" || tc.method == "PUT") body = json{{"product_id", 7}};
  auto [res, err] = c->Do(Context::Background().WithClock(clock), tc.method, "/v1/thing", {}, body, tc.key);

  EXPECT_EQ(api.Requests().size(), tc.attempts);
  // The waits are compared exactly and in order, so a delay that is too long fails just as a
  // missing one does.
  EXPECT_THAT(clock.Waits(), ElementsAreArray(tc.waits));
  EXPECT_EQ(err.Text(), tc.err);
  // Every attempt of one call sends the same bytes and the same key.
  for (const auto& seen : api.Requests()) {
    EXPECT_EQ(seen.body, body ? body->dump() : "");
    // The fake reports "<absent>" for a header that was not sent, which keeps a missing header
    // apart from an empty one.
    EXPECT_EQ(seen.header("Idempotency-Key"), tc.key.empty() ? "<absent>" : tc.key);
  }
}

std::vector<Reply> times(int n, const Reply& r) { return std::vector<Reply>(size_t(n), r); }

// Each answer has its own message, so the expected "try 5" proves that the error returned is that
// of the last attempt and not of the first.
std::vector<Reply> numbered503s() {
  std::vector<Reply> out;
  for (int i = 1; i <= 5; ++i) out.push_back(fake::Fail(503, "unavailable", "try " + std::to_string(i)));
  return out;
}

const Reply kOK = fake::OK(json::object());

// A context on the clock that ends as the clock's wait number at (0 for the first) begins.
Context endingAtWait(FakeClock& clock, size_t at) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
  clock.onSleep = [cancel = cancel, at](size_t i) {
    if (i >= at) cancel();
  };
  return ctx;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Do, RetryTest,
    testing::Values(
        RetryCase{"PostWithoutKey503IsMadeOnce", "POST", "", times(5, fake::Fail(503, "unavailable", "down")), 1, {},
                  "Quillbay API error 503 unavailable: down"},
        RetryCase{"PostWithKey503IsMadeFiveTimesAndReturnsTheLastError", "POST", "k1", numbered503s(), 5,
                  {seconds(1), seconds(2), seconds(4), seconds(8)}, "Quillbay API error 503 unavailable: try 5"},
        RetryCase{"PostWithoutKey429IsRepeated", "POST", "", {fake::Fail(429, "rate_limited"), kOK}, 2, {seconds(1)},
                  ""},
        RetryCase{"RetryAfter3WaitsThreeSeconds", "GET", "",
                  {withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "3"), kOK}, 2, {seconds(3)}, ""},
        RetryCase{"RetryAfter120IsCappedAt60", "GET", "",
                  {withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "120"), kOK}, 2, {seconds(60)}, ""},
        RetryCase{"RetryAfterAsHTTPDateWaitsTheDefault", "GET", "",
                  {withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
                   withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), kOK},
                  3, {seconds(1), seconds(2)}, ""},
        RetryCase{"NegativeRetryAfterWaitsTheDefault", "GET", "",
                  {withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "-5"), kOK}, 2, {seconds(1)}, ""},
        RetryCase{"RetryAfterOnAServerErrorIsHonoured", "GET", "",
                  {withHeader(fake::Fail(500, "internal"), "Retry-After", "+2"), kOK}, 2, {seconds(2)}, ""},
        RetryCase{"IdempotencyConflictWithKeyIsRepeated", "POST", "k2",
                  {fake::Fail(409, "idempotency_conflict", "in progress"), kOK}, 2, {seconds(1)}, ""},
        RetryCase{"IdempotencyConflictWithoutKeyIsNot", "PUT", "",
                  {fake::Fail(409, "idempotency_conflict", "in progress"), kOK}, 1, {},
                  "Quillbay API error 409 idempotency_conflict: in progress"},
        RetryCase{"OtherClientErrorsAreNotRepeated", "GET", "", {fake::Fail(404, "not_found", "no such thing"), kOK},
                  1, {}, "Quillbay API error 404 not_found: no such thing"},
        RetryCase{"GetWithBodyThatIsNotJSONIsRepeatedLikeATransportFailure", "GET", "",
                  {raw(200, "<html>oops</html>"), kOK}, 2, {seconds(1)}, ""},
        RetryCase{"PostWithoutKeyWithBodyThatIsNotJSONIsNot", "POST", "", {raw(200, "<html>oops</html>"), kOK}, 1, {},
                  "Quillbay API: response is not JSON (HTTP 200)"},
        RetryCase{"DeleteServerErrorsUseAllAttempts", "DELETE", "", times(5, fake::Fail(502, "bad_gateway", "x")), 5,
                  {seconds(1), seconds(2), seconds(4), seconds(8)}, "Quillbay API error 502 bad_gateway: x"}),
    [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });
// clang-format on

TEST(Do, ConnectionFailuresAreRepeatedOnlyWhenRepeatable) {
  // The server below is destroyed at the end of its block while its URL is kept. Nothing listens
  // on that port afterwards, so connections to it fail.
  std::string closed;
  {
    fake::API gone({kOK});
    closed = gone.URL();
  }
  // clang-format off
  struct Case {
    std::string method, key;
    // Four waits mean that all five attempts were used. The empty list is for the POST without a
    // key, which might already have taken effect and so is given up after one attempt.
    std::vector<Duration> waits;
  } cases[] = {
      {"GET", "", {seconds(1), seconds(2), seconds(4), seconds(8)}},
      {"POST", "k", {seconds(1), seconds(2), seconds(4), seconds(8)}},
      {"POST", "", {}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " key=" + tc.key);
    // The client is built directly from the URL, since there is no running fake to build it from.
    auto c = client::New(closed, fake::kKey, fake::kUserAgent);
    FakeClock clock;
    auto [res, err] = c->Do(Context::Background().WithClock(clock), tc.method, "/v1/x", {}, std::nullopt, tc.key);
    // Only the part up to the URL is compared, because the reason after it comes from the network
    // layer.
    EXPECT_THAT(err.Text(), HasSubstr(closed + "/v1/x\": "));
    // An APIError stands for an answer from the API, and here there was none, so callers can tell
    // the two kinds of failure apart.
    EXPECT_EQ(err.As<APIError>(), nullptr);
    EXPECT_THAT(clock.Waits(), ElementsAreArray(tc.waits));
  }
}

TEST(Do, CancellingDuringAWaitReturnsTheContextErrorAtOnce) {
  // The single 503 is given again for each attempt, so without the cancellation this GET would go
  // on to use all its attempts.
  fake::API api({fake::Fail(503, "unavailable")});
  auto c = fake::NewClient(api);
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
  // Cancelling from inside the wait makes the moment exact, with no second thread and no race.
  clock.onSleep = [cancel = cancel](size_t) { cancel(); };
  auto [res, err] = c->Do(ctx, "GET", "/v1/x", {}, std::nullopt, "");
  // The context's error replaces the 503 that caused the wait.
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(base::IsCanceled(err));
  EXPECT_EQ(api.Requests().size(), 1u);
  // The wait is recorded when it starts, so it is listed although the cancellation cut it short.
  EXPECT_THAT(clock.Waits(), ElementsAre(seconds(1)));
}

// A write with an idempotency key (a purchase, a registration) that has gone out is settled even
// when the context ends while it waits to try again: dropping it would lose what it bought. A call
// whose last answer said that nothing was done still ends with the context, and so does one that
// has sent nothing.
TEST(Do, KeyedWritesSettleAfterTheContextEnds) {
  // clang-format off
  struct Case {
    std::string name, method, key;
    std::vector<Reply> replies;
    size_t requests;
    std::vector<Duration> waits;
    std::string err;
  } cases[] = {
      {"ServerErrorThenStop", "POST", "k", {fake::Fail(503, "unavailable"), kOK}, 2, {seconds(1)}, ""},
      {"TwoServerErrorsThenStop", "POST", "k", {fake::Fail(500, "x"), fake::Fail(502, "y"), kOK}, 3,
       {seconds(1), seconds(2)}, ""},
      {"SameKeyInProgressThenStop", "POST", "k", {fake::Fail(409, "idempotency_conflict"), kOK}, 2, {seconds(1)}, ""},
      {"UnreadableAnswerThenStop", "POST", "k", {raw(200, "<html>"), kOK}, 2, {seconds(1)}, ""},
      {"RateLimitedThenStop", "POST", "k", {withHeader(fake::Fail(429, "rate_limited"), "Retry-After", "5"), kOK}, 1,
       {seconds(5)}, "context canceled"},
      // After the 429 the call waits in the client's pace, which an ended context leaves at once.
      {"ServerErrorThenRateLimitedThenStop", "POST", "k", {fake::Fail(503, "unavailable"), fake::Fail(429, "rate_limited"), kOK},
       2, {seconds(1)}, "context canceled"},
      {"WithoutKeyRateLimitedThenStop", "POST", "", {fake::Fail(429, "rate_limited"), kOK}, 1, {seconds(1)},
       "context canceled"},
      {"ReadServerErrorThenStop", "GET", "", {fake::Fail(503, "unavailable"), kOK}, 1, {seconds(1)},
       "context canceled"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api(tc.replies);
    auto c = fake::NewClient(api);
    FakeClock clock;
    std::optional<json> body;
    if (tc.method != "GET") body = json{{"product_id", 101}};
    auto [res, err] = c->Do(endingAtWait(clock, 0), tc.method, "/v1/services/purchase", {}, body, tc.key);
    EXPECT_EQ(err.Text(), tc.err);
    EXPECT_EQ(api.Requests().size(), tc.requests);
    EXPECT_THAT(clock.Waits(), ElementsAreArray(tc.waits));
    for (const auto& r : api.Requests()) EXPECT_EQ(r.header("Idempotency-Key"), tc.key.empty() ? "<absent>" : tc.key);
  }
}

// An idempotency conflict says that the first attempt of the key is still being processed: a
// purchase or registration polls for its outcome, spaced as action polls are, for as long as its
// caller's wait allows, and those polls are not among the four retries. When the wait or the
// context ends first, the conflict is returned, an outcome still unknown.
TEST(Do, AWriteStillBeingProcessedIsPolledUntilItsOutcomeComes) {
  const Reply conflict = fake::Fail(409, "idempotency_conflict", "still processing");
  const std::string conflictText = "Quillbay API error 409 idempotency_conflict: still processing";
  constexpr size_t kNever = 1000;
  // clang-format off
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    Duration wait;
    size_t endsAtWait;  // the context's end: as that wait begins
    size_t requests;
    std::vector<Duration> waits;
    std::string err;
  } cases[] = {
      {"SixConflictsThenTheAnswer", {conflict, conflict, conflict, conflict, conflict, conflict, kOK},
       base::Minutes(30), kNever, 7, std::vector<Duration>(6, seconds(10)), ""},
      {"RetryAfterSpacesThePolls", {withHeader(conflict, "Retry-After", "3"), kOK}, base::Minutes(30), kNever, 2,
       {seconds(3)}, ""},
      {"ALostAnswerIsRetriedThenPolled", {fake::Fail(503, "unavailable"), conflict, conflict, kOK}, base::Minutes(30),
       kNever, 4, {seconds(1), seconds(10), seconds(10)}, ""},
      {"TheWaitEndsThePolls", times(10, conflict), seconds(25), kNever, 4, {seconds(10), seconds(10), seconds(5)},
       conflictText},
      {"TheContextEndsThePolls", times(10, conflict), base::Minutes(30), 1, 2, {seconds(10), seconds(10)},
       conflictText},
      {"WithoutAWaitAConflictIsARetry", times(10, conflict), Duration::zero(), kNever, 5,
       {seconds(1), seconds(2), seconds(4), seconds(8)}, conflictText},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api(tc.replies);
    auto c = fake::NewClient(api);
    FakeClock clock;
    auto [p, err] = c->Purchase(endingAtWait(clock, tc.endsAtWait), json{{"product_id", 101}}, "k", tc.wait);
    EXPECT_EQ(err.Text(), tc.err);
    if (err) {
      EXPECT_TRUE(client::OutcomeUnknown(err));
    }
    EXPECT_EQ(api.Requests().size(), tc.requests);
    EXPECT_THAT(clock.Waits(), ElementsAreArray(tc.waits));
    for (const auto& r : api.Requests()) EXPECT_EQ(r.header("Idempotency-Key"), "k");
  }
}

// The counterpart to the settling rule: with nothing sent there is nothing to settle, so a key
// alone does not let a call past an ended context.
TEST(Do, KeyedWriteIsNotSentAfterTheContextEnded) {
  fake::API api({kOK});
  auto c = fake::NewClient(api);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancellation comes before Do, so not even a first attempt may leave.
  cancel();
  auto [res, err] = c->Do(ctx, "POST", "/v1/services/purchase", {}, json{{"product_id", 101}}, "k");
  EXPECT_TRUE(base::IsCanceled(err)) << err.Text();
  EXPECT_TRUE(api.Requests().empty());
}

TEST(Do, SendsTheHeadersAndTheURLAsBuilt) {
  fake::API api({kOK});
  auto c = fake::NewClient(api);
  // The keys cover the encoding rules: "empty" has no values and disappears from the URL, "a b"
  // has two and appears twice, and "é" sorts after "z" because its first UTF-8 byte is larger than
  // any ASCII letter.
  client::Query q{{"z", {"last"}}, {"a b", {"1&2", "x=y"}}, {"empty", {}}, {"é", {"ü/?"}}};
  // The result is ignored on purpose here, as this test looks at what the server received.
  c->Do(Context::Background(), "POST", "/v1/a/../b/./c", q, json{{"k", "v"}}, "key-1");
  c->Do(Context::Background(), "GET", "/v1/plain", client::Query{}, std::nullopt, "");

  auto seen = api.Requests();
  // An ASSERT, since the checks below index both requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // Keys in byte order, each value repeated, spaces as +, and dots in the path left alone.
  EXPECT_EQ(seen[0].target, "/v1/a/../b/./c?a+b=1%262&a+b=x%3Dy&z=last&%C3%A9=%C3%BC%2F%3F");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + fake::kKey);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Accept-Language"), "en");
  EXPECT_EQ(seen[0].header("User-Agent"), fake::kUserAgent);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), "key-1");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");

  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/plain");
  // Without a body there is nothing to describe, so the second request must not carry over the
  // type or the key from the first.
  EXPECT_FALSE(seen[1].hasHeader("Content-Type"));
  EXPECT_FALSE(seen[1].hasHeader("Idempotency-Key"));
  EXPECT_EQ(seen[1].body, "");
}

TEST(Do, ReusesTheConnectionBetweenCalls) {
  fake::API api({kOK});
  auto c = fake::NewClient(api);
  for (int i = 0; i < 3; ++i) c->Do(Context::Background(), "GET", "/v1/x", {}, std::nullopt, "");
  auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // A new connection would normally come from another local port, so equal ports show that the one
  // from the first call was kept open and used again.
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
}

TEST(Do, ABodyThatCannotBeEncodedMakesNoRequest) {
  fake::API api({kOK});
  auto c = fake::NewClient(api);
  FakeClock clock;
  // The JSON library would write NaN as null without complaint, so the client has to refuse the
  // value itself before it encodes the body.
  auto [res, err] = c->Do(Context::Background().WithClock(clock), "PUT", "/v1/x", {}, json{{"n", std::nan("")}}, "");
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
  // The failure comes from the caller's data, so no attempt is made, although a PUT without a key
  // can be sent.
  EXPECT_TRUE(api.Requests().empty());
}

TEST(Do, RefusesHeaderValuesWithLineBreaksBeforeAnyRequest) {
  // clang-format off
  struct Case {
    // Each case spoils one of the three values that end up in headers, and "header" is the name
    // the error must give. The second key is assigned again after the table with an explicit
    // length of 19 (14 + 1 + 4 bytes), because a string built from the literal would end at the
    // zero byte.
    std::string key, userAgent, idempotencyKey, header;
  } cases[] = {
      {"qb_test_secret\r\nX-Evil: 1", fake::kUserAgent, "", "Authorization"},
      {"qb_test_secret\0tail", fake::kUserAgent, "", "Authorization"},
      {fake::kKey, "ua\nX-Evil: 1", "", "User-Agent"},
      {fake::kKey, fake::kUserAgent, "k\r\n", "Idempotency-Key"},
  };
  // clang-format on
  cases[1].key = std::string("qb_test_secret\0tail", 19);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    fake::API api({kOK});
    auto c = client::New(api.URL(), tc.key, tc.userAgent);
    FakeClock clock;
    auto [res, err] =
        c->Do(Context::Background().WithClock(clock), "GET", "/v1/x", {}, std::nullopt, tc.idempotencyKey);
    EXPECT_EQ(err.Text(), "Quillbay API: invalid header field value for \"" + tc.header + "\"");
    // The error names the header and not its value, since the value may be the API key and errors
    // tend to end up in logs.
    EXPECT_THAT(err.Text(), Not(HasSubstr("secret")));
    EXPECT_TRUE(api.Requests().empty());
    // A bad value stays bad, so the client must fail at once and not wait and try again.
    EXPECT_TRUE(clock.Waits().empty());
  }
}

// What once makes of each kind of answer.
struct AnswerCase {
  std::string name;
  // The answer to the single attempt. For an APIError its status is also the one expected in the
  // error.
  Reply reply;
  std::string err;
  // For an APIError.
  std::string code, message, correlationID;
  // Zero when the answer has no Retry-After. The other error fields default to empty in the same
  // way.
  Duration retryAfter{};
  // For a success.
  client::Meta meta;
  bool simulated = false;
  std::string mode;
  // The same marker is the start value of the variable in the test, so a case that keeps this
  // default claims that the callback was not run.
  std::string data = "<untouched>";
};

// Failures name the case, not its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, Reads) {
  const AnswerCase& tc = GetParam();
  fake::API api({tc.reply});
  auto c = fake::NewClient(api);
  // With retries on, a GET with an unreadable answer would be repeated, and this test has no fake
  // clock, so the waits would be real.
  c->MaxRetries = 0;
  std::string data = "<untouched>";
  // The callback receives the "data" member alone. It runs for "data":null, which arrives as null,
  // but not for an empty body or a body of just null.
  auto [res, err] = c->Do(Context::Background(), "GET", "/v1/x", {}, std::nullopt, "", [&](json& d) {
    data = d.dump();
    return base::Error();
  });
  EXPECT_EQ(err.Text(), tc.err);
  // The inner api is the error and hides the fake server of the same name.
  if (const auto* api = err.As<APIError>()) {
    EXPECT_EQ(api->Status, tc.reply.status);
    EXPECT_EQ(api->Code, tc.code);
    EXPECT_EQ(api->Message, tc.message);
    EXPECT_EQ(api->CorrelationID, tc.correlationID);
    EXPECT_EQ(api->RetryAfter, tc.retryAfter);
    // An API error ends the checks here. A failure of another kind goes on to the checks below,
    // where its defaults require empty metadata and untouched data.
    return;
  }
  EXPECT_EQ(res.Meta.Page, tc.meta.Page);
  EXPECT_EQ(res.Meta.PerPage, tc.meta.PerPage);
  EXPECT_EQ(res.Meta.Total, tc.meta.Total);
  EXPECT_EQ(res.Meta.TotalPages, tc.meta.TotalPages);
  EXPECT_EQ(res.Simulated, tc.simulated);
  EXPECT_EQ(res.Mode, tc.mode);
  EXPECT_EQ(data, tc.data);
}

// Builds the case for an answer that must become an APIError. The text is given whole as well as
// in parts, because it adds wording of its own, such as the reason phrase or the correlation id in
// brackets.
AnswerCase apiErr(std::string name, Reply r, std::string text, std::string code, std::string message = "",
                  std::string correlationID = "", Duration retryAfter = {}) {
  AnswerCase c;
  c.name = std::move(name);
  c.reply = std::move(r);
  c.err = std::move(text);
  c.code = std::move(code);
  c.message = std::move(message);
  c.correlationID = std::move(correlationID);
  c.retryAfter = retryAfter;
  return c;
}

// Leaves err empty, so the case expects success, and data is the JSON text the callback must have
// seen.
AnswerCase success(std::string name, Reply r, std::string data, client::Meta meta = {}, bool simulated = false,
                   std::string mode = "") {
  AnswerCase c;
  c.name = std::move(name);
  c.reply = std::move(r);
  c.data = std::move(data);
  c.meta = meta;
  c.simulated = simulated;
  c.mode = std::move(mode);
  return c;
}

// For a success status whose body cannot be used. The error is then plain text and no APIError, so
// there is no code or message to set.
AnswerCase failure(std::string name, Reply r, std::string text) {
  AnswerCase c;
  c.name = std::move(name);
  c.reply = std::move(r);
  c.err = std::move(text);
  return c;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Once, AnswerTest,
    testing::Values(
        apiErr("NotFoundWithBodyThatIsNotJSON", raw(404, "<html>gone</html>"), "Quillbay API error 404 Not Found: ",
               "Not Found"),
        apiErr("ErrorObjectWithoutCodeLeavesCodeEmpty", raw(400, R"({"error":{"message":"bad input"}})"),
               "Quillbay API error 400 : bad input", "", "bad input"),
        apiErr("CorrelationIDFromTheHeader",
               withHeader(fake::Fail(403, "forbidden", "no"), "x-correlation-id", "hdr-1"),
               "Quillbay API error 403 forbidden: no [correlation_id hdr-1]", "forbidden", "no", "hdr-1"),
        apiErr("CorrelationIDOfTheBodyWins",
               withHeader(raw(403, R"({"error":{"code":"forbidden","correlation_id":"body-1"}})"), "X-Correlation-ID",
                          "hdr-1"),
               "Quillbay API error 403 forbidden:  [correlation_id body-1]", "forbidden", "", "body-1"),
        apiErr("StatusWithoutReasonPhrase", raw(599, ""), "Quillbay API error 599 : ", ""),
        apiErr("ErrorFieldOfTheWrongKindSpoilsOnlyItself", raw(400, R"({"error":{"code":5,"message":"m"}})"),
               "Quillbay API error 400 : m", "", "m"),
        apiErr("TruncatedErrorBodyKeepsTheReasonPhrase", raw(502, R"({"error":{"code":"x")"),
               "Quillbay API error 502 Bad Gateway: ", "Bad Gateway"),
        apiErr("RateLimitWithRetryAfter",
               withHeader(raw(429, R"({"error":{"code":"rate_limited","correlation_id":"abc"}})"), "Retry-After", "30"),
               "Quillbay API error 429 rate_limited: too many requests, the API asked to wait 30 seconds "
               "[correlation_id abc]",
               "rate_limited", "", "abc", seconds(30)),
        success("EmptyBodyLeavesTheTargetUntouched", raw(200, ""), "<untouched>"),
        success("NullBodyLeavesTheTargetUntouched", raw(204, "null"), "<untouched>"),
        success("NullDataReachesTheTarget", raw(200, R"({"data":null})"), "null"),
        success("MetaIsRead", fake::OK(json::array(), {{"page", 2}, {"per_page", 100}, {"total", 250}, {"total_pages", 3}}),
                "[]", client::Meta{2, 100, 250, 3}),
        success("AMetaFieldOfTheWrongKindIsIgnored",
                raw(200, R"({"data":1,"meta":{"page":"two","total_pages":3}})"), "1", client::Meta{0, 0, 0, 3}),
        success("SimulatedHeaderInCapitals",
                withHeader(withHeader(fake::OK(true), "X-API-Simulated", "TRUE"), "x-api-mode", "sandbox"), "true", {},
                true, "sandbox"),
        success("BytesThatAreNotUTF8ReadAsReplacementCharacters", raw(200, "{\"data\":\"caf\xE9 \xEF\xBF\xBD\"}"),
                "\"caf\uFFFD \uFFFD\""),
        success("SimulatedHeaderOtherThanTrue", withHeader(fake::OK(true), "X-API-Simulated", "yes"), "true"),
        failure("SuccessThatIsNotJSON", raw(200, "<html>"), "Quillbay API: response is not JSON (HTTP 200)"),
        failure("SuccessThatIsNotAnObject", raw(201, "[1]"), "Quillbay API: response is not JSON (HTTP 201)"),
        failure("SuccessWhoseErrorIsNotAnObject", raw(200, R"({"data":{},"error":"x"})"),
                "Quillbay API: response is not JSON (HTTP 200)"),
        failure("SuccessWithTrailingGarbage", raw(200, R"({"data":{}} x)"),
                "Quillbay API: response is not JSON (HTTP 200)")),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });
// clang-format on

TEST(Once, DataThatDoesNotFitTheTargetIsAnError) {
  // The answer is valid JSON with a string where the token expects a list, so the request succeeds
  // and only the step into the target fails.
  fake::API api({fake::OK({{"permissions", "vps:read"}})});
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  client::Token tok;
  // Into makes the callback that fills tok. An error from that callback is returned by Do with the
  // client's own prefix, and names the field and both types.
  auto [res, err] = c->Do(Context::Background(), "GET", "/v1/token", {}, std::nullopt, "", client::Into(tok));
  EXPECT_EQ(err.Text(),
            "Quillbay API: cannot read the response: json: cannot unmarshal string into field Token.permissions of "
            "type []string");
}

// The body is read up to 32 MiB exactly: a document that ends right at the limit is whole,
// one byte more and it is cut.
TEST(Once, ReadsTheBodyUpTo32MiB) {
  // 32 * 1024 * 1024 bytes.
  const size_t limit = 33554432;
  const std::string head = R"({"data":")", tail = R"("})";
  // The frame takes 9 bytes in front and 2 behind, so 33554421 letters fill the document to
  // exactly the limit.
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  // The first case would fail as trailing garbage if the client read past the limit. The second
  // has one letter more, so the cut removes its closing brace and leaves broken JSON.
  struct Case {
    std::string name, body, err;
  } cases[] = {
      {"UnreadRestBeyondTheLimit", exact + "garbage that is never read", ""},
      {"DocumentLongerThanTheLimit", head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail,
       "Quillbay API: response is not JSON (HTTP 200)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api({raw(200, tc.body)});
    auto c = fake::NewClient(api);
    c->MaxRetries = 0;
    size_t got = 0;
    auto [res, err] = c->Do(Context::Background(), "GET", "/v1/x", {}, std::nullopt, "", [&](json& d) {
      // Taking a reference avoids copying a string of 32 MiB just to measure it.
      got = d.get_ref<const std::string&>().size();
      return base::Error();
    });
    EXPECT_EQ(err.Text(), tc.err);
    if (!err) {
      // The full length shows that a document ending at the limit lost nothing.
      EXPECT_EQ(got, limit - head.size() - tail.size());
    }
  }
}

TEST(Transport, CancellationEndsATransferInFlight) {
  // The handler stalls on the fake itself, which outlives it.
  fake::API api([&api](const fake::Seen&) {
    api.Stall(std::chrono::seconds(20));
    return kOK;
  });
  auto c = fake::NewClient(api);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (api.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // A POST without key is not repeated, so the transfer's own error comes back.
  auto [res, err] = c->Do(ctx, "POST", "/v1/slow", {}, std::nullopt, "");
  canceller.join();
  EXPECT_EQ(err.Text(), "Post \"" + api.URL() + "/v1/slow\": context canceled");
  EXPECT_TRUE(base::IsCanceled(err));
}

TEST(Transport, CancellationLetsAKeyedWriteInFlightFinish) {
  // The handler stalls on the fake itself, which outlives it.
  fake::API api([&api](const fake::Seen&) {
    api.Stall(std::chrono::milliseconds(300));
    return fake::OK({{"service_id", 1001}});
  });
  auto c = fake::NewClient(api);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (api.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // The purchase has reached the API: its answer is awaited, not dropped.
  json got;
  auto [res, err] = c->Do(ctx, "POST", "/v1/services/purchase", {}, json{{"product_id", 101}}, "k", client::Into(got));
  canceller.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, json({{"service_id", 1001}}));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(api.Requests().size(), 1u);
}

TEST(Transport, TheWholeRequestLimitEndsAnAttempt) {
  // The handler stalls on the fake itself, which outlives it.
  fake::API api([&api](const fake::Seen&) {
    api.Stall(std::chrono::seconds(20));
    return kOK;
  });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  c->HTTP->Timeout = std::chrono::milliseconds(300);
  auto [res, err] = c->Do(Context::Background(), "GET", "/v1/slow", {}, std::nullopt, "");
  EXPECT_EQ(err.Text(), "Get \"" + api.URL() + "/v1/slow\": request timed out after 300ms");
}

TEST(Transport, RedirectsAreFollowedAsGoDoes) {
  // A second server on another loopback address acts as the foreign host. It lives through all
  // cases, so its URL can stand in the table.
  fake::API other([](const fake::Seen&) { return kOK; }, "127.0.0.2");
  // clang-format off
  struct Case {
    std::string name, method, location;
    int status;
    std::string wantMethod;
    // Losing the body and losing the key are separate matters: 302 and 303 drop the body on the
    // same host, while 307 to another host keeps the body and drops the key.
    bool wantBody, wantAuthorization;
  } cases[] = {
      {"FoundTurnsPostIntoGet", "POST", "/v1/next", 302, "GET", false, true},
      {"SeeOtherTurnsDeleteIntoGet", "DELETE", "/v1/next", 303, "GET", false, true},
      {"MovedPermanentlyKeepsGet", "GET", "/v1/next", 301, "GET", false, true},
      {"TemporaryRedirectKeepsPutAndBody", "PUT", "/v1/next", 307, "PUT", true, true},
      {"PermanentRedirectKeepsPostAndBody", "POST", "/v1/next", 308, "POST", true, true},
      {"AnotherHostGetsNoKey", "PUT", other.URL() + "/v1/next", 307, "PUT", true, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api([&](const fake::Seen& s) {
      // Only the first target redirects; anything else succeeds, so each case makes exactly one
      // hop.
      if (s.target == "/v1/first") return withHeader(raw(tc.status, ""), "Location", tc.location);
      return kOK;
    });
    auto c = fake::NewClient(api);
    c->MaxRetries = 0;
    std::optional<json> body;
    if (tc.method != "GET") body = json{{"a", 1}};
    auto [res, err] = c->Do(Context::Background(), tc.method, "/v1/first", {}, body, "idem");
    ASSERT_FALSE(err) << err.Text();
    // The one case that loses the Authorization header is also the one that leaves the host, so
    // this flag tells which server received the second request.
    auto seen = tc.wantAuthorization ? api.Requests() : other.Requests();
    ASSERT_FALSE(seen.empty());
    // The newest request is the one after the redirect, as the original one came first.
    const fake::Seen& next = seen.back();
    EXPECT_EQ(next.target, "/v1/next");
    EXPECT_EQ(next.method, tc.wantMethod);
    EXPECT_EQ(next.body, tc.wantBody ? R"({"a":1})" : "");
    // When the body is dropped its Content-Type must go too, or the GET would describe a body it
    // does not have.
    EXPECT_EQ(next.hasHeader("Content-Type"), tc.wantBody);
    EXPECT_EQ(next.hasHeader("Authorization"), tc.wantAuthorization);
    // The idempotency key is kept on each hop, even to the other host and after a change to GET.
    // Only the API key is tied to the origin.
    EXPECT_EQ(next.header("Idempotency-Key"), "idem");
  }
}

TEST(Transport, StopsAfterTenRedirects) {
  // Each answer points back to the same target, so the client's own limit has to end the loop.
  fake::API api([](const fake::Seen& s) { return withHeader(raw(302, ""), "Location", "/v1/loop"); });
  auto c = fake::NewClient(api);
  c->MaxRetries = 0;
  auto [res, err] = c->Do(Context::Background(), "GET", "/v1/loop", {}, std::nullopt, "");
  // As Go words it: the Location as the server wrote it.
  EXPECT_EQ(err.Text(), "Get \"/v1/loop\": stopped after 10 redirects");
  // The original request and nine follow-ups make ten; the tenth redirect is not followed.
  EXPECT_EQ(api.Requests().size(), 10u);
}

TEST(Transport, RedirectRules) {
  // clang-format off
  struct Case {
    std::string first, next;
    // Going from https down to http is refused outright. Going up from http to https is followed,
    // but without the key, since the scheme is part of the origin.
    bool refused, keepAuthorization;
  } cases[] = {
      {"https://api.quillbay.com/v1/a", "https://api.quillbay.com/v1/b", false, true},
      // The key stays with the origin: the same scheme, host (in any letter case) and port.
      {"https://api.quillbay.com/v1/a", "https://API.Quillbay.com/v1/b", false, true},
      {"https://api.quillbay.com/v1/a", "https://api.quillbay.com:443/v1/b", false, true},
      {"http://127.0.0.1:1/v1/a", "http://127.0.0.1:1/v1/b?x=1", false, true},
      {"https://api.quillbay.com/v1/a", "https://API.Quillbay.com:8443/v1/b", false, false},
      {"http://127.0.0.1:1/v1/a", "http://127.0.0.1:2/v1/b", false, false},
      {"https://api.quillbay.com/v1/a", "https://cdn.example.com/v1/b", false, false},
      {"https://api.quillbay.com/v1/a", "https://x.api.quillbay.com/v1/b", false, false},
      {"https://api.quillbay.com/v1/a", "http://api.quillbay.com/v1/b", true, false},
      {"http://127.0.0.1:1/v1/a", "https://127.0.0.1:2/v1/b", false, false},
      {"http://127.0.0.1:1/v1/a", "https://127.0.0.1:1/v1/b", false, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first + " -> " + tc.next);
    // The rule is a plain function of two URLs, so hosts that no test server could stand for can
    // be checked without a request.
    auto d = client::CheckRedirect(tc.first, tc.next);
    EXPECT_EQ(bool(d.refused), tc.refused);
    // A refused redirect is not followed, so what it would do with the key has no meaning and is
    // not compared.
    if (!tc.refused) {
      EXPECT_EQ(d.keepAuthorization, tc.keepAuthorization);
    }
  }
}

// One Client serves many threads at once: no answer may reach the wrong caller.
TEST(Transport, ConcurrentCallsGetTheirOwnAnswers) {
  // The server sends back the target it was asked for, so each answer identifies the request it
  // belongs to.
  fake::API api([](const fake::Seen& s) { return fake::OK(s.target); });
  auto c = fake::NewClient(api);
  // Atomic because all the threads count into them.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    // t is captured by value, since the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // i stays below 10, so t * 100 + i is different for each of the 200 calls: thread 3 asks
        // for 300 to 309, and no other thread does.
        std::string want = "/v1/echo?n=" + std::to_string(t * 100 + i);
        std::string got;
        auto [res, err] = c->Do(Context::Background(), "GET", "/v1/echo", {{"n", {std::to_string(t * 100 + i)}}},
                                std::nullopt, "", client::Into(got));
        if (err) ++failed;
        // Counted apart from failures, because an answer meant for another thread would come back
        // without an error.
        if (got != want) ++wrong;
      }
    });
  }
  // All threads must have ended before the counters are read and before the client and server they
  // use are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
