// The matching of DNS records: sameRecordName and sameRecordValue are equivalences (reflexive,
// symmetric, transitive) for any text, and findRecord answers a record of the zone chosen by the
// rules: the first one with the model's id, else the first writable one of the same content.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "provider/dns_record_model.h"

using provider::dnsRecordModel;
using provider::sameRecordName;
using provider::sameRecordValue;

namespace {

const char* const kTypes[] = {"A", "AAAA", "CNAME", "MX", "NS", "TXT", "SRV", "CAA", "a", "mx", "txt", "x"};

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

std::string type(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return text(in);
  return kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
}

bool same(const client::DNSRecord& a, const client::DNSRecord& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Type == b.Type && a.Value == b.Value && a.TTL == b.TTL &&
         a.Priority == b.Priority && a.ReadOnly == b.ReadOnly;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string domain = text(in);
  const std::string t = type(in);
  const std::string a = text(in), b = text(in), c = text(in);

  // Names.
  if (!sameRecordName(a, a, domain)) std::abort();
  if (sameRecordName(a, b, domain) != sameRecordName(b, a, domain)) std::abort();
  if (sameRecordName(a, b, domain) && sameRecordName(b, c, domain) && !sameRecordName(a, c, domain)) std::abort();

  // Values.
  if (!sameRecordValue(t, a, a)) std::abort();
  if (sameRecordValue(t, a, b) != sameRecordValue(t, b, a)) std::abort();
  if (sameRecordValue(t, a, b) && sameRecordValue(t, b, c) && !sameRecordValue(t, a, c)) std::abort();

  // A zone, partly made of copies of the model's id and content so that matches happen.
  dnsRecordModel m;
  m.ID = types::String::Known(text(in));
  m.Domain = types::String::Known(domain);
  m.Name = types::String::Known(a);
  m.Type = types::String::Known(t);
  m.Value = types::String::Known(b);
  m.Priority = types::Int64::Known(in.ConsumeIntegralInRange<int64_t>(0, 3));
  std::vector<client::DNSRecord> zone(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& r : zone) {
    r.ID = in.ConsumeBool() ? m.ID.ValueString() : text(in);
    r.Name = in.ConsumeBool() ? a : text(in);
    r.Type = in.ConsumeBool() ? t : type(in);
    r.Value = in.ConsumeBool() ? b : text(in);
    r.Priority = in.ConsumeIntegralInRange<int64_t>(0, 3);
    r.TTL = in.ConsumeIntegral<int64_t>();
    r.ReadOnly = in.ConsumeBool();
  }

  auto found = findRecord(zone, m);
  const client::DNSRecord* byID = nullptr;
  for (const auto& r : zone)
    if (r.ID == m.ID.ValueString()) {
      byID = &r;
      break;
    }
  if (byID) {
    if (!found || !same(*found, *byID)) std::abort();
    return 0;
  }
  const client::DNSRecord* byContent = nullptr;
  for (const auto& r : zone)
    if (!r.ReadOnly && base::EqualFold(r.Type, t) && sameRecordName(a, r.Name, domain) &&
        sameRecordValue(r.Type, b, r.Value) && r.Priority == m.Priority.ValueInt64()) {
      byContent = &r;
      break;
    }
  if (found.has_value() != (byContent != nullptr)) std::abort();
  if (found && !same(*found, *byContent)) std::abort();
  return 0;
}
