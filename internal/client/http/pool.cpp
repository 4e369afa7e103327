#include "client/http/pool.h"

namespace client::http {

Pool::~Pool() {
  for (auto& [key, list] : idle_) {
    for (auto& c : list) c.conn->Retire();
  }
  for (auto& [key, s] : sessions_) SSL_SESSION_free(s);
}

std::shared_ptr<Conn> Pool::Take(const std::string& key) {
  // Dropped connections are freed after the lock is released.
  std::vector<std::shared_ptr<Conn>> stale;
  std::shared_ptr<Conn> found;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    Idle c = std::move(list.back());
    list.pop_back();
    if (now - c.since < kIdleTimeout && c.conn->Healthy()) {
      found = std::move(c.conn);
      break;
    }
    c.conn->Retire();
    stale.push_back(std::move(c.conn));
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

void Pool::Give(const std::string& key, std::shared_ptr<Conn> conn) {
  Idle idle{std::move(conn), Clock::now()};
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = idle_[key];
  if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(idle));
}

SSL_SESSION* Pool::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

bool Pool::Keep(const std::string& key, SSL_SESSION* session) {
  std::lock_guard<std::mutex> lock(mu_);
  SSL_SESSION*& slot = sessions_[key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
  return true;
}

}  // namespace client::http
