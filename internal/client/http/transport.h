// The HTTP client under every API call, shared by every thread of the plugin: HTTP/1.1 over
// Boost.Asio and Beast, TLS by OpenSSL, gzip by zlib, all linked into the plugin.
//
// It behaves as the default transport of Go's net/http on Linux, which is what users of other
// Terraform providers know: proxies from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (http, https and
// socks5 proxies; https through a CONNECT tunnel), certificate roots from SSL_CERT_FILE and
// SSL_CERT_DIR or the system's usual places, TLS 1.2 or later with the host name checked. The
// table in tests/transport holds it against Go's own, case by case.
//
// One HTTPClient serves any number of concurrent Send calls. Each call runs on its caller's
// thread; idle keep-alive connections and TLS sessions are kept per origin (and proxy) for the
// next call.
//
// The layers under it, each a file of this folder and each pointing down only: Send and its
// redirect loop here, over the redirect rule (redirect.h), the pool of idle connections and TLS
// sessions (pool.h) and the connection (conn.h); a connection over dial.h (the lookup, TCP, TLS)
// and the wire layer (wire.h: the bytes of requests and answers, no socket); dial over the
// proxies' tunnels (tunnel.h); all of them over the stream and its wait (stream.h). Every failure
// is one type (failure.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/http/redirect.h"
#include "client/http/wire.h"

namespace client {

using base::Context;
using base::Duration;
using base::Error;
using http::CheckRedirect;
using http::Header;
using http::RedirectDecision;
using http::StatusText;
using http::ValidHeaderValue;

struct HTTPRequest {
  std::string method;
  std::string url;
  // Sent in this order; each name once.
  std::vector<Header> headers;
  // Absent: no body. The bytes belong to the caller and must outlive Send.
  std::optional<std::string_view> body;
  // The response body is read up to this many bytes; the rest is left unread.
  size_t maxBodyBytes = size_t(32) << 20;
};

struct HTTPResponse {
  int status = 0;
  // The headers of the final response (after redirects), as received.
  std::vector<Header> headers;
  std::string body;
  // True when the body was cut at maxBodyBytes.
  bool truncated = false;

  // The first value of the named header, names compared ignoring ASCII case; empty when absent.
  std::string Get(std::string_view name) const;
};

class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Whole-request limit: resolving, connecting, sending, every redirect and reading the body.
  // Zero or less means no limit. Set it before the client is shared.
  Duration Timeout{};

  // Performs the request, following redirects the way Go's default client does (10 requests at most;
  // 301/302/303 turn any method but GET and HEAD into a body-less GET, 307/308 keep method and
  // body). The Authorization header goes only to the origin (scheme, host and port) of the first
  // URL, and a redirect from https to http is refused, so the API key never leaves the API's
  // origin and never travels in clear text.
  // Ends with the context: a cancelled context stops the transfer at once. A failure is an
  // http::Failure (failure.h), which says whether any of the request went out.
  std::pair<HTTPResponse, Error> Send(const Context& ctx, const HTTPRequest& req) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The error for a header whose value ValidHeaderValue refuses; it names the header, never the
// value (which may be the API key).
Error InvalidHeaderError(std::string_view name);

}  // namespace client
