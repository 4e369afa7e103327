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
#include "provider/journal.h"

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
  // Carries out one change of the zone (zone_writes.h) from the record the resource holds (none
  // for a create) to the planned one (none for a delete), and says what happened. The record the
  // resource holds afterwards, also after an error; none when it holds none any more.
  std::pair<client::RecordChangeResult, base::Error> change(const base::Context& ctx, const std::string& domain,
                                                            const std::string& held, const dnsRecordModel* plan,
                                                            client::RecordChange ch, Diagnostics& diags) const;
  // The change from the held record (none for a create) to the planned one, with the journal: a
  // record this change creates is recorded before it is sent and when its answer comes, and one
  // that an earlier run's create made but never handed to Terraform is taken over instead.
  std::pair<client::RecordChangeResult, base::Error> toPlanned(const base::Context& ctx, const std::string& domain,
                                                               const std::string& held, const dnsRecordModel& plan,
                                                               Diagnostics& diags) const;
  // Writes the state of a create or an update from what the change left: the record it holds,
  // or, when an error left it holding none any more, the planned values without an id.
  void saveChanged(const std::pair<client::RecordChangeResult, base::Error>& done, dnsRecordModel& plan,
                   const std::string& failed, framework::State& state, Diagnostics& diags) const;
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

// Whether the plan keeps the record the prior state holds, for the API: the same zone, type,
// name, value and priority (and TTL when withTTL), whatever the notation. A state left without a
// record by a refused change keeps none.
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

// A plan that changes the written form of the record alone (a relative name for the full one, a
// text without its quotes...), TTL included. Nothing is sent for it, so it only reads.
bool notationOnly(const dnsRecordModel& plan, const dnsRecordModel& prior) { return keepsRecord(plan, prior, true); }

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

// ---- the journal of creates ----

namespace {

// The journal's name of the resource's creates.
const std::string kRecordType = "quillbay_dns_record";

// A create as the journal keeps it: the zone and the record as sent.
nlohmann::json journalRequest(const std::string& domain, const client::DNSRecordInput& in) {
  return {{"domain", client::NormalName(domain)},
          {"name", in.Name},
          {"type", in.Type},
          {"value", in.Value},
          {"ttl", in.TTL},
          {"priority", in.Priority}};
}

// What an earlier run's create of the record left to settle from.
client::RecordChange::Earlier earlierCreate(const Entry& e) {
  client::RecordChange::Earlier out;
  if (e.answer && e.answer->is_object() && e.answer->value("id", nlohmann::json()).is_string())
    out.answered = (*e.answer)["id"].get<std::string>();
  out.left = e.context.is_object() && e.context.value("left", false);
  if (e.context.is_object() && e.context.contains("before") && e.context["before"].is_array())
    for (const auto& id : e.context["before"])
      if (id.is_string()) out.before.push_back(id.get<std::string>());
  return out;
}

// A record left in the zone for a create the zone refused: the next run's create of the same
// record takes it over from this entry instead of being refused again.
void leaveFor(Journal& j, const nlohmann::json& request, const client::DNSRecord& rec) {
  auto [e, err] = j.Begin(kRecordType, request, "", nlohmann::json{{"left", true}});
  if (err) return;
  (void)j.Answer(e.id, nlohmann::json{{"id", rec.ID}});
  (void)j.Release(e.id);
}

}  // namespace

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
  dnsRecordModel plan, prior;
  Diagnostics ignored;
  const bool planned = !req.Plan.IsNull() && req.Plan.Get(plan, ignored);
  const bool held = planned && !req.State.IsNull() && req.State.Get(prior, ignored);
  if (writes && held) writes = !notationOnly(plan, prior);
  needToPlan(resp.Diagnostics, writes);
  if (!planned) return;
  // The plan says what the apply gives: a record keeps its id unless its name, value or priority
  // change (a TTL or a change of notation keeps it), and a simulated one keeps it whatever
  // changes; writes are simulated when the key's are.
  const bool unsent = held && ((prior.Simulated.IsKnown() && prior.Simulated.ValueBool()) || !writes);
  if (held && (unsent || keepsRecord(plan, prior, false))) plan.ID = prior.ID;
  if (unsent)
    plan.Simulated = prior.Simulated;
  else if (c && c->Token)
    plan.Simulated = types::Bool::Known(c->Token->WritesSimulated);
  resp.Plan.Set(plan, resp.Diagnostics);
}

