// What one HTTPClient keeps between its requests: idle keep-alive connections, by origin and
// proxy, and TLS sessions, by peer, to be resumed by the next connection. Shared by every thread of
// the client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/http/conn.h"
#include "client/http/stream.h"

namespace client::http {

// As Go's default transport: an idle connection is kept for 90 s. Go keeps 100 idle connections
// in all and 2 per host; here 32 per origin, as many as the provider's parallel requests.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr size_t kMaxIdlePerOrigin = 32;

class Pool : public SessionCache {
 public:
  Pool() = default;
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection kept under key that is still open and quiet, or nullptr. The others under
  // key that are too old or closed are dropped.
  std::shared_ptr<Conn> Take(const std::string& key);
  // Keeps a connection whose last answer left it able to carry another request.
  void Give(const std::string& key, std::shared_ptr<Conn> conn);

  SSL_SESSION* Find(const std::string& key) override;
  bool Keep(const std::string& key, SSL_SESSION* session) override;

 private:
  struct Idle {
    std::shared_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::vector<Idle>> idle_;
  // Guarded by mu_; each holds one reference.
  std::map<std::string, SSL_SESSION*> sessions_;
};

}  // namespace client::http
