// What the client costs per page of 100 servers: reading a 100-page list from a loopback server
// through Servers (ListAll), and decoding one page's body into records. Prints figures only.
//
//   ./build/bench/client_bench
//
// Counters: cpu_ms_per_page is the calling thread's CPU time (the client's own work: HTTP,
// parsing, decoding; the stand-in server runs on other threads), wall_ms_per_page includes the
// loopback round trip, peak_rss_mb is the process's high-water mark so far (server included).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "loopback_server.h"

namespace {

using nlohmann::json;

constexpr int kPages = 100;
constexpr int kPerPage = 100;

json server(int64_t id) {
  return {{"id", id},
          {"name", "web-" + std::to_string(id)},
          {"status", "active"},
          {"product", "VPS Standard 4GB"},
          {"ip", "192.0.2." + std::to_string(id % 250)},
          {"power_state", "running"},
          {"next_due_date", "2030-01-01"},
          {"additional_ips", {"198.51.100.1", "2001:db8::" + std::to_string(id % 1000)}},
          {"operating_system", {{"name", "Debian"}, {"version", "12"}}},
          {"location", "Maputo"},
          {"resources", {{"vcpu", 2}, {"ram_gb", 4}, {"disk_gb", 80}, {"traffic_gb", 2000}}},
          {"billing_cycle", "monthly"},
          {"state_stale", false}};
}

std::string pageBody(int page) {
  json data = json::array();
  for (int i = 0; i < kPerPage; ++i) data.push_back(server(int64_t(page) * kPerPage + i));
  json env{{"data", data},
           {"meta", {{"page", page}, {"per_page", kPerPage}, {"total", kPages * kPerPage}, {"total_pages", kPages}}}};
  return env.dump();
}

double threadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double peakRSSMB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// A loopback stand-in that serves the 100 pages from memory, gzipped (as "application/json",
// which cpp-httplib compresses for a client that accepts gzip) or plain.
class PageServer {
 public:
  explicit PageServer(bool gzip)
      : pages_(makePages()), server_([this, gzip](httplib::Server& s) {
          const char* type = gzip ? "application/json" : "application/json; charset=utf-8";
          s.Get("/v1/servers", [this, type](const httplib::Request& req, httplib::Response& res) {
            int page = std::stoi(req.get_param_value("page"));
            res.set_content(pages_[size_t(page - 1)], type);
          });
        }) {}
  std::string URL() const { return server_.URL(); }
  const std::string& page(int p) const { return pages_[size_t(p - 1)]; }

