// Reads arbitrary bytes as the answer of an HTTP server, through the plugin's own transport: the
// status line and header fields (one longer than the HTTP library holds among them: scripts/fuzz.sh
// lets inputs grow past 64 KiB for this target), interim answers, Content-Length and chunked
// framing (size lines, extensions, trailers), gzip, redirects. A loopback server writes the input to every connection
// and closes it; a GET reads it. Redirects elsewhere than loopback go to a proxy that refuses
// connections, so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/transport.h"

namespace {

class rawServer {
 public:
  rawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The request head, read until its blank line (or as much as comes), then the answer.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A port of the loopback network that nothing listens on: every request that is not to loopback
  // is refused at once.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rawServer server;
  static client::HTTPClient* http = [] {
    auto* c = new client::HTTPClient();
    c->Timeout = std::chrono::seconds(2);
    return c;
  }();
  server.set(std::string(reinterpret_cast<const char*>(data), size));
  client::HTTPRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  req.headers = {{"Authorization", "Bearer qb_live_fuzz"}};
  auto [res, err] = http->Send(base::Context::Background(), req);
  if (err) {
    if (err.Text().empty()) std::abort();
    // Something under the transport threw. It is caught and the request fails, but an answer
    // should never get that far: each one gets an error of its own (a field too long for Beast is
    // "server response headers too long"), so this is a finding.
    if (client::IsTransportFault(err)) std::abort();
    return 0;
  }
  // An answer read whole has the three digits of its status line (Go takes any, "010" and "000"
  // included) and no more than the limit.
  if (res.status < 0 || res.status > 999) std::abort();
  if (res.body.size() > req.maxBodyBytes) std::abort();
  return 0;
}
