// The byte stream of one connection (TCP, then TLS, then perhaps TLS inside TLS through an https
// proxy) and its single wait: every operation on it, and the name lookup before it, runs on the
// caller's thread until it completes, the request's context ends or its deadline passes. Each
// stream has its own io_context, run only by the thread of the call that holds the connection.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "client/tls.h"

namespace client::http {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How a request may end before its transfer does: its context ends, or its whole-request limit
// passes. A step (connecting, a TLS handshake) may have a shorter limit of its own.
class Deadline {
 public:
  // A limit of zero or less is none.
  Deadline(const base::Context& ctx, base::Duration limit);

  const base::Context& ctx() const { return ctx_; }
  // When the whole request must be over; Clock::time_point::max() without a limit.
  Clock::time_point At() const { return at_; }
  bool Expired() const { return at_ != Clock::time_point::max() && Clock::now() >= at_; }

  enum class End { kNone, kCanceled, kTimedOut, kStepTimedOut };
  // Records the first end that has come (the context, the whole limit, then step's); returns
  // whether one has.
  bool Check(Clock::time_point step);
  End Ended() const { return ended_; }
  // The request is over: its context ended or its time is up (a step's time is the step's).
  bool Over() const { return ended_ == End::kCanceled || ended_ == End::kTimedOut; }
  bool Canceled() const { return ended_ == End::kCanceled; }
  bool StepTimedOut() const { return ended_ == End::kStepTimedOut; }

  // "request timed out after 10s".
  std::string TimeoutText() const;
  // What a step failed with: the context's error or the time-out when the request is over, the
  // step's own words otherwise.
  std::string Or(const std::string& words) const;

 private:
  const base::Context& ctx_;
  base::Duration limit_;
  Clock::time_point at_ = Clock::time_point::max();
  End ended_ = End::kNone;
};

// Where TLS sessions are kept between connections, by peer, to be resumed.
class SessionCache {
 public:
  virtual ~SessionCache() = default;
  // A reference the caller owns, or nullptr.
  virtual SSL_SESSION* Find(const std::string& key) = 0;
  // Takes the reference; false when it was not kept (the caller still owns it).
  virtual bool Keep(const std::string& key, SSL_SESSION* session) = 0;
};

// One TLS session of a stream: with the origin, or with an https proxy (and then perhaps another
// with the origin inside it). OpenSSL's callbacks find it through the SSL's ex_data (PeerIndex).
struct TLSPeer {
  // What the certificate's verification found wrong.
  tls::VerifyFailure verify;
  // Where the session is kept for the next connection to the same peer.
  SessionCache* sessions = nullptr;
  std::string sessionKey;
  // The handshake is done: a HelloRequest from now on asks for a renegotiation, which is refused
  // as Go refuses it.
  bool established = false;
  bool renegotiationAsked = false;
};

// The SSL ex_data index of a TLSPeer (Asio keeps its own data in the SSL's "app data").
int PeerIndex();

// What an operation on a stream fails with when the server has asked for a TLS renegotiation.
const error_code& RenegotiationRefused();

// Go's wording of a system error: the C library's text with a lower-case first letter
// ("connection refused"); "EOF" for the end of the stream, "unexpected EOF" for a TLS stream cut
// without its close_notify, and Go's words for a renegotiation refused.
std::string ErrorText(const error_code& ec);

// host:port, with brackets around an IPv6 address, as Go writes an address in its errors.
std::string AddressText(const boost::asio::ip::address& a, const std::string& port);

// The completion of one asynchronous operation, for any of Asio's handler signatures.
struct Completion {
  bool* done;
  error_code* ec;
  size_t* n;
  void operator()(error_code e) const { finish(e, 0); }
  void operator()(error_code e, size_t k) const { finish(e, k); }
  template <class Endpoint>
  void operator()(error_code e, const Endpoint&) const {
    finish(e, 0);
  }
  void finish(error_code e, size_t k) const {
    *ec = e;
    *n = k;
    *done = true;
  }
};

class Stream {
 public:
  using TCP = boost::asio::ip::tcp::socket;
  using TLS = boost::asio::ssl::stream<TCP&>;
  // TLS with the origin inside a tunnel through an https proxy: TLS over TLS.
  using NestedTLS = boost::asio::ssl::stream<TLS&>;

  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  boost::asio::io_context& io() { return *io_; }
  // The same, for a thread of its own that posts a completion to it: it stays alive while such a
  // thread holds it, after the stream.
  std::shared_ptr<boost::asio::io_context> SharedIO() const { return io_; }
  TCP& socket() { return socket_; }
  // The TLS layers made so far (dial makes them): with the first peer, and with the origin through
  // an https proxy's tunnel. Null until then.
  TLS* tls() { return tls_.get(); }
  NestedTLS* nested() { return nested_.get(); }
  // A new TLS layer over what the stream has so far, and its peer.
  TLSPeer& AddTLS(boost::asio::ssl::context& ctx);
  // The SSL of the outermost TLS layer, or nullptr.
  SSL* OuterSSL();

