#include "framework/plugin.h"

#include "framework/journal.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpc/support/cpu.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "framework/grpc_service.h"
#include "framework/tls.h"

// gRPC sizes its thread pools and shards by the processors of the machine (sysconf's count of
// every processor configured, whatever the process may run on): a thread per processor in its
// event engine's pool, and as many in its callback and executor pools as the work asks for, up to
// twice that. A plugin serves one client, with Terraform's ten requests or so at a time, on the
// sync server's own threads; it is sized here for two processors, gRPC's smallest pool, however
// large the machine. These two are gRPC's own functions of <grpc/support/cpu.h>: defined here,
// they take the place of libgpr's (its cpu_linux object defines nothing else), in the static
// release as in a build that links gRPC as shared libraries. The current processor stays below the
// count, as gRPC's callers that index per-processor tables by it rely on.
namespace {
constexpr unsigned kPluginProcessors = 2;
}

unsigned gpr_cpu_num_cores(void) { return kPluginProcessors; }

unsigned gpr_cpu_current_cpu(void) {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : unsigned(cpu) % kPluginProcessors;
}

namespace framework {
namespace {

constexpr const char* kCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
constexpr const char* kCookieValue = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";
constexpr int kProtocolVersion = 6;
constexpr int kMaxMessage = 256 << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The protocol versions the client accepts, such as "5,6" or "6,5".
bool offersVersion(const std::string& list, int version) {
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == std::to_string(version)) return true;
  }
  return false;
}

// A private directory (mode 0700) for the socket, so that no other user can reach the plugin.
base::Error makeSocketDir(std::string& dir, std::string& socketPath) {
  std::string base = env("PLUGIN_UNIX_SOCKET_DIR");
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/plugin-XXXXXX";
  // Check the length before creating anything: sun_path holds at most 107 bytes.
  std::string probe = tmpl + "/plugin.sock";
  if (probe.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::NewError("the plugin's socket path " + probe + " is " + std::to_string(probe.size()) +
                          " bytes long, more than a unix socket allows (" +
                          std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                          "); set TMPDIR (or PLUGIN_UNIX_SOCKET_DIR) to a shorter directory");
  }
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return base::NewError("cannot create a directory for the plugin's socket in " + base + ": " + std::strerror(errno));
  dir = buf.data();
  ::chmod(dir.c_str(), 0700);
  socketPath = dir + "/plugin.sock";
  return {};
}

void removeSocketDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Single quotes for a POSIX shell.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// True once the process that fd (a pidfd) refers to has ended; false if it cannot be watched.
bool waitForExit(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Terraform is the plugin's parent, and its only client. Killed outright (an OOM kill picks
// Terraform, not its plugin), it sends no Shutdown, and the plugin would live on without a
// client, holding the API key. So a thread watches the parent and, once it is gone, ends the
// plugin as a Shutdown does. The parent is watched through a pidfd, which becomes readable when the
// process ends (Linux 5.3); without one (an older kernel, or under qemu-user), by its pid every
// 200 ms: an orphan is handed to another parent. PR_SET_PDEATHSIG would not do: it fires when the
// thread that started the plugin ends, not the process, and a thread of Terraform's may end while
// Terraform goes on.
void watchParent(pid_t parent, Lifecycle& life) {
  std::thread([parent, &life] {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = int(::syscall(SYS_pidfd_open, parent, 0));
#endif
    // A parent that ended before the pidfd was opened has already handed the plugin on.
    bool ended = ::getppid() != parent || (fd >= 0 && waitForExit(fd));
    while (!ended && !life.WaitFor(std::chrono::milliseconds(200))) ended = ::getppid() != parent;
    if (fd >= 0) ::close(fd);
    life.RequestShutdown();
  }).detach();
}

}  // namespace

