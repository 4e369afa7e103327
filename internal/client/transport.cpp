#include "client/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "client/proxy.h"
#include "client/tls.h"
#include "client/url.h"

namespace client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// As Go's default transport: connecting may take 30 s, a TLS handshake 10 s, and an idle
// connection is kept for 90 s. The whole-request limit bounds all of them.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr size_t kMaxIdlePerOrigin = 32;
constexpr int kMaxRedirects = 10;
constexpr size_t kChunk = size_t(64) * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::string();
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalFold(h.name, name); });
}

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

// Go's wording of a system error: the C library's text with a lower-case first letter
// ("connection refused").
std::string errorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  std::string text = ec.category() == boost::system::system_category() ? std::strerror(ec.value()) : ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// "Basic ..." from a proxy URL's user info; empty without one.
std::string proxyAuthorization(const URL& proxy) {
  if (proxy.userinfo.empty()) return std::string();
  size_t colon = proxy.userinfo.find(':');
  std::string user = Unescape(proxy.userinfo.substr(0, colon)).value_or(proxy.userinfo.substr(0, colon));
  std::string pass;
  if (colon != std::string::npos) {
    std::string raw = proxy.userinfo.substr(colon + 1);
    pass = Unescape(raw).value_or(raw);
  }
  return "Basic " + base64(user + ":" + pass);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Pool = HTTPClient::Pool;

// Where an SSL object keeps its connection for the callbacks (Asio keeps its own data in the
// SSL's "app data").
int connIndex() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

// One connection to one origin (through one proxy), used by one call at a time. Each has its
// own io_context, run only by the thread of the call that holds the connection.
struct Conn {
  Conn(Pool* p, std::string k) : pool(p), key(std::move(k)) {}

  Pool* pool;
  std::string key;
  asio::io_context io;
  tcp::socket socket{io};
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  boost::beast::flat_buffer buffer;
  SteadyClock::time_point idleSince;
  tls::VerifyFailure verify;

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  // Closes a connection that ended well: its TLS session stays good for resuming. (OpenSSL
  // forgets the session of a connection freed without a shutdown.)
  void retire() {
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
    close();
  }

  // Whether an idle connection is still open and quiet: one that the server closed, or that
  // holds bytes nobody asked for, must not carry the next request.
  bool healthy() {
    if (!socket.is_open()) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

}  // namespace

// The idle connections and TLS state that one HTTPClient shares among its calls.
struct HTTPClient::Pool {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
  std::map<std::string, SSL_SESSION*> sessions;
  ProxyRules proxies{ProxySettings::FromEnvironment()};

  std::once_flag tlsOnce;
  std::unique_ptr<asio::ssl::context> tlsContext;
  std::string rootsError;

  ~Pool() {
    for (auto& [key, list] : idle) {
      for (auto& c : list) c->retire();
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
      const auto now = SteadyClock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idleSince < kIdleTimeout && c->healthy()) {
          found = std::move(c);
          break;
        }
        c->retire();
        stale.push_back(std::move(c));
      }
      if (list.empty()) idle.erase(it);
    }
    return found;
  }

  void give(std::shared_ptr<Conn> c) {
    c->idleSince = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mu);
    auto& list = idle[c->key];
    if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(c));
  }

  SSL_SESSION* session(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  void keepSession(const std::string& key, SSL_SESSION* s) {
    std::lock_guard<std::mutex> lock(mu);
    SSL_SESSION*& slot = sessions[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
  }

  asio::ssl::context& tlsClient() {
    std::call_once(tlsOnce, [this] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &onVerify);
      // Names are matched as Go matches them: subject alternative names only, no "f*.example.com".
      X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx),
                                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Sessions are kept per origin by the pool (onNewSession), not in OpenSSL's own cache.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
      tls::Roots roots = tls::LoadRoots(tls::RootSources::FromEnvironment());
      SSL_CTX_set_cert_store(ctx, roots.store);
      rootsError = roots.error;
      tlsContext = std::make_unique<asio::ssl::context>(ctx);
    });
    return *tlsContext;
  }

  static int onVerify(int ok, X509_STORE_CTX* store) {
    if (ok) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (auto* c = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()))) tls::RecordFailure(store, &c->verify);
    return 0;
  }

  static int onNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* c = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
    if (c == nullptr) return 0;
    c->pool->keepSession(c->key, s);
    return 1;  // the pool holds the reference now
  }
};

