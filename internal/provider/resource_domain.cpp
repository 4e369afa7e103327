// quillbay_domain: the object and its operations, each a list of steps. It registers a domain
// with the account's credit, or adopts one the account already holds, and keeps its nameservers,
// transfer lock and automatic renewal as configured. A registration is paid for and cannot be
// undone, so one idempotency key goes with it and destroying only forgets the domain
// (domain_registration.h).
#include "provider/resource_domain.h"

#include <optional>
#include <string>

#include "client/client.h"
#include "provider/domain_model.h"
#include "provider/domain_registration.h"
#include "provider/domain_settings.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/journal.h"
#include "provider/prices.h"

namespace provider {

namespace {

class domainResource : public clientResource, public ResourceWithImportState, public ResourceWithModifyPlan {
 public:
  domainResource() : clientResource("_domain", {"domains:read"}, {"domains:write"}) {}
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema = domainSchema(); }
  // Says when a plan registers a domain and what that costs, and that a destroy or a replacement
  // leaves the domain in the account. It fails a plan that the key cannot write, or whose
  // registration the catalogue or the name's availability says the API would refuse; it never
  // changes a plan.
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override;
  void Create(const CreateRequest& req, CreateResponse& resp) override;
  void Read(const ReadRequest& req, ReadResponse& resp) override;
  void Update(const UpdateRequest& req, UpdateResponse& resp) override;
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override;
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override;
};

}  // namespace

std::unique_ptr<framework::Resource> NewDomainResource() { return std::make_unique<domainResource>(); }

void domainResource::ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) {
  // A key that can only read plans any change; the apply then needs the write permission.
  if (!needToPlan(resp.Diagnostics, planWrites(req))) return;
  if (req.Plan.IsNull()) return planDomainDestroy(req.State, resp.Diagnostics);
  if (!c) return;
  domainModel plan;
  if (Diagnostics ignored; !req.Plan.Get(plan, ignored)) return;
  if (!req.State.IsNull() && !planDomainChange(*c, req.State, plan, resp.Diagnostics)) return;
  if (!plan.Domain.IsKnown()) return;
  const std::string name = client::NormalName(plan.Domain.ValueString());
  if (planResumed(*c, name, resp.Diagnostics)) return;
  planRegistration(req.Context, c, name, plannedYears(plan), resp.Diagnostics);
}

void domainResource::Create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel m;
  if (!req.Plan.Get(m, resp.Diagnostics)) return;
  const std::string name = client::NormalName(m.Domain.ValueString());
  beforeRegistration(m, name);
  // A registration of the name that an earlier run could not save is settled, never made again.
  // Its entry is finished when Create returns, its outcome then Terraform's.
  std::optional<journaled> entry;
  const std::optional<bool> ours = claimRegistration(*c, name, entry, resp.Diagnostics);
  if (!ours) return;
  auto [existing, err] = c->Domain(req.Context, name);
  if (!err) return adoptDomain(req.Context, *c, m, existing, *ours, entry, resp);
  if (!client::IsNotFound(err)) {
    if (entry) entry->release();
    return apiError(resp.Diagnostics, "Could not read the domain", err);
  }
  // Accepted before: still on its way into the account.
  if (*ours && (!entry || entry->entry().answer)) {
    m.Registered = types::Bool::Known(true);
  } else if (!registerDomain(req.Context, *c, m, name, entry, resp)) {
    return;
  }
  settleRegistered(req.Context, *c, m, name, resp);
}

void domainResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  domainModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (isTrue(m.Simulated)) return;
  const std::string name = m.ID.ValueString();
  confirmRegistration(*c, name);
  auto [d, err] = c->Domain(req.Context, name);
  if (err && !client::IsNotFound(err)) return apiError(resp.Diagnostics, "Could not read the domain", err);
  // Still on its way into the account, not gone. Dropping it would make the next plan take the
  // pending name for one registered elsewhere.
  if (err && registeredNeverSeen(m))
    return resp.Diagnostics.AddWarning("Registration still in progress", unseenDomainDetail(name));
  if (err) return resp.State.RemoveResource();
  if (m.Domain.IsNull()) m.Domain = m.ID;
  readSettings(req.Context, *c, m, d);
  fillDomainDefaults(m);
  fillDomain(m, d);
  resp.State.Set(m, resp.Diagnostics);
}

void domainResource::Update(const UpdateRequest& req, UpdateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel plan, prior;
  req.Plan.Get(plan, resp.Diagnostics);
  req.State.Get(prior, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  keepIdentity(plan, prior);
  if (isTrue(prior.Simulated)) {
    fillUnknownDomain(plan);
    return resp.State.Set(plan, resp.Diagnostics);
  }
  const std::string name = plan.ID.ValueString();
  auto [d, err] = c->Domain(req.Context, name);
  if (err) return apiError(resp.Diagnostics, "Could not read the domain", err);
  apply(req.Context, *c, plan, d, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  // Read again so that the facts reflect the changes just made; the first read stands in
  // when this one fails.
  if (auto [fresh, freshErr] = c->Domain(req.Context, name); !freshErr) fillDomain(plan, fresh);
  resp.State.Set(plan, resp.Diagnostics);
}

void domainResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (isTrue(m.Simulated)) return;
  resp.Diagnostics.AddWarning("Domain kept in the account", keptInAccountDetail());
}

void domainResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  const auto name = types::String::Known(client::NormalName(req.ID));
  resp.State.SetAttribute("id", name, resp.Diagnostics);
  resp.State.SetAttribute("domain", name, resp.Diagnostics);
}

}  // namespace provider
