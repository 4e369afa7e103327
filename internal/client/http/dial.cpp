#include "client/http/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "client/http/tunnel.h"
#include "client/proxy.h"
#include "client/tls.h"

namespace client::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// OpenSSL's callbacks run inside C code, which no exception may cross: each one catches its own.
int onVerify(int ok, X509_STORE_CTX* store) noexcept {
  if (ok) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  try {
    if (auto* p = static_cast<TLSPeer*>(SSL_get_ex_data(ssl, PeerIndex()))) tls::RecordFailure(store, &p->verify);
  } catch (...) {
    // The certificate is refused all the same, with less said about why.
  }
  return 0;
}

// A HelloRequest from the server after the handshake asks for a renegotiation. OpenSSL, told not to
// renegotiate, answers it with a warning and goes on; Go ends the connection, and so does the
// stream, at its next event (Stream::Await).
void onMessage(int write, int, int type, const void* buf, size_t len, SSL* ssl, void*) noexcept {
  if (write || type != SSL3_RT_HANDSHAKE || len < 1 ||
      static_cast<const unsigned char*>(buf)[0] != SSL3_MT_HELLO_REQUEST)
    return;
  auto* p = static_cast<TLSPeer*>(SSL_get_ex_data(ssl, PeerIndex()));
  if (p != nullptr && p->established) p->renegotiationAsked = true;
}

int onNewSession(SSL* ssl, SSL_SESSION* s) noexcept {
  auto* p = static_cast<TLSPeer*>(SSL_get_ex_data(ssl, PeerIndex()));
  if (p == nullptr || p->sessions == nullptr) return 0;
  try {
    // Kept: the cache holds the reference now. Not kept: OpenSSL frees it, and the next
    // connection makes a full handshake.
    return p->sessions->Keep(p->sessionKey, s) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The addresses of a name, looked up on a thread of its own so that the context and the deadline
// can end the wait (getaddrinfo itself cannot be interrupted): the thread posts its answer to the
// stream's io_context, and the stream's wait is the only one.
base::Error lookup(Stream& s, Deadline& d, const URL& at, std::vector<tcp::endpoint>* out) {
  const std::string& host = at.host;
  const std::string port = at.EffectivePort();
  const std::string failed = "dial tcp: lookup " + host + ": ";
  if (ParseIP(host)) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      out->emplace_back(addr, at.PortNumber());
      return base::Error();
    }
  }
  struct Lookup {
    // Set by the waiter when it stops waiting: the answer, when it comes, goes nowhere.
    bool abandoned = false;
    int rc = 0;
    // Set when the lookup itself failed (not the name): what went wrong.
    std::string broke;
    std::vector<tcp::endpoint> found;
  };
  auto st = std::make_shared<Lookup>();
  std::optional<Completion> waiter;
  std::string notStarted;
  // The thread posts to the io_context from outside: until it has, the wait must not find the
  // io_context without work.
  auto work = asio::make_work_guard(s.io());
  error_code ec = s.Await(
      d, Clock::time_point::max(),
      [&](Completion done) {
        waiter = done;
        // The thread may outlive this call (an abandoned wait does not wait for it): it keeps what
        // it uses, and whatever goes wrong on it ends with the waiter's error, never the process.
        auto resolve = [st, io = s.SharedIO(), host, port, w = &waiter] {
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
          try {
            // Runs on the waiter's thread, inside its wait, or later inside another of the
            // stream's, once abandoned.
            asio::post(*io, [st, w, rc, broke = std::move(broke), found = std::move(found)]() mutable {
              if (st->abandoned) return;
              st->rc = rc;
              st->broke = std::move(broke);
              st->found = std::move(found);
              (**w)(error_code());
            });
          } catch (...) {
            // The waiter then waits until its deadline or its context ends.
          }
        };
        try {
          std::thread(std::move(resolve)).detach();
        } catch (const std::exception& e) {
          notStarted = e.what();
          done(asio::error::operation_aborted);
        }
      },
      nullptr,
      [&] {
        st->abandoned = true;
        (*waiter)(asio::error::operation_aborted);
      });
  work.reset();
  if (!notStarted.empty()) return base::NewError(failed + "cannot start a thread for the lookup: " + notStarted);
  if (ec) return base::NewError(d.Or(""));
  if (!st->broke.empty()) return base::NewError(failed + st->broke);
  if (st->rc != 0 || st->found.empty()) {
    std::string why = st->rc == EAI_NONAME || st->rc == 0 ? "no such host" : gai_strerror(st->rc);
    return base::NewError(failed + why);
  }
  *out = std::move(st->found);
  return base::Error();
}

