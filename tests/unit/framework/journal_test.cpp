// The journal of unfinished writes: what survives a killed process, concurrent writers in threads
// and in processes, and the files it must refuse to read or cannot write.
#include "framework/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace framework::journal {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

const std::string kType = "example_thing";
const seconds kMaxAge = hours(24 * 30);

// A fresh folder for each test, removed at its end.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/data/journal.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Journal journal(std::string endpoint = "https://api.example", std::string workspace = "default") {
    return Journal(path_, std::move(endpoint), std::move(workspace), kMaxAge);
  }
  std::string text() {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void put(const std::string& s) {
    std::filesystem::create_directories(dir_ + "/data");
    std::ofstream(path_) << s;
  }
  size_t entries() { return json::parse(text())["entries"].size(); }

  std::string dir_, path_;
};

auto any = [](const Entry&) { return true; };
Match requestIs(json want) {
  return [want](const Entry& e) { return e.request == want; };
}

// Runs fn in a child process and returns its exit status (fn's answer).
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(JournalTest, AnEntryLeftByAKilledProcessIsClaimedOnceWithItsKeyAndAnswer) {
  // The run that wrote it dies before its operation hands anything to Terraform.
  ASSERT_EQ(inChild([&] {
              Journal j = journal();
              auto [e, err] = j.Begin(kType, json{{"product_id", 101}}, "key-1", json{{"seen", {"r1"}}});
              if (err || j.Answer(e.id, json{{"service_id", 1001}})) return 1;
              ::raise(SIGKILL);
              return 2;
            }),
            128 + SIGKILL);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Journal j = journal();
  // Another request, type, endpoint or workspace never gets it.
  EXPECT_FALSE(j.Claim(kType, requestIs(json{{"product_id", 102}})).first);
  EXPECT_FALSE(j.Claim("example_other", any).first);
  EXPECT_FALSE(journal("https://elsewhere.example").Claim(kType, any).first);
  EXPECT_FALSE(journal("https://api.example", "staging").Claim(kType, any).first);

  auto [got, err] = j.Claim(kType, requestIs(json{{"product_id", 101}}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->idempotencyKey, "key-1");
  EXPECT_EQ(got->answer, (json{{"service_id", 1001}}));
  EXPECT_EQ(got->context, (json{{"seen", {"r1"}}}));
  EXPECT_EQ(got->endpoint, "https://api.example");
  // Held by this process, which runs: nobody else gets it, this process included.
  EXPECT_FALSE(j.Claim(kType, any).first);
  EXPECT_FALSE(journal().Claim(kType, any).first);

  // Released with its outcome still unknown, it can be claimed again; finished by this process,
  // which runs, it is Terraform's, not to be claimed.
  ASSERT_FALSE(j.Release(got->id));
  ASSERT_TRUE(j.Claim(kType, any).first);
  ASSERT_FALSE(j.Finish(got->id));
  EXPECT_FALSE(j.Claim(kType, any).first);
  EXPECT_EQ(j.Find(kType, any).first.size(), 1u);

  // A refresh that finds its ids in the state drops it.
  ASSERT_FALSE(j.Confirm(kType, [](const Entry& e) { return e.answer && (*e.answer)["service_id"] == 1002; }));
  EXPECT_EQ(entries(), 1u);
  ASSERT_FALSE(j.Confirm(kType, [](const Entry& e) { return e.answer && (*e.answer)["service_id"] == 1001; }));
  EXPECT_EQ(entries(), 0u);
}

// Terraform saves a result some time after it was handed over. A process killed in between has
// finished its entry, and the state may not hold what it names: the entry is claimed again. One that
// ends after Terraform's Shutdown drops the entries it finished, which Terraform has saved by then.
TEST_F(JournalTest, AFinishedEntryIsClaimedAgainOnlyWhenItsProcessDiedBeforeTheEnd) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "ended after Shutdown" : "killed");
    std::filesystem::remove_all(dir_ + "/data");
    ASSERT_EQ(inChild([&] {
                Journal j = journal();
                auto [e, err] = j.Begin(kType, json{{"product_id", 101}}, "key-1");
                if (err || j.Answer(e.id, json{{"service_id", 1001}}) || j.Finish(e.id)) return 1;
                if (!sealed) ::raise(SIGKILL);
                framework::journal::SealFinished();
                return 0;
              }),
              sealed ? 0 : 128 + SIGKILL);
    auto [got, err] = journal().Claim(kType, any);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.has_value(), !sealed);
    if (got) {
      EXPECT_EQ(got->answer, (json{{"service_id", 1001}}));
    }
  }
}

