// What the catalogue reads behind the price lines of a plan cost: a read that is already kept (what
// every plan after the first one of a product pays), from one thread and from several at once; and
// what a plan that waits for another plan's read of the catalogue spends while it waits. Prints
// figures only.
//
//   ./build/bench/bench/catalog_bench
//
// Counters: waiter_cpu_us_per_s is the CPU time of a waiting thread per second of its wait (its own
// thread's clock), waiter_wakeups_per_s how often it was switched back in per second of it
// (voluntary context switches of the thread).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "loopback_server.h"
#include "provider/prices.h"

namespace {

using nlohmann::json;

// Products from this id on are answered after kSlow.
constexpr int64_t kSlowFrom = 1000;
constexpr auto kSlow = std::chrono::milliseconds(500);

std::string productBody(int64_t id) {
  json p{{"id", id},
         {"name", "VPS Start"},
         {"kind", "vps"},
         {"purchasable", true},
         {"currency", "MZN"},
         {"billing_cycles", json::array({{{"billing_cycle", "monthly"}, {"price", 450}, {"setup_fee", 0}}})},
         {"config_options", json::array()}};
  return json{{"data", p}}.dump();
}

std::shared_ptr<client::Client> benchClient() {
  static LoopbackServer server([](httplib::Server& s) {
    s.Get(R"(/v1/catalog/products/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int64_t id = std::stoll(req.matches[1]);
      if (id >= kSlowFrom) std::this_thread::sleep_for(kSlow);
      res.set_content(productBody(id), "application/json");
    });
  });
  static std::shared_ptr<client::Client> c = [] {
    auto c = client::New(server.URL(), "qb_test_bench", "quillbay-bench");
    c->Token = client::Token{.Permissions = {"catalog:read"}};
    return c;
  }();
  return c;
}

// A plan's lookup of a product, as planPurchase makes it.
provider::lookupAnswer<client::ProductDetail> lookup(const base::Context& ctx, const std::shared_ptr<client::Client>& c,
                                                     int64_t id) {
  return provider::priceCatalog().Product(ctx, *c, id);
}

// A product already read: the plans after the first one of a product.
void BM_KeptProduct(benchmark::State& state) {
  auto c = benchClient();
  const auto ctx = base::Context::Background();
  if (!lookup(ctx, c, 101).value) {
    state.SkipWithError("the product could not be read");
    return;
  }
  for (auto _ : state) {
    auto a = lookup(ctx, c, 101);
    benchmark::DoNotOptimize(a.value.get());
  }
}
BENCHMARK(BM_KeptProduct)->ThreadRange(1, 8)->UseRealTime();

struct threadUsage {
  double cpu = 0;
  long switches = 0;
};

threadUsage usage() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return {double(ts.tv_sec) + double(ts.tv_nsec) / 1e9, ru.ru_nvcsw};
}

// One plan reads a product the catalogue answers slowly; the others (argument: how many) arrive
// meanwhile and wait for that read.
void BM_WaitForAnotherPlansRead(benchmark::State& state) {
  auto c = benchClient();
  const auto ctx = base::Context::Background();
  static std::atomic<int64_t> next{kSlowFrom};
  const int waiters = int(state.range(0));
  double cpu = 0, waited = 0;
  long switches = 0;
  for (auto _ : state) {
    const int64_t id = next++;
    std::thread reader([&] { lookup(ctx, c, id); });
    // Long enough for the reader to be on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::thread> others;
    std::vector<threadUsage> used(static_cast<size_t>(waiters));
    std::vector<double> wall(static_cast<size_t>(waiters));
    for (int i = 0; i < waiters; ++i)
      others.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        const threadUsage u0 = usage();
        auto a = lookup(ctx, c, id);
        const threadUsage u1 = usage();
        benchmark::DoNotOptimize(a.value.get());
        used[size_t(i)] = {u1.cpu - u0.cpu, u1.switches - u0.switches};
        wall[size_t(i)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
    for (auto& t : others) t.join();
    reader.join();
    for (int i = 0; i < waiters; ++i) {
      cpu += used[size_t(i)].cpu;
      switches += used[size_t(i)].switches;
      waited += wall[size_t(i)];
    }
  }
  state.counters["waiter_cpu_us_per_s"] = cpu * 1e6 / waited;
  state.counters["waiter_wakeups_per_s"] = double(switches) / waited;
}
BENCHMARK(BM_WaitForAnotherPlansRead)
    ->ArgName("waiters")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
