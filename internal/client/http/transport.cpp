#include "client/http/transport.h"

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "client/http/conn.h"
#include "client/http/dial.h"
#include "client/http/failure.h"
#include "client/http/pool.h"
#include "client/http/stream.h"
#include "client/proxy.h"
#include "client/url.h"

namespace client {

// What one HTTPClient shares among its calls: idle connections and TLS sessions, the proxy
// settings, and the TLS client settings.
struct HTTPClient::State {
  http::Pool pool;
  ProxyRules proxies{ProxySettings::FromEnvironment()};
  http::TLSClient tls;
};

namespace {

using http::Deadline;
using http::Failure;

// One request to one URL, on a connection of the pool or a new one.
class Attempt {
 public:
  Attempt(HTTPClient::State& state, Deadline& d) : state_(state), d_(d) {}

  // Whether any byte of a request went out, in this attempt or an earlier one of the call.
  bool sent = false;

  // One request on the wire. Whatever the libraries under it throw (Beast, Asio, OpenSSL's
  // wrappers, the standard library) ends here as the request's failure, as a lost answer does:
  // the request may have reached the server, so the caller treats its outcome as unknown, and a
  // keyed write is sent again with its key. The connection it used is closed, never reused.
  std::pair<http::Answer, Error> Run(const std::string& method, const URL& url, const std::vector<Header>& headers,
                                     const std::optional<std::string_view>& body, size_t maxBody) {
    try {
      return run(method, url, headers, body, maxBody);
    } catch (const std::exception& e) {
      return {http::Answer{}, fault(std::string("unexpected error in the HTTP client: ") + e.what())};
    } catch (...) {
      return {http::Answer{}, fault("unexpected error in the HTTP client")};
    }
  }

 private:
  Error fault(std::string text) {
    sent = true;
    return http::Fail(std::move(text), {true});
  }

  // A reused connection that turns out to have been closed is replaced once it is known that the
  // server saw nothing.
  std::pair<http::Answer, Error> run(const std::string& method, const URL& url, const std::vector<Header>& headers,
                                     const std::optional<std::string_view>& body, size_t maxBody) {
    auto [proxy, proxyErr] = state_.proxies.For(url);
    if (proxyErr) return {http::Answer{}, proxyErr};
    const URL* via = proxy ? &*proxy : nullptr;
    // Through an http or https proxy, a plain http request names the whole URL; https goes
    // through a CONNECT tunnel, and everything through a SOCKS5 proxy as if it were direct.
    const bool absoluteForm = via != nullptr && via->scheme != "socks5" && url.scheme == "http";
    const std::string key = (proxy ? proxy->scheme + "://" + proxy->userinfo + "@" + proxy->Address() : "") + "|" +
                            url.scheme + "://" + url.Address();
    // Go repeats a request on a fresh connection only when repeating it is harmless: a GET or
    // HEAD, or a write that carries an idempotency key.
    const bool replayable = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
                            http::HasHeader(headers, "Idempotency-Key") ||
                            http::HasHeader(headers, "X-Idempotency-Key");
    const http::Conn::Request request{method, &url, absoluteForm ? via : nullptr, &headers, body, maxBody};
    for (;;) {
      std::shared_ptr<http::Conn> conn = state_.pool.Take(key);
      const bool reused = conn != nullptr;
      if (!conn) conn = std::make_shared<http::Conn>();
      Context::Registration wake = conn->WakeOnDone(d_.ctx());
      if (!reused) {
        if (auto err = conn->Dial(d_, {&url, via, &state_.tls, &state_.pool, key})) return {http::Answer{}, err};
      }
      auto [answer, err] = conn->Exchange(d_, request);
      wake.Reset();
      if (err) {
        conn->Close();
        const Failure::Facts facts = http::FactsOf(err);
        sent = sent || facts.sent;
        if (reused && facts.unanswered && replayable && !d_.Over()) continue;
        return {http::Answer{}, err};
      }
      sent = true;
      if (answer.reusable) {
        state_.pool.Give(key, std::move(conn));
      } else {
        conn->Retire();
      }
      return {std::move(answer), Error()};
    }
  }

  HTTPClient::State& state_;
  Deadline& d_;
};

}  // namespace

HTTPClient::HTTPClient() : state_(std::make_shared<State>()) {}

HTTPClient::~HTTPClient() = default;

std::string HTTPResponse::Get(std::string_view name) const { return http::HeaderValue(headers, name); }

std::pair<HTTPResponse, Error> HTTPClient::Send(const Context& ctx, const HTTPRequest& req) const {
  for (const auto& h : req.headers) {
    if (!ValidHeaderValue(h.value)) {
      return {HTTPResponse{}, base::MakeError<Failure>("", InvalidHeaderError(h.name), Failure::Facts{})};
    }
  }
  if (ctx.Done()) {
    return {HTTPResponse{},
            base::MakeError<Failure>(http::RequestPrefix(req.method, req.url), ctx.Err(), Failure::Facts{})};
  }

  Deadline d(ctx, Timeout);
  Attempt attempt(*state_, d);
  std::string method = req.method;
  std::string url = req.url;
  std::vector<Header> headers = req.headers;
  std::optional<std::string_view> body = req.body;
  // The error of the call: its text (then its cause's), and whether any of it went out.
  auto fail = [&](std::string text, Error cause = Error()) {
    return std::make_pair(HTTPResponse{}, base::MakeError<Failure>(std::move(text), std::move(cause),
                                                                   Failure::Facts{attempt.sent, false}));
  };
  std::pair<HTTPResponse, Error> out;
  for (int hops = 0;; ++hops) {
    const std::string pre = http::RequestPrefix(method, url);
    if (d.Expired()) {
      out = fail(pre + d.TimeoutText());
      break;
    }
    auto [parsed, parseErr] = ParseURL(url);
    if (parseErr) {
      out = fail(pre + "the address cannot be read");
      break;
    }
    if (parsed.scheme != "http" && parsed.scheme != "https") {
      out = fail(pre + "unsupported protocol scheme \"" + parsed.scheme + "\"");
      break;
    }
    auto [answer, err] = attempt.Run(method, parsed, headers, body, req.maxBodyBytes);
    if (err) {
      // A cancelled context keeps its own error inside, so that callers can tell it apart.
      out = d.Canceled() ? fail(pre, ctx.Err()) : fail(pre + err.Text());
      break;
    }
    http::NextRequest next = http::Redirect({req.method, req.url, method, url, hops}, answer.status,
                                            http::HeaderValue(answer.headers, "Location"));
    if (next.refused) {
      out = fail("", next.refused);
      break;
    }
    if (!next.follow) {
      out.first.status = answer.status;
      out.first.headers = std::move(answer.headers);
      out.first.body = std::move(answer.body);
      out.first.truncated = answer.truncated;
      break;
    }
    method = std::move(next.method);
    if (!next.keepBody) body.reset();
    // Once dropped, the key stays away, even when a later redirect leads back to the first
    // origin (as Go does since it mended CVE-2024-45336).
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](Header& h) {
                                   bool drop =
                                       (base::AsciiEqualFold(h.name, "Authorization") && !next.keepAuthorization) ||
                                       (base::AsciiEqualFold(h.name, "Content-Type") && !body);
                                   if (drop) http::Wipe(h.value);
                                   return drop;
                                 }),
                  headers.end());
    url = std::move(next.url);
  }
  for (auto& h : headers) http::Wipe(h.value);
  return out;
}

Error InvalidHeaderError(std::string_view name) {
  return base::NewError("Quillbay API: invalid header field value for \"" + std::string(name) + "\"");
}

}  // namespace client
