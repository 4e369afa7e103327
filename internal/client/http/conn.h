// One connection to one origin (through one proxy), used by one request at a time: dialed once,
// then carrying requests for as long as its server keeps it. Each exchange writes the request's
// head and body and reads the answer through the wire layer, every step under the request's
// deadline and context.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/http/dial.h"
#include "client/http/stream.h"
#include "client/http/wire.h"
#include "client/url.h"

namespace client::http {

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Makes the connection ready for its first request.
  base::Error Dial(Deadline& d, const DialTarget& target) { return http::Dial(stream_, d, target); }

  struct Request {
    std::string_view method;
    const URL* url = nullptr;
    // Through an http or https proxy without a tunnel (a plain http request): the request line
    // names the whole URL, and the proxy's credentials go along. Otherwise nullptr.
    const URL* viaProxy = nullptr;
    // The caller's headers, in order.
    const std::vector<Header>* headers = nullptr;
    // Absent: no body.
    std::optional<std::string_view> body;
    size_t maxBody = 0;
  };

  // Writes the request and reads its answer. A failure says whether any of the request went out
  // and whether the connection was closed before any byte of an answer (Failure::Facts). After
  // one, the connection is closed; after an answer, it may carry the next request only when the
  // answer is reusable.
  std::pair<Answer, base::Error> Exchange(Deadline& d, const Request& r);

  // Makes the request's context end wake the thread that waits on this connection.
  [[nodiscard]] base::Context::Registration WakeOnDone(const base::Context& ctx) { return stream_.WakeOnDone(ctx); }
  void Close() { stream_.Close(); }
  void Retire() { stream_.Retire(); }
  bool Healthy() { return stream_.Healthy(); }

 private:
  Stream stream_;
  // What one read brings at most.
  static constexpr size_t kRead = size_t(64) * 1024;
  std::unique_ptr<char[]> read_;
};

}  // namespace client::http
