// The Quillbay API client: one Client makes every call to the API for the whole plugin.
//
// A Client is complete before it is shared (New, then CheckKey) and its fields are only read
// afterwards, so any number of threads call it at once. Two things are shared by all its calls,
// each behind a lock of its own: the pace of attempts once the API has refused one for its rate
// limit (pace.h; the availability checks, which the API limits on their own, have a pace of their
// own as well), and the DNS zone listings being read or just read (zones.h). Every call takes a
// cancellable context; every wait (a retry's back-off, the pace, an action poll) goes through that
// context's clock and ends at once when the context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "client/api.h"
#include "client/decode.h"
#include "client/http/transport.h"
#include "client/pace.h"
#include "client/zone_writes.h"
#include "client/zones.h"

namespace client {

using base::Context;
using base::Duration;
using base::Error;

// Paging information of list endpoints; zero when absent.
struct Meta {
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t Total = 0;
  int64_t TotalPages = 0;
};

// The outcome of a successful call.
struct Result {
  client::Meta Meta;
  // The API only simulated the call (the X-API-Simulated header).
  bool Simulated = false;
  // The X-API-Mode header; empty when absent.
  std::string Mode;
};

// The API's description of the key in use.
struct Token {
  std::string Type;
  std::string Mode;
  std::vector<std::string> Permissions;
  bool WritesSimulated = false;
};

// An asynchronous action of the API (a purchase, a power change).
struct Action {
  std::string ID;
  std::string Type;
  std::string Target;
  // "done" and "failed" end the action; anything else means it is still running.
  std::string Status;
  // The outcome, undecoded; absent when the answer had no "result" (null stays a JSON null).
  std::optional<nlohmann::json> Result;
};

inline const char* recordName(const client::Token&) { return "Token"; }
inline const char* recordName(const Action&) { return "Action"; }
// clang-format off
template <class F> void fields(client::Token& v, F&& f) {
  f("type", v.Type); f("mode", v.Mode); f("permissions", v.Permissions); f("writes_simulated", v.WritesSimulated);
}
template <class F> void fields(Action& v, F&& f) {
  f("id", v.ID); f("type", v.Type); f("target", v.Target); f("status", v.Status); f("result", v.Result);
}
// clang-format on

// A call that the API answered with a status of 300 or more.
class APIError : public base::ErrorValue {
 public:
  int Status = 0;
  // The API's error code, or the status's reason phrase when the answer had no error object.
  std::string Code;
  std::string Message;
  std::string CorrelationID;
  // The error object's "details" (a JSON object), when it had one.
  std::optional<nlohmann::json> Details;
  // From the Retry-After header; zero when absent or not a number of seconds.
  Duration RetryAfter{};

  // The sentence the user reads, e.g. "Quillbay API error 404 not_found: no such server".
  std::string Error() const override;
  // Details["reason"] when it is a string; empty otherwise.
  std::string Reason() const;
};

// True when err is, or wraps, an APIError whose Code or Reason equals code.
bool HasCode(const Error& err, std::string_view code);
// True when err is, or wraps, an APIError with status 404.
bool IsNotFound(const Error& err);
// True when a failed write may still have been carried out: no answer came back (a lost
// connection, a time-out, a cancellation once the request had gone out), the answer could not be
// read, or the API answered with a 5xx or an idempotency conflict (another attempt with the same
// key is still being processed). False for no error, a request that failed before any of it went
// out (the name, the connection, TLS, a proxy's tunnel, a cancellation before it was sent), and
// every other refusal of the API.
bool OutcomeUnknown(const Error& err);
// 32 lower-case hex digits from the system's cryptographic random source.
std::string NewIdempotencyKey();

// Where a successful answer's "data" goes. It gets the value itself (null included) and may
// move from it; it is not called when the answer has no "data". An empty Target ignores "data".
// A target may also ask to see the answer's body as it came, for values whose exact bytes
// matter and not only their meaning.
class Target {
 public:
  using Data = std::function<Error(nlohmann::json& data)>;
  // Called with the whole body of a successful answer, once it is known to be a JSON object and
  // before "data" is handed over.
  using Body = std::function<void(std::string_view body)>;

