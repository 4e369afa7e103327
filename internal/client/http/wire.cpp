#include "client/http/wire.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

#include "base/strings.h"
#include "client/http/failure.h"
#include "client/url.h"

namespace client::http {
namespace {

namespace beast_http = boost::beast::http;
using base::AsciiEqualFold;

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// Where the head ends: just past its first empty line; npos while it has not come.
size_t headEnd(std::string_view data) {
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (data.substr(at + 1, 1) == "\n") return at + 2;
    if (data.substr(at + 1, 2) == "\r\n") return at + 3;
  }
  return std::string_view::npos;
}

// The head as Beast reads it: CRLF line ends, a space after a status code without its reason
// phrase, and no Content-Length beside Transfer-Encoding: chunked.
std::string normalizeHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find('\n', at);
    std::string_view line = head.substr(at, eol - at);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    at = eol + 1;
  }
  auto isField = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' && AsciiEqualFold(line.substr(0, name.size()), name);
  };
  auto value = [](std::string_view line) {
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
  };
  const bool chunked = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
    return isField(l, "Transfer-Encoding") && AsciiEqualFold(value(l), "chunked");
  });
  std::string out;
  out.reserve(head.size() + 16);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (chunked && isField(lines[i], "Content-Length")) continue;
    out.append(lines[i]);
    // "HTTP/1.1 200": the reason phrase is optional, its space is not (for Beast).
    if (i == 0 && lines[i].size() == 12 && lines[i].substr(0, 5) == "HTTP/" && lines[i][8] == ' ') out += ' ';
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Whether a field of the (normalized) head is longer than Beast can hold. Beast keeps a field's
// name and value with 16-bit offsets and throws for either one of 64 KiB or more, which a head
// within kMaxHeadBytes can hold: such a head is refused as too long, before Beast reads it.
bool holdsFieldTooLong(std::string_view head) {
  // Beast refuses a name or a value of more than 65535 bytes less the 2 of ": ".
  constexpr size_t kMaxField = 0xffff - 2;
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t'; };
  // Past the status line; the head ends with an empty line.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.size() <= kMaxField) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon > kMaxField) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    if (value.size() > kMaxField) return true;
  }
  return false;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

const base::Error& unexpectedEOF() {
  static const base::Error kErr = base::NewError("unexpected EOF");
  return kErr;
}

}  // namespace

std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (AsciiEqualFold(h.name, name)) return h.value;
  }
  return std::string();
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return AsciiEqualFold(h.name, name); });
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

std::string BasicAuthorization(std::string_view userinfo) {
  if (userinfo.empty()) return std::string();
  // A part that cannot be unescaped goes as it is written.
  auto part = [](std::string_view raw) {
    auto [text, err] = Unescape(raw);
    return err ? std::string(raw) : text;
  };
  size_t colon = userinfo.find(':');
  std::string credentials = part(userinfo.substr(0, colon)) + ":";
  if (colon != std::string_view::npos) credentials += part(userinfo.substr(colon + 1));
  std::string out = "Basic " + base64(credentials);
  Wipe(credentials);
  return out;
}

bool AsksForGzip(std::string_view method, const std::vector<Header>& headers) {
  return method != "HEAD" && !HasHeader(headers, "Accept-Encoding") && !HasHeader(headers, "Range");
}

std::string WriteRequestHead(const RequestHead& r) {
  static const std::vector<Header> kNone;
  const std::vector<Header>& headers = r.headers != nullptr ? *r.headers : kNone;
  // Built in place, without copies: the head holds the key.
  size_t size = 256 + r.target.size() + r.host.size() + r.proxyAuthorization.size();
  for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(r.method).append(" ").append(r.target);
  head.append(" HTTP/1.1\r\nHost: ").append(r.host).append("\r\n");
  for (const auto& h : headers) {
    if (h.value.empty() && AsciiEqualFold(h.name, "User-Agent")) continue;
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!r.proxyAuthorization.empty()) head.append("Proxy-Authorization: ").append(r.proxyAuthorization).append("\r\n");
  if (r.bodySize) {
    head.append("Content-Length: ").append(std::to_string(*r.bodySize)).append("\r\n");
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    head.append("Content-Length: 0\r\n");
  }
  if (r.askGzip) head.append("Accept-Encoding: gzip\r\n");
  head.append("\r\n");
  return head;
}