void dnsRecordResource::Create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel plan;
  if (!req.Plan.Get(plan, resp.Diagnostics)) return;
  auto done = toPlanned(req.Context, plan.Domain.ValueString(), "", plan, resp.Diagnostics);
  saveChanged(done, plan, "Could not create the DNS record", resp.State, resp.Diagnostics);
}

void dnsRecordResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  // A change that the zone refused left the resource without a record: the next apply makes it.
  if (m.ID.IsKnown() && m.ID.ValueString().empty()) return resp.State.RemoveResource();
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
  // What the state holds is never settled from the journal again. A journal that cannot be read
  // changes nothing here; the creates that need it say so.
  (void)journalOf(*c)->Confirm(kRecordType, [&](const Entry& e) { return earlierCreate(e).answered == rec->ID; });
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
  auto done = toPlanned(req.Context, prior.Domain.ValueString(), prior.ID.ValueString(), plan, resp.Diagnostics);
  saveChanged(done, plan, "Could not change the DNS record", resp.State, resp.Diagnostics);
}

void dnsRecordResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (m.Simulated.ValueBool()) return;
  auto [done, err] = change(req.Context, m.Domain.ValueString(), m.ID.ValueString(), nullptr, {}, resp.Diagnostics);
  if (err) apiError(resp.Diagnostics, "Could not delete the DNS record", err);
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

// ---- changes of a zone ----

namespace {

std::string importBlock(const std::string& domain, const std::string& id) {
  return "import { to = ADDRESS, id = \"" + domain + "/" + id + "\" }";
}

std::string listed(const std::vector<client::DNSRecord>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ", ") + describe(r) + " (id " + r.ID + ")";
  return out;
}

// Why the zone refused the planned record, and what the next apply does about it.
void explainRefusal(const client::RecordChangeResult& done, const std::string& domain, const std::string& held,
                    const dnsRecordModel& plan, Diagnostics& diags) {
  const bool one = done.blocking.size() == 1;
  std::string detail = "The zone of " + domain + " already holds " + listed(done.blocking) +
                       ", and the API refuses a second equal record. No change of this run gives " +
                       (one ? "it" : "them") + " up. ";
  if (!held.empty())
    detail += "The record this resource held (id " + held + ") is " +
              (done.step == client::RecordChangeResult::Step::Given
                   ? "left in the zone for another resource of this run that wants it"
                   : "deleted, as its value is no longer configured") +
              ", so the resource holds no record until the next apply creates " + describe(plan) + ". ";
  detail += "If another resource of this configuration holds " + std::string(one ? "that record" : "them") +
            " and changes it later (a later step of this apply, as at -parallelism=1, or an apply that -target "
            "left it out of), the next apply finishes this change. If no resource of this configuration holds " +
            (one ? "it" : "them") + ", " + (one ? "it is" : "they are") +
            " not this configuration's: adopt it with an import block (" +
            importBlock(domain, done.blocking.front().ID) + ") or delete it.";
  diags.AddWarning("Equal DNS record in the zone", detail);
}

}  // namespace

std::pair<client::RecordChangeResult, base::Error> dnsRecordResource::change(
    const base::Context& ctx, const std::string& domain, const std::string& held, const dnsRecordModel* plan,
    client::RecordChange ch, Diagnostics& diags) const {
  // A record left for this one by a change of an earlier run is its own: nothing to say of it.
  const bool earlierRun = ch.earlier && !ch.earlier->left;
  ch.held = held;
  if (plan) {
    const dnsRecordModel wanted = *plan;
    ch.want = client::WantedRecord{.input = input(wanted),
                                   .is = [wanted](const client::DNSRecord& r) { return sameContent(r, wanted); }};
  }
  auto done = c->ChangeDNSRecord(ctx, domain, std::move(ch));
  const auto& [res, err] = done;
  if (res.step == client::RecordChangeResult::Step::Found)
    diags.AddWarning("DNS record found after a lost answer",
                     "The answer to the " + std::string(held.empty() ? "create" : "change") +
                         " was lost, and the zone of " + domain + " now holds " + describe(*res.record) + " (id " +
                         res.record->ID +
                         "), which it did not hold before and no other resource holds: it is the one this resource "
                         "made, and it is in the state.");
  if (res.step == client::RecordChangeResult::Step::Settled && earlierRun)
    diags.AddWarning("DNS record of an earlier run taken over",
                     "A run that created " + describe(*res.record) + " in the zone of " + domain +
                         " was stopped before Terraform saved it, or never heard the answer. The zone holds the "
                         "record it made (id " +
                         res.record->ID + "), and it is in the state now instead of a second one.");
  if (res.step == client::RecordChangeResult::Step::Refused && plan) explainRefusal(res, domain, held, *plan, diags);
  return done;
}

