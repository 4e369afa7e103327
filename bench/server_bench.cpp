// The CPU that a plugin process spends per gRPC call, for servers that do no work of their own:
// does gRPC's callback API serve a call for less than its synchronous server, and how far are
// both from the Go floor? Each server is started as a plugin (AutoMTLS) and sent the same
// ReadResource calls from --parallel threads (Terraform's -parallelism), each carrying a state
// the size of a DNS record's; its CPU per call is read from its CPU-time clock.
//
//   server_bench [--calls N] [--parallel P] [--rounds R] PLUGIN...
//   server_bench serve sync|callback    an echo server: the plugin's gRPC set-up (sync: its thread
//                                        settings; callback: the callback API), ReadResource
//                                        answered with the current state, Shutdown to end
//
// It runs itself as both echo servers, then the Go floor of the bench build, then each PLUGIN
// given (the plugin answers a ReadResource of an unconfigured provider with its diagnostic, which
// costs its framework no more than a conversion). The rounds take the servers in turn.
#include <grpc/support/cpu.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/tls.h"
#include "plugin.grpc.pb.h"
#include "plugin_client.h"
#include "tfplugin6.grpc.pb.h"

// As the plugin sizes gRPC's pools (internal/framework/plugin.cpp), so that the echo servers
// differ from it in their API only.
unsigned gpr_cpu_num_cores(void) { return 2; }
unsigned gpr_cpu_current_cpu(void) {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : unsigned(cpu) % 2;
}

