// A stand-in for the Quillbay API on a loopback port, inside the test process: it records every
// request and answers with whatever the test's handler returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/client.h"

namespace httplib {
class Server;
}

namespace fake {

struct Seen {
  std::string method;
  // The request target exactly as sent: path and query, escapes untouched.
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's end of the connection: equal ports mean a reused connection.
  int remotePort = 0;

  // Value of the header (name compared ignoring case), or "<absent>".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// {"data": data} (and "meta" when given) with status 200.
Reply OK(const nlohmann::json& data, const nlohmann::json& meta = nullptr);
// An error envelope.
Reply Fail(int status, const std::string& code, const std::string& message = "");

class API {
 public:
  using Handler = std::function<Reply(const Seen&)>;
  explicit API(Handler handler, const std::string& host = "127.0.0.1");
  // Answers the requests with the replies in turn; the last one repeats.
  explicit API(std::vector<Reply> replies);
  ~API();
  API(const API&) = delete;

  std::string URL() const;
  std::vector<Seen> Requests() const;
  // Blocks a handler for up to d, or until the fake is being shut down.
  void Stall(std::chrono::milliseconds d);

 private:
  Handler handler_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<Seen> seen_;
};

inline const std::string kKey = "qb_test_0123456789abcdef";
inline const std::string kUserAgent = "terraform-provider-quillbay/test";

// A client of the fake with the test key.
std::shared_ptr<client::Client> NewClient(const API& api);

}  // namespace fake
