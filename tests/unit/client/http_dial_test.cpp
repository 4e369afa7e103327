// Dialing: a name lookup that never ends still ends with its request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "client/http/transport.h"

extern char** environ;

#ifndef QB_TEST_EMULATOR
#define QB_TEST_EMULATOR ""
#endif

namespace {

using base::Context;
using Clock = std::chrono::steady_clock;

// This test program again, running only the named test, in a process of its own: a mount
// namespace changed there stays there. Its exit status; 77 when it could not set itself up. A
// cross build's tests run under an emulator, and so must this program when it starts again.
int runAlone(const std::string& test) {
  std::string filter = "--gtest_filter=" + test;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("QB_TEST_ALONE=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program's own path: under an emulator, /proc/self/exe opened by the emulator started anew
  // would be the emulator.
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return -1;
  std::string self(path, size_t(n));
  std::string emulator = QB_TEST_EMULATOR;
  std::vector<char*> argv;
  if (!emulator.empty()) argv.push_back(emulator.data());
  argv.push_back(self.data());
  argv.push_back(filter.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The hosts file becomes a FIFO that nobody writes to: the resolver, which reads it first, waits
// on it for ever.
void blockNameLookups() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
  char dir[] = "/tmp/qb-hosts-XXXXXX";
  if (mkdtemp(dir) == nullptr) _exit(77);
  const std::string fifo = std::string(dir) + "/hosts";
  if (mkfifo(fifo.c_str(), 0600) != 0 || mount(fifo.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(77);
}

TEST(Dial, ALookupThatNeverEndsEndsWithTheRequest) {
  if (std::getenv("QB_TEST_ALONE") == nullptr) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own";
    int rc = runAlone("Dial.ALookupThatNeverEndsEndsWithTheRequest");
    if (rc == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
    return;
  }
  blockNameLookups();
  client::HTTPRequest req;
  req.method = "GET";
  req.url = "http://api.quillbay.invalid/v1/x";
  {
    // The time limit.
    client::HTTPClient c;
    c.Timeout = std::chrono::milliseconds(300);
    const auto start = Clock::now();
    auto [res, err] = c.Send(Context::Background(), req);
    EXPECT_EQ(err.Text(), "Get \"http://api.quillbay.invalid/v1/x\": request timed out after 300ms");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  {
    // The context, from another thread; twice on one client, whose lookups are still waiting.
    client::HTTPClient c;
    for (int i = 0; i < 2; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
      const auto start = Clock::now();
      auto [res, err] = c.Send(ctx, req);
      canceller.join();
      EXPECT_EQ(err.Text(), "Get \"http://api.quillbay.invalid/v1/x\": context canceled");
      EXPECT_TRUE(base::IsCanceled(err));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
  }
}

}  // namespace
