#include "support/fake_api.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>

namespace fake {

std::string Seen::header(const std::string& name, const std::string& absent) const {
  for (const auto& [k, v] : headers) {
    // The first match wins when a header is repeated.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return absent;
}

bool Seen::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// A body that is present but not valid JSON makes parse throw.
nlohmann::json Seen::JSON() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }

Reply OK(const nlohmann::json& data, const nlohmann::json& meta) {
  nlohmann::json env{{"data", data}};
  if (!meta.is_null()) env["meta"] = meta;
  return Reply{200, env.dump(), {}};
}

Reply Fail(int status, const std::string& code, const std::string& message) {
  nlohmann::json env{{"error", {{"code", code}, {"message", message}}}};
  return Reply{status, env.dump(), {}};
}

API::API() : API([](const Seen&) { return Fail(404, "not_found", "no such endpoint"); }) {}

API::API(Handler fallback, const std::string& host) : fallback_(std::move(fallback)), host_(host) {
  server_ = std::make_unique<httplib::Server>();
  // The server closes a connection once it reaches this count, so a high limit keeps long runs on
  // the same remotePort.
  server_->set_keep_alive_max_count(100000);
  // Without it a response waits for the client's delayed ACK: 40 ms a request.
  server_->set_tcp_nodelay(true);
  // Keep-alive connections hold a worker each; twenty callers at once need more than the default.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    // "/v1/servers?page=2" gives path "/v1/servers" and query "page=2". With no "?", q is npos and
    // substr takes the whole target as the path.
    const size_t q = s.target.find('?');
    s.path = s.target.substr(0, q);
    if (q != std::string::npos) s.query = s.target.substr(q + 1);
    s.body = req.body;
    s.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these of its own; they never came over the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      s.headers.emplace_back(k, v);
    }
    Reply r = answer(s);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.body = std::move(r.body);
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  // Binding comes before the thread starts, so port_ is set by the time URL() can be called.
  port_ = server_->bind_to_any_port(host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not started listening yet.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

API::API(std::vector<Reply> replies)
    : API([this, replies = std::move(replies)](const Seen&) {
        // answer() has already recorded this request, so the count starts at 1. With two replies,
        // requests 1, 2 and 3 get indexes 0, 1 and 1. Requests to named routes count too.
        size_t n = Requests().size();
        return replies[std::min(n, replies.size()) - 1];
      }) {}

API::~API() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  // Joins the listener, whose pool joins every handler still running.
  thread_.join();
  // No handler runs any more: what they touched can go, the last made first.
  std::lock_guard<std::mutex> lock(mu_);
  while (!owned_.empty()) owned_.pop_back();
}

Reply API::answer(const Seen& s) {
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
    auto it = routes_.find(s.method + " " + s.path);
    // The handler is copied, so on() may replace the route while the old one still runs.
    h = it == routes_.end() ? fallback_ : it->second;
  }
  return h(s);
}

void API::on(const std::string& route, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[route] = std::move(handler);
}

void API::on(const std::string& route, std::vector<Reply> replies) {
  struct turns {
    std::mutex mu;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  // Copies of the handler share this state, so the turn carries on although answer() copies the
  // handler for each request.
  auto t = std::make_shared<turns>();
  t->replies = std::move(replies);
  on(route, [t](const Seen&) {
    std::lock_guard<std::mutex> lock(t->mu);
    if (t->replies.empty()) return Fail(404, "not_found", "no such endpoint");
    return t->replies[std::min(t->next++, t->replies.size() - 1)];
  });
}

std::string API::URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<Seen> API::Requests(const std::string& route) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (route.empty()) return seen_;
  std::vector<Seen> out;
  for (const auto& s : seen_)
    if (s.method + " " + s.path == route) out.push_back(s);
  return out;
}

std::vector<std::string> API::Writes() const {
  std::vector<std::string> out;
  for (const auto& s : Requests())
    if (s.method != "GET") out.push_back(s.method + " " + s.path);
  return out;
}

void API::Stall(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting releases mu_, so other requests are still recorded and answered meanwhile.
  cv_.wait_for(lock, d, [this] { return closing_; });
}

std::shared_ptr<client::Client> NewClient(const API& api) { return client::New(api.URL() + "/", kKey, kUserAgent); }

}  // namespace fake
