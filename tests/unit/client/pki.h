// Throwaway certificates for TLS tests: a CA and the certificates it signs, made in memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace pki {

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::shared_ptr<X509> cert;
  std::string PEM() const;  // the certificate
};

// A self-signed CA.
Key NewCA(const std::string& name);

// A server certificate signed by ca for the given names ("localhost", "127.0.0.1": addresses
// become IP names), valid from validFrom to validUntil seconds from now.
Key Issue(const Key& ca, const std::vector<std::string>& names, long validFrom = -3600, long validUntil = 86400);

// Writes text to a new file in a fresh temporary directory and returns its path.
std::string WriteTemp(const std::string& name, const std::string& text);

}  // namespace pki