TEST_F(JournalTest, NeitherTheKeyNorAnythingElseOfTheCallerIsWrittenBeyondWhatItGives) {
  Journal j = journal();
  auto [e, err] = j.Begin(kType, json{{"domain", "example.com"}}, "key-9");
  ASSERT_FALSE(err);
  json doc = json::parse(text());
  EXPECT_EQ(doc["version"], kFormatVersion);
  ASSERT_EQ(doc["entries"].size(), 1u);
  json written = doc["entries"][0];
  std::set<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "endpoint", "workspace", "type", "request", "idempotency_key", "started",
                                         "context", "holder"}));
  EXPECT_EQ(written["started"].get<std::string>().size(), std::string("2025-01-02T12:03:04Z").size());
}

TEST_F(JournalTest, PreviewGivesEachEntryToOnePlanOfTheProcessAndClaimsNothing) {
  ASSERT_EQ(inChild([&] {
              Journal j = journal();
              for (int i = 0; i < 2; ++i)
                if (j.Begin(kType, json{{"product_id", 101}}, "key-" + std::to_string(i)).second) return 1;
              return 0;
            }),
            0);
  Journal j = journal();
  auto first = j.Preview(kType, any).first, second = j.Preview(kType, any).first, third = j.Preview(kType, any).first;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_FALSE(third);
  // Still there for the creates to claim.
  EXPECT_TRUE(j.Claim(kType, any).first);
  EXPECT_TRUE(j.Claim(kType, any).first);
}

TEST_F(JournalTest, EntriesOlderThanTheAgeLimitGoAtTheNextChange) {
  Time now = std::chrono::system_clock::now();
  Journal j(path_, "e", "default", hours(24), [&] { return now; });
  ASSERT_FALSE(j.Begin(kType, json{{"n", 1}}, "k1").second);
  now += hours(25);
  EXPECT_TRUE(j.Find(kType, any).first.empty());
  ASSERT_FALSE(j.Begin(kType, json{{"n", 2}}, "k2").second);
  EXPECT_EQ(entries(), 1u);
}

