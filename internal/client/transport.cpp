#include "client/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/strings.h"
#include "client/http/conn.h"
#include "client/http/dial.h"
#include "client/http/failure.h"
#include "client/http/pool.h"
#include "client/http/stream.h"
#include "client/http/tunnel.h"
#include "client/http/wire.h"
#include "client/proxy.h"
#include "client/tls.h"
#include "client/url.h"

namespace client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using http::Clock;
using http::Completion;
using http::Deadline;
using http::ErrorText;

constexpr int kMaxRedirects = 10;

// Go writes the operation of a failed request as "Get", "Post", ...
std::string operation(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] += 'a' - 'A';
  }
  return op;
}

std::string prefix(const std::string& method, const std::string& url) {
  return operation(method) + " \"" + url + "\": ";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Pool = HTTPClient::Pool;

}  // namespace

// What one HTTPClient shares among its calls: idle connections and TLS sessions, the proxy
// settings, and the TLS client settings.
struct HTTPClient::Pool {
  http::Pool conns;
  ProxyRules proxies{ProxySettings::FromEnvironment()};
  http::TLSClient tls;
};

namespace {

// One Send: its context and deadline, and the steps of each request.
class Call {
 public:
  Call(const std::shared_ptr<Pool>& pool, const Context& ctx, Duration limit) : pool_(pool), d_(ctx, limit) {}

  Deadline& deadline() { return d_; }
  // Whether the last exchange ended on an exception.
  bool faulted() const { return faulted_; }
  // Whether any byte of a request of this call went out.
  bool sent() const { return sent_; }

  // One request on the wire. Whatever the libraries under it throw (Beast, Asio, OpenSSL's
  // wrappers, the standard library) ends here as the request's failure, as a lost answer does:
  // the request may have reached the server, so the caller treats its outcome as unknown, and a
  // keyed write is sent again with its key. The connection it used is closed, never reused.
  std::pair<http::Answer, std::string> exchange(const std::string& method, const URL& url,
                                                const std::vector<Header>& headers,
                                                const std::optional<std::string_view>& body, size_t maxBody) {
    try {
      return attempt(method, url, headers, body, maxBody);
    } catch (const std::exception& e) {
      faulted_ = true;
      return {http::Answer{}, std::string("unexpected error in the HTTP client: ") + e.what()};
    } catch (...) {
      faulted_ = true;
      return {http::Answer{}, "unexpected error in the HTTP client"};
    }
  }

 private:
  // One request on a connection of the pool, or a new one; a reused connection that turns out
  // to have been closed is replaced once it is known that the server saw nothing.
  std::pair<http::Answer, std::string> attempt(const std::string& method, const URL& url,
                                               const std::vector<Header>& headers,
                                               const std::optional<std::string_view>& body, size_t maxBody) {
    auto [proxy, proxyErr] = pool_->proxies.For(url);
    if (proxyErr) return {http::Answer{}, proxyErr.Text()};
    const URL* via = proxy ? &*proxy : nullptr;
    // Through an http or https proxy, a plain http request names the whole URL; https goes
    // through a CONNECT tunnel, and everything through a SOCKS5 proxy as if it were direct.
    const bool absoluteForm = via != nullptr && via->scheme != "socks5" && url.scheme == "http";
    const std::string key = (proxy ? proxy->scheme + "://" + proxy->userinfo + "@" + proxy->Address() : "") + "|" +
                            url.scheme + "://" + url.Address();
    // Go repeats a request on a fresh connection only when repeating it is harmless: a GET or
    // HEAD, or a write that carries an idempotency key.
    const bool replayable = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
                            http::HasHeader(headers, "Idempotency-Key") ||
                            http::HasHeader(headers, "X-Idempotency-Key");
    http::Conn::Request request{method, &url, absoluteForm ? via : nullptr, &headers, body, maxBody};
    for (;;) {
      std::shared_ptr<http::Conn> conn = pool_->conns.Take(key);
      const bool reused = conn != nullptr;
      if (!conn) conn = std::make_shared<http::Conn>();
      // A cancellation wakes the thread that runs the connection's io_context.
      Context::Registration wake = conn->WakeOnDone(d_.ctx());
      if (!reused) {
        http::DialTarget target{&url, via, &pool_->tls, &pool_->conns, key};
        if (auto err = conn->Dial(d_, target)) return {http::Answer{}, err.Text()};
      }
      auto [answer, failure] = conn->Exchange(d_, request);
      wake.Reset();
      if (failure) {
        conn->Close();
        const http::Failure::Facts facts = http::FactsOf(failure);
        sent_ = sent_ || facts.sent;
        if (reused && facts.unanswered && replayable && !d_.Over()) continue;
        return {http::Answer{}, failure.Text()};
      }
      sent_ = true;
      if (answer.reusable) {
        pool_->conns.Give(key, std::move(conn));
      } else {
        conn->Retire();
      }
      return {std::move(answer), std::string()};
    }
  }