 private:
  static std::vector<std::string> makePages() {
    std::vector<std::string> out;
    for (int p = 1; p <= kPages; ++p) out.push_back(pageBody(p));
    return out;
  }
  const std::vector<std::string> pages_;
  LoopbackServer server_;
};

PageServer& pages(bool gzip = false) {
  static PageServer plain(false), zipped(true);
  return gzip ? zipped : plain;
}

// Argument: 1 when the server gzips its answers (the client then also inflates them).
void BM_ListServers100Pages(benchmark::State& state) {
  auto c = client::New(pages(state.range(0) == 1).URL(), "qb_test_bench", "quillbay-bench");
  auto ctx = base::Context::Background();
  double cpu = 0;
  double wall = 0;
  size_t servers = 0;
  for (auto _ : state) {
    double c0 = threadCPUSeconds();
    auto w0 = std::chrono::steady_clock::now();
    auto [list, err] = c->Servers(ctx, "");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += threadCPUSeconds() - c0;
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    servers = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  double pagesRead = double(state.iterations()) * kPages;
  state.counters["servers"] = double(servers);
  state.counters["cpu_ms_per_page"] = cpu * 1e3 / pagesRead;
  state.counters["wall_ms_per_page"] = wall * 1e3 / pagesRead;
  state.counters["peak_rss_mb"] = peakRSSMB();
}
BENCHMARK(BM_ListServers100Pages)->ArgName("gzip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One page's body as once meets it: parse the envelope, then read data into the records.
void BM_DecodePageOf100Servers(benchmark::State& state) {
  const std::string& body = pages().page(1);
  for (auto _ : state) {
    json doc = json::parse(body);
    std::vector<client::Server> list;
    auto err = client::decode::Into(doc["data"], list);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["body_kb"] = double(body.size()) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodePageOf100Servers)->Unit(benchmark::kMicrosecond);

// The records alone, from a parsed page: the share of the strict reader.
void BM_ReadRecordsOf100Servers(benchmark::State& state) {
  json doc = json::parse(pages().page(1));
  const json& data = doc["data"];
  for (auto _ : state) {
    std::vector<client::Server> list;
    auto err = client::decode::Into(data, list);
    benchmark::DoNotOptimize(list.data());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ReadRecordsOf100Servers)->Unit(benchmark::kMicrosecond);

// A DNS zone listing of 1,000 records (plus the SOA and two NS records every zone holds), as a
// record's refresh reads it: parse the envelope, then read data into records. scale.py turns the
// CPU time per byte into the share of a refresh that is reading the zone's JSON.
std::string zoneBody(int records) {
  json data = json::array();
  data.push_back({{"id", "soa"},
                  {"name", "scale-bench.com."},
                  {"type", "SOA"},
                  {"value", "ns1.quillbay.net. hostmaster.scale-bench.com. 1 7200 3600 1209600 3600"},
                  {"ttl", 86400},
                  {"priority", 0},
                  {"read_only", true}});
  for (int i = 1; i <= 2; ++i)
    data.push_back({{"id", "ns" + std::to_string(i)},
                    {"name", "scale-bench.com."},
                    {"type", "NS"},
                    {"value", "ns" + std::to_string(i) + ".quillbay.net."},
                    {"ttl", 86400},
                    {"priority", 0},
                    {"read_only", true}});
  char id[17];
  for (int i = 0; i < records; ++i) {
    std::snprintf(id, sizeof id, "%016llx", 0x9e3779b97f4a7c15ULL * unsigned(i + 1));
    data.push_back({{"id", id},
                    {"name", "host" + std::to_string(i) + ".scale-bench.com."},
                    {"type", "A"},
                    {"value", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                    {"ttl", 14400},
                    {"priority", 0},
                    {"read_only", false}});
  }
  // Written as the stand-in writes it (Python's json.dumps: a blank after each , and :).
  std::string compact = json{{"data", data}}.dump(), out;
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    out += c;
    if (c == '"' && (i == 0 || compact[i - 1] != '\\')) inString = !inString;
    if (!inString && (c == ',' || c == ':')) out += ' ';
  }
  return out;
}

void BM_DecodeZoneOf1000Records(benchmark::State& state) {
  const std::string body = zoneBody(1000);
  for (auto _ : state) {
    json doc = json::parse(body);
    std::vector<client::DNSRecord> zone;
    auto err = client::decode::Into(doc["data"], zone);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(zone.data());
  }
  state.counters["body_bytes"] = double(body.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodeZoneOf1000Records)->Unit(benchmark::kMicrosecond);

double processCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A loopback server whose every zone holds the three records a new zone starts with.
class ZoneServer {
 public:
  ZoneServer()
      : body_(zoneBody(0)), server_([this](httplib::Server& s) {
          s.Get(R"(/v1/domains/[^/]+/dns)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/json; charset=utf-8");
          });
        }) {}
  std::string URL() const { return server_.URL(); }

 private:
  const std::string body_;
  LoopbackServer server_;
};

// The listing of a small zone, each iteration another zone (so that nothing is reused): what the
// refresh of records that each have a zone of their own costs, read directly (argument 0) or
// through the shared listings (1), whose listing runs on a worker thread. CPU of the whole process,
// the loopback server's included (the same in both).
void BM_ListingOfAnotherSmallZone(benchmark::State& state) {
  static ZoneServer zones;
  auto c = client::New(zones.URL(), "qb_test_bench", "quillbay-bench");
  auto ctx = base::Context::Background();
  const bool shared = state.range(0) == 1;
  int64_t n = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::string zone = "zone" + std::to_string(n++) + ".scale-bench.com";
    double c0 = processCPUSeconds();
    base::Error err;
    if (shared) {
      auto [listing, e] = c->SharedDNSRecords(ctx, zone);
      err = e;
      benchmark::DoNotOptimize(listing.get());
    } else {
      auto [listing, e] = c->DNSRecords(ctx, zone);
      err = e;
      benchmark::DoNotOptimize(listing.data());
    }
    cpu += processCPUSeconds() - c0;
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.counters["process_cpu_us_per_listing"] = cpu * 1e6 / double(state.iterations());
}
BENCHMARK(BM_ListingOfAnotherSmallZone)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
