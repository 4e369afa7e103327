// quillbay_dns_record: the object and its operations, each a list of steps. Records are matched by
// id, then by content, in the form the API writes them; the configured form of a name or value is
// kept while it means the same, and a change of form alone is no change for the API
// (dns_record_model.h). A create whose outcome is unknown is settled from the zone, never made
// twice (dns_record_writes.h).
#include "provider/resource_dns_record.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "client/client.h"
#include "provider/dns_record_model.h"
#include "provider/dns_record_writes.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"

namespace provider {

namespace {

class dnsRecordResource : public clientResource,
                          public ResourceWithImportState,
                          public ResourceWithValidateConfig,
                          public ResourceWithModifyPlan {
 public:
  dnsRecordResource() : clientResource("_dns_record", {"dns:read"}, {"dns:write"}) {}
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema = dnsRecordSchema(); }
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
};

}  // namespace

std::unique_ptr<framework::Resource> NewDNSRecordResource() { return std::make_unique<dnsRecordResource>(); }

void dnsRecordResource::ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) {
  dnsRecordModel m;
  if (!req.Config.Get(m, resp.Diagnostics)) return;
  if (!m.Type.IsKnown() || !m.Value.IsKnown()) return;
  // Only the address records have a form the DNS standards fix; the other values are the API's
  // to judge.
  const std::string& value = m.Value.ValueString();
  if (m.Type.ValueString() == "A" && !isIPv4Address(value))
    resp.Diagnostics.AddAttributeError(Path::Root("value"), "Invalid IPv4 address",
                                       "An A record holds an IPv4 address in dotted decimal, such as 192.0.2.10; " +
                                           base::Quote(value) + " is not one. For an IPv6 address use type AAAA.");
  if (m.Type.ValueString() == "AAAA" && !isIPv6Address(value))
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
  auto done = toPlanned(req.Context, *c, plan.Domain.ValueString(), "", plan, resp.Diagnostics);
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
  confirmRecord(*c, rec->ID);
  followRecord(m, *rec);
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
  auto done = toPlanned(req.Context, *c, prior.Domain.ValueString(), prior.ID.ValueString(), plan, resp.Diagnostics);
  saveChanged(done, plan, "Could not change the DNS record", resp.State, resp.Diagnostics);
}

void dnsRecordResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  dnsRecordModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (m.Simulated.ValueBool()) return;
  auto [done, err] = change(req.Context, *c, m.Domain.ValueString(), m.ID.ValueString(), nullptr, {}, resp.Diagnostics);
  if (err) apiError(resp.Diagnostics, "Could not delete the DNS record", err);
}

void dnsRecordResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  auto parts = splitImportID(req.ID);
  if (!parts)
    return resp.Diagnostics.AddError(
        "Invalid import id", "Use domain/record_id, such as " + std::string(kExampleDomain) + "/a1b2c3d4e5f60718.");
  const auto& [domain, id] = *parts;
  // Shared, so that the refresh that follows the import reads the same listing.
  auto [zone, err] = c->SharedDNSRecords(req.Context, domain);
  if (err) return apiError(resp.Diagnostics, "Could not read the DNS zone", err);
  const client::DNSRecord* rec = recordWithID(*zone, id);
  if (!rec)
    return resp.Diagnostics.AddError("Record not found",
                                     "There is no record " + id + " in the zone of " + domain + ".");
  // Every change and the destroy of such a record would be refused; in the state it would fail
  // each apply until removed by hand.
  if (rec->ReadOnly) return resp.Diagnostics.AddError("Read-only record", readOnlyDetail(domain, id));
  resp.State.Set(importedRecord(*rec, domain), resp.Diagnostics);
}

}  // namespace provider
