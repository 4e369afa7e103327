// quillbay_dns_record. Records are matched by id, then by content, in the form the API writes
// them; the configured form of a name or value is kept while it means the same.
#include "provider/resource_dns_record.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/strings.h"
#include "client/client.h"
#include "provider/helpers.h"

namespace provider {

using framework::BoolAttribute;
using framework::CreateRequest;
using framework::CreateResponse;
using framework::DeleteRequest;
using framework::DeleteResponse;
using framework::ImportStateRequest;
using framework::ImportStateResponse;
using framework::Int64Attribute;
using framework::ModifyPlanRequest;
using framework::ModifyPlanResponse;
using framework::Path;
using framework::ReadRequest;
using framework::ReadResponse;
using framework::replaceOnChange;
using framework::Resource;
using framework::ResourceWithImportState;
using framework::ResourceWithModifyPlan;
using framework::ResourceWithValidateConfig;
using framework::SchemaRequest;
using framework::SchemaResponse;
using framework::staticDefault;
using framework::StringAttribute;
using framework::UpdateRequest;
using framework::UpdateResponse;
using framework::ValidateConfigRequest;
using framework::ValidateConfigResponse;

namespace {

class dnsRecordResource : public clientResource,
                          public ResourceWithImportState,
                          public ResourceWithValidateConfig,
                          public ResourceWithModifyPlan {
 public:
  dnsRecordResource() : clientResource("_dns_record", {"dns:read"}, {"dns:write"}) {}
  void Schema(const SchemaRequest& req, SchemaResponse& resp) override;
  // Refuses an A or AAAA value that is no address of its kind.
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override;
  // Fails a plan when the key lacks what it needs: the read permission, and the write one when the
  // plan creates, changes or deletes the record.
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override;
  void Create(const CreateRequest& req, CreateResponse& resp) override;
  void Read(const ReadRequest& req, ReadResponse& resp) override;
  void Update(const UpdateRequest& req, UpdateResponse& resp) override;
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override;
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override;

 private:
};

}  // namespace

std::unique_ptr<framework::Resource> NewDNSRecordResource() { return std::make_unique<dnsRecordResource>(); }

// ---- schema ----

void dnsRecordResource::Schema(const SchemaRequest&, SchemaResponse& resp) {
  // clang-format off
  resp.Schema = framework::Schema{
      .MarkdownDescription = "One record of the DNS zone of a domain of your Quillbay account. The domain needs "
                             "DNS management on. A copy of the zone is saved before each change. With a `" +
                             sandboxPrefix() + "` key the changes are simulated.",
      // clang-format off
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .MarkdownDescription =
                                     "Record id. It changes when the name, value or priority change."}},
          {"domain", StringAttribute{.Required = true,
                                     .PlanModifiers = {replaceOnChange()},
                                     .Validators = {stringHostName()},
                                     .MarkdownDescription = "Domain of the zone, such as `" +
                                                            std::string(kExampleDomain) + "`."}},
          {"name", StringAttribute{.Required = true,
                                   .MarkdownDescription = "Name, such as `www`. Use `@` for the domain itself."}},
          {"type", StringAttribute{.Required = true,
                                   .PlanModifiers = {replaceOnChange()},
                                   .Validators = {stringOneOf({"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV",
                                                               "CAA"})},
                                   .MarkdownDescription =
                                       "`A`, `AAAA`, `CNAME`, `MX`, `TXT`, `NS`, `SRV` or `CAA`."}},
          {"value", StringAttribute{.Required = true,
                                    .MarkdownDescription =
                                        "Value. SRV: `weight port target`. CAA: `tag value`."}},
          {"ttl", Int64Attribute{.Optional = true,
                                 .Computed = true,
                                 .Default = staticDefault(14400),
                                 .MarkdownDescription = "TTL in seconds, from 60 to 604800. Default 14400."}},
          {"priority", Int64Attribute{.Optional = true,
                                      .Computed = true,
                                      .Default = staticDefault(0),
                                      .MarkdownDescription =
                                          "Priority for MX and SRV; the flag for CAA. Default 0."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .MarkdownDescription = "True when the change was simulated (`" +
                                                             sandboxPrefix() + "` key)."}},
      }};
  // clang-format on
  // clang-format on
}

