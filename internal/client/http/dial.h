// Making a connection ready for its first request: the name looked up, TCP to the server or the
// proxy, TLS with an https proxy, the proxy's tunnel, then TLS with an https origin, with Go's
// limits and words. The certificate is checked against the roots of tls.h, and the host name as Go
// checks it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "client/http/stream.h"
#include "client/url.h"

namespace client::http {

// As Go's default transport: connecting may take 30 s and a TLS handshake 10 s. The whole-request
// limit bounds both.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// The TLS client settings that every connection of one HTTPClient shares: TLS 1.2 or later, the
// peer's certificate verified against the roots (loaded at the first handshake, from the
// environment as Go reads it) and its host name matched as Go matches it; sessions resumed from a
// SessionCache.
class TLSClient {
 public:
  TLSClient();
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Made at the first call. Throws std::bad_alloc only when memory runs out.
  boost::asio::ssl::context& Context();
  // Why no root could be loaded, when none could; empty otherwise. Set by Context().
  const std::string& RootsError() const { return rootsError_; }

 private:
  std::once_flag once_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string rootsError_;
};

// Where a connection goes: to url, directly or through proxy (nullptr: directly). The origin's
// TLS session is kept in sessions under sessionKey, a proxy's under "proxy|host:port".
struct DialTarget {
  const URL* url = nullptr;
  const URL* proxy = nullptr;
  TLSClient* tls = nullptr;
  SessionCache* sessions = nullptr;
  std::string sessionKey;
};

// Makes s a connection to the target, ready for a request. Nothing of the request has gone when
// it fails.
base::Error Dial(Stream& s, Deadline& d, const DialTarget& target);

}  // namespace client::http