std::string WriteConnectHead(std::string_view address, std::string_view proxyAuthorization) {
  std::string head = "CONNECT ";
  head.append(address).append(" HTTP/1.1\r\nHost: ").append(address).append("\r\n");
  if (!proxyAuthorization.empty()) head.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
  head.append("\r\n");
  return head;
}

const base::Error& HeadTooLong() {
  static const base::Error kErr = base::NewError("net/http: server response headers too long");
  return kErr;
}

bool IsHeadTooLong(const base::Error& err) { return err.get() == HeadTooLong().get(); }

base::Error ReadHead(std::string_view data, bool bodiless, ResponseHead* head) {
  head->size = 0;
  const size_t end = headEnd(data);
  if (end == std::string_view::npos) return data.size() >= kMaxHeadBytes ? HeadTooLong() : base::Error();
  const std::string normal = normalizeHead(data.substr(0, end));
  if (holdsFieldTooLong(normal)) return HeadTooLong();
  beast_http::response_parser<beast_http::empty_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(boost::none);
  if (bodiless) parser.skip(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(normal), ec);
  if (ec == beast_http::error::header_limit) return HeadTooLong();
  if (ec) return base::NewError(GoWords(ec.message()));
  // The head ends with its empty line: Beast has all of it.
  if (!parser.is_header_done()) return unexpectedEOF();
  const auto& res = parser.get();
  head->status = int(res.result_int());
  head->reason = std::string(res.reason());
  head->headers.clear();
  for (const auto& f : res.base()) head->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  head->keepAlive = parser.keep_alive();
  head->length = 0;
  if (parser.is_done()) {
    head->framing = Framing::kNone;
  } else if (parser.chunked()) {
    head->framing = Framing::kChunked;
  } else if (auto length = parser.content_length()) {
    head->framing = Framing::kLength;
    head->length = *length;
  } else {
    head->framing = Framing::kUntilClose;
  }
  head->size = end;
  return base::Error();
}

// ---- chunks ----

base::Error ChunkedDecoder::Next(std::string_view in, size_t* used, std::string_view* data) {
  *used = 0;
  *data = std::string_view();
  switch (state_) {
    case State::kSize: {
      // The size line, up to its LF, shorter than kMaxChunkLine.
      const size_t room = kMaxChunkLine - 1 - pending_.size();
      const size_t eol = in.substr(0, room).find('\n');
      if (eol == std::string_view::npos) {
        if (in.size() >= room) return base::NewError("header line too long");
        pending_.append(in);
        *used = in.size();
        return base::Error();
      }
      pending_.append(in.substr(0, eol + 1));
      *used = eol + 1;
      return endSizeLine();
    }
    case State::kData: {
      const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
      *data = in.substr(0, n);
      *used = n;
      left_ -= n;
      if (left_ == 0) state_ = State::kDataEnd;
      return base::Error();
    }
    case State::kDataEnd:
    case State::kTrailerStart: {
      // Two bytes: the CRLF after a chunk's data, or the start of the trailer.
      const size_t n = std::min(in.size(), 2 - pending_.size());
      pending_.append(in.substr(0, n));
      *used = n;
      if (pending_.size() < 2) return base::Error();
      if (state_ == State::kDataEnd) {
        if (pending_ != "\r\n") return base::NewError("malformed chunked encoding");
        pending_.clear();
        state_ = State::kSize;
      } else if (pending_ == "\r\n") {
        pending_.clear();
        state_ = State::kDone;
      } else {
        state_ = State::kTrailer;
      }
      return base::Error();
    }
    case State::kTrailer: {
      // Header lines up to an empty one, all within kMaxTrailer bytes.
      const size_t before = pending_.size();
      pending_.append(in.substr(0, kMaxTrailer - before));
      const size_t end = pending_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
      if (end == std::string::npos) {
        if (pending_.size() >= kMaxTrailer) return base::NewError("http: suspiciously long trailer after chunked body");
        *used = pending_.size() - before;
        return base::Error();
      }
      *used = end + 4 - before;
      return endTrailer(end);
    }
    case State::kDone: return base::Error();
  }
  return base::Error();
}