std::pair<client::RecordChangeResult, base::Error> dnsRecordResource::toPlanned(const base::Context& ctx,
                                                                                const std::string& domain,
                                                                                const std::string& held,
                                                                                const dnsRecordModel& plan,
                                                                                Diagnostics& diags) const {
  const auto j = journalOf(*c);
  const nlohmann::json request = journalRequest(domain, input(plan));
  auto [earlier, jerr] = j->Claim(kRecordType, [&](const Entry& e) { return e.request == request; });
  if (jerr) {
    journalRefused(diags, "Could not write the DNS record", "the record", jerr);
    return {client::RecordChangeResult{}, base::Error()};
  }
  std::optional<journaled> entry;
  base::Error unwritable;
  client::RecordChange ch;
  if (earlier) {
    ch.earlier = earlierCreate(*earlier);
    entry.emplace(j, std::move(*earlier));
  }
  ch.beforeCreate = [&](const std::vector<std::string>& ids) {
    // What an earlier create made is not in the zone any more: its entry has nothing to settle.
    if (entry) entry->drop();
    auto [e, err] = j->Begin(kRecordType, request, "", nlohmann::json{{"before", ids}});
    if (err) {
      entry.reset();
      unwritable = err;
      return err;
    }
    entry.emplace(j, std::move(e));
    return base::Error();
  };
  ch.created = [&](const client::DNSRecord& rec) {
    if (entry) entry->answer(nlohmann::json{{"id", rec.ID}});
  };
  ch.leftFor = [j, request](const client::DNSRecord& rec) { leaveFor(*j, request, rec); };
  auto done = change(ctx, domain, held, &plan, std::move(ch), diags);
  if (unwritable) {
    // Said once, as what it is; the state still says what the resource holds now.
    journalRefused(diags, "Could not write the DNS record", "the record", unwritable);
    done.second = base::Error();
  }
  // The entry of a record that was made stays until Terraform has the state; one whose outcome is
  // still unknown waits for the next run.
  // A record settled from an earlier entry is named in it, so that the refresh that finds the
  // record in the state drops the entry.
  if (entry && done.first.record && !entry->entry().answer)
    entry->answer(nlohmann::json{{"id", done.first.record->ID}});
  if (entry && !done.first.record && entry->failed(done.second))
    diags.AddWarning("DNS record may have been made",
                     "The answer to the create of " + describe(plan) + " was lost, and the zone of " + domain +
                         " does not show (or could not be read to show) whether the record was made: the API may "
                         "still be making it. The provider keeps the create in its journal (" +
                         j->Path() +
                         "): if it was made, the next terraform apply takes it over instead of making a second one.");
  return done;
}

void dnsRecordResource::saveChanged(const std::pair<client::RecordChangeResult, base::Error>& done,
                                    dnsRecordModel& plan, const std::string& failed, framework::State& state,
                                    Diagnostics& diags) const {
  const auto& [res, err] = done;
  if (err) apiError(diags, failed, err);
  const bool failedHere = err || diags.HasError();
  if (res.record) {
    plan.ID = types::String::Known(res.record->ID);
    plan.Simulated = types::Bool::Known(res.record->Simulated);
  } else if (failedHere && res.released) {
    // The record it held went (taken over, left or deleted) and none came in its place: the state
    // keeps what is wanted, without an id, and the next refresh drops it so that the next apply
    // makes it.
    plan.ID = types::String::Known("");
    plan.Simulated = types::Bool::Known(false);
  } else {
    return;
  }
  state.Set(plan, diags);
}

}  // namespace provider
