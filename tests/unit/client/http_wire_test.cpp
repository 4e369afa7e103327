// The bytes of HTTP, with no socket: the request head, the answer's head, chunks, gzip and whole
// answers, each a table. Every answer and every chunked body is also fed at each split point and a
// byte at a time: what a reader makes of bytes must not depend on how they were cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/gzip.h"
#include "client/http/wire.h"

namespace {

namespace http = client::http;
using testgzip::Gzip;

TEST(WireRequest, TheHeadIsWrittenAsGoWritesIt) {
  const std::vector<http::Header> key = {{"Authorization", "Bearer k"}, {"Accept", "application/json"}};
  const std::vector<http::Header> emptyAgent = {{"User-Agent", ""}, {"X-A", ""}};
  const std::vector<http::Header> agent = {{"user-agent", "tf/1"}};
  struct Case {
    std::string name;
    http::RequestHead head;
    std::string want;
  } cases[] = {
      {"Get",
       {"GET", "/v1/x?a=1", "api:8443", &key, "", std::nullopt, true},
       "GET /v1/x?a=1 HTTP/1.1\r\nHost: api:8443\r\nAuthorization: Bearer k\r\nAccept: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      // An empty User-Agent means none; another empty header goes as it is.
      {"EmptyUserAgent",
       {"GET", "/", "h", &emptyAgent, "", std::nullopt, false},
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: \r\n\r\n"},
      {"UserAgent",
       {"GET", "/", "h", &agent, "", std::nullopt, false},
       "GET / HTTP/1.1\r\nHost: h\r\nuser-agent: tf/1\r\n\r\n"},
      {"PostWithBody",
       {"POST", "/", "h", nullptr, "", 7, false},
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n"},
      // A POST, PUT or PATCH without a body still says its length; other methods do not.
      {"PostWithoutBody",
       {"POST", "/", "h", nullptr, "", std::nullopt, false},
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"PutWithoutBody",
       {"PUT", "/", "h", nullptr, "", std::nullopt, false},
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"PatchWithoutBody",
       {"PATCH", "/", "h", nullptr, "", std::nullopt, false},
       "PATCH / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"DeleteWithoutBody",
       {"DELETE", "/", "h", nullptr, "", std::nullopt, false},
       "DELETE / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"ThroughAProxy",
       {"GET", "http://h:8080/v1/x", "h:8080", nullptr, "Basic dTpw", std::nullopt, false},
       "GET http://h:8080/v1/x HTTP/1.1\r\nHost: h:8080\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(http::WriteRequestHead(tc.head), tc.want);
  }
  EXPECT_EQ(http::WriteConnectHead("api:443", "Basic dTpw"),
            "CONNECT api:443 HTTP/1.1\r\nHost: api:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(http::WriteConnectHead("[::1]:443", ""), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(WireRequest, GzipIsAskedForUnlessTheCallerChoseOrThereIsNoBody) {
  struct Case {
    std::string method;
    std::vector<http::Header> headers;
    bool asks;
  } cases[] = {
      {"GET", {}, true},
      {"POST", {{"Content-Type", "application/json"}}, true},
      {"HEAD", {}, false},
      {"GET", {{"accept-encoding", "identity"}}, false},
      {"GET", {{"Range", "bytes=0-1"}}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::AsksForGzip(tc.method, tc.headers), tc.asks) << tc.method;
}

TEST(WireRequest, ProxyCredentialsAreUnescapedThenEncoded) {
  struct Case {
    std::string userinfo, want;
  } cases[] = {
      // base64("user@corp:p:ss")
      {"user%40corp:p%3Ass", "Basic dXNlckBjb3JwOnA6c3M="},
      // base64("user:")
      {"user", "Basic dXNlcjo="},
      // A part that cannot be unescaped goes as written: base64("u:p%zz")
      {"u:p%zz", "Basic dTpwJXp6"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::BasicAuthorization(tc.userinfo), tc.want) << tc.userinfo;
}

// ---- the answer's head ----

TEST(WireHead, IsReadWithGosLeniency) {
  struct Case {
    std::string name, bytes;
    bool bodiless;
    int status;
    std::string reason;
    http::Framing framing;
    uint64_t length;
    bool keepAlive;
    std::vector<std::string> headers;
  } cases[] = {
      {"Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kLength,
       5,
       true,
       {"Content-Length: 5"}},
      {"LengthZero",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kNone,
       0,
       true,
       {"Content-Length: 0"}},
      {"NoLengthUntilClose", "HTTP/1.1 200 OK\r\n\r\n", false, 200, "OK", http::Framing::kUntilClose, 0, false, {}},
      {"BareLineFeeds",
       "HTTP/1.1 201 Created\nX-A:  1 \nContent-Length: 2\n\n",
       false,
       201,
       "Created",
       http::Framing::kLength,
       2,
       true,
       {"X-A: 1", "Content-Length: 2"}},
      // Without its reason phrase, a status has the standard one.
      {"NoReasonPhrase",
       "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\n",
       false,
       404,
       "Not Found",
       http::Framing::kLength,
       1,
       true,
       {"Content-Length: 1"}},
      // Chunked wins over a Content-Length, which goes.
      {"ChunkedAndLength",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kChunked,
       0,
       true,
       {"Transfer-Encoding: chunked"}},
      {"Http10",
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kLength,
       1,
       false,
       {"Content-Length: 1"}},
      {"Http10KeepAlive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kLength,
       1,
       true,
       {"Connection: keep-alive", "Content-Length: 1"}},
      {"Close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",
       false,
       200,
       "OK",
       http::Framing::kLength,
       1,
       false,
       {"Connection: close", "Content-Length: 1"}},
      {"NoContent",
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
       false,
       204,
       "No Content",
       http::Framing::kNone,
       0,
       true,
       {"Content-Length: 9"}},
      {"NotModified",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       false,
       304,
       "Not Modified",
       http::Framing::kNone,
       0,
       true,
       {"Content-Length: 9"}},
      // The answer to a HEAD or a CONNECT: no body, whatever the head says.
      {"Bodiless",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 99999999999\r\n\r\n",
       true,
       407,
       "Proxy Authentication Required",
       http::Framing::kNone,
       0,
       true,
       {"Content-Length: 99999999999"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Bytes after the head are not the head's.
    const std::string data = tc.bytes + "BODY";
    http::ResponseHead head;
    base::Error err = http::ReadHead(data, tc.bodiless, &head);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(head.size, tc.bytes.size());
    EXPECT_EQ(head.status, tc.status);
    EXPECT_EQ(head.reason, tc.reason);
    EXPECT_EQ(head.framing, tc.framing);
    EXPECT_EQ(head.length, tc.length);
    EXPECT_EQ(head.keepAlive, tc.keepAlive);
    std::vector<std::string> fields;
    for (const auto& h : head.headers) fields.push_back(h.name + ": " + h.value);
    EXPECT_EQ(fields, tc.headers);
    // Any shorter prefix is a head that has not come whole.
    for (size_t n : {size_t(0), size_t(1), tc.bytes.size() / 2, tc.bytes.size() - 1}) {
      http::ResponseHead part;
      EXPECT_FALSE(http::ReadHead(std::string_view(tc.bytes).substr(0, n), tc.bodiless, &part));
      EXPECT_EQ(part.size, 0u);
    }
  }
}

TEST(WireHead, WhatCannotBeReadOrHeldFails) {
  const std::string tooLong = "net/http: server response headers too long";
  std::string filler;
  for (int i = 0; i < 1100; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(950, 'y') + "\r\n";
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "bad version"},
      {"StatusNotANumber", "HTTP/1.1 abc OK\r\n\r\n", "bad status"},
      {"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "multiple Content-Length"},
      {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"FieldWithoutColon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "bad field"},
      // Beast holds a field of 64 KiB less 2 bytes at most.
      {"FieldAtTheLimit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65533, 'v') + "\r\n\r\n", ""},
      {"FieldOneByteOver", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n", tooLong},
      {"NameTooLong", "HTTP/1.1 200 OK\r\nX-" + std::string(70000, 'n') + ": 1\r\n\r\n", tooLong},
      {"HeadOverAMiB", "HTTP/1.1 200 OK\r\n" + filler + "\r\n", tooLong},
      // Not whole yet, but already past the limit.
      {"EndlessHead", "HTTP/1.1 200 OK\r\n" + filler, tooLong},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::ResponseHead head;
    base::Error err = http::ReadHead(tc.bytes, false, &head);
    EXPECT_EQ(err.Text(), tc.err);
    EXPECT_EQ(http::IsHeadTooLong(err), tc.err == tooLong);
  }
}

// ---- chunks ----

struct Decoded {
  std::string data, err, end;
  size_t used = 0;
  bool done = false;
};

// The body fed in the given pieces; end: the error of a stream that ends after them.
Decoded decodeChunked(const std::vector<std::string_view>& pieces) {
  Decoded out;
  http::ChunkedDecoder d;
  for (std::string_view in : pieces) {
    while (!in.empty() && !d.Done()) {
      size_t used = 0;
      std::string_view data;
      if (auto err = d.Next(in, &used, &data)) {
        out.err = err.Text();
        return out;
      }
      EXPECT_GT(used, 0u);
      out.data.append(data);
      out.used += used;
      in.remove_prefix(used);
    }
  }
  out.done = d.Done();
  out.end = d.End().Text();
  return out;
}

// Every way of cutting bytes in two, and a byte at a time.
std::vector<std::vector<std::string_view>> cuts(std::string_view bytes) {
  std::vector<std::vector<std::string_view>> all = {{bytes}};
  for (size_t at = 1; at < bytes.size(); ++at) all.push_back({bytes.substr(0, at), bytes.substr(at)});
  std::vector<std::string_view> single;
  for (size_t at = 0; at < bytes.size(); ++at) single.push_back(bytes.substr(at, 1));
  all.push_back(single);
  return all;
}

TEST(WireChunked, DecodesAsGoDoesHoweverTheBytesAreCut) {
  const std::string ext4091 = "4;" + std::string(4091, 'e') + "\r\nWiki\r\n0\r\n\r\n";
  const std::string ext4092 = "4;" + std::string(4092, 'e') + "\r\nWiki\r\n0\r\n\r\n";
  const std::string trailer4096 = "0\r\nX-T: " + std::string(4087, 't') + "\r\n\r\n";
  const std::string trailer4097 = "0\r\nX-T: " + std::string(4088, 't') + "\r\n\r\n";
  struct Case {
    std::string name, bytes, data, err;
    // With no error: whether the body ended, and the error of a stream that ends after the bytes.
    bool done;
    std::string end;
  } cases[] = {
      {"TwoChunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia", "", true, ""},
      {"Extensions", "4;name=value;q=\"a b\"\r\nWiki\r\n0;last\r\n\r\n", "Wiki", "", true, ""},
      {"SizeWithTrailingSpace", "4 \t\r\nWiki\r\n0\r\n\r\n", "Wiki", "", true, ""},
      {"SizeLineWithBareLineFeed", "4\nWiki\r\n0\n\r\n", "Wiki", "", true, ""},
      {"SixteenDigits", "0000000000000004\r\nWiki\r\n0\r\n\r\n", "Wiki", "", true, ""},
      {"UpperCaseHex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", "", true, ""},
      {"EmptySizeLineEndsTheBody", "4\r\nWiki\r\n\r\n\r\n", "Wiki", "", true, ""},
      {"Trailer", "4\r\nWiki\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "Wiki", "", true, ""},
      {"TrailerContinuationLine", "0\r\nX-A: 1\r\n more\r\n\r\n", "", "", true, ""},
      {"ExtensionOf4091Bytes", ext4091, "Wiki", "", true, ""},
      {"TrailerOf4096Bytes", trailer4096, "", "", true, ""},
      {"SizeWithLeadingSpace", " 4\r\nWiki\r\n0\r\n\r\n", "", "invalid byte in chunk length", false, ""},
      {"SizeNotHex", "zz\r\nWiki\r\n", "", "invalid byte in chunk length", false, ""},
      {"SeventeenDigits", "10000000000000000\r\nx", "", "http chunk length too large", false, ""},
      {"NoCRLFAfterData", "4\r\nWikiXX0\r\n\r\n", "Wiki", "malformed chunked encoding", false, ""},
      {"ExtensionOf4092Bytes", ext4092, "", "header line too long", false, ""},
      // A line that long is refused as soon as it is there, not at the end of the stream.
      {"ExtensionOf4092BytesThenTheEnd", ext4092.substr(0, 4095), "", "header line too long", false, ""},
      {"TrailerOf4097Bytes", trailer4097, "", "http: suspiciously long trailer after chunked body", false, ""},
      {"TrailerLineWithoutColon", "0\r\nNoColon\r\n\r\n", "", "malformed MIME header line: NoColon", false, ""},
      // Cut short: what the end of the stream there means.
      {"Nothing", "", "", "", false, "unexpected EOF"},
      {"InASizeLine", "4", "", "", false, "unexpected EOF"},
      {"InAChunk", "4\r\nWi", "Wi", "", false, "unexpected EOF"},
      {"BeforeTheCRLFAfterData", "4\r\nWiki\r", "Wiki", "", false, "unexpected EOF"},
      {"BeforeTheTrailer", "4\r\nWiki\r\n0\r\n", "Wiki", "", false, "http: unexpected EOF reading trailer"},
      {"InTheTrailersFirstBytes", "0\r\nX", "", "", false, "http: unexpected EOF reading trailer"},
      {"InTheTrailer", "0\r\nX-A: 1\r\n", "", "", false, "http: suspiciously long trailer after chunked body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& pieces : cuts(tc.bytes)) {
      SCOPED_TRACE("pieces: " + std::to_string(pieces.size()) + ", first " +
                   std::to_string(pieces.empty() ? 0 : pieces[0].size()));
      Decoded got = decodeChunked(pieces);
      EXPECT_EQ(got.err, tc.err);
      if (!tc.err.empty()) continue;
      EXPECT_EQ(got.data, tc.data);
      EXPECT_EQ(got.done, tc.done);
      EXPECT_EQ(got.end, tc.end);
      if (tc.done) {
        EXPECT_EQ(got.used, tc.bytes.size());
      }
      if (HasFailure()) return;
    }
  }
}

TEST(WireChunked, BytesAfterTheBodyAreLeft) {
  for (std::string body : {"4\r\nWiki\r\n0\r\n\r\n", "4\r\nWiki\r\n0\r\nX-A: 1\r\n\r\n"}) {
    Decoded got = decodeChunked({body + "HTTP/1.1 200 OK\r\n"});
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.used, body.size());
  }
}

// ---- whole answers ----

struct Read {
  int status = 0;
  std::string body, err, headers;
  bool truncated = false, reusable = false, done = false;
  size_t used = 0;
};

// An answer fed in pieces; then, if it is not done, the end of the stream (clean or not).
Read readAnswer(const std::vector<std::string_view>& pieces, http::AnswerReader::Rules rules, bool clean = true) {
  Read out;
  http::AnswerReader r(rules);
  for (std::string_view in : pieces) {
    if (r.Done()) break;
    size_t used = 0;
    if (auto err = r.Feed(in, &used)) {
      out.err = err.Text();
      return out;
    }
    out.used += used;
  }
  if (!r.Done()) {
    if (auto err = r.End(clean)) {
      out.err = err.Text();
      return out;
    }
  }
  out.done = r.Done();
  http::Answer a = r.Take();
  out.status = a.status;
  out.body = a.body;
  out.truncated = a.truncated;
  out.reusable = a.reusable;
  for (const auto& h : a.headers) out.headers += (out.headers.empty() ? "" : ", ") + h.name;
  return out;
}

std::string answer(const std::string& body, const std::string& fields = "", int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(WireAnswer, IsReadWholeHoweverTheBytesAreCut) {
  const std::string gz = Gzip("hello gzip");
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string gzChunked = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ce = "Content-Encoding: gzip\r\n";
  const http::AnswerReader::Rules get{false, true, 1000}, head{true, false, 1000}, small{false, true, 5},
      plain{false, false, 1000};
  struct Case {
    std::string name, bytes;
    http::AnswerReader::Rules rules;
    int status;
    std::string body, headers;
    bool truncated, reusable;
    std::string err;
  } cases[] = {
      {"Length", answer("hello"), get, 200, "hello", "Content-Length", false, true, ""},
      {"Continue", "HTTP/1.1 100 Continue\r\n\r\n" + answer("ok"), get, 200, "ok", "Content-Length", false, true, ""},
      {"EarlyHints", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + answer("ok"), get, 200, "ok", "Content-Length",
       false, true, ""},
      {"FiveInterim",
       std::string("HTTP/1.1 100 Continue\r\n\r\n") + "HTTP/1.1 100 Continue\r\n\r\n" +
           "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" +
           answer("ok"),
       get, 200, "ok", "Content-Length", false, true, ""},
      {"SixInterim",
       std::string("HTTP/1.1 100 Continue\r\n\r\n") + "HTTP/1.1 100 Continue\r\n\r\n" +
           "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" +
           "HTTP/1.1 100 Continue\r\n\r\n" + answer("ok"),
       get, 0, "", "", false, false, "net/http: too many 1xx informational responses"},
      {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", get, 204, "", "", false, true, ""},
      // A 101 is no answer to a request that asked for no upgrade, and no interim answer either.
      {"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", get, 0, "", "", false, false,
       "101 Switching Protocols to a request that asked for no upgrade"},
      {"SwitchingProtocolsWithUpgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframes", get, 0, "", "",
       false, false, "101 Switching Protocols to a request that asked for no upgrade"},
      {"SwitchingProtocolsAfterContinue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n", get,
       0, "", "", false, false, "101 Switching Protocols to a request that asked for no upgrade"},
      {"Head", answer("hello"), head, 200, "", "Content-Length", false, true, ""},
      {"Chunked", chunked + "4\r\nWiki\r\n0\r\n\r\n", get, 200, "Wiki", "Transfer-Encoding", false, true, ""},
      {"UntilClose", "HTTP/1.0 200 OK\r\n\r\nto the end", get, 200, "to the end", "", false, false, ""},
      {"ConnectionClose", answer("ok", "Connection: close\r\n"), get, 200, "ok", "Connection, Content-Length", false,
       false, ""},
      {"CutAtTheLimit", answer("hello world"), small, 200, "hello", "Content-Length", true, false, ""},
      {"ChunkedCutAtTheLimit", chunked + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", small, 200, "Wikip",
       "Transfer-Encoding", true, false, ""},
      {"ExactlyTheLimit", answer("hello"), small, 200, "hello", "Content-Length", false, true, ""},
      {"ShorterThanAnnounced", answer("hello").substr(0, answer("hello").size() - 2), get, 0, "", "", false, false,
       "unexpected EOF"},
      {"Malformed", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", get, 0, "", "", false, false,
       "malformed HTTP response"},
      // gzip: decoded when asked for, the limit counting decoded bytes; left alone otherwise.
      {"Gzip", answer(gz, ce), get, 200, "hello gzip", "", false, true, ""},
      {"GzipUpperCase", answer(gz, "Content-Encoding: GZIP\r\n"), get, 200, "hello gzip", "", false, true, ""},
      {"GzipNotAsked", answer(gz, ce), plain, 200, gz, "Content-Encoding, Content-Length", false, true, ""},
      {"XGzipIsLeftAlone", answer(gz, "Content-Encoding: x-gzip\r\n"), get, 200, gz, "Content-Encoding, Content-Length",
       false, true, ""},
      {"GzipChunked",
       gzChunked + "5\r\n" + gz.substr(0, 5) + "\r\n" +
           [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zx", gz.size() - 5);
             return std::string(size);
           }() +
           "\r\n" + gz.substr(5) + "\r\n0\r\n\r\n",
       get, 200, "hello gzip", "Transfer-Encoding", false, true, ""},
      {"GzipTwoMembers", answer(Gzip("ab") + Gzip("cd"), ce), get, 200, "abcd", "", false, true, ""},
      {"GzipCutAtTheLimit", answer(gz, ce), small, 200, "hello", "", true, false, ""},
      {"GzipEmpty", answer("", ce), get, 200, "", "", false, true, ""},
      {"Gzip204", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", get, 204, "", "", false, true, ""},
      {"GzipTruncated", answer(gz.substr(0, gz.size() - 3), ce), get, 0, "", "", false, false, "unexpected EOF"},
      {"GzipTrailingGarbage", answer(gz + "garbage!!!", ce), get, 0, "", "", false, false, "gzip: invalid header"},
      {"GzipBadChecksum", answer(gz.substr(0, gz.size() - 8) + std::string(4, '\0') + gz.substr(gz.size() - 4), ce),
       get, 0, "", "", false, false, "gzip: invalid checksum"},
      {"NotGzip", answer("plain text", ce), get, 0, "", "", false, false, "gzip: invalid header"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& pieces : cuts(tc.bytes)) {
      SCOPED_TRACE("pieces: " + std::to_string(pieces.size()) + ", first " + std::to_string(pieces[0].size()));
      Read got = readAnswer(pieces, tc.rules);
      EXPECT_EQ(got.err, tc.err);
      if (tc.err.empty()) {
        EXPECT_TRUE(got.done);
        EXPECT_EQ(got.status, tc.status);
        EXPECT_EQ(got.body, tc.body);
        EXPECT_EQ(got.headers, tc.headers);
        EXPECT_EQ(got.truncated, tc.truncated);
        EXPECT_EQ(got.reusable, tc.reusable);
      }
      if (HasFailure()) return;
    }
  }
}

TEST(WireAnswer, BytesAfterTheAnswerAreLeftToItsConnection) {
  const http::AnswerReader::Rules get{false, true, 1000};
  for (std::string first : {answer("ok"), std::string("HTTP/1.1 204 No Content\r\n\r\n")}) {
    SCOPED_TRACE(first);
    Read got = readAnswer({first + "HTTP/1.1 200 OK\r\n"}, get);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.used, first.size());
  }
}

// The end of the stream, cleanly or (TLS without close_notify) not, at each point of an answer.
TEST(WireAnswer, TheEndOfTheStreamSaysWhatWasCut) {
  const http::AnswerReader::Rules get{false, true, 1000};
  struct Case {
    std::string name, bytes, clean, unclean;
  } cases[] = {
      {"BeforeAnything", "", "EOF", "unexpected EOF"},
      {"AfterAnInterimAnswer", "HTTP/1.1 100 Continue\r\n\r\n", "EOF", "unexpected EOF"},
      {"InTheStatusLine", "HTTP/1.1 20", "unexpected EOF", "unexpected EOF"},
      {"InTheHead", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF", "unexpected EOF"},
      {"InALengthBody", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "unexpected EOF", "unexpected EOF"},
      {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nall", "", "unexpected EOF"},
      {"InAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", "unexpected EOF", "unexpected EOF"},
      {"BeforeTheTrailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       "http: unexpected EOF reading trailer", "http: unexpected EOF reading trailer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(readAnswer({tc.bytes}, get, true).err, tc.clean);
    EXPECT_EQ(readAnswer({tc.bytes}, get, false).err, tc.unclean);
  }
  http::AnswerReader r(get);
  EXPECT_FALSE(r.Begun());
  size_t used = 0;
  ASSERT_FALSE(r.Feed("H", &used));
  EXPECT_TRUE(r.Begun());
}

}  // namespace
