// The import ids of the three resources: a server id (a signed decimal int64, nothing around
// it), a domain name (trimmed and lower-cased) and "domain/record_id" split at the first "/".
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "client/api.h"
#include "provider/dns_record_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // Server id, against the standard library's reading of the same rule.
  {
    std::string_view rest = in;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    bool digitsOnly = !rest.empty();
    for (char c : rest) digitsOnly = digitsOnly && c >= '0' && c <= '9';
    const std::string text = (negative ? "-" : "") + std::string(rest);
    int64_t want = 0;
    bool fits = false;
    if (digitsOnly) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
      fits = ec == std::errc() && p == text.data() + text.size();
    }
    auto got = base::ParseInt64(in);
    if (got.has_value() != fits || (got && *got != want)) std::abort();
    if (got && base::ParseInt64(std::to_string(*got)) != got) std::abort();
  }

  // Domain name.
  {
    const std::string name = client::NormalName(in);
    if (client::NormalName(name) != name) std::abort();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\n'))
      std::abort();
    for (unsigned char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
  }

  // Domain and record id.
  {
    auto parts = provider::splitImportID(in);
    const size_t slash = in.find('/');
    const bool valid = slash != std::string::npos && slash > 0 && slash + 1 < in.size();
    if (parts.has_value() != valid) std::abort();
    if (parts) {
      const auto& [domain, id] = *parts;
      if (domain.empty() || id.empty() || domain.find('/') != std::string::npos) std::abort();
      if (domain + "/" + id != in) std::abort();
    }
  }
  return 0;
}
