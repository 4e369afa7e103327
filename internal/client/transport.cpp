#include "client/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/mutex.h"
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
// As Go's transport: interim (1xx) answers before the real one are skipped, five at most; a chunk
// line (its size and extensions) is shorter than 4096 bytes, and the trailer after the last chunk
// (read and dropped) fits in 4096 bytes. The answer's headers are limited to 1 MiB, the body to
// what the caller asks for; nothing the server sends grows the memory beyond these.
constexpr int kMaxInterim = 5;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailer = 4096;
constexpr uint32_t kMaxHeader = uint32_t(1) << 20;
constexpr uint64_t kMaxReserve = uint64_t(32) << 20;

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

// Clears a buffer that held a secret (the API key, a proxy's password) before it is freed.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Pool = HTTPClient::Pool;

// Where an SSL object keeps its peer for the callbacks (Asio keeps its own data in the SSL's
// "app data").
int peerIndex() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

struct Conn;

// One TLS session of a connection: with the origin, or with an https proxy (and then perhaps
// another with the origin inside it). Sessions are resumed per peer.
struct TLSPeer {
  Conn* conn = nullptr;
  std::string sessionKey;
};

using TLSStream = asio::ssl::stream<tcp::socket&>;
// TLS with the origin inside a tunnel through an https proxy: TLS over TLS.
using NestedTLSStream = asio::ssl::stream<TLSStream&>;

// One connection to one origin (through one proxy), used by one call at a time. Each has its
// own io_context, run only by the thread of the call that holds the connection.
struct Conn {
  Conn(Pool* p, std::string k) : pool(p), key(std::move(k)) {}

