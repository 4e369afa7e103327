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
#include "client/http/dial.h"
#include "client/http/failure.h"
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

// As Go's default transport: an idle connection is kept for 90 s.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr size_t kMaxIdlePerOrigin = 32;
constexpr int kMaxRedirects = 10;
constexpr size_t kChunk = size_t(64) * 1024;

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

// One connection to one origin (through one proxy), used by one call at a time.
struct Conn {
  Conn(Pool* p, std::string k) : pool(p), key(std::move(k)) {}

  Pool* pool;
  std::string key;
  http::Stream stream;
  boost::beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

}  // namespace

// The idle connections and TLS state that one HTTPClient shares among its calls.
struct HTTPClient::Pool : http::SessionCache {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
  std::map<std::string, SSL_SESSION*> sessions;
  ProxyRules proxies{ProxySettings::FromEnvironment()};

  http::TLSClient tls;

  ~Pool() override {
    for (auto& [key, list] : idle) {
      for (auto& c : list) c->stream.Retire();
    }
    for (auto& [key, s] : sessions) SSL_SESSION_free(s);
  }

  std::shared_ptr<Conn> take(const std::string& key) {
    std::vector<std::shared_ptr<Conn>> stale;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idleSince < kIdleTimeout && c->stream.Healthy()) {
          found = std::move(c);
          break;
        }
        c->stream.Retire();
        stale.push_back(std::move(c));
      }
      if (list.empty()) idle.erase(it);
    }
    return found;
  }

  void give(std::shared_ptr<Conn> c) {
    c->idleSince = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    auto& list = idle[c->key];
    if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(c));
  }

  SSL_SESSION* Find(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  bool Keep(const std::string& key, SSL_SESSION* s) override {
    std::lock_guard<std::mutex> lock(mu);
    SSL_SESSION*& slot = sessions[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
    return true;
  }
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
    for (;;) {
      std::shared_ptr<Conn> conn = pool_->take(key);
      const bool reused = conn != nullptr;
      if (!conn) conn = std::make_shared<Conn>(pool_.get(), key);
      // A cancellation wakes the thread that runs the connection's io_context.
      Context::Registration wake = conn->stream.WakeOnDone(d_.ctx());
      if (!reused) {
        http::DialTarget target{&url, via, &pool_->tls, pool_.get(), key};
        if (auto err = http::Dial(conn->stream, d_, target)) return {http::Answer{}, err.Text()};
      }
      auto [answer, failure] = roundTrip(*conn, method, url, absoluteForm ? via : nullptr, headers, body, maxBody);
      wake.Reset();
      if (failure) {
        conn->stream.Close();
        const http::Failure::Facts facts = http::FactsOf(failure);
        sent_ = sent_ || facts.sent;
        if (reused && facts.unanswered && replayable && !d_.Over()) continue;
        return {http::Answer{}, failure.Text()};
      }
      sent_ = true;
      if (answer.reusable) {
        pool_->give(std::move(conn));
      } else {
        conn->stream.Retire();
      }
      return {std::move(answer), std::string()};
    }
  }

  // Writes the request and reads its answer on a connection that is ready.
  std::pair<http::Answer, Error> roundTrip(Conn& c, const std::string& method, const URL& url, const URL* viaProxy,
                                           const std::vector<Header>& headers,
                                           const std::optional<std::string_view>& body, size_t maxBody) {
    // Through a proxy without a tunnel (an http URL) the request line names the whole URL.
    std::string auth = viaProxy != nullptr ? http::BasicAuthorization(viaProxy->userinfo) : std::string();
    const std::string target = viaProxy != nullptr ? url.String() : url.target;
    const std::string host = url.HostHeader();
    http::RequestHead request;
    request.method = method;
    request.target = target;
    request.host = host;
    request.headers = &headers;
    request.proxyAuthorization = auth;
    if (body) request.bodySize = body->size();
    request.askGzip = http::AsksForGzip(method, headers);
    std::string head = http::WriteRequestHead(request);
    http::Wipe(auth);

    size_t written = 0;
    error_code ec = c.stream.WriteAll(
        d_, {asio::buffer(head), body ? asio::buffer(body->data(), body->size()) : asio::const_buffer()}, &written);
    http::Wipe(head);
    if (ec) {
      return {http::Answer{},
              http::Fail(d_.Or("write tcp: " + ErrorText(ec)), {written != 0, written == 0 && !d_.Over()})};
    }

    http::AnswerReader reader({method == "HEAD", request.askGzip, maxBody});
    for (;;) {
      if (c.buffer.size() != 0) {
        size_t used = 0;
        if (auto err = reader.Feed(buffered(c), &used)) return {http::Answer{}, http::Fail(err.Text(), {true})};
        c.buffer.consume(used);
      }
      if (reader.Done()) break;
      ec = fill(c);
      if (!ec) continue;
      if (d_.Over()) return {http::Answer{}, http::Fail(d_.Or(""), {true})};
      // A connection that the server closed before any byte of an answer may have been closed as
      // the request went out (a connection that was idle too long): the request may be sent again.
      const bool nothing = !reader.Begun() && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                                               ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        if (auto err = reader.End(ec == asio::error::eof))
          return {http::Answer{}, http::Fail(err.Text(), {true, nothing})};
        break;
      }
      return {http::Answer{}, http::Fail(ErrorText(ec), {true, nothing})};
    }
    http::Answer a = reader.Take();
    a.reusable = a.reusable && c.buffer.size() == 0;
    return {std::move(a), Error()};
  }

  static std::string_view buffered(Conn& c) {
    return std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
  }

  // Reads more of the answer into the connection's buffer.
  error_code fill(Conn& c) {
    size_t n = 0;
    auto space = c.buffer.prepare(kChunk);
    error_code ec = c.stream.ReadSome(d_, space.data(), space.size(), &n);
    c.buffer.commit(n);
    return ec;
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