  Target() = default;
  Target(std::nullptr_t) {}
  template <class F>
  requires std::is_invocable_r_v<Error, F&, nlohmann::json&> Target(F data) : data_(std::move(data)) {}
  Target(Target data, Body body) : data_(std::move(data.data_)), body_(std::move(body)) {}

  explicit operator bool() const { return static_cast<bool>(data_); }
  Error operator()(nlohmann::json& data) const { return data_(data); }
  void SeeBody(std::string_view body) const {
    if (body_) body_(body);
  }

 private:
  Data data_;
  Body body_;
};

// A Target that reads "data" into out with the strict rules of decode.h.
template <class T>
Target Into(T& out) {
  return [&out](nlohmann::json& data) { return decode::Into(data, out); };
}

// The outcome of one attempt from the API's answer: a Result (with "data" handed to target) for
// a status below 300, an APIError otherwise, an error for a body that is not JSON. The body is
// consumed. This is the part of Client::once after the transfer; exposed for tests.
std::pair<Result, Error> ReadAnswer(HTTPResponse& resp, const Target& target);

// Go's url.Values.Encode: keys in ascending byte order, keys and values query-escaped, a key
// repeated once per value.
std::string EncodeQuery(const Query& query);

class Client {
 public:
  // Origin of the API, without trailing "/".
  std::string BaseURL;
  // Sent as the bearer token of every request.
  std::string APIKey;
  std::string UserAgent;
  // Performs every attempt; its Timeout is the whole-request limit of one attempt.
  std::shared_ptr<HTTPClient> HTTP;
  // Attempts after the first one.
  int MaxRetries = 4;
  // Set by CheckKey.
  std::optional<client::Token> Token;

  // State that every call of this client (and of its copies) shares, each with its own lock: the
  // pace after a refusal for the rate limit, the zone listings of SharedDNSRecords, and the record
  // writes of ChangeDNSRecord. Made by New; a Client built otherwise neither paces itself, nor
  // shares listings, nor orders its record writes.
  std::shared_ptr<client::Pace> pace;
  // The pace of the availability checks, which the API limits apart from every other call (30 a
  // minute in its description): a refusal of one paces those checks alone. They take their slots
  // from pace as well.
  std::shared_ptr<client::Pace> availabilityPace;
  std::shared_ptr<ZoneReader> zones;
  std::shared_ptr<ZoneWrites> writes;

  // One call with its retries. body is encoded as JSON once; idempotencyKey is sent with every
  // attempt when not empty and makes a POST repeatable. The answer's "data" goes to target.
  std::pair<Result, Error> Do(const Context& ctx, const std::string& method, const std::string& path,
                              const Query& query, const std::optional<nlohmann::json>& body,
                              const std::string& idempotencyKey, const Target& target = nullptr) const;

  // How one call takes its turn: its place among the attempts waiting for the pace; the pace of the
  // endpoint's own limit when it has one (a refusal for the rate limit then paces that pace alone);
  // and how long a keyed write answered with an idempotency conflict (its first attempt still being
  // processed) is polled for its outcome, zero making the conflict a retry like a server error.
  struct CallOptions {
    Priority priority = Priority::Normal;
    Pace* own = nullptr;
    Duration inFlightWait = Duration::zero();
  };
  // Do, taking its turn as opts say.
  std::pair<Result, Error> doWith(const CallOptions& opts, const Context& ctx, const std::string& method,
                                  const std::string& path, const Query& query,
                                  const std::optional<nlohmann::json>& body, const std::string& idempotencyKey,
                                  const Target& target) const;

  // One attempt against the full URL, with the body already encoded.
  std::pair<Result, Error> once(const Context& ctx, const std::string& method, const std::string& url,
                                const std::string& idempotencyKey, const std::optional<std::string>& body,
                                const Target& target) const;

  // Asks the API to describe the key and keeps the answer in Token. Call before sharing.
  std::pair<client::Token, Error> CheckKey(const Context& ctx);

  // Those of perms that the key lacks, in the order given; nothing before CheckKey succeeded.
  std::vector<std::string> Missing(const std::vector<std::string>& perms) const;

  // Reads every page of a list endpoint (100 a page, at most 1000 pages) and hands each page's
  // "data" to fn, in order. A page without "data" arrives as a discarded value
  // (is_discarded()). The caller's query is not changed.
  Error ListAll(const Context& ctx, const std::string& path, const Query& query,
                const std::function<Error(const nlohmann::json& page)>& fn) const;