base::Error ChunkedDecoder::endSizeLine() {
  std::string_view line = pending_;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  line = line.substr(0, line.find(';'));
  uint64_t size = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    int d = hexDigit(line[i]);
    if (d < 0) return base::NewError("invalid byte in chunk length");
    if (i == 16) return base::NewError("http chunk length too large");
    size = size << 4 | uint64_t(d);
  }
  pending_.clear();
  left_ = size;
  state_ = size == 0 ? State::kTrailerStart : State::kData;
  return base::Error();
}

base::Error ChunkedDecoder::endTrailer(size_t end) {
  std::string_view fields = std::string_view(pending_).substr(0, end);
  for (size_t at = 0; at <= fields.size();) {
    size_t next = fields.find("\r\n", at);
    std::string_view field = fields.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    const bool continued = at > 0 && !field.empty() && (field[0] == ' ' || field[0] == '\t');
    if (!continued && field.find(':') == std::string_view::npos)
      return base::NewError("malformed MIME header line: " + std::string(field));
    if (next == std::string_view::npos) break;
    at = next + 2;
  }
  pending_.clear();
  state_ = State::kDone;
  return base::Error();
}

base::Error ChunkedDecoder::End() const {
  switch (state_) {
    case State::kTrailerStart: return base::NewError("http: unexpected EOF reading trailer");
    case State::kTrailer: return base::NewError("http: suspiciously long trailer after chunked body");
    case State::kDone: return base::Error();
    default: return unexpectedEOF();
  }
}

// ---- gzip ----

struct GzipDecoder::Stream : z_stream {};

GzipDecoder::GzipDecoder() : z_(std::make_unique<Stream>()) {
  std::memset(static_cast<z_stream*>(z_.get()), 0, sizeof(z_stream));
  inflateInit2(z_.get(), 16 + MAX_WBITS);
}

GzipDecoder::~GzipDecoder() { inflateEnd(z_.get()); }

base::Error GzipDecoder::Feed(std::string_view in, size_t limit, std::string* out, bool* truncated) {
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->avail_in = uInt(in.size());
  unsigned char buf[16 * 1024];
  bool outputWaiting = false;
  while (z_->avail_in > 0 || outputWaiting) {
    if (!inMember_) {
      inflateReset(z_.get());
      inMember_ = true;
    }
    z_->next_out = buf;
    z_->avail_out = sizeof buf;
    int rc = inflate(z_.get(), Z_NO_FLUSH);
    size_t made = sizeof buf - z_->avail_out;
    size_t room = limit - out->size();
    out->append(reinterpret_cast<char*>(buf), std::min(made, room));
    if (made > room) {
      *truncated = true;
      return base::Error();
    }
    outputWaiting = z_->avail_out == 0;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      outputWaiting = false;
    } else if (rc == Z_BUF_ERROR) {
      break;
    } else if (rc != Z_OK) {
      // Go's words for what zlib found.
      std::string_view msg = z_->msg != nullptr ? z_->msg : "";
      if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
        return base::NewError("gzip: invalid header");
      if (msg == "incorrect data check" || msg == "incorrect length check")
        return base::NewError("gzip: invalid checksum");
      return base::NewError("flate: corrupt input");
    }
  }
  return base::Error();
}

// ---- the answer ----

