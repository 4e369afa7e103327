#include "client/client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"
#include "client/http/failure.h"
#include "quillbay/build_settings.h"

namespace client {
namespace {

using nlohmann::json;

constexpr std::string_view kBrand = "Quillbay";
constexpr size_t kMaxBodyBytes = 33554432;
constexpr Duration kMaxWait = std::chrono::seconds(60);
constexpr Duration kPollInterval = std::chrono::seconds(10);
constexpr int64_t kPerPage = 100;
constexpr int64_t kMaxPages = 1000;

std::string brand() { return std::string(kBrand); }

// Go refuses to encode NaN and infinities; nlohmann would quietly write null instead.
Error unsupportedNumber(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return base::NewError("json: unsupported value: NaN");
      if (std::isinf(d))
        return base::NewError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return Error();
    }
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& item : v) {
        if (auto err = unsupportedNumber(item)) return err;
      }
      return Error();
    default: return Error();
  }
}

std::pair<std::string, Error> encodeBody(const json& body) {
  if (auto err = unsupportedNumber(body)) return {std::string(), err};
  // Invalid UTF-8 in a text becomes U+FFFD, as Go's encoder does.
  return {body.dump(-1, ' ', false, json::error_handler_t::replace), Error()};
}

Duration secondsSaturated(int64_t n) {
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  if (n > kMax) n = kMax;
  if (n < -kMax) n = -kMax;
  return std::chrono::seconds(n);
}

bool queryUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void queryEscape(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (queryUnreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// The parts of a response body that could be read. A body that is not JSON at all gives none;
// a value of the wrong kind spoils only its own part, as with Go's decoder.
struct Envelope {
  bool failed = false;
  std::optional<json> data;
  std::optional<json> meta;
  bool hasError = false;
  std::string code, message, correlationID;
  std::optional<json> details;
};

void readErrorField(Envelope& env, const json::object_t& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  decode::State st;
  decode::read(st, it->second, out, decode::Path{});
  if (st.err) env.failed = true;
}

// Go's decoder refuses documents nested more than 10000 levels deep. nlohmann's parser takes any
// depth, but copying or printing a raw value (an action's result) recurses once per level, and
// a few thousand levels already exhaust a thread's stack; no answer of the API comes near this.
constexpr size_t kMaxNesting = 1000;

// Whether the JSON text opens more arrays and objects at once than kMaxNesting. A scan of the
// text, so that nothing recursive ever sees such a document.
bool nestedTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The body is read and then let go; a target that asks for it sees it first.
Envelope readEnvelope(std::string& body, const Target* target) {
  Envelope env;
  if (body.empty()) return env;
  if (nestedTooDeep(body)) {
    std::string().swap(body);
    env.failed = true;
    return env;
  }
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    // Go reads bytes that are not UTF-8 inside a string as U+FFFD instead of refusing the answer.
    std::string fixed = base::ValidUTF8(body);
    if (fixed != body) doc = json::parse(fixed, nullptr, false);
  }
  if (target && doc.is_object()) target->SeeBody(body);
  // The text is no longer needed: only one copy of a page is held at a time.
  std::string().swap(body);
  if (doc.is_discarded()) {
    env.failed = true;
    return env;
  }
  if (doc.is_null()) return env;
  if (!doc.is_object()) {
    env.failed = true;
    return env;
  }
  auto& obj = doc.get_ref<json::object_t&>();
  if (auto it = obj.find("data"); it != obj.end()) env.data = std::move(it->second);
  if (auto it = obj.find("meta"); it != obj.end()) env.meta = std::move(it->second);
  if (auto it = obj.find("error"); it != obj.end()) {
    json& e = it->second;
    if (e.is_object()) {
      env.hasError = true;
      auto& eo = e.get_ref<json::object_t&>();
      readErrorField(env, eo, "code", env.code);
      readErrorField(env, eo, "message", env.message);
      readErrorField(env, eo, "correlation_id", env.correlationID);
      if (auto d = eo.find("details"); d != eo.end()) {
        if (d->second.is_object()) {
          env.details = std::move(d->second);
        } else if (!d->second.is_null()) {
          env.failed = true;
        }
      }
    } else if (!e.is_null()) {
      env.failed = true;
    }
  }
  return env;
}

// Each field on its own: a page number of the wrong kind does not hide total_pages.
Meta readMeta(const json& j) {
  Meta m;
  if (!j.is_object()) return m;
  auto field = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    decode::State st;
    decode::read(st, *it, out, decode::Path{});
  };
  field("page", m.Page);
  field("per_page", m.PerPage);
  field("total", m.Total);
  field("total_pages", m.TotalPages);
  return m;
}

