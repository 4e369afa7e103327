// Linux only: where Linux distributions keep their CA certificates. The places are those that
// Go's crypto/x509 reads on Linux, so that the plugin finds the roots that Terraform finds.
#include "client/tls.h"

namespace client::tls {

const std::vector<std::string>& DefaultRootFiles() {
  static const std::vector<std::string> kFiles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  return kFiles;
}

const std::vector<std::string>& DefaultRootDirs() {
  static const std::vector<std::string> kDirs = {
      "/etc/ssl/certs",      // SLES 10 and 11
      "/etc/pki/tls/certs",  // Fedora, RHEL
  };
  return kDirs;
}

}  // namespace client::tls
