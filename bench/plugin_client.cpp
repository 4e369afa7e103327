#include "plugin_client.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

// The handshake line's certificate (DER, base64 without padding) as PEM.
std::string certPEMOfLine(std::string b64) {
  while (b64.size() % 4) b64 += '=';
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) Die("the handshake line's certificate is not base64");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, n);
  if (!cert) Die("the handshake line's certificate does not parse");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  std::string pem = bioText(b);
  BIO_free(b);
  X509_free(cert);
  return pem;
}

}  // namespace

ClientPKI MakeClientPKI() {
  EVP_PKEY* key = EVP_EC_gen("P-521");
  X509* cert = X509_new();
  if (!key || !cert) Die("cannot make the client's key");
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
    if (!ext || X509_add_ext(cert, ext, -1) != 1) Die("cannot make the client's certificate");
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha512()) == 0) Die("cannot sign the client's certificate");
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

double CpuMs(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

static int threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ++n;
  return n;
}

// A field of /proc/<pid>/status, in KiB.
static long statusKB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long PeakKB(pid_t pid) { return statusKB(pid, "VmHWM"); }
long AnonKB(pid_t pid) { return statusKB(pid, "RssAnon"); }

Started StartPlugin(const std::string& path, const ClientPKI& pki) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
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
  Started s;
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) Die("cannot start " + path);
  s.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string line;
  char buf[4096];
  ssize_t n;
  while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
  s.handshakeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.cpuAtLineMs = CpuMs(pid);
  s.threadsAtLine = threads(pid);
  close(out[0]);
  // 1|6|unix|<path>|grpc|<cert>
  line = line.substr(0, line.find('\n'));
  std::vector<std::string>& f = s.fields;
  for (size_t a = 0, b; a <= line.size(); a = b + 1) {
    b = line.find('|', a);
    if (b == std::string::npos) b = line.size();
    f.push_back(line.substr(a, b - a));
  }
  if (f.size() < 6 || f[1] != "6" || f[2] != "unix" || f[5].size() < 50) Die(path + ": unexpected handshake: " + line);

  return s;
}

std::shared_ptr<grpc::Channel> ConnectTLS(const Started& s, const ClientPKI& pki) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = certPEMOfLine(s.fields[5]);
  tls.pem_private_key = pki.keyPEM;
  tls.pem_cert_chain = pki.certPEM;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("unix:" + s.fields[3], grpc::SslCredentials(tls), args);
  return channel;
}

}  // namespace bench