// The wait before the given attempt (1 or more): the API's Retry-After of the attempt before it,
// else 2 to the power attempt - 1 seconds; at most kMaxWait.
Duration backoff(int attempt, Duration retryAfter) {
  Duration wait = retryAfter > Duration::zero()
                      ? retryAfter
                      : Duration(std::chrono::seconds(int64_t(1) << std::min(std::max(attempt - 1, 0), 30)));
  return std::min(wait, kMaxWait);
}

std::string base36(uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      queryEscape(out, key);
      out += '=';
      queryEscape(out, value);
    }
  }
  return out;
}

std::string APIError::Error() const {
  std::string text;
  if (Code == "rate_limited") {
    text = "too many requests, the API asked to wait";
    if (RetryAfter > Duration::zero()) {
      text += " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(RetryAfter).count()) + " seconds";
    }
  } else if (Code == "unauthorized") {
    text = "the API key is missing, not valid, revoked or expired. Check the key or create another one in QuillDesk";
  } else if (Code == "insufficient_scope") {
    text = "the API key does not have the permission this operation needs: " + Message;
  } else if (Code == "insufficient_credit") {
    text = "the account does not have enough credit, nothing was charged";
    if (Details && Details->is_object()) {
      auto it = Details->find("add_funds_url");
      if (it != Details->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        text += ". Add funds at " + it->get<std::string>() + " and run again";
      }
    }
  } else if (Code == "account_email_domain") {
    text = "this change touches the mail of the domain of the account email and must be made in QuillDesk";
  } else if (Code == "spending_limit_exceeded") {
    text = "the operation goes over the spending limit of the API key, nothing was charged";
  } else {
    text = Message;
  }
  std::string reason = Reason();
  if (!reason.empty() && Code != "account_email_domain") text += " (reason: " + reason + ")";
  std::string out = brand() + " API error " + std::to_string(Status) + " " + Code + ": " + text;
  if (!CorrelationID.empty()) out += " [correlation_id " + CorrelationID + "]";
  return out;
}

