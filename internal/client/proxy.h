// Which proxy a request goes through, decided as Go's ProxyFromEnvironment decides it, so that
// the settings that serve every other tool on the machine (Terraform included) serve the plugin.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/url.h"

namespace client {

struct ProxySettings {
  // HTTP_PROXY or http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy: the upper-case
  // name wins when both are set and not empty.
  std::string httpProxy, httpsProxy, noProxy;
  // Set when REQUEST_METHOD is: in a CGI program HTTP_PROXY may come from the client's "Proxy:"
  // request header, so it is refused.
  bool cgi = false;
  // The names the two proxies were read from, for the error of a value that cannot be read.
  std::string httpProxyName = "HTTP_PROXY", httpsProxyName = "HTTPS_PROXY";

  static ProxySettings FromEnvironment();
};

class ProxyRules {
 public:
  ProxyRules() = default;
  explicit ProxyRules(const ProxySettings& settings);

  // The proxy for a request to target (an http, https or socks5 URL); nothing for a direct
  // connection. Requests to localhost and loopback addresses never use one. A proxy value that
  // cannot be read fails the requests it would carry, with an error that names the variable but
  // not its value (which may hold a password): going direct would bypass a proxy the network
  // may require.
  std::pair<std::optional<URL>, base::Error> For(const URL& target) const;

 private:
  struct IPMatch {
    std::array<unsigned char, 16> ip{};
    // Bits of ip that must match: 128 for one address.
    int prefix = 128;
    std::string port;
  };
  struct DomainMatch {
    // With its leading dot.
    std::string suffix;
    std::string port;
    // "example.com" also matches example.com itself; ".example.com" only names below it.
    bool matchHost = false;
  };

  // A proxy, or the name of the variable whose value cannot be read.
  struct Proxy {
    std::optional<URL> url;
    std::string unreadable;
  };

  Proxy http_, https_;
  bool cgi_ = false;
  bool all_ = false;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// An IPv4 (as IPv4-mapped IPv6) or IPv6 address in 16 bytes; nothing when text is not one.
std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& text);

}  // namespace client
