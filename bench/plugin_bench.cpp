// Whole-process figures of the plugin beside those of the Go floor (bench/gofloor, the smallest
// provider Go makes), from one run in which the two are started in turn: time from start to the
// handshake line, its CPU and the threads then running, the TLS connection, the first and the warm
// GetProviderSchema, time from Shutdown to exit, peak resident memory and CPU over the whole life.
//
//   plugin_bench [--starts N] [path/to/terraform-provider-quillbay [path/to/the/floor]]
//
// Each start is as go-plugin's client (Terraform's) makes it: spawned with the magic cookie, the
// protocol versions and a P-521 client certificate in PLUGIN_CLIENT_CERT (AutoMTLS); then a TLS
// connection that trusts only the certificate of the handshake line and presents the client's, the
// broker and stdio streams opened, GetProviderSchema, Shutdown, and the connection let go.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <thread>
#include <vector>

#include "plugin.grpc.pb.h"
#include "tfplugin6.grpc.pb.h"

using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plugin_bench: %s\n", what.c_str());
  std::exit(1);
}

// The client's key and certificate as go-plugin makes them: ECDSA P-521, self-signed, CA, for
// localhost, client and server authentication.
struct ClientPKI {
  std::string keyPEM, certPEM;
};

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

ClientPKI makeClientPKI() {
  EVP_PKEY* key = EVP_EC_gen("P-521");
  X509* cert = X509_new();
  if (!key || !cert) die("cannot make the client's key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("HashiCorp"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_subject_alt_name, "DNS:localhost"}};
  for (auto [nid, value] : exts) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) die("cannot make the client's certificate");
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha512()) == 0) die("cannot sign the client's certificate");
  BIO* kb = BIO_new(BIO_s_mem());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(cb, cert);
  ClientPKI out{bioText(kb), bioText(cb)};
  BIO_free(kb);
  BIO_free(cb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The handshake line's certificate (DER, base64 without padding) as PEM.
std::string certPEMOfLine(std::string b64) {
  while (b64.size() % 4) b64 += '=';
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) die("the handshake line's certificate is not base64");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, n);
  if (!cert) die("the handshake line's certificate does not parse");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  std::string pem = bioText(b);
  BIO_free(b);
  X509_free(cert);
  return pem;
}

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

int threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ++n;
  return n;
}

long peakKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Sample {
  double handshakeMs = 0, handshakeCPUMs = 0, threadsAtLine = 0, connectMs = 0, firstSchemaMs = 0, warmSchemaMs = 0,
         exitMs = 0, peakMB = 0, lifeCPUMs = 0;
};

// One start as Terraform makes it. Go's fork and exec run no fork handlers, and neither does
// posix_spawn; a plain fork here would run gRPC's.
Sample probe(const std::string& path, const ClientPKI& pki) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("TF_PLUGIN_MAGIC_COOKIE=", 0) == 0 || kv.rfind("PLUGIN_", 0) == 0) continue;
    envStrings.emplace_back(kv);
  }
  envStrings.push_back("TF_PLUGIN_MAGIC_COOKIE=d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2");
  envStrings.push_back("PLUGIN_PROTOCOL_VERSIONS=5,6");
  envStrings.push_back("PLUGIN_MIN_PORT=10000");
  envStrings.push_back("PLUGIN_MAX_PORT=25000");
  envStrings.push_back("PLUGIN_CLIENT_CERT=" + pki.certPEM);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  // What Terraform would log (go-plugin's own lines, for the floor) is not the benchmark's.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  Sample s;
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + path);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string line;
  char buf[4096];
  ssize_t n;
  while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
  s.handshakeMs = msSince(t0);
  s.handshakeCPUMs = cpuMs(pid);
  s.threadsAtLine = threads(pid);
  close(out[0]);
  // 1|6|unix|<path>|grpc|<cert>
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> f;
  for (size_t a = 0, b; a <= line.size(); a = b + 1) {
    b = line.find('|', a);
    if (b == std::string::npos) b = line.size();
    f.push_back(line.substr(a, b - a));
  }
  if (f.size() < 6 || f[1] != "6" || f[2] != "unix" || f[5].size() < 50) die(path + ": unexpected handshake: " + line);

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = certPEMOfLine(f[5]);
  tls.pem_private_key = pki.keyPEM;
  tls.pem_cert_chain = pki.certPEM;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("unix:" + f[3], grpc::SslCredentials(tls), args);
  t0 = Clock::now();
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
    die(path + ": no TLS connection");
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
    if (!st.ok()) die(path + ": GetProviderSchema failed: " + st.error_message());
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
  s.peakMB = double(peakKB(pid)) / 1024.0;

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
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4");
  s.exitMs = msSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(path + ": did not exit cleanly after Shutdown");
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--starts" && i + 1 < argc)
      starts = std::atoi(argv[++i]);
    else
      paths.push_back(a);
  }
  if (paths.empty()) paths.push_back("./terraform-provider-quillbay");
#ifdef QB_GO_FLOOR
  if (paths.size() == 1) paths.push_back(QB_GO_FLOOR);
#endif
  const bool floor = paths.size() > 1;
  ClientPKI pki = makeClientPKI();
  std::vector<Sample> ours, theirs;
  double load0 = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load0) != 1) load0 = -1;
    std::fclose(f);
  }
  // In turn, so that both see the same machine.
  for (int i = 0; i < starts; ++i) {
    ours.push_back(probe(paths[0], pki));
    if (floor) theirs.push_back(probe(paths[1], pki));
  }

  std::printf("plugin: %s\n", paths[0].c_str());
  if (floor) std::printf("floor:  %s\n", paths[1].c_str());
  std::printf("%d starts each, in turn, AutoMTLS with a P-521 client certificate; load average %.2f at the start\n\n",
              starts, load0);
  std::printf(
      "| figure | plugin median (p90) | floor median (p90) | plugin / floor | target |\n|---|---|---|---|---|\n");
  auto row = [&](const char* name, const char* unit, auto f, const std::string& target) {
    auto a = column(ours, f);
    double am = pct(a, 0.5);
    std::printf("| %s | %.2f %s (%.2f) |", name, am, unit, pct(a, 0.9));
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
      "CPU of the whole process (user + sys)", "ms", [](const Sample& s) { return s.lifeCPUMs; }, "");
  std::error_code ec;
  std::printf("\nfile size: plugin %.2f MB", double(std::filesystem::file_size(paths[0], ec)) / 1e6);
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