namespace {

// The completion of one asynchronous operation, for any of Asio's handler signatures.
struct Completion {
  bool* done;
  error_code* ec;
  size_t* n;
  void operator()(error_code e) const { finish(e, 0); }
  void operator()(error_code e, size_t k) const { finish(e, k); }
  template <class Endpoint>
  void operator()(error_code e, const Endpoint&) const {
    finish(e, 0);
  }
  void finish(error_code e, size_t k) const {
    *ec = e;
    *n = k;
    *done = true;
  }
};

enum class Ended { no, canceled, timedOut, stepTimedOut };

struct Failure {
  std::string text;
  // Set when the connection was reused and closed before any byte of an answer: the request
  // may not have reached the server.
  bool beforeAnswer = false;
};

// What one request on one connection brought back.
struct Answer {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;
  bool reusable = false;
};

// One Send: its context, its deadline, and the steps of each request.
class Call {
 public:
  Call(const std::shared_ptr<Pool>& pool, const Context& ctx, Duration limit) : pool_(pool), ctx_(ctx), limit_(limit) {
    if (limit > Duration::zero()) {
      limited_ = true;
      deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
    }
  }

  // The error text of an attempt that ended with the context or the deadline; empty otherwise.
  std::string endedText() const {
    if (ended_ == Ended::canceled) return ctx_.Err().Text();
    if (ended_ == Ended::timedOut) return "request timed out after " + base::FormatDuration(limit_);
    return std::string();
  }
  bool ended() const { return ended_ == Ended::canceled || ended_ == Ended::timedOut; }
  bool canceled() const { return ended_ == Ended::canceled; }
  bool expired() const { return limited_ && SteadyClock::now() >= deadline_; }

  // One request on a connection of the pool, or a new one; a reused connection that turns out
  // to have been closed is replaced once it is known that the server saw nothing.
  std::pair<Answer, std::string> exchange(const std::string& method, const URL& url, const std::vector<Header>& headers,
                                          const std::optional<std::string_view>& body, size_t maxBody) {
    auto [proxy, proxyErr] = pool_->proxies.For(url);
    if (proxyErr) return {Answer{}, proxyErr.Text()};
    if (proxy && proxy->scheme != "http") {
      return {Answer{}, "proxyconnect tcp: proxy scheme \"" + proxy->scheme + "\" is not supported"};
    }
    const bool tunnel = proxy && url.scheme == "https";
    const std::string key = (proxy ? proxy->scheme + "://" + proxy->userinfo + "@" + proxy->Address() : "") + "|" +
                            url.scheme + "://" + url.Address();
    // Go repeats a request on a fresh connection only when repeating it is harmless: a GET or
    // HEAD, or a write that carries an idempotency key.
    const bool replayable = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
                            hasHeader(headers, "Idempotency-Key") || hasHeader(headers, "X-Idempotency-Key");
    for (;;) {
      std::shared_ptr<Conn> conn = pool_->take(key);
      const bool reused = conn != nullptr;
      if (!conn) conn = std::make_shared<Conn>(pool_.get(), key);
      // A cancellation wakes the thread that runs the connection's io_context.
      Context::Registration wake = ctx_.OnDone([conn] { asio::post(conn->io, [] {}); });
      if (!reused) {
        if (auto failed = dial(*conn, url, proxy ? &*proxy : nullptr, tunnel)) return {Answer{}, *failed};
      }
      auto [answer, failure] =
          roundTrip(*conn, method, url, proxy && !tunnel ? &*proxy : nullptr, headers, body, maxBody);
      wake.Reset();
      if (failure) {
        conn->close();
        if (reused && failure->beforeAnswer && replayable && !ended()) continue;
        return {Answer{}, failure->text};
      }
      if (answer.reusable) {
        pool_->give(std::move(conn));
      } else {
        conn->retire();
      }
      return {std::move(answer), std::string()};
    }
  }

