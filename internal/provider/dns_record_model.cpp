#include "provider/dns_record_model.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/strings.h"
#include "framework/diagnostics.h"
#include "provider/framework_names.h"

namespace provider {

namespace {

std::string withoutFinalDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string relativeName(std::string_view name, const std::string& domain) {
  std::string n = withoutFinalDot(base::ToLower(base::TrimSpace(name)));
  if (n.empty() || n == domain) return "@";
  std::string suffix = "." + domain;
  if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
    n.resize(n.size() - suffix.size());
  return n;
}

// An address and the family it is written in (AF_INET or AF_INET6), as 16 bytes, IPv4 in its
// IPv4-mapped IPv6 form so that both forms compare equal. inet_pton takes only strict dotted
// decimal for IPv4 (four parts, no leading zeros, no octal or hex) and no zone on IPv6: the forms
// the DNS standards write and the API accepts.
struct ipAddress {
  int family;
  std::array<unsigned char, 16> bytes;
};

std::optional<ipAddress> parseIP(std::string_view s) {
  // inet_pton stops at a NUL; "1.2.3.4\0junk" is not an address.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  ipAddress out{AF_INET, {}};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string_view withoutQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string describe(const std::string& name, const std::string& type, int64_t priority, const std::string& value) {
  std::string out = name + " " + type + " ";
  if (priority != 0) out += std::to_string(priority) + " ";
  return out + value;
}

}  // namespace

// ---- matching ----

bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain) {
  std::string d = base::ToLower(domain);
  return relativeName(a, d) == relativeName(b, d);
}

std::string relativeRecordName(std::string_view name, std::string_view domain) {
  return relativeName(name, base::ToLower(domain));
}

bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string t = base::ToUpper(type);
  if (t == "A" || t == "AAAA") {
    auto x = parseIP(a), y = parseIP(b);
    return x && y && x->bytes == y->bytes;
  }
  if (t == "MX" || t == "NS" || t == "CNAME")
    return withoutFinalDot(base::ToLower(a)) == withoutFinalDot(base::ToLower(b));
  if (t == "TXT") return withoutQuotes(a) == withoutQuotes(b);
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

bool sameNameAndType(const client::DNSRecord& r, const dnsRecordModel& m) {
  return !r.ReadOnly && base::EqualFold(r.Type, m.Type.ValueString()) &&
         sameRecordName(m.Name.ValueString(), r.Name, m.Domain.ValueString());
}

bool sameContent(const client::DNSRecord& r, const dnsRecordModel& m, bool withTTL) {
  return sameNameAndType(r, m) && sameRecordValue(r.Type, m.Value.ValueString(), r.Value) &&
         r.Priority == m.Priority.ValueInt64() && (!withTTL || r.TTL == m.TTL.ValueInt64());
}

std::optional<client::DNSRecord> findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m) {
  for (const auto& r : zone)
    if (r.ID == m.ID.ValueString()) return r;
  for (const auto& r : zone)
    if (sameContent(r, m)) return r;
  return std::nullopt;
}

bool keepsRecord(const dnsRecordModel& plan, const dnsRecordModel& prior, bool withTTL) {
  if (!plan.Name.IsKnown() || !plan.Value.IsKnown() || !plan.Priority.IsKnown() || (withTTL && !plan.TTL.IsKnown()) ||
      !prior.ID.IsKnown() || prior.ID.ValueString().empty())
    return false;
  const client::DNSRecord held{.ID = prior.ID.ValueString(),
                               .Name = prior.Name.ValueString(),
                               .Type = prior.Type.ValueString(),
                               .Value = prior.Value.ValueString(),
                               .TTL = prior.TTL.ValueInt64(),
                               .Priority = prior.Priority.ValueInt64()};
  return plan.Domain.Equal(prior.Domain) && plan.Type.Equal(prior.Type) && sameContent(held, plan, withTTL);
}

bool notationOnly(const dnsRecordModel& plan, const dnsRecordModel& prior) { return keepsRecord(plan, prior, true); }

bool isIPv4Address(std::string_view s) {
  auto a = parseIP(s);
  return a && a->family == AF_INET;
}

bool isIPv6Address(std::string_view s) {
  auto a = parseIP(s);
  return a && a->family == AF_INET6;
}

// ---- the model from and to the API ----

client::DNSRecordInput input(const dnsRecordModel& m) {
  return client::DNSRecordInput{.Name = m.Name.ValueString(),
                                .Type = base::ToUpper(m.Type.ValueString()),
                                .Value = m.Value.ValueString(),
                                .TTL = m.TTL.ValueInt64(),
                                .Priority = m.Priority.ValueInt64()};
}