base::Error Serve(ProviderFactory factory, const ServeOptions& opts) {
  // Terraform, taken first: the plugin ends when it does (watchParent).
  const pid_t parent = ::getppid();
  InitOpenSSL();
  if (!opts.Debug) {
    if (env(kCookieKey) != kCookieValue) {
      std::fprintf(stderr,
                   "This binary is a plugin. These are not meant to be executed directly.\n"
                   "Please execute the program that consumes these plugins, which will\n"
                   "load any plugins automatically\n");
      std::exit(1);
    }
    std::string versions = env("PLUGIN_PROTOCOL_VERSIONS");
    if (!versions.empty() && !offersVersion(versions, kProtocolVersion)) {
      return base::NewError("this provider speaks plugin protocol version 6 only, and the client offers " + versions +
                            "; use Terraform 1.0 or later, or OpenTofu");
    }
    // Ctrl-C in the terminal reaches the plugin too; Terraform stops it through StopProvider, and a
    // purchase in flight must never be cut off by the signal.
    signal(SIGINT, SIG_IGN);
  } else {
    // In debug mode the plugin runs until interrupted: wait for the signal on the main thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  // The key and certificate are made on a thread of their own while gRPC starts on this one (its
  // configuration, its pools and timers): the two are most of the time to the handshake line.
  std::string clientCert = opts.Debug ? "" : env("PLUGIN_CLIENT_CERT");
  ServerCertificate cert;
  std::future<base::Error> certMade;
  if (!clientCert.empty())
    certMade = std::async(std::launch::async, [&cert] { return GenerateServerCertificate(cert); });
  grpc_init();

  std::string dir, socketPath;
  if (auto err = makeSocketDir(dir, socketPath)) return err;

  std::shared_ptr<grpc::ServerCredentials> creds;
  std::string certField;
  if (certMade.valid()) {
    if (auto err = certMade.get()) {
      removeSocketDir(dir);
      return err;
    }
    // The client's certificate is the only trust anchor, and the client must present it. gRPC
    // takes the key and certificate only as PEM text, which it parses again.
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = clientCert;
    tls.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
    creds = grpc::SslServerCredentials(tls);
    certField = cert.certBase64;
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  ProviderServer server(std::move(factory));
  RequestContexts contexts;
  Lifecycle life;
  ProviderService providerService(server, contexts);
  ControllerService controller(life);
  StdioService stdio(life);
  BrokerService broker;
  HealthService health;

  // Debian builds Abseil with its debug checks on, so every lock that gRPC takes also updates a
  // graph of lock order for deadlock detection; that bookkeeping is a diagnostic for Abseil's and
  // gRPC's developers, not something the plugin acts on.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("unix:" + socketPath, creds, &boundPort);
  builder.SetMaxReceiveMessageSize(kMaxMessage);
  builder.SetMaxSendMessageSize(kMaxMessage);
  // Terraform calls with up to -parallelism (10 by default) requests at once. With gRPC's default
  // of at most 2 idle polling threads, a thread is started for a request and ends after it;
  // keeping up to 16 idle threads serves such bursts with the threads already there.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  builder.RegisterService(&providerService);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  builder.RegisterService(&broker);
  builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) {
    removeSocketDir(dir);
    return base::NewError("cannot serve the plugin on " + socketPath);
  }

  if (!opts.Debug) {
    std::printf("1|%d|unix|%s|grpc|%s\n", kProtocolVersion, socketPath.c_str(), certField.c_str());
    std::fflush(stdout);
    // The handshake is the only thing stdout ever carries.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    watchParent(parent, life);
    life.Wait();
  } else {
    std::string reattach = "{" + jsonQuote(opts.Address) +
                           ":{\"Protocol\":\"grpc\",\"ProtocolVersion\":6,\"Pid\":" + std::to_string(getpid()) +
                           ",\"Test\":true,\"Addr\":{\"Network\":\"unix\",\"String\":" + jsonQuote(socketPath) + "}}}";
    std::printf(
        "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS environment variable "
        "with the following:\n\n\tTF_REATTACH_PROVIDERS=%s\n\n",
        shellQuote(reattach).c_str());
    std::fflush(stdout);
    // Ends on SIGINT or SIGTERM, or on a Shutdown from a client.
    std::thread([&life] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      int sig;
      sigwait(&set, &sig);
      life.RequestShutdown();
    }).detach();
    life.Wait();
  }

  // Terraform is done with the plugin, or gone. A request still running (an apply after a second interrupt,
  // say) sees its context cancelled and is let finish, as a purchase in flight must; then the
  // process ends at once. Tearing gRPC down (its server's shutdown, then its threads and pools in
  // destructors) would cost milliseconds and keep nothing: nothing the plugin holds outlives it
  // but the socket folder and what stdio still buffers. go-plugin's own servers stop as bluntly.
  contexts.StopAll();
  contexts.WaitIdle();
  // Terraform has saved every result it was handed: the journal's entries of them may go.
  journal::SealFinished();
  removeSocketDir(dir);
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace framework
