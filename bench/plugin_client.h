// What the benchmarks need of go-plugin's client: a client key and certificate as go-plugin makes
// them, a plugin started as Terraform starts it (AutoMTLS), and a TLS channel to it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] void Die(const std::string& what);

// ECDSA P-521, self-signed, CA, for localhost, client and server authentication.
struct ClientPKI {
  std::string keyPEM, certPEM;
};
ClientPKI MakeClientPKI();

struct Started {
  pid_t pid = -1;
  std::vector<std::string> fields;  // of the handshake line: 1|6|unix|<path>|grpc|<cert>
  double handshakeMs = 0;           // from the spawn to the line
  double cpuAtLineMs = 0;           // the plugin's CPU until then, all its threads
  int threadsAtLine = 0;
};

// Spawned with the magic cookie, the protocol versions and PLUGIN_CLIENT_CERT, its stdout a pipe
// and its stderr /dev/null (what Terraform would log is not the benchmarks'). Go's fork and exec
// run no fork handlers, and neither does posix_spawn; a plain fork here would run gRPC's.
Started StartPlugin(const std::string& path, const ClientPKI& pki);

// A channel that trusts only the certificate of the handshake line and presents the client's,
// with a connection of its own.
std::shared_ptr<grpc::Channel> ConnectTLS(const Started& s, const ClientPKI& pki);

// A process's CPU so far, of all its threads, ended ones too (its CPU-time clock).
double CpuMs(pid_t pid);
// Its largest resident size so far (VmHWM), in KiB.
long PeakKB(pid_t pid);
// Its resident anonymous memory now (RssAnon: heap, stacks, its own data), in KiB.
long AnonKB(pid_t pid);

}  // namespace bench