 private:
  // Runs the connection's io_context on this thread until the operation that start begins
  // completes. When the context ends or a deadline passes first, the socket is closed, which
  // makes the operation finish at once.
  template <class Start>
  error_code await(Conn& c, SteadyClock::time_point stepDeadline, Start&& start, size_t* transferred = nullptr) {
    bool done = false;
    error_code ec;
    size_t n = 0;
    start(Completion{&done, &ec, &n});
    const bool stepLimited = stepDeadline != SteadyClock::time_point::max();
    SteadyClock::time_point until = std::min(stepDeadline, limited_ ? deadline_ : SteadyClock::time_point::max());
    while (!done) {
      if (ended_ == Ended::no) {
        if (ctx_.Done()) {
          ended_ = Ended::canceled;
        } else if (limited_ && SteadyClock::now() >= deadline_) {
          ended_ = Ended::timedOut;
        } else if (stepLimited && SteadyClock::now() >= stepDeadline) {
          ended_ = Ended::stepTimedOut;
        }
        if (ended_ != Ended::no) c.close();
      }
      c.io.restart();
      if (ended_ != Ended::no || until == SteadyClock::time_point::max()) {
        c.io.run_one();
      } else {
        c.io.run_one_until(until);
      }
    }
    if (transferred != nullptr) *transferred = n;
    if (ended_ != Ended::no) return asio::error::operation_aborted;
    return ec;
  }

  std::string stop(const std::string& fallback) {
    std::string text = endedText();
    return text.empty() ? fallback : text;
  }

  // The addresses of a name, looked up on a thread of its own so that the context and the
  // deadline can end the wait (getaddrinfo itself cannot be interrupted).
  std::optional<std::string> lookup(const std::string& host, const std::string& port, std::vector<tcp::endpoint>* out) {
    if (ParseIP(host)) {
      error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (!ec) {
        out->emplace_back(addr, uint16_t(std::stoi(port)));
        return std::nullopt;
      }
    }
    struct Lookup {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
      std::vector<tcp::endpoint> found;
    };
    auto st = std::make_shared<Lookup>();
    std::thread([st, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::vector<tcp::endpoint> found;
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        tcp::endpoint e;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        found.push_back(e);
      }
      if (res != nullptr) freeaddrinfo(res);
      std::lock_guard<std::mutex> lock(st->mu);
      st->rc = rc;
      st->found = std::move(found);
      st->done = true;
      st->cv.notify_all();
    }).detach();
    Context::Registration wake = ctx_.OnDone([st] {
      std::lock_guard<std::mutex> lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(st->mu);
    while (!st->done) {
      if (ctx_.Done()) {
        ended_ = Ended::canceled;
        return endedText();
      }
      if (limited_ && SteadyClock::now() >= deadline_) {
        ended_ = Ended::timedOut;
        return endedText();
      }
      if (limited_) {
        st->cv.wait_until(lock, deadline_);
      } else {
        st->cv.wait(lock);
      }
    }
    if (st->rc != 0 || st->found.empty()) {
      std::string why = st->rc == EAI_NONAME || st->rc == 0 ? "no such host" : gai_strerror(st->rc);
      return "dial tcp: lookup " + host + ": " + why;
    }
    *out = std::move(st->found);
    return std::nullopt;
  }

  // TCP to the server or the proxy, the tunnel through the proxy, then TLS.
  std::optional<std::string> dial(Conn& c, const URL& url, const URL* proxy, bool tunnel) {
    const URL& first = proxy != nullptr ? *proxy : url;
    const std::string wrap = proxy != nullptr ? "proxyconnect tcp: " : "";
    std::vector<tcp::endpoint> endpoints;
    if (auto failed = lookup(first.host, first.EffectivePort(), &endpoints)) return wrap + *failed;

    auto dialDeadline = SteadyClock::now() + kDialTimeout;
    tcp::endpoint reached;
    error_code ec = await(c, dialDeadline, [&](Completion done) { asio::async_connect(c.socket, endpoints, done); });
    if (ec) {
      if (ended()) return stop("");
      std::string addr = endpoints.front().address().is_v6()
                             ? "[" + endpoints.front().address().to_string() + "]:" + first.EffectivePort()
                             : endpoints.front().address().to_string() + ":" + first.EffectivePort();
      if (ended_ == Ended::stepTimedOut) return wrap + "dial tcp " + addr + ": i/o timeout";
      return wrap + "dial tcp " + addr + ": connect: " + errorText(ec);
    }
    error_code ignored;
    c.socket.set_option(tcp::no_delay(true), ignored);
    c.socket.set_option(asio::socket_base::keep_alive(true), ignored);

    if (tunnel) {
      if (auto failed = connectTunnel(c, url, *proxy)) return failed;
    }
    if (url.scheme == "https") return handshake(c, url);
    return std::nullopt;
  }

  // CONNECT host:port through an HTTP proxy; the answer must be 200 before TLS starts inside.
  std::optional<std::string> connectTunnel(Conn& c, const URL& url, const URL& proxy) {
    std::string req = "CONNECT " + url.Address() + " HTTP/1.1\r\nHost: " + url.Address() + "\r\n";
    if (std::string auth = proxyAuthorization(proxy); !auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    req += "\r\n";
    error_code ec = await(c, SteadyClock::time_point::max(),
                          [&](Completion done) { asio::async_write(c.socket, asio::buffer(req), done); });
    if (ec) return stop("proxyconnect tcp: write: " + errorText(ec));
    http::response_parser<http::empty_body> parser;
    // The answer to a CONNECT has no body, whatever its headers say.
    parser.skip(true);
    ec = await(c, SteadyClock::time_point::max(),
               [&](Completion done) { http::async_read_header(c.socket, c.buffer, parser, done); });
    if (ec) return stop("proxyconnect tcp: " + errorText(ec));
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason());
      return reason.empty() ? std::to_string(res.result_int()) : reason;
    }
    if (c.buffer.size() != 0) return std::string("proxyconnect tcp: the proxy sent data before the tunnel was used");
    return std::nullopt;
  }

