// The bytes of HTTP/1.1, with no socket under them: the request head as this client writes it,
// and an answer read from whatever bytes come, in whatever pieces: its head (interim answers
// skipped), its body through its framing (a length, chunks, or the end of the stream) and gzip,
// kept up to a limit. The rules and the words of the errors are those of Go's net/http, with the
// limits below; nothing a server sends grows the memory beyond them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client::http {

// As Go's transport: interim (1xx) answers before the real one are skipped, five at most; a chunk
// line (its size and extensions) is shorter than 4096 bytes, and the trailer after the last chunk
// (read and dropped) fits in 4096 bytes. The answer's head is limited to 1 MiB (Go allows 10 MB),
// its body to what the caller asks for, and what a Content-Length makes a reader reserve at once to
// 32 MiB.
constexpr int kMaxInterim = 5;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailer = 4096;
constexpr uint32_t kMaxHeadBytes = uint32_t(1) << 20;
constexpr uint64_t kMaxReserve = uint64_t(32) << 20;

struct Header {
  std::string name;
  std::string value;
};

// The first value of the named header, names compared ignoring ASCII case; empty when absent.
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name);
bool HasHeader(const std::vector<Header>& headers, std::string_view name);

// A header value may not hold control characters other than horizontal tab (Go's rule): a CR
// or LF would let an outside value add headers or requests of its own.
bool ValidHeaderValue(std::string_view value);

// Go's http.StatusText: the standard reason phrase of a status, empty for an unknown one.
std::string_view StatusText(int code);

// Clears a buffer that held a secret (the API key, a proxy's password) before it is freed.
void Wipe(std::string& s);

// "Basic ..." from a proxy URL's user info (user:password, each still escaped); empty without one.
std::string BasicAuthorization(std::string_view userinfo);

// ---- the request ----

struct RequestHead {
  std::string_view method;
  // The request line's target: the path and query, or the whole URL to a proxy.
  std::string_view target;
  // The Host header.
  std::string_view host;
  // In this order. An empty User-Agent means none, as in Go.
  const std::vector<Header>* headers = nullptr;
  // Empty: none.
  std::string_view proxyAuthorization;
  // The size of the body; absent without one. Like Go, a POST, PUT or PATCH without a body still
  // says Content-Length: 0.
  std::optional<size_t> bodySize;
  // Whether to add Accept-Encoding: gzip (AsksForGzip).
  bool askGzip = false;
};

// As Go's transport: gzip is asked for, and the body handed back decoded, unless the caller
// chose an encoding or a range itself, or the answer has no body (HEAD).
bool AsksForGzip(std::string_view method, const std::vector<Header>& headers);

// The head as it goes on the wire. It may hold the key: the caller wipes it once written.
std::string WriteRequestHead(const RequestHead& r);

// CONNECT host:port, through an HTTP proxy.
std::string WriteConnectHead(std::string_view address, std::string_view proxyAuthorization);

// ---- the answer ----

// How the body after a head is framed.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct ResponseHead {
  int status = 0;
  std::string reason;
  // As received, but for a Content-Length beside Transfer-Encoding: chunked (which wins).
  std::vector<Header> headers;
  Framing framing = Framing::kNone;
  // With kLength: the body's size.
  uint64_t length = 0;
  // Whether the server keeps the connection after this answer.
  bool keepAlive = false;
  // The bytes the head took, its empty line included; 0 while it has not come whole.
  size_t size = 0;
};

// Reads the head at the start of data, with Go's leniency: lines may end with LF alone, the
// status line may lack its reason phrase, and Transfer-Encoding: chunked overrides a
// Content-Length. When the head is not there whole yet, head->size is 0 and there is no error. A
// head past kMaxHeadBytes fails with HeadTooLong(); one that is not HTTP, with the parser's words
// ("bad version"). bodiless: the answer has no body whatever it says (the answer to a HEAD or a
// CONNECT).
base::Error ReadHead(std::string_view data, bool bodiless, ResponseHead* head);

