#include "client/url.h"

#include <arpa/inet.h>

#include <optional>

namespace client {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

// Splits a URL reference into its RFC 3986 components; the fragment is dropped.
Parts split(std::string_view s) {
  Parts p;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // A scheme is letters, digits, "+", "-" and "." before the first ":", starting with a letter.
  size_t i = 0;
  if (!s.empty() && isAlpha(s[0])) {
    i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Any other character ends the scan first, so "a/b:c" has no scheme. "localhost:80" does get
    // one, "localhost", and ParseURL then refuses it for lacking an authority.
    if (i < s.size() && s[i] == ':') {
      std::string scheme(s.substr(0, i));
      for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      }
      p.scheme = std::move(scheme);
      s.remove_prefix(i + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    // "#" needs no mention because the fragment is already cut off. With neither character
    // present, end is npos and the authority takes the whole rest.
    size_t end = s.find_first_of("/?");
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(s.substr(q + 1));
  return p;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0 || in.rfind("/./", 0) == 0) {
      // "./" goes; "/./" becomes "/".
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search skips a leading slash, so each pass moves one segment together with the slash
      // before it.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Only an IPv6 host can contain a colon, since ParseURL ends any unbracketed host at its first
// one.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string URL::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

uint16_t URL::PortNumber() const {
  unsigned value = 0;
  for (char c : EffectivePort()) value = value * 10 + unsigned(c - '0');
  return uint16_t(value);
}

std::string URL::Address() const { return bracketed(host) + ":" + EffectivePort(); }

// A port written in the URL is kept even if it is the scheme's default.
std::string URL::HostHeader() const { return bracketed(host) + (port.empty() ? "" : ":" + port); }

bool URL::HostIsIP() const {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Leaves userinfo out, so credentials in a URL do not show up in this text.
std::string URL::String() const { return scheme + "://" + HostHeader() + target; }

std::pair<URL, base::Error> ParseURL(std::string_view text) {
  auto fail = [](const char* why) { return std::make_pair(URL{}, base::NewError(why)); };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return fail("a control character or a space in the address");
  }
  Parts p = split(text);
  if (!p.scheme) return fail("no scheme in the address");
  if (!p.authority) return fail("no host in the address");
  URL u;
  u.scheme = *p.scheme;
  std::string_view auth = *p.authority;
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its closing bracket");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("text after an IPv6 address that is not a port");
      portText = rest.substr(1);
      hasPort = true;
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET6, u.host.c_str(), buf) != 1) return fail("an invalid IPv6 address");
  } else {
    size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = auth.substr(colon + 1);
      hasPort = true;
    }
    if (u.host.find_first_of("[]") != std::string::npos) return fail("a bracket in the host");
  }
  if (hasPort) {
    // Any number of digits, leading zeros included, as long as the port fits 16 bits: a larger
    // one could name no port to connect to.
    unsigned long value = 0;
    for (char c : portText) {
      if (!isDigit(c)) return fail("a port that is not a number");
      value = value * 10 + unsigned(c - '0');
      if (value > 0xffff) return fail("a port above 65535");
    }
    u.port = std::string(portText);
  }
  if (u.host.empty()) return fail("no host in the address");
  u.target = p.path.empty() ? "/" : p.path;
  if (u.target[0] != '/') return fail("a path that does not start with /");
  if (p.query) u.target += "?" + *p.query;
  return {std::move(u), base::Error()};
}

std::pair<std::string, base::Error> ResolveURL(const URL& base, std::string_view ref) {
  Parts r = split(ref);
  std::string scheme = base.scheme;
  std::string authority = (base.userinfo.empty() ? "" : base.userinfo + "@") + base.HostHeader();
  size_t q = base.target.find('?');
  std::string basePath = base.target.substr(0, q);
  std::optional<std::string> baseQuery;
  if (q != std::string::npos) baseQuery = base.target.substr(q + 1);

  std::string path;
  std::optional<std::string> query;
  if (r.scheme || r.authority) {
    if (r.scheme) scheme = *r.scheme;
    if (r.authority) {
      authority = *r.authority;
    } else if (r.scheme) {
      return {std::string(), base::NewError("no host in the address")};  // "https:path"
    }
    path = removeDotSegments(r.path);
    query = r.query;
  } else if (r.path.empty()) {
    path = basePath;
    query = r.query ? r.query : baseQuery;
  } else {
    if (r.path[0] == '/') {
      path = removeDotSegments(r.path);
    } else {
      size_t slash = basePath.rfind('/');
      path = removeDotSegments((slash == std::string::npos ? "/" : basePath.substr(0, slash + 1)) + r.path);
    }
    query = r.query;
  }
  std::string out = scheme + "://" + authority + path;
  if (query) out += "?" + *query;
  if (auto err = ParseURL(out).second) return {std::string(), err};
  return {std::move(out), base::Error()};
}

std::pair<std::string, base::Error> Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1, lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {std::string(), base::NewError("invalid URL escape")};
    out += char(hi * 16 + lo);
    i += 2;
  }
  return {std::move(out), base::Error()};
}

}  // namespace client