base::Error AnswerReader::Feed(std::string_view data, size_t* used) {
  const size_t size = data.size();
  while (!done_ && !data.empty()) {
    begun_ = true;
    if (phase_ == Phase::kHead) {
      // The head so far: what came before, kept, and these bytes.
      const size_t kept = pending_.size();
      if (kept != 0) pending_.append(data);
      ResponseHead head;
      base::Error err = ReadHead(kept != 0 ? std::string_view(pending_) : data, rules_.head, &head);
      if (IsHeadTooLong(err)) return err;
      if (err) return base::NewError("malformed HTTP response");
      if (head.size == 0) {
        if (kept == 0) pending_.assign(data);
        data = std::string_view();
        break;
      }
      data.remove_prefix(head.size - kept);
      pending_.clear();
      // Interim answers (100 Continue, 103 Early Hints) come before the real one. A 101 is
      // neither: the server says that the connection speaks another protocol from now on, which
      // only a request asking for an upgrade may be answered with, and this client never asks.
      // (Go hands it back as the answer, its body the raw connection when it names an Upgrade.)
      if (head.status == 101) return base::NewError("101 Switching Protocols to a request that asked for no upgrade");
      if (head.status >= 100 && head.status < 200) {
        if (++interim_ > kMaxInterim) return base::NewError("net/http: too many 1xx informational responses");
        continue;
      }
      if (auto err = startBody(head)) return err;
      continue;
    }
    std::string_view piece;
    size_t n = 0;
    if (phase_ == Phase::kChunked) {
      if (auto err = chunked_.Next(data, &n, &piece)) return err;
    } else {
      n = phase_ == Phase::kLength ? size_t(std::min<uint64_t>(left_, data.size())) : data.size();
      piece = data.substr(0, n);
      left_ -= n;
    }
    data.remove_prefix(n);
    if (!piece.empty()) {
      if (auto err = take(piece)) return err;
      if (answer_.truncated) return finish(false);
    }
    if ((phase_ == Phase::kChunked && chunked_.Done()) || (phase_ == Phase::kLength && left_ == 0)) {
      if (auto err = finish(true)) return err;
    }
  }
  *used = size - data.size();
  return base::Error();
}

base::Error AnswerReader::End(bool clean) {
  if (done_) return base::Error();
  switch (phase_) {
    case Phase::kHead: return clean && pending_.empty() ? base::NewError("EOF") : unexpectedEOF();
    case Phase::kLength: return unexpectedEOF();
    case Phase::kChunked: return chunked_.End();
    case Phase::kUntilClose: return clean ? finish(true) : unexpectedEOF();
  }
  return base::Error();
}

base::Error AnswerReader::startBody(ResponseHead& head) {
  answer_.status = head.status;
  answer_.headers = std::move(head.headers);
  keepAlive_ = head.keepAlive;
  gzip_ = rules_.gzipAsked && AsciiEqualFold(HeaderValue(answer_.headers, "Content-Encoding"), "gzip");
  if (gzip_) gunzip_.emplace();
  switch (head.framing) {
    case Framing::kNone: return finish(true);
    case Framing::kLength:
      phase_ = Phase::kLength;
      left_ = head.length;
      // The length is the server's word: what it makes this call reserve at once is bounded too.
      answer_.body.reserve(std::min<uint64_t>({head.length, rules_.maxBody, kMaxReserve}));
      return head.length == 0 ? finish(true) : base::Error();
    case Framing::kChunked: phase_ = Phase::kChunked; return base::Error();
    case Framing::kUntilClose: phase_ = Phase::kUntilClose; return base::Error();
  }
  return base::Error();
}

base::Error AnswerReader::take(std::string_view data) {
  if (gzip_) return gunzip_->Feed(data, rules_.maxBody, &answer_.body, &answer_.truncated);
  size_t room = rules_.maxBody - answer_.body.size();
  answer_.body.append(data.substr(0, room));
  if (data.size() > room) answer_.truncated = true;
  return base::Error();
}

base::Error AnswerReader::finish(bool complete) {
  if (gzip_) {
    // A body that ends inside a gzip member is cut short; an empty one is an empty body.
    if (!answer_.truncated && gunzip_->InMember()) return unexpectedEOF();
    // The body handed back is the decoded one: its encoding and length no longer apply.
    auto& h = answer_.headers;
    h.erase(std::remove_if(h.begin(), h.end(),
                           [](const Header& f) {
                             return AsciiEqualFold(f.name, "Content-Encoding") ||
                                    AsciiEqualFold(f.name, "Content-Length");
                           }),
            h.end());
  }
  answer_.reusable = complete && !answer_.truncated && keepAlive_;
  done_ = true;
  return base::Error();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace client::http