// ---- model and API conversions ----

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

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form so that both forms compare equal.
// inet_pton takes only strict dotted decimal for IPv4 (four parts, no leading zeros, no octal or
// hex) and no zone on IPv6: the forms the API accepts and writes.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view s) {
  // inet_pton stops at a NUL; "1.2.3.4\0junk" is not an address.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Strict forms, as the standards write them: four decimal parts for IPv4, no zone for IPv6.
bool parseIPv4(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  in_addr v4;
  return inet_pton(AF_INET, std::string(s).c_str(), &v4) == 1;
}

bool parseIPv6(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  in6_addr v6;
  return inet_pton(AF_INET6, std::string(s).c_str(), &v6) == 1;
}

std::string_view withoutQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain) {
  std::string d = base::ToLower(domain);
  return relativeName(a, d) == relativeName(b, d);
}

bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string t = base::ToUpper(type);
  if (t == "A" || t == "AAAA") {
    auto x = parseIP(a), y = parseIP(b);
    return x && y && *x == *y;
  }
  if (t == "MX" || t == "NS" || t == "CNAME")
    return withoutFinalDot(base::ToLower(a)) == withoutFinalDot(base::ToLower(b));
  if (t == "TXT") return withoutQuotes(a) == withoutQuotes(b);
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

std::optional<client::DNSRecord> findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m) {
  for (const auto& r : zone)
    if (r.ID == m.ID.ValueString()) return r;
  for (const auto& r : zone) {
    if (r.ReadOnly) continue;
    if (!base::EqualFold(r.Type, m.Type.ValueString())) continue;
    if (!sameRecordName(m.Name.ValueString(), r.Name, m.Domain.ValueString())) continue;
    if (!sameRecordValue(r.Type, m.Value.ValueString(), r.Value)) continue;
    if (r.Priority != m.Priority.ValueInt64()) continue;
    return r;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> splitImportID(std::string_view id) {
  size_t slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

client::DNSRecordInput input(const dnsRecordModel& m) {
  return client::DNSRecordInput{.Name = m.Name.ValueString(),
                                .Type = base::ToUpper(m.Type.ValueString()),
                                .Value = m.Value.ValueString(),
                                .TTL = m.TTL.ValueInt64(),
                                .Priority = m.Priority.ValueInt64()};
}

// ---- CRUD ----

void dnsRecordResource::ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) {
  dnsRecordModel m;
  if (!req.Config.Get(m, resp.Diagnostics)) return;
  if (!m.Type.IsKnown() || !m.Value.IsKnown()) return;
  // Only the address records have a form the DNS standards fix; the other values are the API's
  // to judge.
  const std::string& value = m.Value.ValueString();
  if (m.Type.ValueString() == "A" && !parseIPv4(value))
    resp.Diagnostics.AddAttributeError(Path::Root("value"), "Invalid IPv4 address",
                                       "An A record holds an IPv4 address in dotted decimal, such as 192.0.2.10; " +
                                           base::Quote(value) + " is not one. For an IPv6 address use type AAAA.");
  if (m.Type.ValueString() == "AAAA" && !parseIPv6(value))
    resp.Diagnostics.AddAttributeError(Path::Root("value"), "Invalid IPv6 address",
                                       "An AAAA record holds an IPv6 address, such as 2001:db8::10; " +
                                           base::Quote(value) + " is not one. For an IPv4 address use type A.");
}

void dnsRecordResource::ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) {
  need(resp.Diagnostics, planWrites(req));
}

void dnsRecordResource::Create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel plan;
  if (!req.Plan.Get(plan, resp.Diagnostics)) return;
  auto [rec, err] = c->CreateDNSRecord(req.Context, plan.Domain.ValueString(), input(plan));
  if (err) return apiError(resp.Diagnostics, "Could not create the DNS record", err);
  plan.ID = types::String::Known(rec.ID);
  plan.Simulated = types::Bool::Known(rec.Simulated);
  resp.State.Set(plan, resp.Diagnostics);
}

void dnsRecordResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  // The records of one zone are refreshed together: they share one listing of it.
  auto [zone, err] = c->SharedDNSRecords(req.Context, m.Domain.ValueString());
  if (err) {
    if (client::IsNotFound(err)) return resp.State.RemoveResource();
    return apiError(resp.Diagnostics, "Could not read the DNS zone", err);
  }
  std::optional<client::DNSRecord> rec = findRecord(*zone, m);
  if (!rec) {
    // A simulated record was never in the zone; it stays until a real one matches it.
    if (m.Simulated.ValueBool()) return;
    return resp.State.RemoveResource();
  }
  m.ID = types::String::Known(rec->ID);
  if (!sameRecordName(m.Name.ValueString(), rec->Name, m.Domain.ValueString()))
    m.Name = types::String::Known(rec->Name);
  if (m.Type.IsNull() || !base::EqualFold(m.Type.ValueString(), rec->Type)) m.Type = types::String::Known(rec->Type);
  if (!sameRecordValue(rec->Type, m.Value.ValueString(), rec->Value)) m.Value = types::String::Known(rec->Value);
  m.TTL = types::Int64::Known(rec->TTL);
  m.Priority = types::Int64::Known(rec->Priority);
  m.Simulated = types::Bool::Known(false);
  resp.State.Set(m, resp.Diagnostics);
}

void dnsRecordResource::Update(const UpdateRequest& req, UpdateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel plan, prior;
  if (!req.Plan.Get(plan, resp.Diagnostics) || !req.State.Get(prior, resp.Diagnostics)) return;
  if (prior.Simulated.ValueBool()) {
    plan.ID = prior.ID;
    plan.Simulated = prior.Simulated;
    return resp.State.Set(plan, resp.Diagnostics);
  }
  auto [rec, err] = c->UpdateDNSRecord(req.Context, prior.Domain.ValueString(), prior.ID.ValueString(), input(plan));
  if (err) return apiError(resp.Diagnostics, "Could not change the DNS record", err);
  plan.ID = types::String::Known(rec.ID);
  plan.Simulated = types::Bool::Known(rec.Simulated);
  resp.State.Set(plan, resp.Diagnostics);
}

void dnsRecordResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (m.Simulated.ValueBool()) return;
  if (auto err = c->DeleteDNSRecord(req.Context, m.Domain.ValueString(), m.ID.ValueString()))
    apiError(resp.Diagnostics, "Could not delete the DNS record", err);
}

void dnsRecordResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  auto parts = splitImportID(req.ID);
  if (!parts) {
    resp.Diagnostics.AddError("Invalid import id",
                              "Use domain/record_id, such as " + std::string(kExampleDomain) + "/a1b2c3d4e5f60718.");
    return;
  }
  const auto& [domain, id] = *parts;
  // Shared, so that the refresh that follows the import reads the same listing.
  auto [zone, err] = c->SharedDNSRecords(req.Context, domain);
  if (err) return apiError(resp.Diagnostics, "Could not read the DNS zone", err);
  const client::DNSRecord* rec = nullptr;
  for (const auto& r : *zone)
    if (r.ID == id) {
      rec = &r;
      break;
    }
  if (!rec) {
    resp.Diagnostics.AddError("Record not found", "There is no record " + id + " in the zone of " + domain + ".");
    return;
  }
  // Every change and the destroy of such a record would be refused; in the state it would fail
  // each apply until removed by hand.
  if (rec->ReadOnly) {
    resp.Diagnostics.AddError("Read-only record",
                              "The API marks the record " + id + " in the zone of " + domain +
                                  " as read-only (as the NS records of the zone's own name are): it cannot be "
                                  "changed or deleted, so Terraform cannot manage it. It stays in the zone as it "
                                  "is; leave it out of the configuration.");
    return;
  }
  auto& st = resp.State;
  auto& d = resp.Diagnostics;
  st.SetAttribute("id", types::String::Known(rec->ID), d);
  st.SetAttribute("domain", types::String::Known(base::ToLower(domain)), d);
  st.SetAttribute("name", types::String::Known(rec->Name), d);
  st.SetAttribute("type", types::String::Known(rec->Type), d);
  st.SetAttribute("value", types::String::Known(rec->Value), d);
  st.SetAttribute("ttl", types::Int64::Known(rec->TTL), d);
  st.SetAttribute("priority", types::Int64::Known(rec->Priority), d);
  st.SetAttribute("simulated", types::Bool::Known(false), d);
}

}  // namespace provider
