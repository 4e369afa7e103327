// quillbay_vps: the object and its operations, each a list of steps. Buying spends real money and
// the API cannot cancel a service, so everything leans one way: the purchase is made once (one
// idempotency key for all its attempts), and once it has been accepted every later failure
// becomes a warning and the server is still saved (vps_purchase.h).
#include "provider/resource_vps.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/strings.h"
#include "client/client.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/journal.h"
#include "provider/prices.h"
#include "provider/vps_model.h"
#include "provider/vps_purchase.h"
#include "provider/vps_settings.h"

namespace provider {

namespace {

class vpsResource : public clientResource,
                    public ResourceWithValidateConfig,
                    public ResourceWithImportState,
                    public ResourceWithModifyPlan {
 public:
  vpsResource() : clientResource("_vps", {"vps:read"}, {"vps:write"}) {}
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema = vpsSchema(); }
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override;
  // Says what a plan buys and what it costs, and that a destroy or a replacement leaves the server
  // in the account. It fails a plan whose purchase the catalogue says the API would refuse, and
  // says when the key cannot apply it; it never changes a plan.
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override;
  // Buys or adopts the server. A purchase that an earlier run sent and could not save (it was
  // killed, or never heard the answer) is settled from the journal instead of being made again.
  void Create(const CreateRequest& req, CreateResponse& resp) override;
  void Read(const ReadRequest& req, ReadResponse& resp) override;
  void Update(const UpdateRequest& req, UpdateResponse& resp) override;
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override;
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override;

 private:
  void create(const CreateRequest& req, CreateResponse& resp);
};

}  // namespace

std::unique_ptr<framework::Resource> NewVPSResource() { return std::make_unique<vpsResource>(); }

void vpsResource::ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) {
  vpsModel m;
  if (!req.Config.Get(m, resp.Diagnostics)) return;
  // A value that another resource has not produced yet may still settle the question.
  if (m.ServerID.IsUnknown() || m.ProductID.IsUnknown()) return;
  if (!m.ServerID.IsNull() && !m.ProductID.IsNull())
    resp.Diagnostics.AddError("Conflicting settings",
                              "Set server_id to manage an existing server, or product_id to buy one, not both.");
  if (m.ServerID.IsNull() && m.ProductID.IsNull())
    resp.Diagnostics.AddError("Missing settings",
                              "Set product_id and billing_cycle to buy a server, or server_id to manage an existing "
                              "one.");
  if (!m.ProductID.IsNull() && m.BillingCycle.IsNull())
    resp.Diagnostics.AddAttributeError(Path::Root("billing_cycle"), "Missing billing cycle",
                                       "billing_cycle is required with product_id.");
}

void vpsResource::ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) {
  // A key that can only read plans any change; the apply then needs the write permission.
  if (!needToPlan(resp.Diagnostics, planWrites(req))) return;
  // Beyond that, only what the catalogue makes certain fails the plan; whatever cannot be read is
  // left unsaid.
  if (req.Plan.IsNull()) return planServerDestroy(req.State, resp.Diagnostics);
  vpsModel cfg;
  if (Diagnostics ignored; !req.Config.Get(cfg, ignored)) return;
  if (replacementBuysAgain(req, cfg, resp.Diagnostics) || !c) return;
  if (!req.State.IsNull()) return planServerChange(*c, req, cfg, resp.Diagnostics);
  if (!buys(cfg) || planResumed(req.Context, c, cfg, resp.Diagnostics)) return;
  planPurchase(req.Context, c, plannedPurchase(cfg), resp.Diagnostics);
}

void vpsResource::Create(const CreateRequest& req, CreateResponse& resp) {
  create(req, resp);
  markInAccount(resp.State, resp.Private, resp.Diagnostics);
}

