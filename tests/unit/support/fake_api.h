// A stand-in for the Quillbay API on a loopback port, inside the test process, for the client's
// and the provider's unit tests. It records every request, and answers it from the route that
// names it ("GET /v1/servers/1001", query left out) or else from the fallback handler.
//
// Handlers run on the fake's own threads until its serving has stopped, which can be after the
// test's last line: a request the client gave up on (a deadline, a cancelled context) leaves its
// handler running. So a handler touches only what cannot die before it: its by-value captures,
// the fake itself, and what the fake owns (Own). The fake's destructor stops the server and joins
// its threads before it destroys what it owns, whatever order the test declared things in: state
// a handler shares with the test (a counter, a switch, an account of servers) is made by Own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"

namespace httplib {
class Server;
}

namespace fake {

struct Seen {
  std::string method;
  // The request target exactly as sent: path and query, escapes untouched.
  std::string target;
  // The target split at its first "?".
  std::string path, query;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's end of the connection: equal ports mean a reused connection.
  int remotePort = 0;

  // Value of the header (name compared ignoring case), or absent when the request has none.
  std::string header(const std::string& name, const std::string& absent = "<absent>") const;
  bool hasHeader(const std::string& name) const;
  // The body as JSON; null when there is none.
  nlohmann::json JSON() const;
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
  // Answers from the routes; a request no route names gets a 404 not_found.
  API();
  // Answers a request that no route names with the handler.
  explicit API(Handler fallback, const std::string& host = "127.0.0.1");
  // Answers the requests with the replies in turn; the last one repeats.
  explicit API(std::vector<Reply> replies);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Answers "METHOD /path" with the handler. Handlers may run at the same time for calls made
  // at the same time: one that keeps state guards it unless its callers take turns.
  void on(const std::string& route, Handler handler);
  // Answers "METHOD /path" with the replies in turn, the last one repeating.
  void on(const std::string& route, std::vector<Reply> replies);

  std::string URL() const;
  // Every request so far, or those of one route ("METHOD /path").
  std::vector<Seen> Requests(const std::string& route = "") const;
  size_t Count(const std::string& route = "") const { return Requests(route).size(); }
  // The write calls made, as "METHOD /path".
  std::vector<std::string> Writes() const;
  // Blocks a handler for up to d, or until the fake is being shut down.
  void Stall(std::chrono::milliseconds d);

  // A T made from the arguments that lives as long as the fake's handlers can run: the fake
  // destroys it (the last made first) only after its server has stopped and its threads are
  // joined. For the state a handler shares with the test:
  //   auto& release = api.Own<std::atomic<bool>>(false);
  //   api.on("GET /v1/x", [&release](const fake::Seen&) { ... });
  template <class T, class... Args>
  T& Own(Args&&... args) {
    auto owned = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *owned;
    std::lock_guard<std::mutex> lock(mu_);
    owned_.push_back(std::move(owned));
    return ref;
  }

 private:
  Reply answer(const Seen& s);

  Handler fallback_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
  // What Own made, in the order it was made.
  std::vector<std::shared_ptr<void>> owned_;
};

inline const std::string kKey = "qb_test_0123456789abcdef";
inline const std::string kUserAgent = "terraform-provider-quillbay/test";

// A client of the fake with the test key.
std::shared_ptr<client::Client> NewClient(const API& api);

}  // namespace fake