  std::optional<std::string> handshake(Conn& c, const URL& url) {
    c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, pool_->tlsClient());
    SSL* ssl = c.tls->native_handle();
    SSL_set_ex_data(ssl, connIndex(), &c);
    if (url.HostIsIP()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      // SNI goes only with a name, as in Go.
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    if (SSL_SESSION* s = pool_->session(c.key)) {
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
    error_code ec = await(c, SteadyClock::now() + kHandshakeTimeout,
                          [&](Completion done) { c.tls->async_handshake(asio::ssl::stream_base::client, done); });
    if (!ec) return std::nullopt;
    if (ended()) return stop("");
    if (ended_ == Ended::stepTimedOut) return std::string("net/http: TLS handshake timeout");
    if (c.verify.code != X509_V_OK) {
      return "tls: failed to verify certificate: " + tls::FailureText(c.verify, url.host, pool_->rootsError);
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(ec.value());
      return std::string("tls: ") + (reason ? reason : ec.message());
    }
    return errorText(ec);
  }

  // Writes the request and reads its answer on a connection that is ready.
  std::pair<Answer, std::optional<Failure>> roundTrip(Conn& c, const std::string& method, const URL& url,
                                                      const URL* viaProxy, const std::vector<Header>& headers,
                                                      const std::optional<std::string_view>& body, size_t maxBody) {
    // Through a proxy without a tunnel (an http URL) the request line names the whole URL.
    std::string head = method + " " + (viaProxy != nullptr ? url.String() : url.target) +
                       " HTTP/1.1\r\nHost: " + url.HostHeader() + "\r\n";
    for (const auto& h : headers) {
      // An empty User-Agent means none, as in Go.
      if (h.value.empty() && equalFold(h.name, "User-Agent")) continue;
      head += h.name + ": " + h.value + "\r\n";
    }
    if (viaProxy != nullptr) {
      if (std::string auth = proxyAuthorization(*viaProxy); !auth.empty())
        head += "Proxy-Authorization: " + auth + "\r\n";
    }
    // Like Go, a POST, PUT or PATCH without a body still says Content-Length: 0.
    if (body) {
      head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      head += "Content-Length: 0\r\n";
    }
    // As Go's transport: ask for gzip and hand back the decoded body; the size limit applies to it.
    const bool gzipAsked = method != "HEAD" && !hasHeader(headers, "Accept-Encoding") && !hasHeader(headers, "Range");
    if (gzipAsked) head += "Accept-Encoding: gzip\r\n";
    head += "\r\n";

    std::array<asio::const_buffer, 2> out = {asio::buffer(head),
                                             body ? asio::buffer(body->data(), body->size()) : asio::const_buffer()};
    size_t written = 0;
    error_code ec = withStream(c, [&](auto& stream) {
      return await(
          c, SteadyClock::time_point::max(), [&](Completion done) { asio::async_write(stream, out, done); }, &written);
    });
    if (ec) {
      std::string text = stop("write tcp: " + errorText(ec));
      return {Answer{}, Failure{text, written == 0 && !ended()}};
    }

    Answer a;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(1 << 20);
      parser->body_limit(boost::none);
      if (method == "HEAD") parser->skip(true);
      ec = withStream(c, [&](auto& stream) {
        return await(c, SteadyClock::time_point::max(),
                     [&](Completion done) { http::async_read_header(stream, c.buffer, *parser, done); });
      });
      if (ec) {
        if (ended()) return {Answer{}, Failure{endedText()}};
        bool nothing = !parser->got_some() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                               ec == asio::ssl::error::stream_truncated ||
                                               ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
        if (ec == http::error::header_limit) return {Answer{}, Failure{"net/http: server response headers too long"}};
        if (!nothing && ec != http::error::partial_message &&
            ec.category() == http::make_error_code(http::error::bad_version).category()) {
          return {Answer{}, Failure{"malformed HTTP response"}};
        }
        return {Answer{}, Failure{errorText(ec), nothing}};
      }
      int status = int(parser->get().result_int());
      // Interim answers (100 Continue, 103 Early Hints) come before the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    const auto& res = parser->get();
    a.status = int(res.result_int());
    for (const auto& f : res.base()) a.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    std::string encoding = headerValue(a.headers, "Content-Encoding");
    const bool gzip = gzipAsked && equalFold(encoding, "gzip");
    Inflater inflater;
    if (gzip) inflater.start();
    a.body.reserve(std::min<uint64_t>(res.has_content_length() ? *parser->content_length() : 0, maxBody));
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    while (!parser->is_done()) {
      parser->get().body().data = chunk.get();
      parser->get().body().size = kChunk;
      ec = withStream(c, [&](auto& stream) {
        return await(c, SteadyClock::time_point::max(),
                     [&](Completion done) { http::async_read_some(stream, c.buffer, *parser, done); });
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return {Answer{}, Failure{stop(errorText(ec))}};
      size_t got = kChunk - parser->get().body().size;
      std::string_view data(chunk.get(), got);
      if (gzip) {
        if (auto failed = inflater.feed(data, maxBody, &a.body, &a.truncated)) return {Answer{}, Failure{*failed}};
      } else {
        size_t room = maxBody - a.body.size();
        a.body.append(data.substr(0, room));
        if (data.size() > room) a.truncated = true;
      }
      // Keep what fits and stop reading: the rest stays unread and the connection is closed.
      if (a.truncated) break;
    }
    if (gzip) {
      if (!a.truncated && !inflater.finished()) return {Answer{}, Failure{"unexpected EOF"}};
      // The body handed back is the decoded one: its encoding and length no longer apply.
      a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(),
                                     [](const Header& h) {
                                       return equalFold(h.name, "Content-Encoding") ||
                                              equalFold(h.name, "Content-Length");
                                     }),
                      a.headers.end());
    }
    a.reusable = !a.truncated && parser->is_done() && parser->keep_alive() && c.buffer.size() == 0;
    return {std::move(a), std::nullopt};
  }

  // gzip decoding into the body, up to the limit.
  class Inflater {
   public:
    ~Inflater() {
      if (started_) inflateEnd(&z_);
    }
    void start() {
      std::memset(&z_, 0, sizeof z_);
      inflateInit2(&z_, 16 + MAX_WBITS);
      started_ = true;
    }
    bool finished() const { return ended_; }
    std::optional<std::string> feed(std::string_view in, size_t limit, std::string* out, bool* truncated) {
      if (ended_) return std::nullopt;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = uInt(in.size());
      unsigned char buf[16 * 1024];
      while (z_.avail_in > 0 || z_.avail_out == 0) {
        z_.next_out = buf;
        z_.avail_out = sizeof buf;
        int rc = inflate(&z_, Z_NO_FLUSH);
        size_t made = sizeof buf - z_.avail_out;
        size_t room = limit - out->size();
        out->append(reinterpret_cast<char*>(buf), std::min(made, room));
        if (made > room) {
          *truncated = true;
          return std::nullopt;
        }
        if (rc == Z_STREAM_END) {
          ended_ = true;
          return std::nullopt;
        }
        if (rc == Z_BUF_ERROR) return std::nullopt;
        if (rc != Z_OK) {
          return std::string(z_.total_out == 0 && z_.total_in < 10 ? "gzip: invalid header" : "flate: corrupt input");
        }
        if (z_.avail_in == 0 && z_.avail_out != 0) break;
      }
      return std::nullopt;
    }

   private:
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
  };

  template <class F>
  error_code withStream(Conn& c, F&& f) {
    if (c.tls) return f(*c.tls);
    return f(c.socket);
  }

  std::shared_ptr<Pool> pool_;
  const Context& ctx_;
  Duration limit_;
  bool limited_ = false;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  Ended ended_ = Ended::no;
};

}  // namespace

HTTPClient::HTTPClient() : pool_(std::make_shared<Pool>()) {}

HTTPClient::~HTTPClient() = default;

std::string HTTPResponse::Get(std::string_view name) const { return headerValue(headers, name); }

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
    if (call.expired()) {
      out.second = base::NewError(pre + "request timed out after " + base::FormatDuration(Timeout));
      break;
    }
    std::optional<URL> parsed = ParseURL(url);
    if (!parsed) {
      out.second = base::NewError(pre + "the address cannot be read");
      break;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      out.second = base::NewError(pre + "unsupported protocol scheme \"" + parsed->scheme + "\"");
      break;
    }
    auto [answer, failure] = call.exchange(method, *parsed, headers, body, req.maxBodyBytes);
    if (!failure.empty()) {
      // A cancelled context keeps its own error inside, so that callers can tell it apart.
      out.second = call.canceled() ? base::Wrap(pre, ctx.Err()) : base::NewError(pre + failure);
      break;
    }
    std::string location = headerValue(answer.headers, "Location");
    if (!isRedirect(answer.status) || location.empty()) {
      out.first.status = answer.status;
      out.first.headers = std::move(answer.headers);
      out.first.body = std::move(answer.body);
      out.first.truncated = answer.truncated;
      break;
    }
    std::optional<std::string> next = ResolveURL(*parsed, location);
    if (!next) {
      out.second = base::NewError(pre + "failed to parse Location header \"" + location + "\"");
      break;
    }
    if (redirects == kMaxRedirects) {
      out.second = base::NewError(prefix(method, *next) + "stopped after 10 redirects");
      break;
    }
    RedirectDecision decision = CheckRedirect(req.url, *next);
    if (decision.refused) {
      out.second = base::Wrap(prefix(method, *next), decision.refused);
      break;
    }
    if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const Header& h) {
                                   return (equalFold(h.name, "Authorization") && !decision.keepAuthorization) ||
                                          (equalFold(h.name, "Content-Type") && !body);
                                 }),
                  headers.end());
    if (decision.keepAuthorization) {
      // Back on the first host after a detour: the key goes along again, as Go does.
      if (!hasHeader(headers, "Authorization")) {
        for (const auto& h : req.headers) {
          if (equalFold(h.name, "Authorization")) headers.push_back(h);
        }
      }
    }
    url = *next;
  }
  return out;
}

RedirectDecision CheckRedirect(const std::string& firstURL, const std::string& nextURL) {
  RedirectDecision d;
  std::optional<URL> first = ParseURL(firstURL);
  std::optional<URL> next = ParseURL(nextURL);
  if (!first || !next) {
    d.refused = base::NewError("cannot follow the redirect: the address cannot be read");
    return d;
  }
  if (first->scheme == "https" && next->scheme != "https") {
    d.refused = base::NewError("refusing to follow a redirect from https to " + next->scheme);
    return d;
  }
  // The key goes to the origin it was configured for and nowhere else: not to another host, not
  // to another port of the same host (another service), and not over another scheme.
  d.keepAuthorization = first->scheme == next->scheme && equalFold(first->host, next->host) &&
                        first->EffectivePort() == next->EffectivePort();
  return d;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Error InvalidHeaderError(std::string_view name) {
  return base::NewError("Quillbay API: invalid header field value for \"" + std::string(name) + "\"");
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace client
