// The parts of an http or https URL that the transport needs, read the way Go's net/url reads
// them, and the resolution of a redirect's Location against the URL it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace client {

struct URL {
  // Lower case.
  std::string scheme;
  // As written, still escaped; empty when absent.
  std::string userinfo;
  // Without the brackets of an IPv6 literal; as written otherwise.
  std::string host;
  // As written; empty when absent.
  std::string port;
  // The escaped path and query as they go on the request line; "/" when the URL has no path.
  std::string target;

  // The port as written, or the scheme's default one (http 80, https 443, socks5 1080).
  std::string EffectivePort() const;
  // The same as a number (ParseURL admits no port above 65535).
  uint16_t PortNumber() const;
  // host:port with the effective port, brackets around an IPv6 literal: what a dial or a CONNECT names.
  std::string Address() const;
  // host[:port] as written: the Host header.
  std::string HostHeader() const;
  // Whether host is an IP literal.
  bool HostIsIP() const;
  // The URL again, without user info and fragment.
  std::string String() const;
};

// Reads an absolute URL with a scheme and a host. Fails for what cannot be read: no scheme, no
// host, a port that is not a number or is above 65535, a control character or a space. The error
// says which, never what the URL holds (its user info may be a password).
std::pair<URL, base::Error> ParseURL(std::string_view text);

// A Location (absolute, or relative to base as RFC 3986 resolves it, dot segments removed) as
// an absolute URL; fails when the result cannot be read.
std::pair<std::string, base::Error> ResolveURL(const URL& base, std::string_view ref);

// Percent-decoding of user info; fails on a malformed escape.
std::pair<std::string, base::Error> Unescape(std::string_view s);

}  // namespace client
