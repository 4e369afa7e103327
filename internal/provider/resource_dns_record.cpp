// quillbay_dns_record. Records are matched by id, then by content, in the form the API writes
// them; the configured form of a name or value is kept while it means the same, and a change of
// form alone is no change for the API. A create whose outcome is unknown is settled from the
// zone, never made twice.
#include "provider/resource_dns_record.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <tuple>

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
  // Creates the planned record; a create whose outcome is not known is settled (settleCreate).
  // None, with the error, when the record was not made or cannot be told to have been.
  std::optional<client::DNSRecord> createRecord(const base::Context& ctx, const dnsRecordModel& plan,
                                                Diagnostics& diags) const;
  // After a create that failed without telling whether the record was made, or because the zone
  // already holds it: the equal record of the zone that this resource takes over, with a warning
  // saying so; none when there is none, or it cannot be told. again is set when the zone was
  // found to hold no such record after all (it went in the meantime): creating it is refused no
  // more.
  std::optional<client::DNSRecord> settleCreate(const base::Context& ctx, const dnsRecordModel& plan,
                                                const base::Error& err, bool& again, Diagnostics& diags) const;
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

// Whether s is an address written in the family's own form.
bool isAddressOf(int family, std::string_view s) {
  auto a = parseIP(s);
  return a && a->family == family;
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

std::optional<std::pair<std::string, std::string>> splitImportID(std::string_view id) {
  size_t slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

namespace {

// A plan that changes the written form of the record alone: the same zone and type, and the
// same record for the API (a relative name for the full one, a text without its quotes...), TTL
// included. Nothing is sent for it, so it only reads.
bool notationOnly(const dnsRecordModel& plan, const dnsRecordModel& prior) {
  if (!plan.Name.IsKnown() || !plan.Value.IsKnown() || !plan.TTL.IsKnown() || !plan.Priority.IsKnown()) return false;
  const client::DNSRecord held{.ID = prior.ID.ValueString(),
                               .Name = prior.Name.ValueString(),
                               .Type = prior.Type.ValueString(),
                               .Value = prior.Value.ValueString(),
                               .TTL = prior.TTL.ValueInt64(),
                               .Priority = prior.Priority.ValueInt64()};
  return plan.Domain.Equal(prior.Domain) && plan.Type.Equal(prior.Type) && sameContent(held, plan, true);
}

// "www A 192.0.2.1", "@ MX 10 mail.example.com."
std::string describe(const std::string& name, const std::string& type, int64_t priority, const std::string& value) {
  std::string out = name + " " + type + " ";
  if (priority != 0) out += std::to_string(priority) + " ";
  return out + value;
}
std::string describe(const dnsRecordModel& m) {
  return describe(m.Name.ValueString(), m.Type.ValueString(), m.Priority.ValueInt64(), m.Value.ValueString());
}
std::string describe(const client::DNSRecord& r) { return describe(r.Name, r.Type, r.Priority, r.Value); }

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

}  // namespace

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
  if (m.Type.ValueString() == "A" && !isAddressOf(AF_INET, value))
    resp.Diagnostics.AddAttributeError(Path::Root("value"), "Invalid IPv4 address",
                                       "An A record holds an IPv4 address in dotted decimal, such as 192.0.2.10; " +
                                           base::Quote(value) + " is not one. For an IPv6 address use type AAAA.");
  if (m.Type.ValueString() == "AAAA" && !isAddressOf(AF_INET6, value))
    resp.Diagnostics.AddAttributeError(Path::Root("value"), "Invalid IPv6 address",
                                       "An AAAA record holds an IPv6 address, such as 2001:db8::10; " +
                                           base::Quote(value) + " is not one. For an IPv4 address use type A.");
}

void dnsRecordResource::ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) {
  bool writes = planWrites(req);
  if (writes && !req.Plan.IsNull() && !req.State.IsNull()) {
    dnsRecordModel plan, prior;
    Diagnostics ignored;
    if (req.Plan.Get(plan, ignored) && req.State.Get(prior, ignored)) writes = !notationOnly(plan, prior);
  }
  needToPlan(resp.Diagnostics, writes);
}

