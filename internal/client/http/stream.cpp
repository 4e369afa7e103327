#include "client/http/stream.h"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "client/http/failure.h"

namespace client::http {

namespace asio = boost::asio;

Deadline::Deadline(const base::Context& ctx, base::Duration limit) : ctx_(ctx), limit_(limit) {
  if (limit > base::Duration::zero()) at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

bool Deadline::Check(Clock::time_point step) {
  if (ended_ != End::kNone) return true;
  if (ctx_.Done()) {
    ended_ = End::kCanceled;
  } else if (Expired()) {
    ended_ = End::kTimedOut;
  } else if (step != Clock::time_point::max() && Clock::now() >= step) {
    ended_ = End::kStepTimedOut;
  }
  return ended_ != End::kNone;
}

std::string Deadline::TimeoutText() const { return "request timed out after " + base::FormatDuration(limit_); }

std::string Deadline::Or(const std::string& words) const {
  if (ended_ == End::kCanceled) return ctx_.Err().Text();
  if (ended_ == End::kTimedOut) return TimeoutText();
  return words;
}

int PeerIndex() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

namespace {

class streamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "client.http.stream"; }
  std::string message(int) const override { return "local error: tls: no renegotiation"; }
};

}  // namespace

const error_code& RenegotiationRefused() {
  static const streamCategory kCategory;
  static const error_code kRefused(1, kCategory);
  return kRefused;
}

std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return GoWords(ec.category() == boost::system::system_category() ? std::strerror(ec.value()) : ec.message());
}

std::string AddressText(const asio::ip::address& a, const std::string& port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

Stream::Stream() : io_(std::make_shared<asio::io_context>()), socket_(*io_) {}

Stream::~Stream() = default;

TLSPeer& Stream::AddTLS(asio::ssl::context& ctx) {
  SSL* ssl = nullptr;
  TLSPeer* peer = nullptr;
  if (tls_) {
    nested_ = std::make_unique<NestedTLS>(*tls_, ctx);
    ssl = nested_->native_handle();
    peer = &peers_[1];
  } else {
    tls_ = std::make_unique<TLS>(socket_, ctx);
    ssl = tls_->native_handle();
    peer = &peers_[0];
  }
  SSL_set_ex_data(ssl, PeerIndex(), peer);
  return *peer;
}

SSL* Stream::OuterSSL() {
  if (nested_) return nested_->native_handle();
  if (tls_) return tls_->native_handle();
  return nullptr;
}

error_code Stream::ReadSome(Deadline& d, void* buf, size_t size, size_t* n) {
  return With([&](auto& layer) {
    return Await(
        d, Clock::time_point::max(), [&](Completion done) { layer.async_read_some(asio::buffer(buf, size), done); }, n);
  });
}

error_code Stream::ReadFull(Deadline& d, void* buf, size_t size, size_t* n) {
  return With([&](auto& layer) {
    return Await(
        d, Clock::time_point::max(), [&](Completion done) { asio::async_read(layer, asio::buffer(buf, size), done); },
        n);
  });
}

error_code Stream::WriteAll(Deadline& d, const std::array<asio::const_buffer, 2>& buffers, size_t* n) {
  return With([&](auto& layer) {
    return Await(
        d, Clock::time_point::max(), [&](Completion done) { asio::async_write(layer, buffers, done); }, n);
  });
}

base::Context::Registration Stream::WakeOnDone(const base::Context& ctx) {
  return ctx.OnDone([io = io_] {
    try {
      asio::post(*io, [] {});
    } catch (...) {
      // Then the transfer sees the end only at its next event.
    }
  });
}

void Stream::Close() {
  error_code ignored;
  socket_.close(ignored);
}

void Stream::Retire() {
  if (nested_) SSL_set_shutdown(nested_->native_handle(), SSL_SENT_SHUTDOWN);
  if (tls_) SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN);
  Close();
}

bool Stream::Healthy() {
  if (!socket_.is_open()) return false;
  pollfd p{socket_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace client::http