// "net/http: server response headers too long". One error value: compare with IsHeadTooLong.
const base::Error& HeadTooLong();
bool IsHeadTooLong(const base::Error& err);

// A chunked body, read as Go's net/http reads one: each chunk's size line (its extensions ignored)
// must end within kMaxChunkLine bytes, and the trailer, which nobody here reads, within
// kMaxTrailer. It is fed the bytes after the head in any pieces, and keeps what it needs of a line
// cut between two of them.
class ChunkedDecoder {
 public:
  // Reads from the front of in: *used is how many bytes it took (all of in, unless the body ended
  // inside it), and *data the run of body data among them (a view into in; empty when they were
  // all framing). Call again with the rest until Done.
  base::Error Next(std::string_view in, size_t* used, std::string_view* data);
  // Whether the body and its trailer have been read.
  bool Done() const { return state_ == State::kDone; }
  // The error of a stream that ends here.
  base::Error End() const;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailerStart, kTrailer, kDone };
  base::Error endSizeLine();
  base::Error endTrailer(size_t end);

  State state_ = State::kSize;
  // The size line, or the CRLF after the data, or the trailer, so far.
  std::string pending_;
  uint64_t left_ = 0;
};

// gzip decoding into a body, up to a limit. As Go's gzip reader, one member follows another until
// the body ends; an empty body decodes to nothing.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes in onto *out, which never grows past limit: *truncated is set when more would come.
  base::Error Feed(std::string_view in, size_t limit, std::string* out, bool* truncated);
  // Whether the body so far ended inside a member.
  bool InMember() const { return inMember_; }

 private:
  struct Stream;  // zlib's
  std::unique_ptr<Stream> z_;
  bool inMember_ = false;
};

// What an answer brought back.
struct Answer {
  int status = 0;
  // Those of the head; with gzip, without Content-Encoding and Content-Length, which describe the
  // bytes that came and not the decoded body.
  std::vector<Header> headers;
  std::string body;
  // The body was cut at the limit: the rest is left unread.
  bool truncated = false;
  // The body was read to its end and the server keeps the connection: it may carry the next
  // request, if nothing else came after this answer.
  bool reusable = false;
};

// One answer, read from the bytes of its connection as they come: interim answers (100 Continue,
// 103 Early Hints) are skipped, five at most, a 101 Switching Protocols is refused (no request asks
// for an upgrade), and the body goes through its framing and, when gzip was asked for and came, the
// gzip decoder.
class AnswerReader {
 public:
  struct Rules {
    // The answer to a HEAD has no body.
    bool head = false;
    // The request asked for gzip: a gzip body is handed back decoded.
    bool gzipAsked = false;
    // The body is kept up to this many bytes.
    size_t maxBody = size_t(32) << 20;
  };
  explicit AnswerReader(const Rules& rules) : rules_(rules) {}

  // Takes bytes of the stream from the front of data; *used is how many (all of data unless the
  // answer ended inside it). Fails on bytes that cannot be an answer.
  base::Error Feed(std::string_view data, size_t* used);
  // The stream ended after what was fed: cleanly, or (a TLS stream) without its close_notify.
  // The answer ends there when its framing allows it; otherwise the error says what was cut.
  base::Error End(bool clean);
  // The whole answer is read, or its body up to the limit.
  bool Done() const { return done_; }
  // Whether any byte of an answer has come, interim answers included.
  bool Begun() const { return begun_; }

  // The answer, once Done.
  Answer Take() { return std::move(answer_); }

 private:
  enum class Phase { kHead, kLength, kChunked, kUntilClose };
  base::Error startBody(ResponseHead& head);
  base::Error take(std::string_view data);
  base::Error finish(bool complete);

  Rules rules_;
  Phase phase_ = Phase::kHead;
  bool begun_ = false;
  bool done_ = false;
  int interim_ = 0;
  // A head not yet whole.
  std::string pending_;
  bool keepAlive_ = false;
  uint64_t left_ = 0;
  bool gzip_ = false;
  ChunkedDecoder chunked_;
  std::optional<GzipDecoder> gunzip_;
  Answer answer_;
};

}  // namespace client::http
