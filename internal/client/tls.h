// Certificate roots and verification messages for the API's TLS, as Go's crypto/x509 and
// crypto/tls give them: the roots come from SSL_CERT_FILE and SSL_CERT_DIR when they are set,
// otherwise from the system's usual places (roots_linux.cpp), so the plugin trusts what every
// other tool on the machine trusts, a TLS-inspecting proxy's CA included.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace client::tls {

struct RootSources {
  // The first of these that can be read is loaded.
  std::vector<std::string> files;
  // Every file in each of these is loaded, except symbolic links to another name in the same
  // directory (the hash links of c_rehash, which would load each certificate twice).
  std::vector<std::string> dirs;

  // SSL_CERT_FILE in place of the default bundles, SSL_CERT_DIR (a colon-separated list) in place
  // of the default directories.
  static RootSources FromEnvironment();
};

// The system's bundles, in the order they are tried, and its certificate directories.
const std::vector<std::string>& DefaultRootFiles();
const std::vector<std::string>& DefaultRootDirs();

struct Roots {
  X509_STORE* store = nullptr;  // owned by the caller
  // Certificates loaded, each counted once however often the sources hold it.
  size_t count = 0;
  // Set when nothing was loaded and a source could not be read for another reason than its absence.
  std::string error;
};

// Reads every PEM "CERTIFICATE" block of the sources; blocks that cannot be parsed are skipped.
Roots LoadRoots(const RootSources& sources);

// What a failed verification records: the error Go would name first (the server certificate's
// dates, then its names, then its chain) and the names of the server's certificate.
struct VerifyFailure {
  long code = 0;  // X509_V_OK: none
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool hasSAN = false;
};

// Records the first failed check of a verification into *failure.
void RecordFailure(X509_STORE_CTX* store, VerifyFailure* failure);

// "x509: certificate signed by unknown authority", "x509: certificate is valid for a, b, not
// host", ...; host is the name or address the connection was made to.
std::string FailureText(const VerifyFailure& failure, const std::string& host, const std::string& rootsError);

}  // namespace client::tls
