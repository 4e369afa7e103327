// The API fake itself: what it owns outlives every handler, however the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "support/fake_api.h"

namespace {

// Counts the handler's steps, and tells at its death how many it saw.
struct probe {
  explicit probe(int& seenAtDeath) : seenAtDeath(seenAtDeath) {}
  ~probe() { seenAtDeath = steps; }
  std::atomic<int> steps{0};
  int& seenAtDeath;
};

// The client gives up on a request whose handler is stalled; the test ends with the handler still
// stalled. The fake wakes it when it closes, and it goes on to touch what the fake owns: that must
// still be there (AddressSanitizer reads it), and die only once the handler is done.
TEST(Fake, WhatItOwnsOutlivesAHandlerTheClientGaveUpOn) {
  int seenAtDeath = -1;
  {
    fake::API api;
    auto& p = api.Own<probe>(seenAtDeath);
    api.on("GET /v1/slow", [&api, &p](const fake::Seen&) {
      ++p.steps;
      api.Stall(std::chrono::seconds(20));
      ++p.steps;
      return fake::OK(1);
    });
    auto c = fake::NewClient(api);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&api, cancel = cancel] {
      while (api.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancel();
    });
    auto [res, err] = c->Do(ctx, "GET", "/v1/slow", {}, std::nullopt, "");
    canceller.join();
    EXPECT_TRUE(base::IsCanceled(err)) << err.Text();
    EXPECT_EQ(p.steps, 1);
  }
  EXPECT_EQ(seenAtDeath, 2);
}

}  // namespace
