"""The checker of fake lifetimes finds the test shapes that let a handler outlive its state."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from check_fake_lifetimes import check  # noqa: E402

CASES = [
    (
        "a handler's state declared after the fake",
        """TEST(A, B) {
  FakeAPI api;
  std::atomic<bool> release{false};
  api.on("GET /x", [&](const Req&) { while (!release) {} return ok(1); });
}""",
        ["uses release"],
    ),
    (
        "state declared before the fake",
        """TEST(A, B) {
  std::atomic<bool> release{false};
  FakeAPI api;
  api.on("GET /x", [&](const Req&) { while (!release) {} return ok(1); });
  auto c = NewClient(api.URL());
}""",
        [],
    ),
    (
        "a later local that no handler uses",
        """TEST(A, B) {
  fake::API api([](const fake::Seen&) { return fake::OK(1); });
  auto c = fake::NewClient(api);
  int calls = 0;
  EXPECT_EQ(calls, 0);
}""",
        [],
    ),
    (
        "the fake's own handler captures a later local",
        """TEST(A, B) {
  for (auto& k : cases) {
    fake::API api([&](const fake::Seen&) { return replies[n++]; });
    size_t n = 0;
  }
}""",
        ["uses n"],
    ),
    (
        "an object that serves the fake, declared after it",
        """TEST(A, B) {
  FakeAPI fresh;
  Account a;
  a.serve(fresh);
}""",
        ["a is handed fresh"],
    ),
    (
        "a fixture whose fake is declared before the account it serves",
        """class F : public ::testing::Test {
 protected:
  void SetUp() override { acct.serve(api); }
  FakeAPI api;
  Account acct;
};""",
        ["member acct is handed api"],
    ),
    (
        "a fixture member read by a TEST_F handler",
        """class F : public ::testing::Test {
 protected:
  FakeAPI api;
  int served = 0;
};
TEST_F(F, X) { api.on("GET /x", [&](const Req&) { ++served; return ok(1); }); }""",
        ["uses member served"],
    ),
    (
        "a fake member whose handler captures this, declared last",
        """struct Zone {
  json lastBody;
  fake::API api_{[this](const fake::Seen& s) { return answer(s); }};
};""",
        [],
    ),
    (
        "a fake member whose handler captures this, before other members",
        """struct Zone {
  fake::API api_{[this](const fake::Seen& s) { return answer(s); }};
  json lastBody;
};""",
        ["member lastBody is declared after api_"],
    ),
    (
        "a handler assigned to a member of an object that holds a fake",
        """struct zone {
  std::function<fake::Reply(const json&)> onCreate;
  fake::API api_{[this](const fake::Seen& s) { return onCreate(s.JSON()); }};
};
struct harness {
  zone api;
  Harness h{NewClient(api.URL())};
};
TEST(A, B) {
  harness d;
  int creates = 0;
  d.api.onCreate = [&](const json& body) {
    fake::Reply ok = fake::OK(body);
    return ++creates == 1 ? ok : fake::Fail(409, "duplicate_record");
  };
}""",
        ["a handler of d uses creates"],
    ),
    (
        "names in comments and strings are not code",
        """TEST(A, B) {
  FakeAPI api;
  api.on("GET /x", [&](const Req&) { return ok("release"); });  // release
  bool release = true;
}""",
        [],
    ),
]


@pytest.mark.parametrize("name,source,want", CASES, ids=[c[0] for c in CASES])
def test_checker(tmp_path, name, source, want):
    f = tmp_path / "x_test.cpp"
    f.write_text(source + "\n")
    found = check(str(f))
    assert len(found) == len(want), found
    for problem, part in zip(found, want):
        assert part in problem


def test_the_unit_tests_follow_the_rule():
    root = Path(__file__).resolve().parents[2]
    files = sorted((root / "tests" / "unit").rglob("*.cpp"))
    assert files
    assert [p for f in files for p in check(str(f))] == []
