// Tunnels through a proxy, each one layer over the stream the connection has so far: an HTTP
// CONNECT (over TCP, or over TLS with an https proxy) and the SOCKS5 handshake, as Go's transport
// makes them. What either fails with is the proxy's part of the request's error.
#pragma once

#include "base/error.h"
#include "client/http/stream.h"
#include "client/url.h"

namespace client::http {

// CONNECT target's host:port through the HTTP proxy at the other end of s, with the proxy's
// credentials from its URL; the answer must be 200 (and nothing after it) before TLS starts inside.
base::Error ConnectTunnel(Stream& s, Deadline& d, const URL& target, const URL& proxy);

// The SOCKS5 handshake (RFC 1928, with RFC 1929's user name and password when the proxy URL has
// them) over the TCP connection s has with the proxy. The proxy resolves target's name.
base::Error SocksConnect(Stream& s, Deadline& d, const URL& target, const URL& proxy);

}  // namespace client::http