void vpsResource::create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  vpsModel m;
  if (!req.Plan.Get(m, resp.Diagnostics)) return;
  beforePurchase(m);
  const bool adopted = m.ServerID.IsKnown();
  // The purchase's journal entry; finished when Create returns, its outcome then Terraform's.
  std::optional<journaled> entry;
  const std::optional<bought> made = adopted ? bought{m.ServerID.ValueInt64()} : buy(req.Context, *c, m, entry, resp);
  if (!made) return;
  m.ID = types::String::Known(std::to_string(made->id));
  m.ServerID = types::Int64::Known(made->id);
  const std::optional<client::Server> srv = newServer(req.Context, *c, m, made->action, adopted, resp);
  if (srv) settleNew(req.Context, *c, m, adopted, *srv, resp);
}

void vpsResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  const base::Context& ctx = req.Context;
  vpsModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  // A simulated purchase made nothing there is to look at.
  if (isSimulated(m)) return;
  confirmPurchase(*c, m);
  // Follow a pending purchase's action; until it names the server, the state stays as it is.
  const bool resolved = pendingPurchase(m);
  if (resolved && !resolvePurchase(ctx, *c, m, resp.Diagnostics)) return;

  const std::optional<int64_t> id = base::ParseInt64(m.ID.ValueString());
  if (!id) return resp.Diagnostics.AddError("Invalid id", "The server id must be a number, got " + m.ID.ValueString());
  auto [srv, err] = c->Server(ctx, *id);
  if (client::IsNotFound(err) && (resolved || boughtNeverSeen(m))) {
    // Dropping it here would make the next apply buy it again.
    resp.Diagnostics.AddWarning("Server not ready yet", unseenServerDetail(*id));
    if (resolved) resp.State.Set(m, resp.Diagnostics);
    return;
  }
  if (client::IsNotFound(err)) {
    // Seen before, or adopted: it has left the account.
    resp.Diagnostics.AddWarning("Server no longer in the account", goneServerDetail(m, *id));
    return resp.State.RemoveResource();
  }
  if (err) return apiError(resp.Diagnostics, "Could not read the server", err);

  m.ServerID = types::Int64::Known(*id);
  fillVPS(m, srv);
  m.PowerState = types::String::Known(normPower(srv.PowerState, m.PowerState.ValueString()));
  readSettings(ctx, *c, m, *id, req.Private, resp.Diagnostics);
  fillVPSDefaults(m);
  resp.State.Set(m, resp.Diagnostics);
  // Also for servers saved before the mark existed.
  markInAccount(resp.State, resp.Private, resp.Diagnostics);
}

void vpsResource::Update(const UpdateRequest& req, UpdateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  vpsModel m, prior;
  const bool planOK = req.Plan.Get(m, resp.Diagnostics);
  const bool priorOK = req.State.Get(prior, resp.Diagnostics);
  if (!planOK || !priorOK) return;
  keepIdentity(m, prior);
  if (isSimulated(prior)) {
    fillUnknownVPS(m);
    return resp.State.Set(m, resp.Diagnostics);
  }
  if (pendingPurchase(prior)) return resp.Diagnostics.AddError("Server not known yet", pendingUpdateDetail(prior));
  auto [srv, err] = c->Server(req.Context, prior.ServerID.ValueInt64());
  if (err) return apiError(resp.Diagnostics, "Could not read the server", err);
  apply(req.Context, *c, m, &prior, srv, resp.Private, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  fillUnknownVPS(m);
  resp.State.Set(m, resp.Diagnostics);
}

void vpsResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  vpsModel m;
  req.State.Get(m, resp.Diagnostics);
  if (isSimulated(m)) return;
  resp.Diagnostics.AddWarning("Server kept in the account", keptInAccountDetail());
}

void vpsResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  const std::optional<int64_t> id = base::ParseInt64(req.ID);
  if (!id) return resp.Diagnostics.AddError("Invalid import id", "Use the server id, a number, such as 12345.");
  resp.State.SetAttribute("id", types::String::Known(std::to_string(*id)), resp.Diagnostics);
  resp.State.SetAttribute("server_id", types::Int64::Known(*id), resp.Diagnostics);
  resp.State.SetAttribute("wait_minutes", types::Int64::Known(kVPSDefaultWaitMinutes), resp.Diagnostics);
  resp.State.SetAttribute("simulated", types::Bool::Known(false), resp.Diagnostics);
}

}  // namespace provider
