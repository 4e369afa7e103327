#include "client/http/conn.h"

#include <boost/asio/ssl/error.hpp>

#include "client/http/failure.h"

namespace client::http {

namespace asio = boost::asio;

Conn::Conn() : read_(new char[kRead]) {}

Conn::~Conn() = default;

std::pair<Answer, base::Error> Conn::Exchange(Deadline& d, const Request& r) {
  // The head holds the key: it is built in place, without copies, and wiped once written.
  std::string auth = r.viaProxy != nullptr ? BasicAuthorization(r.viaProxy->userinfo) : std::string();
  const std::string target = r.viaProxy != nullptr ? r.url->String() : r.url->target;
  const std::string host = r.url->HostHeader();
  RequestHead request;
  request.method = r.method;
  request.target = target;
  request.host = host;
  request.headers = r.headers;
  request.proxyAuthorization = auth;
  if (r.body) request.bodySize = r.body->size();
  static const std::vector<Header> kNone;
  request.askGzip = AsksForGzip(r.method, r.headers != nullptr ? *r.headers : kNone);
  std::string head = WriteRequestHead(request);
  Wipe(auth);

  size_t written = 0;
  error_code ec = stream_.WriteAll(
      d, {asio::buffer(head), r.body ? asio::buffer(r.body->data(), r.body->size()) : asio::const_buffer()}, &written);
  Wipe(head);
  if (ec) return {Answer{}, Fail(d.Or("write tcp: " + ErrorText(ec)), {written != 0, written == 0 && !d.Over()})};

  AnswerReader reader({r.method == "HEAD", request.askGzip, r.maxBody});
  for (;;) {
    size_t n = 0;
    ec = stream_.ReadSome(d, read_.get(), kRead, &n);
    if (n != 0) {
      size_t used = 0;
      if (auto err = reader.Feed(std::string_view(read_.get(), n), &used)) return {Answer{}, Fail(err.Text(), {true})};
      if (reader.Done()) {
        Answer a = reader.Take();
        // Bytes after the answer are nobody's: the connection cannot carry another request.
        a.reusable = a.reusable && used == n;
        return {std::move(a), base::Error()};
      }
    }
    if (!ec) continue;
    if (d.Over()) return {Answer{}, Fail(d.Or(""), {true})};
    // A connection that the server closed before any byte of an answer may have been closed as the
    // request went out (one that was idle too long): the caller may send the request again.
    const bool unanswered = !reader.Begun() && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                                                ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
      return {Answer{}, Fail(ErrorText(ec), {true, unanswered})};
    if (auto err = reader.End(ec == asio::error::eof)) return {Answer{}, Fail(err.Text(), {true, unanswered})};
    return {reader.Take(), base::Error()};
  }
}

}  // namespace client::http
