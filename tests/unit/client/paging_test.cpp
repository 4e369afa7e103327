// ListAll's walk over the pages and WaitAction's polls, with every wait proven on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using base::FakeClock;
using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ElementsAre;

// Answers page n with data [n] and the given total_pages.
fake::API::Handler pages(int totalPages) {
  // The returned handler keeps its own copy of totalPages, so it stays usable after pages() has
  // returned.
  return [totalPages](const fake::Seen& s) {
    // This takes the first "page=" in the target, and "per_page=" contains the same letters. It
    // works because the query goes out with sorted keys: in "currency=MZN&page=2&per_page=100" the
    // first match is page. Adding 5 skips "page=", and stoi stops at the "&", which gives 2. The
    // request must carry a page parameter.
    auto at = s.target.find("page=");
    int page = std::stoi(s.target.substr(at + 5));
    return fake::OK(json::array({page}), {{"page", page}, {"total_pages", totalPages}});
  };
}

// Three pages must give three callbacks in page order and three requests. The request targets show
// that ListAll sets page and per_page itself and passes the caller's other keys through.
TEST(ListAll, WalksEveryPageInOrderWithItsOwnQuery) {
  fake::API api(pages(3));
  auto c = fake::NewClient(api);
  // The caller's per_page of 5 does not survive: the targets expected below carry 100 on each
  // page.
  const client::Query query{{"currency", {"MZN"}}, {"per_page", {"5"}}};
  const client::Query before = query;
  std::vector<std::string> got;
  auto err = c->ListAll(Context::Background(), "/v1/catalog/products", query, [&](const json& page) {
    got.push_back(page.dump());
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(got, ElementsAre("[1]", "[2]", "[3]"));
  std::vector<std::string> targets;
  for (const auto& s : api.Requests()) targets.push_back(s.target);
  EXPECT_THAT(targets, ElementsAre("/v1/catalog/products?currency=MZN&page=1&per_page=100",
                                   "/v1/catalog/products?currency=MZN&page=2&per_page=100",
                                   "/v1/catalog/products?currency=MZN&page=3&per_page=100"));
  // ListAll has to work on its own copy of the query, because a caller may use the same one again.
  EXPECT_EQ(query, before);
}

// The server announces 5000 pages, yet the walk ends after 1000 requests and reports success, so a
// caller gets no error when a list is cut at this limit.
TEST(ListAll, StopsAtPage1000) {
  fake::API api(pages(5000));
  auto c = fake::NewClient(api);
  int calls = 0;
  auto err = c->ListAll(Context::Background(), "/v1/servers", {}, [&](const json&) {
    ++calls;
    return base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(api.Requests().size(), 1000u);
}

// Each case ends the walk early or on one page. The table pairs the error text with the pages the
// callback had received by then, since pages delivered before a failure are not taken back.
TEST(ListAll, EndsAtTheFirstFailure) {
  // clang-format off
  struct Case {
    std::string name;
    fake::API::Handler handler;
    bool callbackFails;
    // An empty text stands for success.
    std::string err;
    std::vector<std::string> pages;
  } cases[] = {
      {"WithoutMetaOnePage", [](const fake::Seen&) { return fake::OK(json::array({1})); }, false, "", {"[1]"}},
      {"PageWithoutDataArrivesDiscarded",
       [](const fake::Seen&) { return fake::Reply{200, R"({"meta":{"total_pages":1}})", {}}; }, false, "",
       {"<discarded>"}},
      {"RequestFailsOnPage2",
       [](const fake::Seen& s) {
         // The search for "page=2" cannot match the page size, because "per_page=100" holds only
         // "page=1".
         if (s.target.find("page=2") != std::string::npos) return fake::Fail(403, "insufficient_scope", "x");
         return fake::OK(json::array({1}), {{"total_pages", 3}});
       },
       false,
       "Quillbay API error 403 insufficient_scope: the API key does not have the permission this operation "
       "needs: x",
       {"[1]"}},
      {"CallbackFails", pages(3), true, "stop here", {"[1]"}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api(tc.handler);
    auto c = fake::NewClient(api);
    std::vector<std::string> got;
    auto err = c->ListAll(Context::Background(), "/v1/x", {}, [&](const json& page) {
      // An answer without data still reaches the callback, as a discarded value, so a callback
      // must be ready for one.
      got.push_back(page.is_discarded() ? "<discarded>" : page.dump());
      // The page is recorded before the callback fails, so the CallbackFails case expects "[1]"
      // although its server offers three pages.
      return tc.callbackFails ? base::NewError("stop here") : base::Error();
    });
    EXPECT_EQ(err.Text(), tc.err);
    EXPECT_EQ(got, tc.pages);
  }
}

// One WaitAction call: the answers the server gives, the time limit, and what must come back. When
// there are fewer replies than polls, the last reply is given again, which lets a single "running"
// answer serve 181 polls.
struct PollCase {
  std::string name;
  std::string id;
  std::vector<fake::Reply> replies;
  base::Duration limit;
  std::string wantTarget;
  std::string err;
  // Empty when no action comes back.
  std::string status;
  // This is the limit divided by 10 seconds, plus the immediate first poll, when the action never
  // finishes: 30 minutes give 1800 / 10 + 1 = 181, and 90 minutes give 541. It must be at least 1,
  // because the test subtracts 1 from this unsigned value.
  size_t polls;
};

// Failures name the case, not its bytes.
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class WaitActionTest : public testing::TestWithParam<PollCase> {};

// An absent result and a null one are different answers. Without an argument the "result" key is
// left out and the failure text ends after "failed: ", while json(nullptr) writes the key and the
// text ends in "null".
fake::Reply action(const std::string& status, std::optional<json> result = std::nullopt) {
  json a{{"id", "a-1"}, {"type", "purchase"}, {"target", "service"}, {"status", status}};
  if (result) a["result"] = *result;
  return fake::OK(a);
}

TEST_P(WaitActionTest, Polls) {
  const PollCase& tc = GetParam();
  fake::API api(tc.replies);
  auto c = fake::NewClient(api);
  // The fake clock records each wait instead of sleeping, so a 90 minute limit is tested without
  // that delay.
  FakeClock clock;
  auto [act, err] = c->WaitAction(Context::Background().WithClock(clock), tc.id, tc.limit);
  EXPECT_EQ(err.Text(), tc.err);
  // A failed or timed-out action comes back together with the error, so both are checked. A null
  // action compares as the empty status.
  EXPECT_EQ(act ? act->Status : "", tc.status);
  // This has to be an ASSERT: the lines below index the first request and count polls - 1 waits.
  ASSERT_EQ(api.Requests().size(), tc.polls);
  EXPECT_EQ(api.Requests()[0].target, tc.wantTarget);
  // Polls are 10 seconds apart and the first is made at once.
  EXPECT_EQ(clock.Waits(), std::vector<base::Duration>(tc.polls - 1, seconds(10)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Actions, WaitActionTest,
    testing::Values(
        PollCase{"DoneAtOnce", "a-1", {action("done")}, minutes(30), "/v1/actions/a-1", "", "done", 1},
        PollCase{"DoneAfterTwoPolls", "a-1", {action("running"), action("running"), action("done")}, minutes(30),
                 "/v1/actions/a-1", "", "done", 3},
        PollCase{"StillRunningAfter30Minutes", "a-1", {action("running")}, minutes(30), "/v1/actions/a-1",
                 "Quillbay API: action a-1 still running after 30m0s", "running", 181},
        PollCase{"StillQueuedAfter90Minutes", "a-1", {action("queued")}, minutes(90), "/v1/actions/a-1",
                 "Quillbay API: action a-1 still queued after 1h30m0s", "queued", 541},
        PollCase{"ZeroLimitEndsAfterTheFirstPoll", "a-1", {action("running")}, {}, "/v1/actions/a-1",
                 "Quillbay API: action a-1 still running after 0s", "running", 1},
        PollCase{"FailedWithResult", "a-1", {action("failed", json{{"code", "no_stock"}, {"detail", "gone"}})},
                 minutes(30), "/v1/actions/a-1",
                 R"(Quillbay API: action a-1 failed: {"code":"no_stock","detail":"gone"})", "failed", 1},
        // The result as the API wrote it: key order, blanks, number forms and escapes kept.
        PollCase{"FailedResultAsWritten", "a-1",
                 {fake::Reply{200, R"({"data":{"id":"a-1","status":"failed","result": {"z": 1,"a":[1.50, "\u00e9"]} }})"}},
                 minutes(30), "/v1/actions/a-1",
                 R"(Quillbay API: action a-1 failed: {"z": 1,"a":[1.50, "\u00e9"]})", "failed", 1},
        // Keys count as the parser reads them: escapes resolved, the last of a repeated key, and only
        // the members of the action itself.
        PollCase{"FailedResultFoundAsParsed", "a-1",
                 {fake::Reply{200, R"({"data":{"status":"done"},"d\u0061ta":{"result":"first","st\u0061tus":"failed",)"
                                   R"("note":{"result":"inner"},"result":"a \"}\" b"}})"}},
                 minutes(30), "/v1/actions/a-1", R"(Quillbay API: action a-1 failed: "a \"}\" b")", "failed", 1},
        PollCase{"FailedWithoutResult", "a-1", {action("failed")}, minutes(30), "/v1/actions/a-1",
                 "Quillbay API: action a-1 failed: ", "failed", 1},
        PollCase{"FailedWithNullResult", "a-1", {action("failed", json(nullptr))}, minutes(30), "/v1/actions/a-1",
                 "Quillbay API: action a-1 failed: null", "failed", 1},
        PollCase{"IdWithSlashStaysOneSegment", "ord/7 x", {action("failed")}, minutes(30),
                 "/v1/actions/ord%2F7%20x", "Quillbay API: action ord/7 x failed: ", "failed", 1},
        PollCase{"PollErrorReturnsNoAction", "a-1", {action("running"), fake::Fail(404, "not_found", "no action")},
                 minutes(30), "/v1/actions/a-1", "Quillbay API error 404 not_found: no action", "", 2}),
    [](const testing::TestParamInfo<PollCase>& info) { return info.param.name; });
// clang-format on

TEST(WaitAction, CancellingDuringAPollWaitReturnsNoAction) {
  // The one "running" reply would keep the polling going until the limit, so only the cancellation
  // can end this call early.
  fake::API api({action("running")});
  auto c = fake::NewClient(api);
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithClock(clock));
  // The hook runs when the client starts to wait, which puts the cancellation between the first
  // and second poll. The init capture is needed because cancel is a structured binding.
  clock.onSleep = [cancel = cancel](size_t) { cancel(); };
  auto [act, err] = c->WaitAction(ctx, "a-1", minutes(30));
  // The first poll did read an action, but it is dropped on cancellation, unlike on a timeout,
  // where the last one seen is returned.
  EXPECT_FALSE(act);
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_EQ(api.Requests().size(), 1u);
}

}  // namespace