void dnsRecordResource::Create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel plan;
  if (!req.Plan.Get(plan, resp.Diagnostics)) return;
  auto rec = createRecord(req.Context, plan, resp.Diagnostics);
  if (!rec) return;
  plan.ID = types::String::Known(rec->ID);
  plan.Simulated = types::Bool::Known(rec->Simulated);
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
    warnLost(m, *zone, resp.Diagnostics);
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
  dnsRecordModel plan, prior;
  if (!req.Plan.Get(plan, resp.Diagnostics) || !req.State.Get(prior, resp.Diagnostics)) return;
  // A record written otherwise but the same for the API is not sent again, which could give it a
  // new id for nothing: this only reads. A simulated record is left alone.
  const bool sends = !notationOnly(plan, prior);
  if (!need(resp.Diagnostics, sends)) return;
  if (!sends || prior.Simulated.ValueBool()) {
    plan.ID = prior.ID;
    plan.Simulated = prior.Simulated;
    return resp.State.Set(plan, resp.Diagnostics);
  }
  const std::string& domain = prior.Domain.ValueString();
  auto [rec, err] = c->UpdateDNSRecordUnlessAdopted(req.Context, domain, prior.ID.ValueString(), input(plan));
  if (err) return apiError(resp.Diagnostics, "Could not change the DNS record", err);
  if (!rec) {
    // A create of this run found the record in the zone and took it over (a count that shifted,
    // a for_each key renamed): it is that resource's now, and this one makes its own.
    resp.Diagnostics.AddWarning("DNS record left to another resource",
                                "Record " + prior.ID.ValueString() + " (" + describe(prior) +
                                    ") was not changed: another resource of this run has taken it over, as its "
                                    "create found it in the zone of " +
                                    domain + ". This resource creates " + describe(plan) + " instead.");
    rec = createRecord(req.Context, plan, resp.Diagnostics);
    if (!rec) return;
  }
  plan.ID = types::String::Known(rec->ID);
  plan.Simulated = types::Bool::Known(rec->Simulated);
  resp.State.Set(plan, resp.Diagnostics);
}

void dnsRecordResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (m.Simulated.ValueBool()) return;
  auto [kept, err] = c->DeleteDNSRecordUnlessAdopted(req.Context, m.Domain.ValueString(), m.ID.ValueString());
  if (err) return apiError(resp.Diagnostics, "Could not delete the DNS record", err);
  if (kept)
    resp.Diagnostics.AddWarning("DNS record kept", "Record " + m.ID.ValueString() + " (" + describe(m) +
                                                       ") was not deleted: another resource of this run has taken it "
                                                       "over, as its create found it in the zone of " +
                                                       m.Domain.ValueString() + ".");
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

// ---- settling a create ----

namespace {

// A refusal that says the zone already holds the record.
bool duplicateRecord(const base::Error& err) {
  const auto* api = err.As<client::APIError>();
  return api != nullptr && api->Status == 409 && client::HasCode(err, "duplicate_record");
}

}  // namespace

std::optional<client::DNSRecord> dnsRecordResource::createRecord(const base::Context& ctx, const dnsRecordModel& plan,
                                                                 Diagnostics& diags) const {
  auto [rec, err] = c->CreateDNSRecord(ctx, plan.Domain.ValueString(), input(plan));
  for (bool retried = false; err;) {
    bool again = false;
    if (auto adopted = settleCreate(ctx, plan, err, again, diags)) return adopted;
    if (!again || retried) {
      apiError(diags, "Could not create the DNS record", err);
      return std::nullopt;
    }
    retried = true;
    std::tie(rec, err) = c->CreateDNSRecord(ctx, plan.Domain.ValueString(), input(plan));
  }
  return std::move(rec);
}

std::optional<client::DNSRecord> dnsRecordResource::settleCreate(const base::Context& ctx, const dnsRecordModel& plan,
                                                                 const base::Error& err, bool& again,
                                                                 Diagnostics& diags) const {
  const bool unknown = client::OutcomeUnknown(err);
  if ((!unknown && !duplicateRecord(err)) || ctx.Done()) return std::nullopt;
  const std::string& domain = plan.Domain.ValueString();
  bool sameHeld = false;
  auto [rec, listErr] = c->AdoptDNSRecord(ctx, domain, [&](const client::DNSRecord& r) {
    sameHeld = sameHeld || sameContent(r, plan);
    return sameContent(r, plan, true);
  });
  // The record the API called a duplicate has gone since (deleted by the run that replaces it).
  again = !listErr && !rec && !sameHeld && duplicateRecord(err);
  if (listErr) {
    if (unknown)
      diags.AddWarning("DNS record may have been made",
                       "The answer to the create was lost, and the zone of " + domain +
                           " could not be read to find out whether the record was made (" + listErr.Text() +
                           "). If it was, the next apply finds it in the zone and takes it over.");
    return std::nullopt;
  }
  if (!rec) return std::nullopt;
  const std::string why =
      unknown ? "The answer to the create was lost (" + err.Text() + ")"
              : "The API refused to create the record because the zone already holds it (" + err.Text() + ")";
  diags.AddWarning("Existing DNS record adopted",
                   why + ". The zone of " + domain + " holds an equal record, " + describe(*rec) + " (id " + rec->ID +
                       "): this resource now manages it instead of creating another. If another resource of the "
                       "configuration manages the same record, one of the two must go: both would hold the one "
                       "record, and destroying either deletes it. Take it out of the state first (terraform state rm "
                       "ADDRESS, or a removed block with destroy = false), then out of the configuration.");
  rec->Simulated = false;
  return rec;
}

}  // namespace provider
