/*
 * Gathers trusted root certificates into an OpenSSL store and words a failed verification as one
 * line of text. Loading takes the first readable bundle file and then the certificate directories,
 * with one set of seen PEM blocks shared by them all. When a verification fails, RecordFailure
 * copies what matters out of the OpenSSL context into a VerifyFailure, and FailureText later needs
 * only that record, the host and the error text left by loading.
 */
#include "client/tls.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace client::tls {
namespace {

enum class ReadResult { ok, missing, failed };

ReadResult readFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is copied at once, because building the message may change it. An absent file is kept
    // apart from a failed one, since LoadRoots passes over absent sources without an error.
    int e = errno;
    if (e == ENOENT) return ReadResult::missing;
    *error = "open " + path + ": " + std::strerror(e);
    return ReadResult::failed;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    *error = "read " + path + ": " + std::strerror(errno);
    return ReadResult::failed;
  }
  *out = s.str();
  return ReadResult::ok;
}

// Adds every certificate block of a PEM text that is not in seen yet; returns how many were added.
// The usual sources hold each certificate two or three times (Debian's bundle, and its files and
// the bundle again in /etc/ssl/certs), and parsing is what costs: OpenSSL 3 takes about half a
// millisecond a certificate here, so a block already seen, byte for byte, is not parsed again.
size_t addPEM(X509_STORE* store, const std::string& text, std::unordered_set<std::string>* seen) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  size_t added = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t stop = text.find(kEnd, at);
    // A block without its end marker ends the scan; the certificates before it stay loaded.
    if (stop == std::string::npos) break;
    stop += kEnd.size();
    std::string block = text.substr(at, stop - at);
    at = stop;
    // The block is entered before it is parsed, so one that cannot be parsed is not tried again
    // either when another source repeats it.
    if (!seen->insert(block).second) continue;
    BIO* bio = BIO_new_mem_buf(block.data(), int(block.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      // The same certificate written differently is no error either.
      X509_STORE_add_cert(store, cert);
      ++added;
      // The store holds its own reference to the certificate, so this releases only the one made
      // by parsing.
      X509_free(cert);
    }
    BIO_free(bio);
  }
  // Blocks that could not be parsed leave entries in the thread's OpenSSL error queue, which a
  // later TLS call could mistake for its own.
  ERR_clear_error();
  return added;
}

// A symbolic link whose target has no slash points into its own directory.
bool sameDirLink(const std::string& path) {
  char target[4096];
  // readlink does not end the target with a zero byte, so the search is bounded by n. It returns
  // -1 for a path that is not a link, which makes the answer false.
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 && std::memchr(target, '/', size_t(n)) == nullptr;
}

// Empty parts are kept: "a::b" gives "a", "" and "b". As a directory, an empty part fails to open
// with ENOENT, and LoadRoots skips it.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Callers must pass only DNS or IP address entries: anything that is not GEN_DNS is read as the
// address member of the union. An address of neither 4 nor 16 bytes gives an empty text.
std::string gname(const GENERAL_NAME* n) {
  if (n->type == GEN_DNS) {
    const ASN1_IA5STRING* s = n->d.dNSName;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  }
  const ASN1_OCTET_STRING* ip = n->d.iPAddress;
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  char text[64] = {0};
  if (ASN1_STRING_length(ip) == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (ASN1_STRING_length(ip) == 16) {
    // Groups of four hexadecimal digits without shortening: enough to tell which address it is.
    int off = 0;
    for (int i = 0; i < 16; i += 2) {
      // off is where the next group goes. Eight groups of at most four digits and seven colons
      // make 39 characters, which fits the buffer.
      off += std::snprintf(text + off, sizeof text - size_t(off), i ? ":%x" : "%x", (b[i] << 8) | b[i + 1]);
    }
  }
  return text;
}

}  // namespace

RootSources RootSources::FromEnvironment() {
  RootSources s;
  const char* file = std::getenv("SSL_CERT_FILE");
  // Files and directories fall back separately: with only SSL_CERT_FILE set, the default
  // directories are still loaded.
  s.files = file != nullptr && *file != '\0' ? std::vector<std::string>{file} : DefaultRootFiles();
  const char* dir = std::getenv("SSL_CERT_DIR");
  s.dirs = dir != nullptr && *dir != '\0' ? split(dir, ':') : DefaultRootDirs();
  return s;
}