std::string APIError::Reason() const {
  if (!Details || !Details->is_object()) return std::string();
  auto it = Details->find("reason");
  if (it == Details->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

bool HasCode(const Error& err, std::string_view code) {
  const APIError* api = err.As<APIError>();
  return api != nullptr && (api->Code == code || api->Reason() == code);
}

bool IsNotFound(const Error& err) {
  const APIError* api = err.As<APIError>();
  return api != nullptr && api->Status == 404;
}

bool OutcomeUnknown(const Error& err) {
  if (!err) return false;
  // The transport knows whether any of the request went out, cancelled or not.
  if (const auto* failure = err.As<http::Failure>()) return failure->facts().sent;
  if (base::IsCanceled(err)) return false;
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return true;
  return api->Status >= 500 || api->Code == "idempotency_conflict";
}

std::string NewIdempotencyKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base36(uint64_t(ns.count()));
}

std::shared_ptr<Client> New(std::string baseURL, std::string apiKey, std::string userAgent) {
  auto c = std::make_shared<Client>();
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c->BaseURL = std::move(baseURL);
  c->APIKey = std::move(apiKey);
  c->UserAgent = std::move(userAgent);
  c->HTTP = std::make_shared<HTTPClient>();
  c->HTTP->Timeout = std::chrono::seconds(settings::kRequestTimeoutSeconds);
  c->MaxRetries = 4;
  c->pace = std::make_shared<Pace>();
  c->availabilityPace = std::make_shared<Pace>();
  c->zones = std::make_shared<ZoneReader>();
  c->writes = std::make_shared<ZoneWrites>();
  return c;
}

std::pair<Result, Error> Client::Do(const Context& ctx, const std::string& method, const std::string& path,
                                    const Query& query, const std::optional<nlohmann::json>& body,
                                    const std::string& idempotencyKey, const Target& target) const {
  return doWith({}, ctx, method, path, query, body, idempotencyKey, target);
}

std::pair<Result, Error> Client::doWith(const CallOptions& opts, const Context& ctx, const std::string& method,
                                        const std::string& path, const Query& query,
                                        const std::optional<nlohmann::json>& body, const std::string& idempotencyKey,
                                        const Target& target) const {
  Pace* const own = opts.own;
  std::optional<std::string> encoded;
  if (body) {
    auto [bytes, err] = encodeBody(*body);
    if (err) return {Result{}, err};
    encoded = std::move(bytes);
  }
  std::string url = BaseURL + path;
  if (!query.empty()) url += "?" + EncodeQuery(query);
  const bool repeatable = method != "POST" || !idempotencyKey.empty();

  // A line break in a value that came from outside could add headers of its own. No attempt
  // can fix that, so it is refused before the first one rather than retried.
  if (!ValidHeaderValue(APIKey)) return {Result{}, InvalidHeaderError("Authorization")};
  const std::pair<const char*, const std::string*> outside[] = {{"User-Agent", &UserAgent},
                                                                {"Idempotency-Key", &idempotencyKey}};
  for (const auto& [name, value] : outside) {
    if (!ValidHeaderValue(*value)) return {Result{}, InvalidHeaderError(name)};
  }

  // A write with an idempotency key is a purchase, a registration or a power action. Once one
  // of its attempts has gone out, the call is settled even when the context ends: the attempt in
  // flight runs to its answer, and while the outcome is unknown (no answer, an unreadable one, a
  // 5xx) the next attempts follow with the same key, which the API answers with the stored
  // outcome. Giving up there would leave a charge with no record of it in the state. The context
  // still ends a call that has sent nothing yet, and one whose last answer said that nothing was
  // done (a 429 or another refusal).
  const bool settles = method != "GET" && !idempotencyKey.empty();
  const Context settling = Context::Background().WithClock(ctx.clock());
  bool unsettled = false;

  // The pace that a refusal for the rate limit sets.
  Pace* const limited = own ? own : pace.get();
  // An idempotency conflict says that an earlier attempt with this key is still being processed,
  // and that its outcome comes once it is done. The attempts that ask for it are polls, not
  // retries: they do not count among the retries, are spaced as action polls are (or as the API's
  // Retry-After asks), and go on for at most opts.inFlightWait after the first conflict, or until
  // the context ends. Then the conflict is returned: the outcome is still unknown, and the caller
  // keeps the key for a later run.
  std::optional<base::TimePoint> inFlightUntil;
  bool polled = false;

  Error last;
  Duration retryAfter{};
  bool refusedForRate = false;
  const int attempts = std::max(MaxRetries, 0) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // After a refusal for the rate limit the pace holds every attempt until the time this call
    // would wait anyway (and stays on until then), so the call waits in the pace's queue, where a
    // paid write goes first, instead of sleeping apart and joining the queue behind the others.
    if (attempt > 0 && !polled && !(refusedForRate && limited && limited->On())) {
      if (auto err = (unsettled ? settling : ctx).Sleep(backoff(attempt, retryAfter))) return {Result{}, err};
    }
    // Waiting for the pace is not an attempt; a keyed write whose outcome is still unknown goes
    // on waiting after the context ended, as it does for its back-off.
    Pace::Ticket ticket, ownTicket;
    for (auto [p, t] : {std::pair{pace.get(), &ticket}, std::pair{own, &ownTicket}}) {
      if (!p) continue;
      auto [granted, err] = p->Wait(unsettled ? settling : ctx, opts.priority);
      if (err) return {Result{}, err};
      *t = granted;
    }
    const bool detach = settles && (unsettled || !ctx.Done());
    auto [res, err] = once(detach ? settling : ctx, method, url, idempotencyKey, encoded, target);
    const auto* api = err ? dynamic_cast<const APIError*>(err.get()) : nullptr;
    if (api != nullptr && api->Status == 429) {
      // Every later attempt under the same limit waits as long as this call will before its next one.
      if (limited) limited->Refused(ctx.clock(), own ? ownTicket : ticket, backoff(attempt + 1, api->RetryAfter));
    } else if (!err || (api != nullptr && api->Status < 500)) {
      if (pace) pace->Answered(ctx.clock(), ticket);
      if (own) own->Answered(ctx.clock(), ownTicket);
    }
    refusedForRate = api != nullptr && api->Status == 429;
    polled = false;
    if (!err) return {std::move(res), Error()};
    last = err;
    unsettled = settles && OutcomeUnknown(err);
    retryAfter = Duration::zero();
    if (api != nullptr && api->Code == "idempotency_conflict" && !idempotencyKey.empty() &&
        opts.inFlightWait > Duration::zero()) {
      const base::TimePoint now = ctx.clock().Now();
      if (!inFlightUntil) inFlightUntil = now + opts.inFlightWait;
      if (ctx.Done() || now >= *inFlightUntil) return {Result{}, err};
      const Duration poll = api->RetryAfter > Duration::zero() ? std::min(api->RetryAfter, kMaxWait) : kPollInterval;
      if (ctx.Sleep(std::min<Duration>(poll, *inFlightUntil - now))) return {Result{}, err};
      polled = true;
      --attempt;
      continue;
    }
    if (api != nullptr) {
      retryAfter = api->RetryAfter;
      const bool again = api->Status == 429 || (api->Status >= 500 && repeatable) ||
                         (api->Code == "idempotency_conflict" && !idempotencyKey.empty());
      if (!again) return {Result{}, err};
    } else if (!repeatable) {
      return {Result{}, err};
    }
  }
  return {Result{}, last};
}