void followRecord(dnsRecordModel& m, const client::DNSRecord& rec) {
  m.ID = types::String::Known(rec.ID);
  if (!sameRecordName(m.Name.ValueString(), rec.Name, m.Domain.ValueString())) m.Name = types::String::Known(rec.Name);
  if (m.Type.IsNull() || !base::EqualFold(m.Type.ValueString(), rec.Type)) m.Type = types::String::Known(rec.Type);
  if (!sameRecordValue(rec.Type, m.Value.ValueString(), rec.Value)) m.Value = types::String::Known(rec.Value);
  m.TTL = types::Int64::Known(rec.TTL);
  m.Priority = types::Int64::Known(rec.Priority);
  m.Simulated = types::Bool::Known(false);
}

const client::DNSRecord* recordWithID(const std::vector<client::DNSRecord>& zone, const std::string& id) {
  for (const auto& r : zone)
    if (r.ID == id) return &r;
  return nullptr;
}

dnsRecordModel importedRecord(const client::DNSRecord& rec, const std::string& domain) {
  return dnsRecordModel{.ID = types::String::Known(rec.ID),
                        .Domain = types::String::Known(base::ToLower(domain)),
                        .Name = types::String::Known(rec.Name),
                        .Type = types::String::Known(rec.Type),
                        .Value = types::String::Known(rec.Value),
                        .TTL = types::Int64::Known(rec.TTL),
                        .Priority = types::Int64::Known(rec.Priority),
                        .Simulated = types::Bool::Known(false)};
}

std::optional<std::pair<std::string, std::string>> splitImportID(std::string_view id) {
  size_t slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// ---- the journal of creates ----

nlohmann::json journalRequest(const std::string& domain, const client::DNSRecordInput& in) {
  return {{"domain", client::NormalName(domain)},
          {"name", in.Name},
          {"type", in.Type},
          {"value", in.Value},
          {"ttl", in.TTL},
          {"priority", in.Priority}};
}

client::RecordChange::Earlier earlierCreate(const framework::journal::Entry& e) {
  client::RecordChange::Earlier out;
  if (e.answer && e.answer->is_object() && e.answer->value("id", nlohmann::json()).is_string())
    out.answered = (*e.answer)["id"].get<std::string>();
  out.left = e.context.is_object() && e.context.value("left", nlohmann::json()) == true;
  if (e.context.is_object() && e.context.contains("before") && e.context["before"].is_array())
    for (const auto& id : e.context["before"])
      if (id.is_string()) out.before.push_back(id.get<std::string>());
  return out;
}

// ---- texts ----

std::string describe(const dnsRecordModel& m) {
  return describe(m.Name.ValueString(), m.Type.ValueString(), m.Priority.ValueInt64(), m.Value.ValueString());
}
std::string describe(const client::DNSRecord& r) { return describe(r.Name, r.Type, r.Priority, r.Value); }

std::string readOnlyDetail(const std::string& domain, const std::string& id) {
  return "The API marks the record " + id + " in the zone of " + domain +
         " as read-only (as the NS records of the zone's own name are): it cannot be "
         "changed or deleted, so Terraform cannot manage it. It stays in the zone as it "
         "is; leave it out of the configuration.";
}

// A record that a refresh finds neither by its id nor by its content leaves the state, and the
// next apply makes it again. When the zone holds writable records of its name and type, the one
// that was changed outside Terraform is likely among them: they are named, so that the user
// takes one over or deletes it instead of ending up with both. They may as well be records that
// other resources manage (round-robin addresses, several texts of one name): the warning leaves
// those to them.
void warnLost(const dnsRecordModel& m, const std::vector<client::DNSRecord>& zone, Diagnostics& diags) {
  std::vector<const client::DNSRecord*> others;
  for (const auto& r : zone)
    if (sameNameAndType(r, m)) others.push_back(&r);
  if (others.empty()) return;
  const std::string& domain = m.Domain.ValueString();
  std::string listed;
  for (const auto* r : others) listed += (listed.empty() ? "" : ", ") + r->Value + " (id " + r->ID + ")";
  const std::string importID = domain + "/" + (others.size() == 1 ? others[0]->ID : "ID");
  diags.AddWarning(
      "DNS record not found",
      "Record " + m.ID.ValueString() + " (" + describe(m) + ") is no longer in the zone of " + domain +
          ", neither under its id nor with its value, so it leaves the state and the next apply creates it again. "
          "The zone holds " +
          (others.size() == 1 ? "another " : "other ") + m.Name.ValueString() + " " + m.Type.ValueString() +
          (others.size() == 1 ? " record: " : " records: ") + listed + ". If " +
          (others.size() == 1 ? "it" : "one of them") +
          " is this record, changed outside Terraform, take it over instead: terraform state rm ADDRESS, then "
          "terraform import ADDRESS " +
          importID + (others.size() == 1 ? "" : " with its id") +
          "; or delete it, so that the zone does not end up with both. Delete a record only if no other resource "
          "manages it: records of one name and type (round-robin addresses, several texts) are often managed each "
          "by a resource of its own.");
}

}  // namespace provider
