// The transport under the client: TLS and its roots, proxies from the environment, gzip, and
// the URLs of redirects.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "client/client.h"
#include "client/gzip.h"
#include "client/http/transport.h"
#include "client/pki.h"
#include "client/proxy.h"
#include "client/tls.h"
#include "client/url.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using client::HTTPClient;
using client::HTTPRequest;
using testgzip::Gzip;
using testing::HasSubstr;

// Sets an environment variable for one scope; the transport reads the environment when an
// HTTPClient is made.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An HTTPS server on loopback with a certificate of the test's making. It records each request
// and whether its connection resumed an earlier TLS session.
class TLSServer {
 public:
  explicit TLSServer(const pki::Key& cert) : server_(cert.cert.get(), cert.pkey.get()) {
    server_.set_keep_alive_max_count(100);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Seen s{req.target, req.remote_port, req.ssl != nullptr && SSL_session_reused(const_cast<SSL*>(req.ssl)) == 1};
      seen_.push_back(s);
      res.set_content(R"({"data":"ok"})", "application/octet-stream");
      if (req.target == "/close") res.set_header("Connection", "close");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TLSServer() {
    server_.stop();
    thread_.join();
  }
  struct Seen {
    std::string target;
    int remotePort;
    bool resumed;
  };
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  SSL_CTX* context() { return server_.ssl_context(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::pair<client::HTTPResponse, base::Error> get(const HTTPClient& c, const std::string& url) {
  HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Authorization", "Bearer qb_test_secret"}};
  return c.Send(Context::Background(), req);
}

TEST(TLS, TheServerIsCheckedAgainstTheRootsBeforeAnythingIsSent) {
  pki::Key ca = pki::NewCA("Test CA"), other = pki::NewCA("Other CA");
  struct Case {
    std::string name;
    pki::Key cert;
    std::string host, err;
  } cases[] = {
      {"TrustedNameMatches", pki::Issue(ca, {"localhost"}), "localhost", ""},
      {"TrustedAddressMatches", pki::Issue(ca, {"127.0.0.1"}), "127.0.0.1", ""},
      {"UnknownAuthority", pki::Issue(other, {"localhost"}), "localhost",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      // A CA's own certificate has no names: as in Go, the names are looked at before the issuer.
      {"SelfSignedWithoutNames", other, "localhost",
       "tls: failed to verify certificate: x509: certificate is not valid for any names, but wanted to match "
       "localhost"},
      {"ExpiredAndUnknownAuthority", pki::Issue(other, {"localhost"}, -7200, -3600), "localhost",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
      {"AnotherName", pki::Issue(ca, {"api.example.test", "www.example.test"}), "localhost",
       "tls: failed to verify certificate: x509: certificate is valid for api.example.test, www.example.test, not "
       "localhost"},
      {"NoAddressName", pki::Issue(ca, {"localhost"}), "127.0.0.1",
       "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 because it doesn't "
       "contain any IP SANs"},
      {"Expired", pki::Issue(ca, {"localhost"}, -7200, -3600), "localhost",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  ScopedEnv file("SSL_CERT_FILE", pki::WriteTemp("ca.pem", ca.PEM()));
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSServer server(tc.cert);
    HTTPClient c;
    std::string url = "https://" + tc.host + ":" + std::to_string(server.port()) + "/v1/x";
    auto [res, err] = get(c, url);
    if (tc.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(server.Requests().size(), 1u);
    } else {
      EXPECT_EQ(err.Text(), "Get \"" + url + "\": " + tc.err);
      // Nothing reached the server: no request, no key.
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST(TLS, ConnectionsAndSessionsAreReusedPerOrigin) {
  pki::Key ca = pki::NewCA("Test CA");
  ScopedEnv file("SSL_CERT_FILE", pki::WriteTemp("ca.pem", ca.PEM()));
  TLSServer server(pki::Issue(ca, {"localhost"}));
  HTTPClient c;
  std::string base = "https://localhost:" + std::to_string(server.port());
  for (const char* path : {"/a", "/b", "/close", "/c"}) {
    auto [res, err] = get(c, base + path);
    ASSERT_FALSE(err) << err.Text();
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // One connection for the first three; the server closed it after /close.
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
  EXPECT_NE(seen[3].remotePort, seen[0].remotePort);
  // The new connection resumed the session of the first instead of a full handshake.
  EXPECT_FALSE(seen[0].resumed);
  EXPECT_TRUE(seen[3].resumed);
}

TEST(TLS, ServersBelowTLS12AreRefused) {
  pki::Key ca = pki::NewCA("Test CA");
  pki::Key cert = pki::Issue(ca, {"localhost"});
  ScopedEnv file("SSL_CERT_FILE", pki::WriteTemp("ca.pem", ca.PEM()));
  TLSServer server(cert);
  // The server speaks TLS 1.1 at most (which OpenSSL allows only at security level 0).
  SSL_CTX_set_security_level(server.context(), 0);
  SSL_CTX_set_max_proto_version(server.context(), TLS1_1_VERSION);
  HTTPClient c;
  auto [res, err] = get(c, "https://localhost:" + std::to_string(server.port()) + "/v1/x");
  EXPECT_THAT(err.Text(), HasSubstr(": tls: "));
  EXPECT_THAT(err.Text(), HasSubstr("protocol version"));
  EXPECT_TRUE(server.Requests().empty());
}

// A TLS 1.2 server on loopback (TLS 1.3 has no renegotiation) that asks for a renegotiation once a
// request's head has come, before it answers, as a server does that wants a client certificate for
// one path. It records whether the renegotiation was made.
class RenegotiatingServer {
 public:
  explicit RenegotiatingServer(const pki::Key& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, cert.pkey.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RenegotiatingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool sawRequest() const { return sawRequest_; }
  bool renegotiated() const { return renegotiated_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      sawRequest_ = head.find("\r\n\r\n") != std::string::npos;
      // The HelloRequest, then the handshake the client makes of it, if it makes one: the server's
      // next read takes it in, until no more comes for a second.
      if (sawRequest_ && SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
        timeval second{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        SSL_peek(ssl, buf, 1);
        renegotiated_ = SSL_renegotiate_pending(ssl) == 0;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"data\":\"ok\"}";
        SSL_write(ssl, answer.data(), int(answer.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> sawRequest_{false}, renegotiated_{false};
};

// Go refuses a renegotiation that the server starts; so does the transport, with Go's words, and
// the connection is not used again.
TEST(TLS, ARenegotiationAskedByTheServerIsRefused) {
  pki::Key ca = pki::NewCA("Test CA");
  ScopedEnv file("SSL_CERT_FILE", pki::WriteTemp("ca.pem", ca.PEM()));
  RenegotiatingServer server(pki::Issue(ca, {"localhost"}));
  HTTPClient c;
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/x";
  auto [res, err] = get(c, url);
  EXPECT_EQ(err.Text(), "Get \"" + url + "\": local error: tls: no renegotiation");
  EXPECT_TRUE(server.sawRequest());
  EXPECT_FALSE(server.renegotiated());
}

// ---- roots ----

std::string subjects(X509_STORE* store) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (cert == nullptr) continue;
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    names.push_back(buf);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(Roots, ComeFromTheFirstBundleThatExistsAndEveryDirectory) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(pki::WriteTemp("x", "")).parent_path();
  auto write = [&](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  std::string a = pki::NewCA("A").PEM(), b = pki::NewCA("B").PEM(), c = pki::NewCA("C").PEM(),
              d = pki::NewCA("D").PEM(), e = pki::NewCA("E").PEM();
  write(root / "bundle1.pem", a + "garbage\n-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" + b);
  write(root / "bundle2.pem", c);
  write(root / "dir1/d.pem", d);
  // c_rehash's link to a file of the same directory is skipped; a link elsewhere is read.
  fs::create_symlink("d.pem", root / "dir1/0a1b2c3d.0");
  fs::create_symlink(root / "bundle2.pem", root / "dir1/c.pem");
  write(root / "dir2/e.crt", e);
  write(root / "dir2/notes.txt", "not a certificate");
  // The same certificate twice (as Debian has its bundle beside its files) is loaded once.
  write(root / "dir2/d-again.pem", d);

  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    std::string want;
    size_t count;
  } cases[] = {
      {"FirstExistingBundleOnly",
       {(root / "missing.pem").string(), (root / "bundle1.pem").string(), (root / "bundle2.pem").string()},
       {},
       "A B",
       2},
      {"EveryDirectory",
       {(root / "missing.pem").string()},
       {(root / "dir1").string(), (root / "dir2").string(), (root / "missing").string()},
       "C D E",
       3},
      {"NothingAtAll", {(root / "missing.pem").string()}, {(root / "missing").string()}, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    client::tls::Roots r = client::tls::LoadRoots({tc.files, tc.dirs});
    EXPECT_EQ(subjects(r.store), tc.want);
    EXPECT_EQ(r.count, tc.count);
    EXPECT_EQ(r.error, "");
    X509_STORE_free(r.store);
  }
}

TEST(Roots, TheEnvironmentReplacesTheDefaults) {
  {
    ScopedEnv file("SSL_CERT_FILE", "/x/ca.pem");
    ScopedEnv dir("SSL_CERT_DIR", "/x/a:/x/b");
    auto s = client::tls::RootSources::FromEnvironment();
    EXPECT_EQ(s.files, std::vector<std::string>{"/x/ca.pem"});
    EXPECT_EQ(s.dirs, (std::vector<std::string>{"/x/a", "/x/b"}));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", "");
    ScopedEnv dir("SSL_CERT_DIR", "");
    auto s = client::tls::RootSources::FromEnvironment();
    EXPECT_EQ(s.files, client::tls::DefaultRootFiles());
    EXPECT_EQ(s.files.front(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(s.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));
  }
}

// ---- proxies ----

TEST(Proxy, ChosenAsGoChoosesIt) {
  struct Case {
    std::string http, https, noProxy, url, want;
    bool cgi = false;
  } cases[] = {
      {"", "", "", "https://api.example.com/v1", ""},
      {"", "proxy.corp:3128", "", "https://api.example.com/v1", "http://proxy.corp:3128"},
      {"", "http://u:p@proxy.corp:3128", "", "https://api.example.com/v1", "http://proxy.corp:3128"},
      {"", "proxy.corp", "", "https://api.example.com/v1", "http://proxy.corp:80"},
      {"http://h.corp:1", "", "", "https://api.example.com/v1", ""},
      {"http://h.corp:1", "http://s.corp:2", "", "http://api.example.com/v1", "http://h.corp:1"},
      {"", "http://s.corp:2", "", "http://api.example.com/v1", ""},
      // Never for loopback.
      {"", "http://s.corp:2", "", "https://localhost:8443/", ""},
      {"", "http://s.corp:2", "", "https://127.0.0.2/", ""},
      {"", "http://s.corp:2", "", "https://[::1]:443/", ""},
      {"", "http://s.corp:2", "", "https://localhost.example.com/", "http://s.corp:2"},
      // NO_PROXY: names, suffixes, ports, addresses, ranges, everything.
      {"", "http://s.corp:2", "example.com", "https://example.com/", ""},
      {"", "http://s.corp:2", "example.com", "https://api.example.com/", ""},
      {"", "http://s.corp:2", "example.com", "https://badexample.com/", "http://s.corp:2"},
      {"", "http://s.corp:2", ".example.com", "https://example.com/", "http://s.corp:2"},
      {"", "http://s.corp:2", ".example.com", "https://api.example.com/", ""},
      {"", "http://s.corp:2", "*.example.com", "https://api.example.com/", ""},
      {"", "http://s.corp:2", " Example.COM ", "https://API.example.com/", ""},
      {"", "http://s.corp:2", "example.com:443", "https://api.example.com/", ""},
      {"", "http://s.corp:2", "example.com:8443", "https://api.example.com/", "http://s.corp:2"},
      {"", "http://s.corp:2", "other.org,example.com", "https://api.example.com/", ""},
      {"", "http://s.corp:2", "10.1.2.3", "https://10.1.2.3/", ""},
      {"", "http://s.corp:2", "10.1.2.3:443", "https://10.1.2.3:8443/", "http://s.corp:2"},
      {"", "http://s.corp:2", "10.0.0.0/8", "https://10.200.0.1/", ""},
      {"", "http://s.corp:2", "10.0.0.0/8", "https://11.0.0.1/", "http://s.corp:2"},
      {"", "http://s.corp:2", "2001:db8::/32", "https://[2001:db8::5]/", ""},
      {"", "http://s.corp:2", "[2001:db8::5]:443", "https://[2001:db8::5]/", ""},
      {"", "http://s.corp:2", "*", "https://api.example.com/", ""},
      {"", "http://s.corp:2", ",,  ,", "https://api.example.com/", "http://s.corp:2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.https + " " + tc.noProxy + " " + tc.url);
    client::ProxyRules rules(client::ProxySettings{tc.http, tc.https, tc.noProxy, tc.cgi});
    auto [proxy, err] = rules.For(client::ParseURL(tc.url).first);
    EXPECT_FALSE(err);
    EXPECT_EQ(proxy ? proxy->scheme + "://" + proxy->Address() : "", tc.want);
  }
  // A CGI program's HTTP_PROXY may come from its client's request: refused.
  client::ProxyRules cgi(client::ProxySettings{"http://h.corp:1", "", "", true});
  EXPECT_THAT(cgi.For(client::ParseURL("http://api.example.com/").first).second.Text(),
              HasSubstr("refusing to use HTTP_PROXY value in CGI environment"));
}

// A value that cannot be read must not send the request around a proxy the network may
// require: the requests it would carry fail, naming the variable, never the value (it may hold a
// password). Requests it would not carry are not its concern.
TEST(Proxy, AValueThatCannotBeReadFailsTheRequestsItWouldCarry) {
  struct Case {
    std::string value, url, noProxy;
    bool fails;
  } cases[] = {
      {"http://proxy.corp:3128 ", "https://api.example.com/", "", true},
      {"http://proxy.corp:3128\r", "https://api.example.com/", "", true},
      {"http://user:pa ss@proxy.corp:3128", "https://api.example.com/", "", true},
      {"http://user:p%zz@proxy.corp:3128", "https://api.example.com/", "", true},
      {"http://proxy.corp:31x8", "https://api.example.com/", "", true},
      {"socks4://proxy.corp:1080", "https://api.example.com/", "", true},
      {"http://proxy.corp:3128 ", "https://127.0.0.1:8443/", "", false},
      {"http://proxy.corp:3128 ", "https://api.example.com/", "example.com", false},
      {"proxy.corp:3128", "https://api.example.com/", "", false},
      {"socks5://u:p@proxy.corp", "https://api.example.com/", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value + " " + tc.url);
    ScopedEnv upper("HTTPS_PROXY", ""), lower("https_proxy", tc.value), no("NO_PROXY", tc.noProxy);
    client::ProxyRules rules(client::ProxySettings::FromEnvironment());
    auto [proxy, err] = rules.For(client::ParseURL(tc.url).first);
    if (!tc.fails) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_FALSE(proxy);
    EXPECT_THAT(err.Text(), HasSubstr("invalid proxy address in https_proxy"));
    EXPECT_THAT(err.Text(), testing::Not(HasSubstr("proxy.corp")));
  }
}

TEST(Proxy, TheUpperCaseNameWins) {
  ScopedEnv a("HTTPS_PROXY", "http://upper:1"), b("https_proxy", "http://lower:2");
  ScopedEnv c("HTTP_PROXY", ""), d("http_proxy", "http://lower:3");
  ScopedEnv e("NO_PROXY", ""), f("no_proxy", "example.com"), g("REQUEST_METHOD", "");
  auto s = client::ProxySettings::FromEnvironment();
  EXPECT_EQ(s.httpsProxy, "http://upper:1");
  EXPECT_EQ(s.httpProxy, "http://lower:3");
  EXPECT_EQ(s.noProxy, "example.com");
  EXPECT_FALSE(s.cgi);
}

// A plain http URL goes to the proxy as a whole URL on the request line, with the proxy's
// credentials; the name of the API is resolved by the proxy, not here.
TEST(Proxy, PlainHTTPGoesToTheProxyWithItsCredentials) {
  fake::API proxy([](const fake::Seen&) { return fake::OK("via proxy"); });
  std::string hostport = proxy.URL().substr(std::string("http://").size());
  ScopedEnv env("HTTP_PROXY", "http://user%40corp:p%3Ass@" + hostport);
  HTTPClient c;
  auto [res, err] = get(c, "http://api.quillbay.invalid:8080/v1/token?x=1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.body, R"({"data":"via proxy"})");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://api.quillbay.invalid:8080/v1/token?x=1");
  EXPECT_EQ(seen[0].header("Host"), "api.quillbay.invalid:8080");
  // base64("user@corp:p:ss")
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNlckBjb3JwOnA6c3M=");
}

TEST(Proxy, AProxyThatCannotBeReachedIsNamedInTheError) {
  std::string closed;
  {
    fake::API gone({fake::OK(1)});
    closed = gone.URL();
  }
  ScopedEnv env("HTTPS_PROXY", closed);
  HTTPClient c;
  auto [res, err] = get(c, "https://api.quillbay.invalid/v1/token");
  EXPECT_THAT(err.Text(), HasSubstr("Get \"https://api.quillbay.invalid/v1/token\": proxyconnect tcp: dial tcp " +
                                    closed.substr(7) + ": connect: connection refused"));
}

// ---- gzip ----

// The body comes back decoded; the size limit counts decoded bytes, however small the
// compressed answer.
TEST(Gzip, IsAskedForDecodedAndLimitedAfterDecoding) {
  const std::string exact(1000, 'x');
  struct Case {
    std::string name, body, want, err;
    bool truncated;
  } cases[] = {
      {"FitsExactly", Gzip(exact), exact, "", false},
      {"OneByteMoreIsCut", Gzip(exact + "y"), exact, "", true},
      {"Empty", Gzip(""), "", "", false},
      // An empty 404 or 204 that says gzip: Go reads an empty body.
      {"NoBodyAtAll", "", "", "", false},
      {"TwoMembers", Gzip("ab") + Gzip("cd"), "abcd", "", false},
      {"TrailingGarbage", Gzip("ab") + "garbage!!!", "", "gzip: invalid header", false},
      {"NotGzip", "plain text", "", "gzip: invalid header", false},
      {"Truncated", Gzip(exact).substr(0, 20), "", "unexpected EOF", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api(
        {fake::Reply{200, tc.body, {{"Content-Encoding", "gzip"}, {"Content-Type", "application/octet-stream"}}}});
    HTTPClient c;
    HTTPRequest req;
    req.method = "GET";
    req.url = api.URL() + "/v1/x";
    req.maxBodyBytes = exact.size();
    auto [res, err] = c.Send(Context::Background(), req);
    ASSERT_EQ(api.Requests().size(), 1u);
    EXPECT_EQ(api.Requests()[0].header("Accept-Encoding"), "gzip");
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Text(), "Get \"" + req.url + "\": " + tc.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.body, tc.want);
    EXPECT_EQ(res.truncated, tc.truncated);
    EXPECT_EQ(res.Get("Content-Encoding"), "");
  }
}

// Through the client: a compressed answer reads as the JSON it holds.
TEST(Gzip, TheClientReadsACompressedAnswer) {
  fake::API api({fake::Reply{200,
                             Gzip(R"({"data":{"permissions":["vps:read"]}})"),
                             {{"Content-Encoding", "gzip"}, {"Content-Type", "application/octet-stream"}}}});
  auto c = fake::NewClient(api);
  client::Token tok;
  auto [res, err] = c->Do(Context::Background(), "GET", "/v1/token", {}, std::nullopt, "", client::Into(tok));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tok.Permissions, std::vector<std::string>{"vps:read"});
}

// ---- what the libraries cannot hold ----

// Beast keeps a header field with 16-bit offsets and throws for a name or a value of 64 KiB or
// more, which a head within the 1 MiB limit can hold. Such an answer is an error value like any
// bad answer: the process goes on, and the field at the largest size Beast holds is still read.
TEST(Transport, AHeaderFieldLongerThanTheLibraryHoldsIsTooLong) {
  const std::string tooLong = "net/http: server response headers too long";
  struct Case {
    std::string name, fieldName, fieldValue, err;
  } cases[] = {
      {"ValueAtTheLimit", "X-Big", std::string(65533, 'v'), ""},
      {"ValueOneByteOver", "X-Big", std::string(65534, 'v'), tooLong},
      {"ValueOf70KB", "X-Big", std::string(70000, 'v'), tooLong},
      {"NameOf70KB", "X-" + std::string(70000, 'n'), "1", tooLong},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api({fake::Reply{200, R"({"data":"ok"})", {{tc.fieldName, tc.fieldValue}}}});
    HTTPClient c;
    auto [res, err] = get(c, api.URL() + "/v1/x");
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Text(), "Get \"" + api.URL() + "/v1/x\": " + tc.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.Get(tc.fieldName), tc.fieldValue);
  }
}

// Through the client the field is one more answer that was lost: its outcome is unknown, so a
// read and a keyed write (a purchase) are sent again, the write with its key, and a write without
// a key is not.
TEST(Transport, AnAnswerWithAFieldTooLongIsRetriedAsALostOne) {
  const fake::Reply longField{200, R"({"data":{"service_id":1}})", {{"X-Big", std::string(70000, 'v')}}};
  struct Case {
    std::string name, method, key;
    size_t requests;
    bool fails;
  } cases[] = {
      {"Get", "GET", "", 2, false},
      {"KeyedPost", "POST", "k-1", 2, false},
      {"PostWithoutKey", "POST", "", 1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api({longField, fake::OK({{"service_id", 1001}})});
    auto c = fake::NewClient(api);
    base::FakeClock clock;
    std::optional<nlohmann::json> body;
    if (tc.method == "POST") body = nlohmann::json{{"product_id", 101}};
    nlohmann::json got;
    auto [res, err] = c->Do(Context::Background().WithClock(clock), tc.method, "/v1/services/purchase", {}, body,
                            tc.key, client::Into(got));
    ASSERT_EQ(api.Requests().size(), tc.requests);
    for (const auto& r : api.Requests()) EXPECT_EQ(r.header("Idempotency-Key"), tc.key.empty() ? "<absent>" : tc.key);
    if (tc.fails) {
      EXPECT_THAT(err.Text(), HasSubstr("server response headers too long"));
      // The write may have been made: the caller must not take it for a refusal.
      EXPECT_TRUE(client::OutcomeUnknown(err));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, nlohmann::json({{"service_id", 1001}}));
  }
}

// A failed request says whether any of it went out: only then may the server have acted on it.
TEST(Transport, AFailureSaysWhetherTheRequestWentOut) {
  std::string closed;
  {
    fake::API gone({fake::OK(1)});
    closed = gone.URL();
  }
  fake::API slow([](const fake::Seen&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return fake::OK(1);
  });
  using std::chrono::milliseconds;
  struct Case {
    std::string name, url;
    milliseconds timeout, cancelAfter;
    std::string err;
    bool unknown;
  } cases[] = {
      {"NoServer", closed + "/v1/x", milliseconds(5000), milliseconds(0), "connect: connection refused", false},
      {"TimedOutWaitingForTheAnswer", slow.URL() + "/v1/x", milliseconds(200), milliseconds(0),
       "request timed out after 200ms", true},
      {"CanceledWaitingForTheAnswer", slow.URL() + "/v1/x", milliseconds(5000), milliseconds(200), "context canceled",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPClient c;
    c.Timeout = tc.timeout;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&tc, cancel = cancel] {
      if (tc.cancelAfter == milliseconds(0)) return;
      std::this_thread::sleep_for(tc.cancelAfter);
      cancel();
    });
    HTTPRequest req;
    req.method = "POST";
    req.url = tc.url;
    req.body = std::string_view("{}");
    auto [res, err] = c.Send(ctx, req);
    canceller.join();
    EXPECT_THAT(err.Text(), HasSubstr(tc.err));
    EXPECT_EQ(client::OutcomeUnknown(err), tc.unknown);
  }
  // Cancelled before it started: nothing went out.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  HTTPClient c;
  HTTPRequest req;
  req.method = "POST";
  req.url = slow.URL() + "/v1/x";
  auto [res, err] = c.Send(ctx, req);
  EXPECT_TRUE(base::IsCanceled(err));
  EXPECT_FALSE(client::OutcomeUnknown(err));
}

// A port has 16 bits. A larger one makes a URL that cannot be read wherever it comes from (it
// used to reach std::stoi, which threw).
TEST(Transport, PortsAbove65535AreUnreadableAddresses) {
  struct Case {
    std::string name, location, proxy, url, err;
  } cases[] = {
      {"Redirect", "http://127.0.0.1:99999999999/v1/next", "", "",
       "failed to parse Location header \"http://127.0.0.1:99999999999/v1/next\""},
      {"RedirectJustOver", "http://127.0.0.1:65536/v1/next", "", "",
       "failed to parse Location header \"http://127.0.0.1:65536/v1/next\""},
      {"ProxyVariable", "", "http://proxy.corp:99999999999", "https://api.quillbay.invalid/v1/x",
       "invalid proxy address in HTTPS_PROXY"},
      {"SocksProxyVariable", "", "socks5://proxy.corp:70000", "https://api.quillbay.invalid/v1/x",
       "invalid proxy address in HTTPS_PROXY"},
      {"RequestURL", "", "", "http://127.0.0.1:4294967297/v1/x", "the address cannot be read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::API api([&](const fake::Seen&) { return fake::Reply{302, "", {{"Location", tc.location}}}; });
    ScopedEnv proxy("HTTPS_PROXY", tc.proxy);
    HTTPClient c;
    const std::string url = tc.url.empty() ? api.URL() + "/v1/x" : tc.url;
    auto [res, err] = get(c, url);
    EXPECT_THAT(err.Text(), testing::StartsWith("Get \"" + url + "\": " + tc.err));
  }
  EXPECT_FALSE(client::ParseURL("http://h:65535/").second);
  EXPECT_EQ(client::ParseURL("http://h:65536/").second.Text(), "a port above 65535");
  EXPECT_EQ(client::ParseURL("http://h:00080/").first.PortNumber(), 80);
  EXPECT_EQ(client::ParseURL("https://h/").first.PortNumber(), 443);
}

// ---- URLs ----

TEST(URL, RedirectTargetsResolveAsInABrowser) {
  auto base = client::ParseURL("https://api.example.com:8443/v1/a/b?q=1#frag").first;
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"https://other.example.com/x", "https://other.example.com/x"},
      {"//cdn.example.com/y?z", "https://cdn.example.com/y?z"},
      {"/v2/c", "https://api.example.com:8443/v2/c"},
      {"c", "https://api.example.com:8443/v1/a/c"},
      {"../c", "https://api.example.com:8443/v1/c"},
      {"/v1/./a/../../x", "https://api.example.com:8443/x"},
      {"?page=2", "https://api.example.com:8443/v1/a/b?page=2"},
      {"", "https://api.example.com:8443/v1/a/b?q=1"},
      {"HTTP://Other.example.com", "http://Other.example.com"},
      {"https://bad host/", "<none>"},
      {"https://x:port/", "<none>"},
      {"https:no-host", "<none>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ref);
    auto [url, err] = client::ResolveURL(base, tc.ref);
    EXPECT_EQ(err ? "<none>" : url, tc.want);
  }
  auto [v6, err] = client::ParseURL("http://[::1]:9/p");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.Address(), "[::1]:9");
}

// What cannot be read says why, and never repeats the address (its user info may be a password).
TEST(URL, WhatCannotBeReadSaysWhy) {
  struct Case {
    std::string url, err;
  } cases[] = {
      {"http://u:secret@h/p\r\nX: y", "a control character or a space in the address"},
      {"//u:secret@h/p", "no scheme in the address"},
      {"http:u:secret@h", "no host in the address"},
      {"http://u:secret@/p", "no host in the address"},
      {"http://u:secret@h:8o/p", "a port that is not a number"},
      {"http://u:secret@h:99999/p", "a port above 65535"},
      {"http://u:secret@[::1/p", "an IPv6 address without its closing bracket"},
      {"http://u:secret@[::1]x/p", "text after an IPv6 address that is not a port"},
      {"http://u:secret@[::zz]/p", "an invalid IPv6 address"},
      {"http://u:secret@h]/p", "a bracket in the host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(client::ParseURL(tc.url).second.Text(), tc.err);
  }
  EXPECT_EQ(client::Unescape("p%41ss").first, "pAss");
  for (const char* bad : {"p%4", "p%zzss", "%"}) EXPECT_EQ(client::Unescape(bad).second.Text(), "invalid URL escape");
}

}  // namespace
