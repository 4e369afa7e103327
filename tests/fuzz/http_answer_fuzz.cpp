// Reads arbitrary bytes as the answer of an HTTP server, through the transport's wire layer with no
// socket: the status line and header fields (one longer than the HTTP library holds among them:
// scripts/fuzz.sh lets inputs grow past 64 KiB for this target), interim answers, Content-Length
// and chunked framing (size lines, extensions, trailers), gzip, and the redirect a Location asks for.
//
// Input: one byte of rules (bit 0 the answer to a HEAD, bit 1 gzip asked for, bit 2 a body limit of
// 1000 bytes in place of 32 MiB, bit 3 a stream cut without TLS's close_notify), one byte for the
// size of the pieces the stream comes in (0: all at once), then the answer. The answer is read whole
// and in pieces: the two must end alike, as a reader's outcome may not depend on how the bytes were
// cut. An exception from the libraries under the reader is a finding (it ends the run).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/http/wire.h"
#include "client/url.h"

namespace {

namespace http = client::http;

struct Outcome {
  std::string err;
  size_t used = 0;
  bool done = false;
  http::Answer answer;
};

Outcome read(std::string_view data, size_t piece, const http::AnswerReader::Rules& rules, bool clean) {
  Outcome out;
  http::AnswerReader r(rules);
  while (!data.empty() && !r.Done()) {
    std::string_view in = data.substr(0, piece == 0 ? data.size() : piece);
    size_t used = 0;
    if (auto err = r.Feed(in, &used)) {
      out.err = err.Text();
      if (out.err.empty()) std::abort();
      return out;
    }
    // A reader takes every byte it is given until its answer ends.
    if (used > in.size() || (used < in.size() && !r.Done())) std::abort();
    out.used += used;
    data.remove_prefix(used);
    if (used < in.size()) break;
  }
  if (!r.Done()) {
    if (auto err = r.End(clean)) {
      out.err = err.Text();
      if (out.err.empty()) std::abort();
      return out;
    }
    if (!r.Done()) std::abort();
  }
  out.done = true;
  out.answer = r.Take();
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.err != b.err || a.done != b.done) return false;
  if (!a.done) return true;
  return a.used == b.used && a.answer.status == b.answer.status && a.answer.body == b.answer.body &&
         a.answer.truncated == b.answer.truncated && a.answer.reusable == b.answer.reusable &&
         a.answer.headers.size() == b.answer.headers.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t piece = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  http::AnswerReader::Rules rules;
  rules.head = flags & 1;
  rules.gzipAsked = flags & 2;
  rules.maxBody = flags & 4 ? 1000 : size_t(32) << 20;
  const bool clean = !(flags & 8);

  Outcome whole = read(bytes, 0, rules, clean);
  if (piece != 0 && !same(whole, read(bytes, piece, rules, clean))) std::abort();
  if (!whole.done) return 0;
  // An answer read whole has the three digits of its status line (Go takes any, "010" and "000"
  // included) and no more than the limit.
  const http::Answer& a = whole.answer;
  if (a.status < 0 || a.status > 999) std::abort();
  if (a.body.size() > rules.maxBody) std::abort();
  if (a.truncated && a.reusable) std::abort();
  // Where a redirect would send the next request.
  std::string location = http::HeaderValue(a.headers, "Location");
  if (!location.empty()) {
    static const client::URL base = client::ParseURL("https://api.quillbay.com/v1/servers?page=2").first;
    auto [next, err] = client::ResolveURL(base, location);
    if (!err && client::ParseURL(next).second) std::abort();
  }
  return 0;
}
