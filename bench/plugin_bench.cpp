// Whole-process figures of the plugin beside those of the Go floor (bench/gofloor, the smallest
// provider Go makes), from one run in which the two are started in turn: time from start to the
// handshake line, its CPU and the threads then running, the TLS connection, the first and the warm
// GetProviderSchema, time from Shutdown to exit, peak resident memory and CPU over the whole life.
//
//   plugin_bench [--starts N] [--before FILE] [path/to/terraform-provider-quillbay [path/to/the/floor]]
//
// The floor is bench/gofloor of the bench build unless given. With --before (an earlier build of
// the plugin), that build is started in the same turns and its figures are printed beside.
//
// Each start is as go-plugin's client (Terraform's) makes it: spawned with the magic cookie, the
// protocol versions and a P-521 client certificate in PLUGIN_CLIENT_CERT (AutoMTLS); then a TLS
// connection that trusts only the certificate of the handshake line and presents the client's, the
// broker and stdio streams opened, GetProviderSchema, Shutdown, and the connection let go.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugin.grpc.pb.h"
#include "plugin_client.h"
#include "tfplugin6.grpc.pb.h"

using Clock = std::chrono::steady_clock;
using bench::ClientPKI;
using bench::Die;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Sample {
  double handshakeMs = 0, handshakeCPUMs = 0, threadsAtLine = 0, connectMs = 0, firstSchemaMs = 0, warmSchemaMs = 0,
         exitMs = 0, peakMB = 0, anonMB = 0, lifeCPUMs = 0;
};