// Child processes write without threads of their own, while the test's own process writes from
// several threads: a child of a process with threads may not start any (sanitizers refuse it).
TEST_F(JournalTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  constexpr int kProcesses = 4, kThreads = 4, kEach = 20;
  // One writer: its entries are numbered, and every other one is answered and finished.
  auto write = [this](int writer) {
    Journal j = journal();
    int failed = 0;
    for (int i = 0; i < kEach; ++i) {
      auto [e, err] = j.Begin(kType, json{{"writer", writer}, {"i", i}}, "k");
      if (err || j.Answer(e.id, json{{"i", i}}) || (i % 2 == 0 && j.Finish(e.id))) ++failed;
    }
    return failed;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(write(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failed += write(kProcesses + t); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto [all, err] = journal().Find(kType, any);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), size_t((kProcesses + kThreads) * kEach));
  std::set<json> requests;
  for (const auto& e : all) {
    requests.insert(e.request);
    EXPECT_EQ(e.answer, (json{{"i", e.request["i"]}}));
    EXPECT_EQ(e.finished.has_value(), e.request["i"].get<int>() % 2 == 0);
  }
  EXPECT_EQ(requests.size(), all.size());
}

TEST_F(JournalTest, ConcurrentClaimsGiveEachEntryToOneOperationOnly) {
  // Four entries of dead runs; sixteen claims: four child processes of four claims each, and four
  // threads of this process.
  ASSERT_EQ(inChild([&] {
              Journal j = journal();
              for (int i = 0; i < 4; ++i)
                if (j.Begin(kType, json{{"same", true}}, "k" + std::to_string(i)).second) return 1;
              return 0;
            }),
            0);
  auto claim = [this] {
    auto [got, err] = journal().Claim(kType, any);
    return err ? std::string("error") : got ? got->id : std::string("none");
  };
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      std::string lines;
      for (int i = 0; i < 4; ++i) lines += claim() + "\n";
      if (::write(pipefd[1], lines.data(), lines.size()) < 0) ::_exit(3);
      // Staying alive until every claim is made keeps each held by a running process.
      ::sleep(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(pipefd[1]);
  std::vector<std::string> mine(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { mine[size_t(t)] = claim(); });
  for (auto& t : threads) t.join();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(pipefd[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::multiset<std::string> got(mine.begin(), mine.end());
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  ASSERT_EQ(got.size(), 16u) << out;
  EXPECT_EQ(got.count("none"), 12u);
  EXPECT_EQ(got.count("error"), 0u);
  got.erase("none");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 4u) << out;
}

TEST_F(JournalTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFileNeverAPart) {
  Journal j = journal();
  ASSERT_FALSE(j.Begin(kType, json{{"first", true}}, "k").second);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Journal mine = journal();
      // Entries large enough that a write takes several system calls.
      for (int i = 0;; ++i) (void)mine.Begin(kType, json{{"pad", std::string(20000, 'x')}, {"i", i}}, "k");
    }
    ::usleep(useconds_t(2000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto [all, err] = j.Find(kType, any);
    ASSERT_FALSE(err) << "round " << round << ": " << err.Text();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all[0].request, (json{{"first", true}}));
  }
  // What the killed writers left behind is only theirs: the next change goes through.
  EXPECT_FALSE(j.Begin(kType, json{{"last", true}}, "k").second);
}

TEST_F(JournalTest, AFileItCannotReadIsAnErrorAndNeverOverwritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"torn by a writer that does not replace it whole", R"({"version": 1, "entries": [{"id": "a", "endp)"},
      {"of a later format", R"({"version": 2, "entries": []})"},
      {"without a version", R"({"entries": []})"},
      {"with an entry of an unknown shape", R"({"version": 1, "entries": [{"id": 7}]})"},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    put(content);
    Journal j = journal();
    auto [e, err] = j.Begin(kType, json{{"x", 1}}, "k");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(path_), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("it is left as it is"), std::string::npos) << err.Text();
    EXPECT_TRUE(j.Claim(kType, any).second);
    EXPECT_TRUE(j.Preview(kType, any).second);
    EXPECT_TRUE(j.Confirm(kType, any));
    EXPECT_EQ(text(), content);
  }
  put(R"({"version": 2, "entries": []})");
  EXPECT_NE(journal().Begin(kType, json{}, "k").second.Text().find("format version 2"), std::string::npos);
}

TEST_F(JournalTest, AFolderItCannotWriteRefusesTheEntry) {
  // A data folder where a file is: nothing can be made there, even by root.
  std::ofstream(dir_ + "/data") << "a file";
  auto [e, err] = journal().Begin(kType, json{{"x", 1}}, "k");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot write the journal of unfinished writes"), std::string::npos) << err.Text();
  std::filesystem::remove(dir_ + "/data");

  // A full disk: the new file cannot be written, and the old one stays whole.
  ASSERT_FALSE(journal().Begin(kType, json{{"old", true}}, "k").second);
  const std::string before = text();
  EXPECT_EQ(inChild([&] {
              ::signal(SIGXFSZ, SIG_IGN);
              rlimit lim{64, 64};
              ::setrlimit(RLIMIT_FSIZE, &lim);
              return journal().Begin(kType, json{{"pad", std::string(1000, 'x')}}, "k").second ? 0 : 1;
            }),
            0);
  EXPECT_EQ(text(), before);
}

TEST(JournalPlace, TheDataFolderAndTheWorkspaceAsTerraformChoosesThem) {
  char tmpl[] = "/tmp/journal-place-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::unsetenv("TF_DATA_DIR");
  ::unsetenv("TF_WORKSPACE");
  EXPECT_EQ(DataFolder(), ".terraform");
  ::setenv("TF_DATA_DIR", dir.c_str(), 1);
  EXPECT_EQ(DataFolder(), dir);
  EXPECT_EQ(Workspace(dir), "default");
  std::ofstream(dir + "/environment") << "staging\n";
  EXPECT_EQ(Workspace(dir), "staging");
  ::setenv("TF_WORKSPACE", "prod", 1);
  EXPECT_EQ(Workspace(dir), "prod");
  ::unsetenv("TF_WORKSPACE");
  ::unsetenv("TF_DATA_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace framework::journal
