#include "client/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

namespace client {
namespace {

// An empty variable counts as unset, so the lower-case name still gets its turn. When neither has
// a value, *from keeps what it held, which for the two proxies is the default name in
// ProxySettings.
std::string env(const char* upper, const char* lower, std::string* from = nullptr) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      if (from != nullptr) *from = name;
      return v;
    }
  }
  return std::string();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A value is an http, https or socks5 URL, or "host[:port]" meaning an http proxy there. Its
// user name and password, when given, must be escaped where they need it. (Go also reads a URL
// that it cannot parse as if "http://" came before it, which turns "http://proxy:3128x" into a
// proxy named "http"; here a value with a scheme is read as it is written.)
std::pair<URL, base::Error> parseProxy(const std::string& value) {
  auto [u, err] = value.find("://") == std::string::npos ? ParseURL("http://" + value) : ParseURL(value);
  if (err) return {URL{}, err};
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5")
    return {URL{}, base::NewError("a proxy scheme other than http, https and socks5")};
  if (!u.userinfo.empty()) {
    if (auto uerr = Unescape(u.userinfo).second) return {URL{}, uerr};
  }
  return {std::move(u), base::Error()};
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, 12) == 0) return ip[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), b.data(), size_t(whole)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[size_t(whole)] & mask) == (b[size_t(whole)] & mask);
}

// "host:port" or "[host]:port" with a port after the last colon, as Go's net.SplitHostPort
// reads it; nothing for a value without a port.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  // Colons within a host are accepted only inside brackets. A bare "::1" would otherwise be cut
  // into host ":" and port "1"; it yields nothing instead, and the caller keeps it whole as an
  // address.
  if (!host.empty() && host[0] == '[') {
    if (host.back() != ']') return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(host, port);
}

}  // namespace

std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& text) {
  std::array<unsigned char, 16> ip{};
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  ip[10] = ip[11] = 0xff;
  std::memcpy(ip.data() + 12, v4, 4);
  return ip;
}

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  s.httpProxy = env("HTTP_PROXY", "http_proxy", &s.httpProxyName);
  s.httpsProxy = env("HTTPS_PROXY", "https_proxy", &s.httpsProxyName);
  s.noProxy = env("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  s.cgi = method != nullptr && *method != '\0';
  return s;
}

ProxyRules::ProxyRules(const ProxySettings& s) : cgi_(s.cgi) {
  for (auto [value, name, proxy] :
       {std::tuple(&s.httpProxy, &s.httpProxyName, &http_), std::tuple(&s.httpsProxy, &s.httpsProxyName, &https_)}) {
    if (value->empty()) continue;
    auto [url, err] = parseProxy(*value);
    if (err) {
      proxy->unreadable = *name;
    } else {
      proxy->url = std::move(url);
    }
  }
  std::string list = s.noProxy;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string p = lower(trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      all_ = true;
      return;
    }
    // An address range: 10.0.0.0/8, fd00::/8.
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      std::string bits = p.substr(slash + 1);
      auto ip = ParseIP(p.substr(0, slash));
      bool v4 = p.find(':') == std::string::npos;
      if (ip && !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos) {
        int n = std::atoi(bits.c_str());
        if (n <= (v4 ? 32 : 128)) {
          ips_.push_back({*ip, v4 ? n + 96 : n, ""});
          continue;
        }
      }
    }
    // An address or a name, either with a port: 10.1.2.3, 10.1.2.3:8080, [::1]:8080, example.com:443.
    std::string host = p, port;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      port = hp->second;
      if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back({*ip, 128, port});
      continue;
    }
    if (host.empty()) continue;
    // example.com matches example.com and every name below it; .example.com and *.example.com
    // only the names below it.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool matchHost = false;
    if (host[0] != '.') {
      matchHost = true;
      host = "." + host;
    }
    domains_.push_back({host, port, matchHost});
  }
}

std::pair<std::optional<URL>, base::Error> ProxyRules::For(const URL& target) const {
  const Proxy* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_;
  } else if (target.scheme == "http") {
    proxy = &http_;
    // This check comes before the exclusions, so in a CGI program with HTTP_PROXY set even an http
    // request to localhost gets the error. Requests to https targets are not affected.
    if ((http_.url || !http_.unreadable.empty()) && cgi_) {
      return {std::nullopt,
              base::NewError("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy")};
    }
  }
  if (proxy == nullptr || (!proxy->url && proxy->unreadable.empty())) return {std::nullopt, base::Error()};

  const std::string& host = target.host;
  const std::string port = target.EffectivePort();
  if (host == "localhost") return {std::nullopt, base::Error()};
  std::optional<std::array<unsigned char, 16>> ip = ParseIP(host);
  if (ip && isLoopback(*ip)) return {std::nullopt, base::Error()};
  if (all_) return {std::nullopt, base::Error()};
  if (ip) {
    for (const auto& m : ips_) {
      if (samePrefix(m.ip, *ip, m.prefix) && (m.port.empty() || m.port == port)) return {std::nullopt, base::Error()};
    }
  }
  std::string name = lower(trim(host));
  for (const auto& m : domains_) {
    // The dot in the suffix lets api.example.com match an entry example.com but not
    // notexample.com. The size check keeps the subtraction from wrapping around for shorter names.
    bool suffix =
        name.size() >= m.suffix.size() && name.compare(name.size() - m.suffix.size(), m.suffix.size(), m.suffix) == 0;
    if ((suffix || (m.matchHost && name == m.suffix.substr(1))) && (m.port.empty() || m.port == port)) {
      return {std::nullopt, base::Error()};
    }
  }
  // Reported only after the exclusions, so an unreadable value does not disturb hosts that connect
  // directly anyway.
  if (!proxy->url) {
    return {std::nullopt, base::NewError("invalid proxy address in " + proxy->unreadable +
                                         ": not a URL that can be read (the value is not shown: it may hold a "
                                         "password)")};
  }
  return {proxy->url, base::Error()};
}

}  // namespace client