// One start as Terraform makes it. Go's fork and exec run no fork handlers, and neither does
// posix_spawn; a plain fork here would run gRPC's.
// One start as Terraform makes it, then a connection, the streams, the schema and Shutdown.
Sample probe(const std::string& path, const ClientPKI& pki) {
  bench::Started started = bench::StartPlugin(path, pki);
  const pid_t pid = started.pid;
  Sample s;
  s.handshakeMs = started.handshakeMs;
  s.handshakeCPUMs = started.cpuAtLineMs;
  s.threadsAtLine = started.threadsAtLine;
  auto channel = bench::ConnectTLS(started, pki);
  auto t0 = Clock::now();
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
    Die(path + ": no TLS connection");
  s.connectMs = msSince(t0);

  // go-plugin's client opens the broker's and the stdio streams as soon as it is connected.
  auto broker = plugin::GRPCBroker::NewStub(channel);
  auto stdio = plugin::GRPCStdio::NewStub(channel);
  grpc::ClientContext brokerCtx, stdioCtx;
  std::thread brokerThread([&] {
    auto stream = broker->StartStream(&brokerCtx);
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    stream->Finish();
  });
  std::thread stdioThread([&] {
    plugin::Empty e;
    auto stream = stdio->StreamStdio(&stdioCtx, e);
    plugin::StdioData data;
    while (stream->Read(&data)) {
    }
    stream->Finish();
  });

  auto provider = tfplugin6::Provider::NewStub(channel);
  std::vector<double> warm;
  for (int k = 0; k < 10; ++k) {
    grpc::ClientContext ctx;
    tfplugin6::GetProviderSchema::Request req;
    tfplugin6::GetProviderSchema::Response resp;
    t0 = Clock::now();
    grpc::Status st = provider->GetProviderSchema(&ctx, req, &resp);
    double ms = msSince(t0);
    if (!st.ok()) Die(path + ": GetProviderSchema failed: " + st.error_message());
    if (k == 0)
      s.firstSchemaMs = ms;
    else
      warm.push_back(ms);
  }
  std::sort(warm.begin(), warm.end());
  s.warmSchemaMs = warm[warm.size() / 2];
  // The process's own high-water mark: the rusage of wait4 would not do, since Linux carries the
  // largest resident size of the address space before exec (posix_spawn's, which is this
  // program's) into the child's.
  s.peakMB = double(bench::PeakKB(pid)) / 1024.0;
  s.anonMB = double(bench::AnonKB(pid)) / 1024.0;

  auto controller = plugin::GRPCController::NewStub(channel);
  t0 = Clock::now();
  {
    grpc::ClientContext ctx;
    plugin::Empty e;
    controller->Shutdown(&ctx, e, &e);  // go-plugin ignores its outcome
  }
  // Then go-plugin closes its connection.
  brokerCtx.TryCancel();
  stdioCtx.TryCancel();
  brokerThread.join();
  stdioThread.join();
  controller.reset();
  provider.reset();
  broker.reset();
  stdio.reset();
  channel.reset();
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  s.exitMs = msSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(path + ": did not exit cleanly after Shutdown");
  s.lifeCPUMs = (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
                (double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
  return s;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

template <class F>
std::vector<double> column(const std::vector<Sample>& v, F f) {
  std::vector<double> out;
  for (const auto& s : v) out.push_back(f(s));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 105;
  std::vector<std::string> paths;
  std::string before;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--starts" && i + 1 < argc)
      starts = std::atoi(argv[++i]);
    else if (a == "--before" && i + 1 < argc)
      before = argv[++i];
    else
      paths.push_back(a);
  }
  if (paths.empty()) paths.push_back("./terraform-provider-quillbay");
#ifdef QB_GO_FLOOR
  if (paths.size() == 1) paths.push_back(QB_GO_FLOOR);
#endif
  const bool floor = paths.size() > 1;
  ClientPKI pki = bench::MakeClientPKI();
  std::vector<Sample> ours, theirs, earlier;
  double load0 = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load0) != 1) load0 = -1;
    std::fclose(f);
  }
  // In turn, so that both see the same machine.
  for (int i = 0; i < starts; ++i) {
    if (!before.empty()) earlier.push_back(probe(before, pki));
    ours.push_back(probe(paths[0], pki));
    if (floor) theirs.push_back(probe(paths[1], pki));
  }

  if (!before.empty()) std::printf("before: %s\n", before.c_str());
  std::printf("plugin: %s\n", paths[0].c_str());
  if (floor) std::printf("floor:  %s\n", paths[1].c_str());
  std::printf("%d starts each, in turn, AutoMTLS with a P-521 client certificate; load average %.2f at the start\n\n",
              starts, load0);
  std::printf(
      "| figure |%s plugin median (p90) | floor median (p90) | plugin / floor | target |\n|---|---|---|---|---|%s\n",
      before.empty() ? "" : " before median (p90) |", before.empty() ? "" : "---|");
  auto row = [&](const char* name, const char* unit, auto f, const std::string& target) {
    auto a = column(ours, f);
    double am = pct(a, 0.5);
    std::printf("| %s |", name);
    if (!before.empty()) {
      auto e = column(earlier, f);
      std::printf(" %.2f %s (%.2f) |", pct(e, 0.5), unit, pct(e, 0.9));
    }
    std::printf(" %.2f %s (%.2f) |", am, unit, pct(a, 0.9));
    if (floor) {
      auto b = column(theirs, f);
      double bm = pct(b, 0.5);
      std::printf(" %.2f %s (%.2f) | %.2f |", bm, unit, pct(b, 0.9), bm > 0 ? am / bm : 0);
    } else {
      std::printf(" | |");
    }
    std::printf(" %s |\n", target.c_str());
    return std::pair{am, floor ? pct(column(theirs, f), 0.5) : 0.0};
  };
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  auto hs = row(
      "start to handshake line", "ms", [](const Sample& s) { return s.handshakeMs; }, "< 3 ms, and the floor's / 4");
  row(
      "  of it CPU, all threads", "ms", [](const Sample& s) { return s.handshakeCPUMs; }, "");
  row(
      "  threads at the line", "", [](const Sample& s) { return s.threadsAtLine; }, "");
  row(
      "TLS connection", "ms", [](const Sample& s) { return s.connectMs; }, "");
  row(
      "first GetProviderSchema", "ms", [](const Sample& s) { return s.firstSchemaMs; }, "");
  row(
      "GetProviderSchema, warm", "ms", [](const Sample& s) { return s.warmSchemaMs; }, "< 2 ms");
  auto ex = row(
      "Shutdown to exit", "ms", [](const Sample& s) { return s.exitMs; }, "<= the floor's");
  auto rss = row(
      "peak resident memory", "MB", [](const Sample& s) { return s.peakMB; }, "< the floor's");
  row(
      "  of it anonymous (heap, stacks, data), at the end", "MB", [](const Sample& s) { return s.anonMB; }, "");
  row(
      "CPU of the whole process (user + sys)", "ms", [](const Sample& s) { return s.lifeCPUMs; }, "");
  std::error_code ec;
  std::printf("\nfile size:");
  if (!before.empty()) std::printf(" before %.2f MB,", double(std::filesystem::file_size(before, ec)) / 1e6);
  std::printf(" plugin %.2f MB", double(std::filesystem::file_size(paths[0], ec)) / 1e6);
  if (floor) std::printf(", floor %.2f MB", double(std::filesystem::file_size(paths[1], ec)) / 1e6);
  std::printf("\n");
  if (floor) {
    std::printf(
        "\ntargets: handshake < 3 ms median: %s (%.2f ms); at least 4 times faster than the floor: %s (%.1fx)\n",
        verdict(hs.first < 3), hs.first, verdict(hs.first * 4 <= hs.second), hs.second / hs.first);
    std::printf("         Shutdown to exit no slower than the floor: %s; peak RSS below the floor's: %s\n",
                verdict(ex.first <= ex.second), verdict(rss.first < rss.second));
  }
  return 0;
}