  Pool* pool;
  std::string key;
  asio::io_context io;
  tcp::socket socket{io};
  // TLS with the first peer (the origin, or an https proxy), and with the origin through an
  // https proxy's tunnel.
  std::unique_ptr<TLSStream> tls;
  std::unique_ptr<NestedTLSStream> nested;
  TLSPeer peers[2];
  boost::beast::flat_buffer buffer;
  SteadyClock::time_point idleSince;
  tls::VerifyFailure verify;

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  // Closes a connection that ended well: its TLS sessions stay good for resuming. (OpenSSL
  // forgets the session of a connection freed without a shutdown.)
  void retire() {
    if (nested) SSL_set_shutdown(nested->native_handle(), SSL_SENT_SHUTDOWN);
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
  base::Mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle GUARDED_BY(mu);
  std::map<std::string, SSL_SESSION*> sessions GUARDED_BY(mu);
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
      base::MutexLock lock(mu);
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
    base::MutexLock lock(mu);
    auto& list = idle[c->key];
    if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(c));
  }

  SSL_SESSION* session(const std::string& key) {
    base::MutexLock lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  void keepSession(const std::string& key, SSL_SESSION* s) {
    base::MutexLock lock(mu);
    SSL_SESSION*& slot = sessions[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
  }

  asio::ssl::context& tlsClient() {
    std::call_once(tlsOnce, [this] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      // Only memory running out fails here; the request fails with it (see Call::exchange).
      if (ctx == nullptr) throw std::bad_alloc();
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      // The plugin reads no host's openssl.cnf (framework::InitOpenSSL), so it sets the level
      // that Debian's sets: no RSA or DH key under 2048 bits, no SHA-1 signatures.
      SSL_CTX_set_security_level(ctx, 2);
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

  // OpenSSL's callbacks run inside C code, which no exception may cross: each one catches its own.
  static int onVerify(int ok, X509_STORE_CTX* store) noexcept {
    if (ok) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    try {
      if (auto* p = static_cast<TLSPeer*>(SSL_get_ex_data(ssl, peerIndex())))
        tls::RecordFailure(store, &p->conn->verify);
    } catch (...) {
      // The certificate is refused all the same, with less said about why.
    }
    return 0;
  }

  static int onNewSession(SSL* ssl, SSL_SESSION* s) noexcept {
    auto* p = static_cast<TLSPeer*>(SSL_get_ex_data(ssl, peerIndex()));
    if (p == nullptr) return 0;
    try {
      p->conn->pool->keepSession(p->sessionKey, s);
    } catch (...) {
      return 0;  // not kept: OpenSSL frees it, and the next connection makes a full handshake
    }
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
  // Whether the last exchange ended on an exception.
  bool faulted() const { return faulted_; }

  // One request on the wire. Whatever the libraries under it throw (Beast, Asio, OpenSSL's
  // wrappers, the standard library) ends here as the request's failure, as a lost answer does:
  // the request may have reached the server, so the caller treats its outcome as unknown, and a
  // keyed write is sent again with its key. The connection it used is closed, never reused.
  std::pair<Answer, std::string> exchange(const std::string& method, const URL& url, const std::vector<Header>& headers,
                                          const std::optional<std::string_view>& body, size_t maxBody) {
    try {
      return attempt(method, url, headers, body, maxBody);
    } catch (const std::exception& e) {
      faulted_ = true;
      return {Answer{}, std::string("unexpected error in the HTTP client: ") + e.what()};
    } catch (...) {
      faulted_ = true;
      return {Answer{}, "unexpected error in the HTTP client"};
    }
  }

 private:
  // One request on a connection of the pool, or a new one; a reused connection that turns out
  // to have been closed is replaced once it is known that the server saw nothing.
  std::pair<Answer, std::string> attempt(const std::string& method, const URL& url, const std::vector<Header>& headers,
                                         const std::optional<std::string_view>& body, size_t maxBody) {
    auto [proxy, proxyErr] = pool_->proxies.For(url);
    if (proxyErr) return {Answer{}, proxyErr.Text()};
    const URL* via = proxy ? &*proxy : nullptr;
    // Through an http or https proxy, a plain http request names the whole URL; https goes
    // through a CONNECT tunnel, and everything through a SOCKS5 proxy as if it were direct.
    const bool absoluteForm = via != nullptr && via->scheme != "socks5" && url.scheme == "http";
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
      // It runs on the canceller's thread, which must not get an exception of this call's.
      Context::Registration wake = ctx_.OnDone([conn] {
        try {
          asio::post(conn->io, [] {});
        } catch (...) {
          // Then the transfer sees the end only at its next event.
        }
      });
      if (!reused) {
        if (auto failed = dial(*conn, url, via)) return {Answer{}, *failed};
      }
      auto [answer, failure] = roundTrip(*conn, method, url, absoluteForm ? via : nullptr, headers, body, maxBody);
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
  std::optional<std::string> lookup(const URL& at, std::vector<tcp::endpoint>* out) {
    const std::string& host = at.host;
    const std::string port = at.EffectivePort();
    const std::string failed = "dial tcp: lookup " + host + ": ";
    if (ParseIP(host)) {
      error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (!ec) {
        out->emplace_back(addr, at.PortNumber());
        return std::nullopt;
      }
    }
    struct Lookup {
      base::Mutex mu;
      base::CondVar cv;
      bool done GUARDED_BY(mu) = false;
      int rc GUARDED_BY(mu) = 0;
      // Set when the lookup itself failed (not the name): what went wrong.
      std::string broke GUARDED_BY(mu);
      std::vector<tcp::endpoint> found GUARDED_BY(mu);
    };
    auto st = std::make_shared<Lookup>();
    // The thread may outlive this call (a cancelled wait does not wait for it): it keeps what it
    // uses, and whatever goes wrong on it ends with the waiter's error, never the process's end.
    auto resolve = [st, host, port] {
      int rc = 0;
      std::string broke;
      std::vector<tcp::endpoint> found;
      try {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, &freeaddrinfo);
        for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
          if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
          tcp::endpoint e;
          std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
          e.resize(a->ai_addrlen);
          found.push_back(e);
        }
      } catch (const std::exception& e) {
        broke = e.what();
      } catch (...) {
        broke = "unknown failure";
      }
      base::MutexLock lock(st->mu);
      st->rc = rc;
      st->broke = std::move(broke);
      st->found = std::move(found);
      st->done = true;
      st->cv.NotifyAll();
    };
    try {
      std::thread(std::move(resolve)).detach();
    } catch (const std::exception& e) {
      return failed + "cannot start a thread for the lookup: " + e.what();
    }
    Context::Registration wake = ctx_.OnDone([st] {
      base::MutexLock lock(st->mu);
      st->cv.NotifyAll();
    });
    base::MutexLock lock(st->mu);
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
        st->cv.WaitUntil(st->mu, deadline_);
      } else {
        st->cv.Wait(st->mu);
      }
    }
    if (!st->broke.empty()) return failed + st->broke;
    if (st->rc != 0 || st->found.empty()) {
      std::string why = st->rc == EAI_NONAME || st->rc == 0 ? "no such host" : gai_strerror(st->rc);
      return failed + why;
    }
    *out = std::move(st->found);
    return std::nullopt;
  }

  // TCP to the server or the proxy; TLS with an https proxy; the tunnel through the proxy (a
  // CONNECT, or SOCKS5); then TLS with an https origin.
  std::optional<std::string> dial(Conn& c, const URL& url, const URL* proxy) {
    const URL& first = proxy != nullptr ? *proxy : url;
    const std::string wrap = proxy != nullptr ? "proxyconnect tcp: " : "";
    std::vector<tcp::endpoint> endpoints;
    if (auto failed = lookup(first, &endpoints)) return wrap + *failed;

    auto dialDeadline = SteadyClock::now() + kDialTimeout;
    error_code ec = await(c, dialDeadline, [&](Completion done) { asio::async_connect(c.socket, endpoints, done); });
    if (ec) {
      if (ended()) return stop("");
      std::string addr = endpointText(endpoints.front().address(), first.EffectivePort());
      if (ended_ == Ended::stepTimedOut) return wrap + "dial tcp " + addr + ": i/o timeout";
      return wrap + "dial tcp " + addr + ": connect: " + errorText(ec);
    }
    error_code ignored;
    c.socket.set_option(tcp::no_delay(true), ignored);
    c.socket.set_option(asio::socket_base::keep_alive(true), ignored);

    if (proxy == nullptr) {
      if (url.scheme == "https") return handshake(c, url, c.key);
      return std::nullopt;
    }
    if (proxy->scheme == "socks5") {
      if (auto failed = socksConnect(c, url, *proxy)) return failed;
      if (url.scheme == "https") return handshake(c, url, c.key);
      return std::nullopt;
    }
    if (proxy->scheme == "https") {
      // The proxy's certificate is checked as the origin's is, against the same roots.
      if (auto failed = handshake(c, *proxy, "proxy|" + proxy->Address())) return ended() ? *failed : wrap + *failed;
    }
    if (url.scheme == "https") {
      if (auto failed = connectTunnel(c, url, *proxy)) return failed;
      return handshake(c, url, c.key);
    }
    return std::nullopt;
  }

  static std::string endpointText(const asio::ip::address& a, const std::string& port) {
    return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
  }

  // CONNECT host:port through an HTTP proxy; the answer must be 200 before TLS starts inside.
  std::optional<std::string> connectTunnel(Conn& c, const URL& url, const URL& proxy) {
    std::string req = "CONNECT " + url.Address() + " HTTP/1.1\r\nHost: " + url.Address() + "\r\n";
    if (std::string auth = proxyAuthorization(proxy); !auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    req += "\r\n";
    error_code ec = withStream(c, [&](auto& stream) {
      return await(c, SteadyClock::time_point::max(),
                   [&](Completion done) { asio::async_write(stream, asio::buffer(req), done); });
    });
    if (ec) return stop("proxyconnect tcp: write: " + errorText(ec));
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeader);
    // The answer to a CONNECT has no body, whatever its headers say.
    parser.skip(true);
    ec = readHeader(c, parser);
    if (ec == http::error::header_limit) return std::string("net/http: server response headers too long");
    if (ec) return stop("proxyconnect tcp: " + errorText(ec));
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason());
      return reason.empty() ? std::string("unknown status code") : reason;
    }
    if (c.buffer.size() != 0) return std::string("proxyconnect tcp: the proxy sent data before the tunnel was used");
    return std::nullopt;
  }

  // The SOCKS5 handshake (RFC 1928, with RFC 1929's user name and password when the proxy URL
  // has them) as Go's transport makes it: the proxy resolves the name.
  std::optional<std::string> socksConnect(Conn& c, const URL& url, const URL& proxy) {
    error_code ignored;
    tcp::endpoint remote = c.socket.remote_endpoint(ignored);
    const std::string where = "socks connect tcp " + endpointText(remote.address(), std::to_string(remote.port())) +
                              "->" + url.Address() + ": ";
    auto send = [&](const std::string& bytes) -> std::optional<std::string> {
      error_code ec = await(c, SteadyClock::time_point::max(),
                            [&](Completion done) { asio::async_write(c.socket, asio::buffer(bytes), done); });
      if (ec) return stop(where + "write tcp: " + errorText(ec));
      return std::nullopt;
    };
    auto receive = [&](size_t n, std::string* out) -> std::optional<std::string> {
      out->assign(n, '\0');
      size_t got = 0;
      error_code ec = await(
          c, SteadyClock::time_point::max(),
          [&](Completion done) { asio::async_read(c.socket, asio::buffer(out->data(), n), done); }, &got);
      if (!ec) return std::nullopt;
      if (ec == asio::error::eof) return where + (got == 0 ? "EOF" : "unexpected EOF");
      return stop(where + errorText(ec));
    };

    const bool withPassword = !proxy.userinfo.empty();
    std::string user, password;
    if (withPassword) {
      size_t colon = proxy.userinfo.find(':');
      user = Unescape(proxy.userinfo.substr(0, colon)).value_or("");
      if (colon != std::string::npos) password = Unescape(proxy.userinfo.substr(colon + 1)).value_or("");
    }
    const int portNumber = url.PortNumber();
    if (portNumber < 1) return where + "port number out of range " + url.EffectivePort();

    // Greeting: the methods offered, no authentication and perhaps a password.
    if (auto failed = send(withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3)))
      return failed;
    std::string in;
    if (auto failed = receive(2, &in)) return failed;
    if (in[0] != 5) return where + "unexpected protocol version " + std::to_string((unsigned char)in[0]);
    const auto method = (unsigned char)in[1];
    if (method == 0xff) return where + "no acceptable authentication methods";
    if (withPassword && method == 2) {
      if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255)
        return where + "invalid username/password";
      std::string auth = std::string(1, '\x01') + char(user.size()) + user + char(password.size()) + password;
      auto sent = send(auth);
      OPENSSL_cleanse(auth.data(), auth.size());
      if (sent) return sent;
      if (auto failed = receive(2, &in)) return failed;
      if (in[0] != 1) return where + "invalid username/password version";
      if (in[1] != 0) return where + "username/password authentication failed";
    } else if (withPassword && method != 0) {
      return where + "unsupported authentication method " + std::to_string(method);
    }

    // CONNECT to the name (or address) and port.
    std::string req("\x05\x01\x00", 3);
    if (auto ip = ParseIP(url.host)) {
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(ip->data(), kMapped, 12) == 0) {
        req += '\x01';
        req.append(reinterpret_cast<const char*>(ip->data()) + 12, 4);
      } else {
        req += '\x04';
        req.append(reinterpret_cast<const char*>(ip->data()), 16);
      }
    } else {
      if (url.host.size() > 255) return where + "FQDN too long";
      req += '\x03';
      req += char(url.host.size());
      req += url.host;
    }
    req += char(portNumber >> 8);
    req += char(portNumber & 0xff);
    if (auto failed = send(req)) return failed;
    if (auto failed = receive(4, &in)) return failed;
    if (in[0] != 5) return where + "unexpected protocol version " + std::to_string((unsigned char)in[0]);
    if (in[1] != 0) return where + "unknown error " + socksReplyText((unsigned char)in[1]);
    if (in[2] != 0) return where + "non-zero reserved field";
    size_t rest = 2;
    switch ((unsigned char)in[3]) {
      case 1: rest += 4; break;
      case 4: rest += 16; break;
      case 3: {
        if (auto failed = receive(1, &in)) return failed;
        rest += (unsigned char)in[0];
        break;
      }
      default: return where + "unknown address type " + std::to_string((unsigned char)in[3]);
    }
    // The address the proxy bound is of no use here.
    return receive(rest, &in);
  }

  static std::string socksReplyText(unsigned char code) {
    switch (code) {
      case 1: return "general SOCKS server failure";
      case 2: return "connection not allowed by ruleset";
      case 3: return "network unreachable";
      case 4: return "host unreachable";
      case 5: return "connection refused";
      case 6: return "TTL expired";
      case 7: return "command not supported";
      case 8: return "address type not supported";
      default: return "unknown code: " + std::to_string(code);
    }
  }

  // TLS with peer over what the connection has so far: the socket, or the TLS with an https
  // proxy (TLS inside TLS). The certificate must be valid for peer's host.
  std::optional<std::string> handshake(Conn& c, const URL& peer, const std::string& sessionKey) {
    SSL* ssl = nullptr;
    if (c.tls) {
      c.nested = std::make_unique<NestedTLSStream>(*c.tls, pool_->tlsClient());
      ssl = c.nested->native_handle();
    } else {
      c.tls = std::make_unique<TLSStream>(c.socket, pool_->tlsClient());
      ssl = c.tls->native_handle();
    }
    TLSPeer& p = c.peers[c.nested ? 1 : 0];
    p.conn = &c;
    p.sessionKey = sessionKey;
    SSL_set_ex_data(ssl, peerIndex(), &p);
    if (peer.HostIsIP()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.host.c_str());
    } else {
      // SNI goes only with a name, as in Go.
      SSL_set_tlsext_host_name(ssl, peer.host.c_str());
      SSL_set1_host(ssl, peer.host.c_str());
    }
    if (SSL_SESSION* s = pool_->session(sessionKey)) {
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
    c.verify = tls::VerifyFailure{};
    error_code ec = await(c, SteadyClock::now() + kHandshakeTimeout, [&](Completion done) {
      if (c.nested) {
        c.nested->async_handshake(asio::ssl::stream_base::client, done);
      } else {
        c.tls->async_handshake(asio::ssl::stream_base::client, done);
      }
    });
    if (!ec) return std::nullopt;
    if (ended()) return stop("");
    if (ended_ == Ended::stepTimedOut) return std::string("net/http: TLS handshake timeout");
    if (c.verify.code != X509_V_OK) {
      return "tls: failed to verify certificate: " + tls::FailureText(c.verify, peer.host, pool_->rootsError);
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
    // The head holds the key: it is built in place, without copies, and wiped once written.
    std::string auth = viaProxy != nullptr ? proxyAuthorization(*viaProxy) : std::string();
    size_t size = 256 + url.String().size() + auth.size();
    for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(method).append(" ").append(viaProxy != nullptr ? url.String() : url.target);
    head.append(" HTTP/1.1\r\nHost: ").append(url.HostHeader()).append("\r\n");
    for (const auto& h : headers) {
      // An empty User-Agent means none, as in Go.
      if (h.value.empty() && equalFold(h.name, "User-Agent")) continue;
      head.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!auth.empty()) head.append("Proxy-Authorization: ").append(auth).append("\r\n");
    wipe(auth);
    // Like Go, a POST, PUT or PATCH without a body still says Content-Length: 0.
    if (body) {
      head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      head.append("Content-Length: 0\r\n");
    }
    // As Go's transport: ask for gzip and hand back the decoded body; the size limit applies to it.
    const bool gzipAsked = method != "HEAD" && !hasHeader(headers, "Accept-Encoding") && !hasHeader(headers, "Range");
    if (gzipAsked) head.append("Accept-Encoding: gzip\r\n");
    head.append("\r\n");

    std::array<asio::const_buffer, 2> out = {asio::buffer(head),
                                             body ? asio::buffer(body->data(), body->size()) : asio::const_buffer()};
    size_t written = 0;
    error_code ec = withStream(c, [&](auto& stream) {
      return await(
          c, SteadyClock::time_point::max(), [&](Completion done) { asio::async_write(stream, out, done); }, &written);
    });
    wipe(head);
    if (ec) {
      std::string text = stop("write tcp: " + errorText(ec));
      return {Answer{}, Failure{text, written == 0 && !ended()}};
    }

    Answer a;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (int interim = 0;;) {
      parser.emplace();
      parser->header_limit(kMaxHeader);
      parser->body_limit(boost::none);
      if (method == "HEAD") parser->skip(true);
      ec = readHeader(c, *parser);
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
      if (status >= 100 && status < 200 && status != 101) {
        if (++interim > kMaxInterim) return {Answer{}, Failure{"net/http: too many 1xx informational responses"}};
        continue;
      }
      break;
    }
    const auto& res = parser->get();
    a.status = int(res.result_int());
    for (const auto& f : res.base()) a.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    std::string encoding = headerValue(a.headers, "Content-Encoding");
    const bool gzip = gzipAsked && equalFold(encoding, "gzip");
    Inflater inflater;
    if (gzip) inflater.start();
    // The length is the server's word: what it makes this call reserve at once is bounded too.
    a.body.reserve(
        std::min<uint64_t>({res.has_content_length() ? *parser->content_length() : 0, maxBody, kMaxReserve}));
    // Where the body's bytes go: decoded when gzip, and kept up to maxBody. False when nothing
    // more is wanted: the rest stays unread and the connection is closed.
    std::optional<std::string> decodeFailure;
    auto take = [&](std::string_view data) {
      if (gzip) {
        decodeFailure = inflater.feed(data, maxBody, &a.body, &a.truncated);
      } else {
        size_t room = maxBody - a.body.size();
        a.body.append(data.substr(0, room));
        if (data.size() > room) a.truncated = true;
      }
      return !decodeFailure && !a.truncated;
    };
    bool complete = parser->is_done();
    if (!complete && parser->chunked()) {
      if (auto failed = readChunked(c, take, &complete)) return {Answer{}, Failure{*failed}};
    } else {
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
        if (!take(std::string_view(chunk.get(), got))) break;
      }
      complete = parser->is_done();
    }
    if (decodeFailure) return {Answer{}, Failure{*decodeFailure}};
    if (gzip) {
      // A body that ends inside a gzip member is cut short; an empty one is an empty body.
      if (!a.truncated && inflater.inMember()) return {Answer{}, Failure{"unexpected EOF"}};
      // The body handed back is the decoded one: its encoding and length no longer apply.
      a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(),
                                     [](const Header& h) {
                                       return equalFold(h.name, "Content-Encoding") ||
                                              equalFold(h.name, "Content-Length");
                                     }),
                      a.headers.end());
    }
    a.reusable = !a.truncated && complete && parser->keep_alive() && c.buffer.size() == 0;
    return {std::move(a), std::nullopt};
  }

  // Reads an answer's head into the parser. The head is first read whole into the buffer and
  // rewritten as Beast wants it, with Go's leniency: lines may end with LF alone, the status line
  // may lack its reason phrase, and Transfer-Encoding: chunked overrides a Content-Length.
  template <class Parser>
  error_code readHeader(Conn& c, Parser& parser) {
    size_t end;
    for (;;) {
      end = headEnd(buffered(c));
      if (end != std::string_view::npos) break;
      if (c.buffer.size() >= kMaxHeader) return http::error::header_limit;
      if (error_code ec = fill(c)) {
        if (ec == asio::error::eof && c.buffer.size() != 0) return http::error::partial_message;
        return ec;
      }
    }
    std::string head = normalizeHead(buffered(c).substr(0, end));
    if (holdsFieldTooLong(head)) return http::error::header_limit;
    std::string rest(buffered(c).substr(end));
    c.buffer.consume(c.buffer.size());
    auto space = c.buffer.prepare(head.size() + rest.size());
    std::memcpy(space.data(), head.data(), head.size());
    std::memcpy(static_cast<char*>(space.data()) + head.size(), rest.data(), rest.size());
    c.buffer.commit(head.size() + rest.size());
    // The whole head is in the buffer now: Beast parses it without reading.
    return withStream(c, [&](auto& stream) {
      return await(c, SteadyClock::time_point::max(),
                   [&](Completion done) { http::async_read_header(stream, c.buffer, parser, done); });
    });
  }

  static std::string_view buffered(Conn& c) {
    return std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
  }

  // Where the head ends: just past its first empty line; npos while it has not come.
  static size_t headEnd(std::string_view data) {
    for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
      if (data.substr(at + 1, 1) == "\n") return at + 2;
      if (data.substr(at + 1, 2) == "\r\n") return at + 3;
    }
    return std::string_view::npos;
  }

  static std::string normalizeHead(std::string_view head) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find('\n', at);
      std::string_view line = head.substr(at, eol - at);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      lines.push_back(line);
      at = eol + 1;
    }
    auto isField = [](std::string_view line, std::string_view name) {
      return line.size() > name.size() && line[name.size()] == ':' && equalFold(line.substr(0, name.size()), name);
    };
    auto value = [](std::string_view line) {
      line.remove_prefix(line.find(':') + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      return line;
    };
    const bool chunked = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
      return isField(l, "Transfer-Encoding") && equalFold(value(l), "chunked");
    });
    std::string out;
    out.reserve(head.size() + 16);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (chunked && isField(lines[i], "Content-Length")) continue;
      out.append(lines[i]);
      // "HTTP/1.1 200": the reason phrase is optional, its space is not (for Beast).
      if (i == 0 && lines[i].size() == 12 && lines[i].substr(0, 5) == "HTTP/" && lines[i][8] == ' ') out += ' ';
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Whether a field of the (normalized) head is longer than Beast can hold. Beast keeps a field's
  // name and value with 16-bit offsets and throws for either one of 64 KiB or more, which a head
  // within kMaxHeader can hold: such a head is refused as too long, before Beast reads it.
  static bool holdsFieldTooLong(std::string_view head) {
    // Beast refuses a name or a value of more than 65535 bytes less the 2 of ": ".
    constexpr size_t kMaxField = 0xffff - 2;
    auto isSpace = [](char ch) { return ch == ' ' || ch == '\t'; };
    // Past the status line; the head ends with an empty line.
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      if (eol == std::string_view::npos) break;
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      if (line.size() <= kMaxField) continue;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon > kMaxField) return true;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
      if (value.size() > kMaxField) return true;
    }
    return false;
  }

  // Reads more of the answer into the connection's buffer.
  error_code fill(Conn& c) {
    size_t n = 0;
    auto space = c.buffer.prepare(kChunk);
    error_code ec = withStream(c, [&](auto& stream) {
      return await(
          c, SteadyClock::time_point::max(), [&](Completion done) { stream.async_read_some(space, done); }, &n);
    });
    c.buffer.commit(n);
    return ec;
  }

  // The text of a read that ended before the answer did.
  std::string cutShort(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
    return stop(errorText(ec));
  }

  // A chunked body, read as Go's net/http reads one: each chunk's size line (its extensions
  // ignored) must end within kMaxChunkLine bytes, and the trailer, which nobody here reads, must end
  // within kMaxTrailer. *complete is set when the body was read to its end, not when take stopped it.
  template <class Take>
  std::optional<std::string> readChunked(Conn& c, Take& take, bool* complete) {
    auto bytes = [&c] { return buffered(c); };
    for (;;) {
      // The size line.
      size_t eol;
      for (;;) {
        eol = bytes().substr(0, kMaxChunkLine - 1).find('\n');
        if (eol != std::string_view::npos) break;
        if (c.buffer.size() >= kMaxChunkLine - 1) return std::string("header line too long");
        if (error_code ec = fill(c)) return cutShort(ec);
      }
      std::string_view line = bytes().substr(0, eol + 1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
      line = line.substr(0, line.find(';'));
      uint64_t size = 0;
      for (size_t i = 0; i < line.size(); ++i) {
        int d = hexDigit(line[i]);
        if (d < 0) return std::string("invalid byte in chunk length");
        if (i == 16) return std::string("http chunk length too large");
        size = size << 4 | uint64_t(d);
      }
      c.buffer.consume(eol + 1);
      if (size == 0) break;
      // The data, then CRLF.
      while (size > 0) {
        if (c.buffer.size() == 0) {
          if (error_code ec = fill(c)) return cutShort(ec);
        }
        size_t n = size_t(std::min<uint64_t>(size, c.buffer.size()));
        const bool more = take(bytes().substr(0, n));
        c.buffer.consume(n);
        size -= n;
        if (!more) return std::nullopt;
      }
      while (c.buffer.size() < 2) {
        if (error_code ec = fill(c)) return cutShort(ec);
      }
      if (bytes().substr(0, 2) != "\r\n") return std::string("malformed chunked encoding");
      c.buffer.consume(2);
    }
    // The trailer: an empty line, or header lines up to an empty one.
    while (c.buffer.size() < 2) {
      if (error_code ec = fill(c)) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          return std::string("http: unexpected EOF reading trailer");
        return stop(errorText(ec));
      }
    }
    if (bytes().substr(0, 2) != "\r\n") {
      size_t end;
      for (;;) {
        end = bytes().substr(0, kMaxTrailer).find("\r\n\r\n");
        if (end != std::string_view::npos) break;
        if (c.buffer.size() >= kMaxTrailer) return std::string("http: suspiciously long trailer after chunked body");
        if (error_code ec = fill(c)) {
          if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            return std::string("http: suspiciously long trailer after chunked body");
          return stop(errorText(ec));
        }
      }
      std::string_view fields = bytes().substr(0, end);
      for (size_t at = 0; at <= fields.size();) {
        size_t next = fields.find("\r\n", at);
        std::string_view field = fields.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        const bool continued = at > 0 && !field.empty() && (field[0] == ' ' || field[0] == '\t');
        if (!continued && field.find(':') == std::string_view::npos)
          return "malformed MIME header line: " + std::string(field);
        if (next == std::string_view::npos) break;
        at = next + 2;
      }
      c.buffer.consume(end + 2);
    }
    c.buffer.consume(2);
    *complete = true;
    return std::nullopt;
  }

  static int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  // gzip decoding into the body, up to the limit. As Go's gzip reader, one member follows
  // another until the body ends; an empty body decodes to nothing.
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
    // Whether the body so far ended inside a member.
    bool inMember() const { return inMember_; }
    std::optional<std::string> feed(std::string_view in, size_t limit, std::string* out, bool* truncated) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = uInt(in.size());
      unsigned char buf[16 * 1024];
      bool outputWaiting = false;
      while (z_.avail_in > 0 || outputWaiting) {
        if (!inMember_) {
          inflateReset(&z_);
          inMember_ = true;
        }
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
        outputWaiting = z_.avail_out == 0;
        if (rc == Z_STREAM_END) {
          inMember_ = false;
          outputWaiting = false;
        } else if (rc == Z_BUF_ERROR) {
          break;
        } else if (rc != Z_OK) {
          return failure();
        }
      }
      return std::nullopt;
    }

   private:
    // Go's words for what zlib found.
    std::string failure() const {
      std::string_view msg = z_.msg != nullptr ? z_.msg : "";
      if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
        return "gzip: invalid header";
      if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
      return "flate: corrupt input";
    }

    z_stream z_{};
    bool started_ = false;
    bool inMember_ = false;
  };

  template <class F>
  error_code withStream(Conn& c, F&& f) {
    if (c.nested) return f(*c.nested);
    if (c.tls) return f(*c.tls);
    return f(c.socket);
  }

  std::shared_ptr<Pool> pool_;
  const Context& ctx_;
  Duration limit_;
  bool limited_ = false;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  Ended ended_ = Ended::no;
  bool faulted_ = false;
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
      if (call.canceled()) {
        out.second = base::Wrap(pre, ctx.Err());
      } else if (call.faulted()) {
        out.second = base::MakeError<faultError>(pre + failure);
      } else {
        out.second = base::NewError(pre + failure);
      }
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
    // Go sends ten requests at most: the tenth may not send the client on. Its error names the
    // first request's method and the Location as written.
    if (redirects + 1 == kMaxRedirects) {
      out.second = base::NewError(prefix(req.method, location) + "stopped after 10 redirects");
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
    // Once dropped, the key stays away, even when a later redirect leads back to the first
    // origin (as Go does since it mended CVE-2024-45336).
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](Header& h) {
                                   bool drop = (equalFold(h.name, "Authorization") && !decision.keepAuthorization) ||
                                               (equalFold(h.name, "Content-Type") && !body);
                                   if (drop) wipe(h.value);
                                   return drop;
                                 }),
                  headers.end());
    url = *next;
  }
  for (auto& h : headers) wipe(h.value);
  return out;
}

bool IsTransportFault(const Error& err) { return err.As<faultError>() != nullptr; }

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