  // Polls the action every 10 seconds until it is done, has failed or limit has passed.
  std::pair<std::optional<Action>, Error> WaitAction(const Context& ctx, const std::string& id, Duration limit) const;

  // Catalog.
  std::pair<std::vector<client::Product>, Error> Products(const Context& ctx, const std::string& currency) const;
  std::pair<ProductDetail, Error> Product(const Context& ctx, int64_t id, const std::string& currency) const;
  std::pair<std::vector<client::TLD>, Error> TLDs(const Context& ctx, const std::string& extension,
                                                  const std::string& currency) const;
  std::pair<client::Availability, Error> Availability(const Context& ctx, const std::string& domain) const;
  // Whether the API has refused an availability check for its limit, and their pace still holds
  // the checks back.
  bool AvailabilityPaced() const;

  // Servers.
  std::pair<std::vector<client::Server>, Error> Servers(const Context& ctx, const std::string& status) const;
  std::pair<client::Server, Error> Server(const Context& ctx, int64_t id) const;
  // inFlightWait: how long an earlier attempt of the same key that the API is still processing
  // (an idempotency conflict) is waited for, in polls that end with the context.
  std::pair<client::Purchase, Error> Purchase(const Context& ctx, const nlohmann::json& body, const std::string& key,
                                              Duration inFlightWait = Duration::zero()) const;
  // Makes its own idempotency key, shared by the attempts of this call only.
  std::pair<PowerAction, Error> Power(const Context& ctx, int64_t id, const std::string& action) const;
  std::tuple<std::string, std::vector<std::string>, Error> Timezone(const Context& ctx, int64_t id) const;
  std::pair<PowerAction, Error> SetTimezone(const Context& ctx, int64_t id, const std::string& timezone) const;
  std::pair<std::map<std::string, std::string>, Error> ReverseDNS(const Context& ctx, int64_t id) const;
  Error SetReverseDNS(const Context& ctx, int64_t id, const std::map<std::string, std::string>& records) const;

  // Domains and DNS.
  std::pair<client::Domain, Error> Domain(const Context& ctx, const std::string& name) const;
  // inFlightWait as for Purchase.
  std::pair<Registration, Error> Register(const Context& ctx, const nlohmann::json& body, const std::string& key,
                                          Duration inFlightWait = Duration::zero()) const;
  std::pair<std::vector<std::string>, Error> Nameservers(const Context& ctx, const std::string& name) const;
  Error SetNameservers(const Context& ctx, const std::string& name, const std::vector<std::string>& nameservers) const;
  std::pair<bool, Error> Lock(const Context& ctx, const std::string& name) const;
  Error SetLock(const Context& ctx, const std::string& name, bool locked) const;
  Error SetAutoRenew(const Context& ctx, const std::string& name, bool on) const;
  std::pair<std::vector<DNSRecord>, Error> DNSRecords(const Context& ctx, const std::string& domain) const;
  // The zone listing of DNSRecords, shared with the other calls that read the same zone at about
  // the same time (zones.h). It never predates a record write of this client to the zone that
  // returned before the call.
  std::pair<ZoneReader::Listing, Error> SharedDNSRecords(const Context& ctx, const std::string& domain) const;
  std::pair<DNSRecord, Error> CreateDNSRecord(const Context& ctx, const std::string& domain,
                                              const DNSRecordInput& input) const;
  std::pair<DNSRecord, Error> UpdateDNSRecord(const Context& ctx, const std::string& domain, const std::string& id,
                                              const DNSRecordInput& input) const;
  // A record that is already gone (404) counts as deleted.
  Error DeleteDNSRecord(const Context& ctx, const std::string& domain, const std::string& id) const;
  // One caller's change to a record of domain's zone, ordered with the other record changes of
  // this client to the zone (zone_writes.h).
  std::pair<RecordChangeResult, Error> ChangeDNSRecord(const Context& ctx, const std::string& domain,
                                                       RecordChange change) const;

 private:
  void wroteZone(const std::string& domain) const;
};

// A client for baseURL (trailing "/" removed) with 4 retries, the build's whole-request limit, its
// own pace and its own zone listings.
std::shared_ptr<Client> New(std::string baseURL, std::string apiKey, std::string userAgent);

}  // namespace client
