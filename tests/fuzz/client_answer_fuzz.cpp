// Reads arbitrary bytes as an answer of the API, the way every call does after the transfer:
// the envelope, an error object, Retry-After, and "data" decoded into each record of the client.
// Input: one byte choosing the record, one the status, one the length of a Retry-After text,
// that text, then the body. The body is tried as it is and wrapped as {"data": body}.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "client/client.h"

namespace client {
namespace {

// An error must have a text, and an APIError only comes from a status of 300 or more.
void checkError(const Error& err, int status) {
  if (!err) return;
  if (err.Text().empty()) std::abort();
  if (const auto* api = err.As<APIError>()) {
    if (status < 300 || api->Status != status) std::abort();
    (void)api->Reason();
  }
}

template <class T>
void answer(int status, const std::string& retryAfter, std::string body) {
  HTTPResponse resp;
  resp.status = status;
  resp.headers = {{"Retry-After", retryAfter}, {"X-API-Simulated", "true"}};
  resp.body = std::move(body);
  T out{};
  // The text of an action's result as the body writes it, found the way WaitAction finds it.
  std::optional<std::string> raw;
  Target target(Into(out), [&raw](std::string_view text) {
    if (auto d = decode::RawMember(text, "data")) {
      if (auto r = decode::RawMember(*d, "result")) raw = std::string(*r);
    }
  });
  auto [res, err] = ReadAnswer(resp, target);
  checkError(err, status);
  if (!err && status >= 300) std::abort();
  if (!err && !res.Simulated) std::abort();
  if constexpr (std::is_same_v<T, Action>) {
    // The text found is the very value the parser read (bytes that are not UTF-8 read as U+FFFD).
    if (!err && out.Result.has_value() != raw.has_value()) std::abort();
    if (!err && raw && nlohmann::json::parse(base::ValidUTF8(*raw)) != *out.Result) std::abort();
  }
}

template <class T>
void both(int status, const std::string& retryAfter, std::string_view body) {
  answer<T>(status, retryAfter, std::string(body));
  answer<T>(status, retryAfter, "{\"data\":" + std::string(body) + ",\"meta\":{\"total_pages\":2}}");
}

int fuzzOne(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int statuses[] = {200, 201, 204, 299, 301, 400, 401, 403, 404, 409, 422, 429, 500, 503};
  const int which = data[0];
  const int status = statuses[data[1] % (sizeof statuses / sizeof statuses[0])];
  const size_t n = std::min<size_t>(data[2], size - 3);
  const std::string retryAfter(reinterpret_cast<const char*>(data + 3), n);
  const std::string_view body(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
  switch (which % 14) {
    case 0: both<Server>(status, retryAfter, body); break;
    case 1: both<std::vector<Server>>(status, retryAfter, body); break;
    case 2: both<Domain>(status, retryAfter, body); break;
    case 3: both<DNSRecord>(status, retryAfter, body); break;
    case 4: both<std::vector<DNSRecord>>(status, retryAfter, body); break;
    case 5: both<Product>(status, retryAfter, body); break;
    case 6: both<ProductDetail>(status, retryAfter, body); break;
    case 7: both<TLD>(status, retryAfter, body); break;
    case 8: both<Availability>(status, retryAfter, body); break;
    case 9: both<Action>(status, retryAfter, body); break;
    case 10: both<Token>(status, retryAfter, body); break;
    case 11: both<Purchase>(status, retryAfter, body); break;
    case 12: both<Registration>(status, retryAfter, body); break;
    case 13: both<PowerAction>(status, retryAfter, body); break;
  }
  return 0;
}

}  // namespace
}  // namespace client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return client::fuzzOne(data, size); }
