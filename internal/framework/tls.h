// The plugin's own TLS certificate, made fresh at every start (never stored).
#pragma once

#include <string>

#include "base/error.h"

namespace framework {

struct ServerCertificate {
  std::string certPEM;
  std::string keyPEM;
  // DER bytes in standard base64 without padding, as the handshake line carries them.
  std::string certBase64;
};

// Starts OpenSSL for the process without reading the host's OpenSSL configuration. Called before
// anything else uses OpenSSL.
void InitOpenSSL();

// A self-signed certificate for the DNS name localhost with a new ECDSA P-256 key.
base::Error GenerateServerCertificate(ServerCertificate& out);

}  // namespace framework