  std::shared_ptr<Pool> pool_;
  Deadline d_;
  bool faulted_ = false;
  bool sent_ = false;
};

// The error of a request that failed on an exception under the transport.
class faultError : public base::ErrorValue {
 public:
  explicit faultError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

HTTPClient::HTTPClient() : pool_(std::make_shared<Pool>()) {}

HTTPClient::~HTTPClient() = default;

std::string HTTPResponse::Get(std::string_view name) const { return http::HeaderValue(headers, name); }

std::pair<HTTPResponse, Error> HTTPClient::Send(const Context& ctx, const HTTPRequest& req) const {
  for (const auto& h : req.headers) {
    if (!ValidHeaderValue(h.value)) return {HTTPResponse{}, InvalidHeaderError(h.name)};
  }
  if (ctx.Done()) return {HTTPResponse{}, base::Wrap(prefix(req.method, req.url), ctx.Err())};

  Call call(pool_, ctx, Timeout);
  std::string method = req.method;
  std::string url = req.url;
  std::vector<Header> headers = req.headers;
  std::optional<std::string_view> body = req.body;
  std::pair<HTTPResponse, Error> out;
  for (int redirects = 0;; ++redirects) {
    std::string pre = prefix(method, url);
    if (call.deadline().Expired()) {
      out.second = base::NewError(pre + "request timed out after " + base::FormatDuration(Timeout));
      break;
    }
    auto [parsed, parseErr] = ParseURL(url);
    if (parseErr) {
      out.second = base::NewError(pre + "the address cannot be read");
      break;
    }
    if (parsed.scheme != "http" && parsed.scheme != "https") {
      out.second = base::NewError(pre + "unsupported protocol scheme \"" + parsed.scheme + "\"");
      break;
    }
    auto [answer, failure] = call.exchange(method, parsed, headers, body, req.maxBodyBytes);
    if (!failure.empty()) {
      // A cancelled context keeps its own error inside, so that callers can tell it apart.
      if (call.deadline().Canceled()) {
        out.second = base::Wrap(pre, ctx.Err());
      } else if (call.faulted()) {
        out.second = base::MakeError<faultError>(pre + failure);
      } else {
        out.second = base::NewError(pre + failure);
      }
      break;
    }
    std::string location = http::HeaderValue(answer.headers, "Location");
    if (!isRedirect(answer.status) || location.empty()) {
      out.first.status = answer.status;
      out.first.headers = std::move(answer.headers);
      out.first.body = std::move(answer.body);
      out.first.truncated = answer.truncated;
      break;
    }
    auto [next, nextErr] = ResolveURL(parsed, location);
    if (nextErr) {
      out.second = base::NewError(pre + "failed to parse Location header \"" + location + "\"");
      break;
    }
    // Go sends ten requests at most: the tenth may not send the client on. Its error names the
    // first request's method and the Location as written.
    if (redirects + 1 == kMaxRedirects) {
      out.second = base::NewError(prefix(req.method, location) + "stopped after 10 redirects");
      break;
    }
    RedirectDecision decision = CheckRedirect(req.url, next);
    if (decision.refused) {
      out.second = base::Wrap(prefix(method, next), decision.refused);
      break;
    }
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    // Once dropped, the key stays away, even when a later redirect leads back to the first
    // origin (as Go does since it mended CVE-2024-45336).
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](Header& h) {
                                   bool drop =
                                       (base::AsciiEqualFold(h.name, "Authorization") && !decision.keepAuthorization) ||
                                       (base::AsciiEqualFold(h.name, "Content-Type") && !body);
                                   if (drop) http::Wipe(h.value);
                                   return drop;
                                 }),
                  headers.end());
    url = next;
  }
  for (auto& h : headers) http::Wipe(h.value);
  return out;
}

bool IsTransportFault(const Error& err) { return err.As<faultError>() != nullptr; }

RedirectDecision CheckRedirect(const std::string& firstURL, const std::string& nextURL) {
  RedirectDecision d;
  auto [first, firstErr] = ParseURL(firstURL);
  auto [next, nextErr] = ParseURL(nextURL);
  if (firstErr || nextErr) {
    d.refused = base::NewError("cannot follow the redirect: the address cannot be read");
    return d;
  }
  if (first.scheme == "https" && next.scheme != "https") {
    d.refused = base::NewError("refusing to follow a redirect from https to " + next.scheme);
    return d;
  }
  // The key goes to the origin it was configured for and nowhere else: not to another host, not
  // to another port of the same host (another service), and not over another scheme.
  d.keepAuthorization = first.scheme == next.scheme && base::AsciiEqualFold(first.host, next.host) &&
                        first.EffectivePort() == next.EffectivePort();
  return d;
}

Error InvalidHeaderError(std::string_view name) {
  return base::NewError("Quillbay API: invalid header field value for \"" + std::string(name) + "\"");
}

}  // namespace client