  // Calls f with the outermost layer: the socket, TLS, or TLS inside TLS.
  template <class F>
  error_code With(F&& f) {
    if (nested_) return f(*nested_);
    if (tls_) return f(*tls_);
    return f(socket_);
  }

  // Runs the io_context on this thread until the operation that start begins completes. When the
  // context ends or a deadline (the request's, or step) passes first, abort is called (by default
  // the socket is closed, which makes any operation on the stream finish at once) and the
  // operation ends with operation_aborted. When the server asks for a TLS renegotiation, the
  // stream is closed and the operation (and every later one) fails with RenegotiationRefused,
  // with nothing transferred.
  template <class Start>
  error_code Await(Deadline& d, Clock::time_point step, Start&& start, size_t* transferred = nullptr) {
    return Await(d, step, start, transferred, [this] { Close(); });
  }
  template <class Start, class Abort>
  error_code Await(Deadline& d, Clock::time_point step, Start&& start, size_t* transferred, Abort&& abort) {
    bool done = false;
    error_code ec;
    size_t n = 0;
    start(Completion{&done, &ec, &n});
    const Clock::time_point until = std::min(step, d.At());
    bool aborted = false;
    while (!done) {
      if (!aborted && (d.Check(step) || renegotiationAsked())) {
        aborted = true;
        abort();
        if (done) break;
      }
      io_->restart();
      if (aborted || until == Clock::time_point::max()) {
        io_->run_one();
      } else {
        io_->run_one_until(until);
      }
    }
    if (renegotiationAsked()) {
      Close();
      if (transferred != nullptr) *transferred = 0;
      return RenegotiationRefused();
    }
    if (transferred != nullptr) *transferred = n;
    if (aborted) return boost::asio::error::operation_aborted;
    return ec;
  }

  // Some bytes into buf from the outermost layer.
  error_code ReadSome(Deadline& d, void* buf, size_t size, size_t* n);
  // Exactly size bytes, unless the stream ends or fails first; *n is how many came.
  error_code ReadFull(Deadline& d, void* buf, size_t size, size_t* n);
  // All of the buffers, in order; *n is how many bytes went.
  error_code WriteAll(Deadline& d, const std::array<boost::asio::const_buffer, 2>& buffers, size_t* n);

  // Makes the context's end wake the thread that waits on this stream. It runs on the canceller's
  // thread, which must not get an exception of the waiter's.
  [[nodiscard]] base::Context::Registration WakeOnDone(const base::Context& ctx);

  void Close();
  // Closes a stream that ended well: its TLS sessions stay good for resuming. (OpenSSL forgets
  // the session of a connection freed without a shutdown.)
  void Retire();
  // Whether an idle stream is still open and quiet: one that the server closed, or that holds
  // bytes nobody asked for, must not carry the next request.
  bool Healthy();

 private:
  bool renegotiationAsked() const { return peers_[0].renegotiationAsked || peers_[1].renegotiationAsked; }

  // Shared with the threads that post to it (a name lookup, a cancellation), which may outlive
  // the stream.
  std::shared_ptr<boost::asio::io_context> io_;
  TCP socket_;
  std::unique_ptr<TLS> tls_;
  std::unique_ptr<NestedTLS> nested_;
  TLSPeer peers_[2];
};

}  // namespace client::http