std::pair<Result, Error> Client::once(const Context& ctx, const std::string& method, const std::string& url,
                                      const std::string& idempotencyKey, const std::optional<std::string>& body,
                                      const Target& target) const {
  HTTPRequest req;
  req.method = method;
  req.url = url;
  req.maxBodyBytes = kMaxBodyBytes;
  // Built in place: an initializer list would leave a copy of the key behind.
  req.headers.reserve(6);
  req.headers.push_back({"Authorization", "Bearer " + APIKey});
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"Accept-Language", "en"});
  req.headers.push_back({"User-Agent", UserAgent});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::string_view(*body);
  }
  if (!idempotencyKey.empty()) req.headers.push_back({"Idempotency-Key", idempotencyKey});

  auto [resp, err] = HTTP->Send(ctx, req);
  // The copy of the key goes before its memory is freed.
  OPENSSL_cleanse(req.headers[0].value.data(), req.headers[0].value.size());
  if (err) return {Result{}, err};
  return ReadAnswer(resp, target);
}

std::pair<Result, Error> ReadAnswer(HTTPResponse& resp, const Target& target) {
  Envelope env = readEnvelope(resp.body, resp.status < 300 ? &target : nullptr);
  if (resp.status < 300) {
    if (env.failed) {
      return {Result{},
              base::NewError(brand() + " API: response is not JSON (HTTP " + std::to_string(resp.status) + ")")};
    }
    Result res;
    res.Simulated = base::AsciiEqualFold(resp.Get("X-API-Simulated"), "true");
    res.Mode = resp.Get("X-API-Mode");
    if (env.meta) res.Meta = readMeta(*env.meta);
    if (target && env.data) {
      if (auto derr = target(*env.data)) {
        return {Result{}, base::Wrap(brand() + " API: cannot read the response: ", derr)};
      }
    }
    return {std::move(res), Error()};
  }

  auto api = std::make_shared<APIError>();
  api->Status = resp.status;
  api->Code = std::string(StatusText(resp.status));
  if (env.hasError) {
    api->Code = std::move(env.code);
    api->Message = std::move(env.message);
    api->CorrelationID = std::move(env.correlationID);
    api->Details = std::move(env.details);
  }
  if (api->CorrelationID.empty()) api->CorrelationID = resp.Get("X-Correlation-ID");
  std::string retryAfter = resp.Get("Retry-After");
  if (auto n = base::ParseInt64(retryAfter)) api->RetryAfter = secondsSaturated(*n);
  return {Result{}, Error(std::move(api))};
}

