// Whole-process figures of the plugin: time from start to the handshake line, one
// GetProviderSchema round trip, time from Shutdown to exit, peak resident memory, and the size of
// the file.
//
//   plugin_bench [path/to/terraform-provider-quillbay] [starts]
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin.grpc.pb.h"
#include "tfplugin6.grpc.pb.h"

using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

struct Started {
  pid_t pid = -1;
  std::string socket;
  double startMs = 0;
  double startCPUMs = 0;  // CPU time of all the plugin's threads until the handshake line
};

// CPU time of every thread of a process so far, from the scheduler's own accounting (ns).
double cpuMs(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double runNs = 0;
    if (f >> runNs) total += runNs;
  }
  return total / 1e6;
}

// Started as Terraform starts it: spawned (Go's fork and exec run no fork handlers, and neither
// does posix_spawn; a plain fork here would run gRPC's), its stdout a pipe.
Started start(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("TF_PLUGIN_MAGIC_COOKIE=", 0) == 0 || kv.rfind("PLUGIN_PROTOCOL_VERSIONS=", 0) == 0 ||
        kv.rfind("PLUGIN_CLIENT_CERT=", 0) == 0)
      continue;
    envStrings.emplace_back(kv);
  }
  envStrings.push_back("TF_PLUGIN_MAGIC_COOKIE=d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2");
  envStrings.push_back("PLUGIN_PROTOCOL_VERSIONS=5,6");
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string line;
  char buf[512];
  ssize_t n;
  while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
  auto t1 = Clock::now();
  Started s;
  s.pid = pid;
  s.startCPUMs = cpuMs(pid);
  close(out[0]);
  s.startMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  line = line.substr(0, line.find('\n'));
  // 1|6|unix|<path>|grpc|<cert>
  size_t a = line.find('|', line.find('|', line.find('|') + 1) + 1);
  size_t b = line.find('|', a + 1);
  s.socket = line.substr(a + 1, b - a - 1);
  return s;
}

long peakKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "./terraform-provider-quillbay";
  int starts = argc > 2 ? std::atoi(argv[2]) : 30;
  std::vector<double> startMs, startCPUMs, firstSchemaMs, schemaMs, exitMs, rssMB;
  for (int i = 0; i < starts; ++i) {
    Started s = start(path);
    auto channel = grpc::CreateChannel("unix:" + s.socket, grpc::InsecureChannelCredentials());
    auto provider = tfplugin6::Provider::NewStub(channel);
    for (int k = 0; k < 20; ++k) {
      grpc::ClientContext ctx;
      tfplugin6::GetProviderSchema::Request req;
      tfplugin6::GetProviderSchema::Response resp;
      auto t0 = Clock::now();
      grpc::Status st = provider->GetProviderSchema(&ctx, req, &resp);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!st.ok()) {
        std::fprintf(stderr, "GetProviderSchema failed: %s\n", st.error_message().c_str());
        return 1;
      }
      (k == 0 ? firstSchemaMs : schemaMs).push_back(ms);
    }
    rssMB.push_back(double(peakKB(s.pid)) / 1024.0);
    auto controller = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext ctx;
    plugin::Empty e;
    auto t0 = Clock::now();
    controller->Shutdown(&ctx, e, &e);
    // Then the client lets its connection go, as go-plugin does after Shutdown.
    controller.reset();
    provider.reset();
    channel.reset();
    int status = 0;
    waitpid(s.pid, &status, 0);
    exitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    startMs.push_back(s.startMs);
    startCPUMs.push_back(s.startCPUMs);
  }
  std::printf("plugin: %s, %d starts\n", path.c_str(), starts);
  std::printf("start to handshake line   median %7.2f ms   p90 %7.2f ms   (target < 10 ms median)\n", median(startMs),
              pct(startMs, 0.9));
  std::printf("  of it CPU (all threads)  median %7.2f ms   p90 %7.2f ms\n", median(startCPUMs), pct(startCPUMs, 0.9));
  std::printf("first GetProviderSchema   median %7.2f ms   p90 %7.2f ms\n", median(firstSchemaMs),
              pct(firstSchemaMs, 0.9));
  std::printf("GetProviderSchema (warm)  median %7.2f ms   p90 %7.2f ms   (target < 2 ms)\n", median(schemaMs),
              pct(schemaMs, 0.9));
  std::printf("Shutdown to exit          median %7.2f ms   p90 %7.2f ms   (Terraform kills after 2000 ms)\n",
              median(exitMs), pct(exitMs, 0.9));
  std::printf("peak resident memory      median %7.2f MB   max %7.2f MB   (target < 20 MB)\n", median(rssMB),
              pct(rssMB, 1.0));
  std::error_code ec;
  std::printf("file size                 %7.2f MB (%ju bytes)\n", double(std::filesystem::file_size(path, ec)) / 1e6,
              std::uintmax_t(std::filesystem::file_size(path, ec)));
  return 0;
}