Roots LoadRoots(const RootSources& sources) {
  Roots r;
  r.store = X509_STORE_new();
  std::unordered_set<std::string> seen;
  std::string firstError;
  for (const auto& file : sources.files) {
    std::string text, error;
    ReadResult got = readFile(file, &text, &error);
    if (got == ReadResult::ok) {
      // The first file that can be read ends the search, even if it adds no certificate; a missing
      // or unreadable one lets the next be tried.
      r.count += addPEM(r.store, text, &seen);
      break;
    }
    if (got == ReadResult::failed && firstError.empty()) firstError = error;
  }
  for (const auto& dir : sources.dirs) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      if (errno != ENOENT && firstError.empty()) firstError = "open " + dir + ": " + std::strerror(errno);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(name);
    }
    closedir(d);
    for (const auto& name : names) {
      std::string path = dir + "/" + name;
      if (sameDirLink(path)) continue;
      struct stat st;
      // stat follows links, so a link into another directory counts as the file it points to,
      // while subdirectories and dangling links are passed over.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string text, error;
      if (readFile(path, &text, &error) == ReadResult::ok) r.count += addPEM(r.store, text, &seen);
    }
  }
  // An unreadable source matters only when nothing was loaded; a single certificate from elsewhere
  // drops the error.
  if (r.count == 0) r.error = firstError;
  return r;
}

void RecordFailure(X509_STORE_CTX* store, VerifyFailure* failure) {
  // The first recorded failure stands, so further calls during the same verification change
  // nothing.
  if (failure->code != X509_V_OK) return;
  failure->code = X509_STORE_CTX_get_error(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return;
  // Go looks at the server's own certificate before the chain: first its dates, then its names.
  // Whatever OpenSSL found first, the fault named is the one Go would name.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  // Taking the flags, host and address from the verification's own parameters makes the checks
  // below apply the same matching rules.
  const unsigned flags = X509_VERIFY_PARAM_get_hostflags(param);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  // A start date in the future and an end date in the past share one code, as FailureText has one
  // message for both. If no check here fails, the code from OpenSSL stays, for example an unknown
  // issuer.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0 || X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    failure->code = X509_V_ERR_CERT_HAS_EXPIRED;
  } else if (ip != nullptr && X509_check_ip_asc(leaf, ip, flags) != 1) {
    failure->code = X509_V_ERR_IP_ADDRESS_MISMATCH;
  } else if (host != nullptr && X509_check_host(leaf, host, 0, flags, nullptr) != 1) {
    failure->code = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  // The address text is a copy that has to be freed, while host still belongs to the parameters.
  OPENSSL_free(ip);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  failure->hasSAN = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) failure->dnsNames.push_back(gname(n));
    if (n->type == GEN_IPADD) failure->ipAddresses.push_back(gname(n));
  }
  GENERAL_NAMES_free(names);
}

std::string FailureText(const VerifyFailure& f, const std::string& host, const std::string& rootsError) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  switch (f.code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // With no roots loaded any chain looks untrusted, so the reason for the failed loading is
      // reported in place of the unknown authority.
      if (!rootsError.empty()) return "x509: failed to load system roots and no roots provided; " + rootsError;
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      bool ip = f.code == X509_V_ERR_IP_ADDRESS_MISMATCH;
      if (ip && f.ipAddresses.empty()) {
        return "x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs";
      }
      // Only names of the kind asked for are listed: a connection to an address shows the
      // certificate's addresses, one to a name its DNS names.
      std::string valid = join(ip ? f.ipAddresses : f.dnsNames);
      if (valid.empty()) return "x509: certificate is not valid for any names, but wanted to match " + host;
      return "x509: certificate is valid for " + valid + ", not " + host;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate has expired or is not yet valid";
    default: return std::string("x509: ") + X509_verify_cert_error_string(f.code);
  }
}

}  // namespace client::tls