std::pair<client::Token, Error> Client::CheckKey(const Context& ctx) {
  client::Token tok;
  auto [res, err] = Do(ctx, "GET", "/v1/token", Query{}, std::nullopt, "", Into(tok));
  if (err) return {client::Token{}, err};
  Token = tok;
  return {tok, Error()};
}

std::vector<std::string> Client::Missing(const std::vector<std::string>& perms) const {
  std::vector<std::string> missing;
  if (!Token) return missing;
  std::unordered_set<std::string> held(Token->Permissions.begin(), Token->Permissions.end());
  for (const auto& p : perms) {
    if (!held.count(p)) missing.push_back(p);
  }
  return missing;
}

Error Client::ListAll(const Context& ctx, const std::string& path, const Query& query,
                      const std::function<Error(const nlohmann::json& page)>& fn) const {
  Query q = query;
  q["per_page"] = {std::to_string(kPerPage)};
  for (int64_t page = 1;; ++page) {
    q["page"] = {std::to_string(page)};
    json payload(json::value_t::discarded);
    auto [res, err] = Do(ctx, "GET", path, q, std::nullopt, "", [&payload](json& data) {
      payload = std::move(data);
      return Error();
    });
    if (err) return err;
    if (auto cerr = fn(payload)) return cerr;
    if (!(page < res.Meta.TotalPages && page < kMaxPages)) return Error();
  }
}

std::pair<std::optional<Action>, Error> Client::WaitAction(const Context& ctx, const std::string& id,
                                                           Duration limit) const {
  const auto deadline = ctx.clock().Now() + limit;
  const std::string path = "/v1/actions/" + escapeSegment(id);
  for (;;) {
    Action action;
    // A failed action's result reaches the user as the API wrote it, not as it would be written
    // again from the parsed value (which orders keys and respaces).
    std::string resultText;
    Target target(Into(action), [&resultText](std::string_view body) {
      resultText.clear();
      if (auto data = decode::RawMember(body, "data")) {
        if (auto result = decode::RawMember(*data, "result")) resultText = *result;
      }
    });
    auto [res, err] = Do(ctx, "GET", path, Query{}, std::nullopt, "", target);
    if (err) return {std::nullopt, err};
    if (action.Status == "done") return {std::move(action), Error()};
    if (action.Status == "failed") {
      return {std::move(action), base::NewError(brand() + " API: action " + id + " failed: " + resultText)};
    }
    // At the deadline counts as past it: a limit of zero ends after the first poll even on a
    // clock that stands still between waits.
    if (ctx.clock().Now() >= deadline) {
      std::string status = action.Status;
      return {std::move(action), base::NewError(brand() + " API: action " + id + " still " + status + " after " +
                                                base::FormatDuration(limit))};
    }
    if (auto werr = ctx.Sleep(kPollInterval)) return {std::nullopt, werr};
  }
}

}  // namespace client