// TLS with peer over what the stream has so far: the socket, or the TLS with an https proxy (TLS
// inside TLS). The certificate must be valid for peer's host.
base::Error handshake(Stream& s, Deadline& d, const URL& peer, TLSClient& tlsClient, SessionCache* sessions,
                      const std::string& sessionKey) {
  TLSPeer& p = s.AddTLS(tlsClient.Context());
  p.sessions = sessions;
  p.sessionKey = sessionKey;
  p.verify = tls::VerifyFailure{};
  SSL* ssl = s.OuterSSL();
  if (peer.HostIsIP()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.host.c_str());
  } else {
    // SNI goes only with a name, as in Go.
    SSL_set_tlsext_host_name(ssl, peer.host.c_str());
    SSL_set1_host(ssl, peer.host.c_str());
  }
  if (SSL_SESSION* session = sessions != nullptr ? sessions->Find(sessionKey) : nullptr) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  error_code ec = s.Await(d, Clock::now() + kHandshakeTimeout, [&](Completion done) {
    if (s.nested()) {
      s.nested()->async_handshake(asio::ssl::stream_base::client, done);
    } else {
      s.tls()->async_handshake(asio::ssl::stream_base::client, done);
    }
  });
  if (!ec) {
    p.established = true;
    return base::Error();
  }
  if (d.Over()) return base::NewError(d.Or(""));
  if (d.StepTimedOut()) return base::NewError("net/http: TLS handshake timeout");
  if (p.verify.code != X509_V_OK) {
    return base::NewError("tls: failed to verify certificate: " +
                          tls::FailureText(p.verify, peer.host, tlsClient.RootsError()));
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(ec.value());
    return base::NewError(std::string("tls: ") + (reason ? reason : ec.message()));
  }
  return base::NewError(ErrorText(ec));
}

}  // namespace

TLSClient::TLSClient() = default;

TLSClient::~TLSClient() = default;

asio::ssl::context& TLSClient::Context() {
  std::call_once(once_, [this] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw std::bad_alloc();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The plugin reads no host's openssl.cnf (framework::InitOpenSSL), so it sets the level that
    // Debian's sets: no RSA or DH key under 2048 bits, no SHA-1 signatures.
    SSL_CTX_set_security_level(ctx, 2);
    // No renegotiation, as in Go: the server may not change the session's keys or certificates (or
    // ask for the client's) under a request already sent.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_msg_callback(ctx, &onMessage);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &onVerify);
    // Names are matched as Go matches them: subject alternative names only, no "f*.example.com".
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx),
                                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Sessions are kept per peer in a SessionCache (onNewSession), not in OpenSSL's own cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
    tls::Roots roots = tls::LoadRoots(tls::RootSources::FromEnvironment());
    SSL_CTX_set_cert_store(ctx, roots.store);
    rootsError_ = roots.error;
    ctx_ = std::make_unique<asio::ssl::context>(ctx);
  });
  return *ctx_;
}

base::Error Dial(Stream& s, Deadline& d, const DialTarget& t) {
  const URL& url = *t.url;
  const URL* proxy = t.proxy;
  const URL& first = proxy != nullptr ? *proxy : url;
  const std::string wrap = proxy != nullptr ? "proxyconnect tcp: " : "";
  std::vector<tcp::endpoint> endpoints;
  if (auto err = lookup(s, d, first, &endpoints)) return base::NewError(wrap + err.Text());

  error_code ec = s.Await(d, Clock::now() + kDialTimeout,
                          [&](Completion done) { asio::async_connect(s.socket(), endpoints, done); });
  if (ec) {
    if (d.Over()) return base::NewError(d.Or(""));
    std::string addr = AddressText(endpoints.front().address(), first.EffectivePort());
    if (d.StepTimedOut()) return base::NewError(wrap + "dial tcp " + addr + ": i/o timeout");
    return base::NewError(wrap + "dial tcp " + addr + ": connect: " + ErrorText(ec));
  }
  error_code ignored;
  s.socket().set_option(tcp::no_delay(true), ignored);
  s.socket().set_option(asio::socket_base::keep_alive(true), ignored);

  auto origin = [&] {
    return url.scheme == "https" ? handshake(s, d, url, *t.tls, t.sessions, t.sessionKey) : base::Error();
  };
  if (proxy == nullptr) return origin();
  if (proxy->scheme == "socks5") {
    if (auto err = SocksConnect(s, d, url, *proxy)) return err;
    return origin();
  }
  if (proxy->scheme == "https") {
    // The proxy's certificate is checked as the origin's is, against the same roots.
    if (auto err = handshake(s, d, *proxy, *t.tls, t.sessions, "proxy|" + proxy->Address()))
      return d.Over() ? err : base::NewError(wrap + err.Text());
  }
  if (url.scheme == "https") {
    if (auto err = ConnectTunnel(s, d, url, *proxy)) return err;
    return origin();
  }
  return base::Error();
}

}  // namespace client::http