namespace {

using Clock = std::chrono::steady_clock;

std::mutex doneMu;
std::condition_variable doneCv;
bool done = false;

void finish() {
  std::lock_guard<std::mutex> lock(doneMu);
  done = true;
  doneCv.notify_all();
}

class SyncEcho final : public tfplugin6::Provider::Service {
  grpc::Status ReadResource(grpc::ServerContext*, const tfplugin6::ReadResource::Request* req,
                            tfplugin6::ReadResource::Response* resp) override {
    *resp->mutable_new_state() = req->current_state();
    return grpc::Status::OK;
  }
};

class CallbackEcho final : public tfplugin6::Provider::CallbackService {
  grpc::ServerUnaryReactor* ReadResource(grpc::CallbackServerContext* ctx, const tfplugin6::ReadResource::Request* req,
                                         tfplugin6::ReadResource::Response* resp) override {
    *resp->mutable_new_state() = req->current_state();
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class Controller final : public plugin::GRPCController::Service {
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    finish();
    return grpc::Status::OK;
  }
};

int serve(const std::string& kind) {
  framework::InitOpenSSL();
  const char* clientCert = std::getenv("PLUGIN_CLIENT_CERT");
  if (!clientCert) bench::Die("serve runs as a plugin: PLUGIN_CLIENT_CERT is not set");
  framework::ServerCertificate cert;
  if (auto err = framework::GenerateServerCertificate(cert)) bench::Die(err.Text());
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = clientCert;
  tls.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
  char dir[] = "/tmp/server-bench-XXXXXX";
  if (!mkdtemp(dir)) bench::Die("mkdtemp");
  std::string socket = std::string(dir) + "/plugin.sock";
  SyncEcho syncEcho;
  CallbackEcho callbackEcho;
  Controller controller;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::SslServerCredentials(tls));
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  if (kind == "sync")
    builder.RegisterService(&syncEcho);
  else if (kind == "callback")
    builder.RegisterService(&callbackEcho);
  else
    bench::Die("serve sync or serve callback");
  builder.RegisterService(&controller);
  auto server = builder.BuildAndStart();
  if (!server) bench::Die("cannot serve");
  std::printf("1|6|unix|%s|grpc|%s\n", socket.c_str(), cert.certBase64.c_str());
  std::fflush(stdout);
  std::unique_lock<std::mutex> lock(doneMu);
  doneCv.wait(lock, [] { return done; });
  std::filesystem::remove_all(dir);
  _exit(0);
}

// A DNS record's state as Terraform sends it: msgpack of an object of eight attributes (the
// servers echo it without reading it).
std::string recordState() {
  std::string s = "\x88";
  for (const char* v : {"domain", "scale-bench.com", "id", "rec-00000000421", "name", "host421", "priority", "",
                        "proxied", "", "ttl", "3600", "type", "A", "value", "10.0.1.172"}) {
    s += char(0xa0 | std::strlen(v));
    s += v;
  }
  return s;
}

struct Result {
  double cpuPerCallUs = 0, wallS = 0;
};

Result drive(const std::string& path, const bench::ClientPKI& pki, int calls, int parallel) {
  bench::Started started = bench::StartPlugin(path, pki);
  auto channel = bench::ConnectTLS(started, pki);
  auto provider = tfplugin6::Provider::NewStub(channel);
  tfplugin6::ReadResource::Request req;
  req.set_type_name("quillbay_dns_record");
  req.mutable_current_state()->set_msgpack(recordState());
  auto call = [&] {
    grpc::ClientContext ctx;
    tfplugin6::ReadResource::Response resp;
    grpc::Status st = provider->ReadResource(&ctx, req, &resp);
    if (!st.ok()) bench::Die(path + ": ReadResource failed: " + st.error_message());
  };
  for (int i = 0; i < 50; ++i) call();  // connection, first calls and threads out of the count
  std::atomic<int> left{calls};
  double cpu0 = bench::CpuMs(started.pid);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t)
    threads.emplace_back([&] {
      while (left.fetch_sub(1) > 0) call();
    });
  for (auto& t : threads) t.join();
  Result r;
  r.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpuPerCallUs = (bench::CpuMs(started.pid) - cpu0) * 1e3 / calls;
  {
    grpc::ClientContext ctx;
    plugin::Empty e;
    plugin::GRPCController::NewStub(channel)->Shutdown(&ctx, e, &e);
  }
  provider.reset();
  channel.reset();
  int status = 0;
  waitpid(started.pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  int calls = 20000, parallel = 10, rounds = 3;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc)
      calls = std::atoi(argv[++i]);
    else if (a == "--parallel" && i + 1 < argc)
      parallel = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      paths.push_back(a);
  }
  std::vector<std::string> scripts;
  {
    // Itself as a plugin, through a script of one line per kind of server.
    std::string self = std::filesystem::canonical("/proc/self/exe");
    for (const char* kind : {"sync", "callback"}) {
      std::string script = std::filesystem::temp_directory_path() / ("server-bench-" + std::string(kind) + ".sh");
      FILE* f = std::fopen(script.c_str(), "w");
      std::fprintf(f, "#!/bin/sh\nexec '%s' serve %s\n", self.c_str(), kind);
      std::fclose(f);
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
      paths.insert(paths.begin() + long(scripts.size()), script);
      scripts.push_back(script);
    }
#ifdef QB_GO_FLOOR
    paths.insert(paths.begin() + long(scripts.size()), QB_GO_FLOOR);
#endif
  }
  bench::ClientPKI pki = bench::MakeClientPKI();
  std::vector<std::vector<Result>> results(paths.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < paths.size(); ++i) results[i].push_back(drive(paths[i], pki, calls, parallel));
  std::printf("%d ReadResource calls from %d threads, %d rounds in turn (AutoMTLS, a %zu-byte state)\n\n", calls,
              parallel, rounds, recordState().size());
  std::printf("| server | CPU per call, median of rounds (min-max) | calls a second |\n|---|---|---|\n");
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<double> cpu, rate;
    for (const auto& r : results[i]) {
      cpu.push_back(r.cpuPerCallUs);
      rate.push_back(calls / r.wallS);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(rate.begin(), rate.end());
    std::printf("| %s | %.1f us (%.1f-%.1f) | %.0f |\n", paths[i].c_str(), cpu[cpu.size() / 2], cpu.front(), cpu.back(),
                rate[rate.size() / 2]);
  }
  for (const auto& s : scripts) std::filesystem::remove(s);
  return 0;
}
