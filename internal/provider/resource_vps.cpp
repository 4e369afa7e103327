// quillbay_vps. Buying spends real money and the API cannot cancel a service, so everything here
// leans one way: the purchase is made once (one idempotency key for all its attempts), and once
// it has been accepted every later failure becomes a warning and the server is still saved.
#include "provider/resource_vps.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/client.h"
#include "provider/helpers.h"
#include "provider/journal.h"
#include "provider/prices.h"

namespace provider {

using framework::BoolAttribute;
using framework::CreateRequest;
using framework::CreateResponse;
using framework::DeleteRequest;
using framework::DeleteResponse;
using framework::Diagnostic;
using framework::ImportStateRequest;
using framework::ImportStateResponse;
using framework::Int64Attribute;
using framework::keepPriorWhenUnknown;
using framework::ListAttribute;
using framework::MapAttribute;
using framework::ModifyPlanRequest;
using framework::ModifyPlanResponse;
using framework::Path;
using framework::ReadRequest;
using framework::ReadResponse;
using framework::replaceOnConfiguredChange;
using framework::Resource;
using framework::ResourceWithImportState;
using framework::ResourceWithModifyPlan;
using framework::ResourceWithValidateConfig;
using framework::SchemaRequest;
using framework::SchemaResponse;
using framework::Severity;
using framework::staticDefault;
using framework::StringAttribute;
using framework::Type;
using framework::UpdateRequest;
using framework::UpdateResponse;
using framework::ValidateConfigRequest;
using framework::ValidateConfigResponse;
using framework::privatestate::ProviderData;

namespace {

const std::string kPurchaseSavedSuffix = " The server is saved in the state; run terraform apply again.";
const std::string kNotReadySuffix = " It stays in the state; run terraform apply again later.";
// The id of a purchase that was accepted before its server was known, followed by its action id.
const std::string kPendingPrefix = "pending";
// The journal's name of the resource's purchases.
const std::string kVPSType = "quillbay_vps";
// The private state's key that marks a server of the account (bought, adopted or imported, not
// simulated): Terraform hands it to the plan of a replacement's new half, which must not buy
// another server while this one keeps billing.
constexpr const char* kInAccountKey = "server_in_account";

constexpr int64_t kDefaultWaitMinutes = 30;
// A budget beyond this would overflow the clock's arithmetic (now + budget); nobody waits longer.
constexpr int64_t kMaxWaitMinutes = int64_t(100) * 366 * 24 * 60;

class vpsResource : public clientResource,
                    public ResourceWithValidateConfig,
                    public ResourceWithImportState,
                    public ResourceWithModifyPlan {
 public:
  vpsResource() : clientResource("_vps", {"vps:read"}, {"vps:write"}) {}
  void Schema(const SchemaRequest& req, SchemaResponse& resp) override;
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
  // The time budget of every wait: wait_minutes when 1 or more, else 30 minutes.
  base::Duration wait(const vpsModel& m) const;

  // The steps of buying a server. Each returns none when Create ends with it: the purchase was
  // refused, or its outcome is already in the state (simulated, or paid for with its server not
  // known yet).
  std::optional<int64_t> buy(const base::Context& ctx, vpsModel& m, std::optional<journaled>& entry,
                             CreateResponse& resp) const;
  // The purchase's answer: the journal's, when an earlier run of the same purchase heard it, or
  // the API's, to the purchase sent now or sent again with an earlier run's key. None when it
  // was refused or its outcome is unknown (the diagnostics say which).
  std::optional<client::Purchase> purchase(const base::Context& ctx, const vpsModel& m, const nlohmann::json& body,
                                           std::optional<journaled>& entry, CreateResponse& resp) const;
  void create(const CreateRequest& req, CreateResponse& resp);

  // What the plan of a purchase says when an earlier run's purchase of the same server is to be
  // settled (true then: nothing is bought), and when one is too old to be sent again.
  bool planResumed(const base::Context& ctx, const vpsModel& cfg, Diagnostics& diags) const;
  std::optional<int64_t> serverOfAction(const base::Context& ctx, vpsModel& m, const std::string& action,
                                        CreateResponse& resp) const;
  std::optional<client::Server> awaitBought(const base::Context& ctx, vpsModel& m, CreateResponse& resp) const;
  // Applies the settings to a new server and saves it. A bought server is saved whatever fails,
  // so its failures become warnings.
  void settleNew(const base::Context& ctx, vpsModel& m, bool adopted, const client::Server& srv,
                 CreateResponse& resp) const;

  // Polls the server every 20 seconds until it is active with a known power state, or until
  // the budget is spent.
  std::pair<client::Server, base::Error> waitServer(const base::Context& ctx, int64_t id, base::Duration budget) const;

  // Looks once at the action of a purchase saved before its server was known. Returns the
  // server's id when the action names it; otherwise 0, with a diagnostic that says why.
  int64_t followPurchase(const base::Context& ctx, vpsModel& m, Diagnostics& diags) const;

  // Reads the reverse DNS names of the IPs the configuration manages. priv holds the default
  // names learned when an empty name was applied.
  void readReverseDNS(const base::Context& ctx, vpsModel& m, int64_t id, const ProviderData& priv,
                      Diagnostics& diags) const;

  // Makes the server match the planned settings (power, time zone, reverse DNS), then reads its
  // facts into the model. prior is the state before an update, null on create; priv is the
  // private state kept with the new state.
  void apply(const base::Context& ctx, vpsModel& m, const vpsModel* prior, const client::Server& srv,
             ProviderData& priv, Diagnostics& diags) const;
  void applyPower(const base::Context& ctx, const vpsModel& m, const client::Server& srv, Diagnostics& diags) const;
  void applyTimezone(const base::Context& ctx, const vpsModel& m, const vpsModel* prior, Diagnostics& diags) const;
  void applyReverseDNS(const base::Context& ctx, const vpsModel& m, ProviderData& priv, Diagnostics& diags) const;
};

std::string md(const std::string& s) { return "`" + s + "`"; }

}  // namespace

std::unique_ptr<framework::Resource> NewVPSResource() { return std::make_unique<vpsResource>(); }

// ---- schema ----

void vpsResource::Schema(const SchemaRequest&, SchemaResponse& resp) {
  const std::string sandbox = md(sandboxPrefix());
  // clang-format off
  resp.Schema = framework::Schema{
      .MarkdownDescription =
          "A Quillbay VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, or `server_id` to "
          "manage a server you already have. Destroying only removes it from the state: the API cannot cancel "
          "services, use QuillDesk for that. With a " +
          sandbox + " key the purchase is simulated and nothing is created.",
      // clang-format off
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "Server id (the same as its service id). A purchase accepted before "
                                                        "its server is known is kept as `pending-` and the purchase's "
                                                        "action id until a refresh finds the server."}},
          {"server_id", Int64Attribute{.Optional = true,
                                       .Computed = true,
                                       // Only a configured server_id replaces: a purchase still on its way
                                       // has none yet, and a change of its settings must not buy again.
                                       .PlanModifiers = {keepPriorWhenUnknown(), replaceOnConfiguredChange()},
                                       .MarkdownDescription = "Id of a server you already have. Set it to manage "
                                                              "that server instead of buying one."}},
          {"product_id", Int64Attribute{.Optional = true,
                                        .PlanModifiers = {std::make_shared<lockedInt64>()},
                                        .MarkdownDescription = "Catalog product to buy (see the "
                                                               "`quillbay_catalog_products` data source, `kind = "
                                                               "\"vps\"`)."}},
          {"billing_cycle",
           StringAttribute{.Optional = true,
                           .PlanModifiers = {std::make_shared<lockedString>()},
                           .Validators = {stringOneOf(
                               {"monthly", "quarterly", "semi_annually", "annually", "biennially", "triennially"})},
                           .MarkdownDescription = "Billing cycle of the purchase: `monthly`, `quarterly`, "
                                                  "`semi_annually`, `annually`, `biennially` or `triennially`."}},
          {"config_options",
           MapAttribute{.ElementType = framework::Int64Type(),
                        .Optional = true,
                        .PlanModifiers = {std::make_shared<lockedMap>()},
                        .MarkdownDescription = "Choices of the purchase, as `{ \"option id\" = choice id }` (see the "
                                               "`quillbay_catalog_product` data source). Options left out get the "
                                               "first choice."}},
          {"promo_code", StringAttribute{.Optional = true,
                                         .PlanModifiers = {std::make_shared<lockedString>()},
                                         .MarkdownDescription = "Promo code for the purchase."}},
          {"power_state", StringAttribute{.Optional = true,
                                          .Computed = true,
                                          .PlanModifiers = {keepPriorWhenUnknown()},
                                          .Validators = {stringOneOf({"running", "stopped"})},
                                          .MarkdownDescription = "Wanted power state: `running` or `stopped`. When "
                                                                 "not set, it is only read."}},
          {"timezone", StringAttribute{.Optional = true,
                                       .Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Time zone of the server, such as `UTC`. The list is in "
                                                              "the API (`GET /v1/servers/{id}/timezone`)."}},
          {"reverse_dns", MapAttribute{.ElementType = Type::String(),
                                       .Optional = true,
                                       .MarkdownDescription = "Reverse DNS name of each IP of the server, as `{ \"ip\" "
                                                              "= \"hostname\" }`. Only the IPs listed here are "
                                                              "managed. An empty name goes back to the default one."}},
          {"wait_minutes", Int64Attribute{.Optional = true,
                                          .Computed = true,
                                          .Default = staticDefault(kDefaultWaitMinutes),
                                          .MarkdownDescription = "How long to wait for a new server to be ready and "
                                                                 "for power actions to finish. Default 30."}},
          {"name", StringAttribute{.Computed = true,
                                   .PlanModifiers = {keepPriorWhenUnknown()},
                                   .MarkdownDescription = "Server name."}},
          {"status", StringAttribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Service status, such as `active` or `suspended`."}},
          {"product", StringAttribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription = "Plan name."}},
          {"ip", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "Main IP address."}},
          {"additional_ips", ListAttribute{.ElementType = Type::String(),
                                           .Computed = true,
                                           .PlanModifiers = {keepPriorWhenUnknown()},
                                           .MarkdownDescription = "Other IP addresses."}},
          {"operating_system", StringAttribute{.Computed = true,
                                               .PlanModifiers = {keepPriorWhenUnknown()},
                                               .MarkdownDescription = "Operating system and version."}},
          {"location", StringAttribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Data center."}},
          {"vcpu", Int64Attribute{.Computed = true,
                                  .PlanModifiers = {keepPriorWhenUnknown()},
                                  .MarkdownDescription = "Virtual CPUs."}},
          {"ram_gb", Int64Attribute{.Computed = true,
                                    .PlanModifiers = {keepPriorWhenUnknown()},
                                    .MarkdownDescription = "Memory in GB."}},
          {"disk_gb", Int64Attribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Disk in GB."}},
          {"next_due_date", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Next renewal date."}},
          {"order_id", Int64Attribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription = "Order of the purchase (only when bought by Terraform)."}},
          {"invoice_id",
           Int64Attribute{.Computed = true,
                          .PlanModifiers = {keepPriorWhenUnknown()},
                          .MarkdownDescription = "Invoice of the purchase (only when bought by Terraform)."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .MarkdownDescription = "True when the purchase was simulated (" + sandbox +
                                                             " key): no server exists."}},
      }};
  // clang-format on
  // clang-format on
}

// ---- model and API conversions ----

std::string normPower(const std::string& state, const std::string& fallback) {
  if (state == "running" || state == "starting" || state == "restarting") return "running";
  if (state == "stopped" || state == "stopping") return "stopped";
  return fallback.empty() ? state : fallback;
}

namespace {

// Changes every computed value still unknown into null (an unknown simulated into false).
void fillUnknownVPS(vpsModel& m) {
  for (types::String* s : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem, &m.Location, &m.NextDueDate,
                           &m.PowerState, &m.Timezone})
    if (s->IsUnknown()) *s = types::String::Null();
  for (types::Int64* n : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    if (n->IsUnknown()) *n = types::Int64::Null();
  if (m.AdditionalIPs.IsUnknown()) m.AdditionalIPs = types::List<types::String>::Null();
  if (m.Simulated.IsUnknown()) m.Simulated = types::Bool::Known(false);
}

// Copies the server's facts into the model.
void fillVPS(vpsModel& m, const client::Server& s) {
  m.Name = types::String::Known(s.Name);
  m.Status = types::String::Known(s.Status);
  m.Product = types::String::Known(s.Product);
  m.IP = types::String::Known(s.IP);
  m.AdditionalIPs = listOfStrings(s.AdditionalIPs);
  std::string os = s.OperatingSystem.Name;
  if (!s.OperatingSystem.Version.empty()) os += " " + s.OperatingSystem.Version;
  m.OperatingSystem = types::String::Known(os);
  m.Location = types::String::Known(s.Location);
  m.VCPU = types::Int64::Known(s.Resources.VCPU);
  m.RAMGB = types::Int64::Known(s.Resources.RAMGB);
  m.DiskGB = types::Int64::Known(s.Resources.DiskGB);
  m.NextDueDate = strOrNull(s.NextDueDate);
}

// The body of the purchase; none when the options cannot be read (the diagnostics say why).
std::optional<nlohmann::json> purchaseBody(const vpsModel& m, Diagnostics& diags) {
  nlohmann::json body = {{"product_id", m.ProductID.ValueInt64()}, {"billing_cycle", m.BillingCycle.ValueString()}};
  if (m.ConfigOptions.IsKnown()) {
    std::map<std::string, int64_t> options;
    Diagnostics conv;
    types::ElementsAs(m.ConfigOptions, options, conv, Path::Root("config_options"));
    diags.Append(conv);
    if (conv.HasError()) return std::nullopt;
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : options) obj[k] = v;
    body["config_options"] = std::move(obj);
  }
  if (!m.PromoCode.IsNull() && !m.PromoCode.ValueString().empty()) body["promo_code"] = m.PromoCode.ValueString();
  return body;
}

// A purchase accepted and paid for whose server is not known yet: the state keeps it under its
// action so that later runs follow the action instead of buying again.
bool pendingPurchase(const vpsModel& m) { return m.ID.IsKnown() && m.ID.ValueString().rfind(kPendingPrefix, 0) == 0; }

std::string pendingAction(const vpsModel& m) {
  const std::string& id = m.ID.ValueString();
  return id.size() > kPendingPrefix.size() + 1 ? id.substr(kPendingPrefix.size() + 1) : std::string();
}

std::string pendingID(const std::string& action) { return kPendingPrefix + "-" + action; }

// A whole number from the finished purchase action's result, 0 when it has none.
int64_t resultNumber(const client::Action& a, const char* key) {
  if (!a.Result || !a.Result->is_object()) return 0;
  auto it = a.Result->find(key);
  if (it == a.Result->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// What a finished purchase action says about the purchase: the server's id (0 when it names
// none), and the order and invoice when the model has none yet.
int64_t takeFromAction(const client::Action& a, vpsModel& m) {
  if (m.OrderID.IsNull() && resultNumber(a, "order_id") > 0)
    m.OrderID = types::Int64::Known(resultNumber(a, "order_id"));
  if (m.InvoiceID.IsNull() && resultNumber(a, "invoice_id") > 0)
    m.InvoiceID = types::Int64::Known(resultNumber(a, "invoice_id"));
  return std::max<int64_t>(resultNumber(a, "service_id"), 0);
}

// A bought server that the API has never shown: still being set up, not gone.
bool boughtNeverSeen(const vpsModel& m) { return m.OrderID.IsKnown() && m.Status.IsNull(); }

std::string acceptedText(const vpsModel& m) {
  return "The purchase was accepted (order " + std::to_string(m.OrderID.IsKnown() ? m.OrderID.ValueInt64() : 0) +
         ", invoice " + std::to_string(m.InvoiceID.IsKnown() ? m.InvoiceID.ValueInt64() : 0) + ")";
}

// The server a state stands for, as the kept-in-account warning names it.
std::string serverNamed(const vpsModel& m) {
  if (m.ServerID.IsKnown()) return "server " + std::to_string(m.ServerID.ValueInt64());
  if (m.OrderID.IsKnown()) return "the server of order " + std::to_string(m.OrderID.ValueInt64());
  return "server " + m.ID.ValueString();
}

// What a plan says of a server it drops from the state.
void keptServer(const vpsModel& m, Diagnostics& diags) {
  planKeptInAccount(diags, "Server kept in the account", serverNamed(m), serverNamed(m));
}

std::string withoutServerDetail(const vpsModel& m) {
  return acceptedText(m) +
         " but the API did not give a server id. It stays in the state so that it is not bought "
         "again. Find the server in " +
         std::string(kPortalName) +
         ", then replace this resource "
         "with terraform state rm and terraform import with the server id.";
}

// The purchase's outcome when it ended without a server id: nothing is saved, so the user is sent
// to where the order can be seen.
std::string noServerDetail(int64_t order, int64_t invoice) {
  return "The purchase was accepted (order " + std::to_string(order) + ", invoice " + std::to_string(invoice) +
         ") but the API did not give a server id. Check it in " + std::string(kPortalName) +
         " and import it with server_id.";
}

// ---- the journal's entries of purchases ----
//
// The request is the purchase's body; the answer holds what the purchase's answer named.

nlohmann::json answerOf(const client::Purchase& p) {
  return {{"service_id", p.ServiceID}, {"order_id", p.OrderID}, {"invoice_id", p.InvoiceID}, {"action_id", p.ActionID}};
}

client::Purchase purchaseOf(const nlohmann::json& answer) {
  client::Purchase p;
  p.ServiceID = answer.value("service_id", int64_t(0));
  p.OrderID = answer.value("order_id", int64_t(0));
  p.InvoiceID = answer.value("invoice_id", int64_t(0));
  p.ActionID = answer.value("action_id", std::string());
  return p;
}

// Whether the entry's answer names the server (or the purchase still on its way) that a state holds.
bool namesServer(const Entry& e, const vpsModel& m) {
  if (!e.answer || !e.answer->is_object()) return false;
  const client::Purchase p = purchaseOf(*e.answer);
  if (pendingPurchase(m)) return !p.ActionID.empty() && p.ActionID == pendingAction(m);
  auto id = base::ParseInt64(m.ID.ValueString());
  return id && p.ServiceID == *id;
}

// A plan's purchase body, when every value of it is known.
std::optional<nlohmann::json> plannedBody(const vpsModel& cfg) {
  if (!cfg.ProductID.IsKnown() || !cfg.BillingCycle.IsKnown() || cfg.PromoCode.IsUnknown() ||
      cfg.ConfigOptions.IsUnknown())
    return std::nullopt;
  for (const auto& [option, choice] : cfg.ConfigOptions.Elements())
    if (!choice.IsKnown()) return std::nullopt;
  Diagnostics ignored;
  return purchaseBody(cfg, ignored);
}

// "VPS Start (product 101), billed monthly".
std::string purchaseNamed(const vpsModel& cfg, const lookupAnswer<client::ProductDetail>& product) {
  const std::string id = "product " + std::to_string(cfg.ProductID.ValueInt64());
  return (product.value ? product.value->Name + " (" + id + ")" : id) + ", billed " + cfg.BillingCycle.ValueString();
}

// Marks a server of the account in its private state; a simulated one is no server.
void markInAccount(const framework::tfsdk::State& state, ProviderData& priv, Diagnostics& diags) {
  vpsModel m;
  Diagnostics ignored;
  if (state.IsNull() || !state.Get(m, ignored)) return;
  const bool simulated = m.Simulated.IsKnown() && m.Simulated.ValueBool();
  diags.Append(priv.SetKey(kInAccountKey, simulated ? "" : nlohmann::json(m.ID.ValueString()).dump()));
}

}  // namespace

// ---- CRUD ----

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
  Diagnostics ignored;
  if (req.Plan.IsNull()) {
    vpsModel prior;
    if (req.State.IsNull() || !req.State.Get(prior, ignored)) return;
    if (prior.Simulated.IsKnown() && prior.Simulated.ValueBool()) return;
    keptServer(prior, resp.Diagnostics);
    return;
  }
  vpsModel cfg;
  if (!req.Config.Get(cfg, ignored)) return;
  // The new half of a replacement (-replace, replace_triggered_by): Terraform plans it as a
  // create, with the replaced server's private state. (A tainted server's replacement gets none:
  // Terraform plans it as a plain create, and nothing tells it apart.)
  if (const std::string replaced = req.Private.GetKey(kInAccountKey);
      req.State.IsNull() && !replaced.empty() && cfg.ServerID.IsNull()) {
    const nlohmann::json id = nlohmann::json::parse(replaced, nullptr, false);
    const std::string server = "server " + (id.is_string() ? id.get<std::string>() : replaced);
    resp.Diagnostics.AddError(
        "Replacement would buy another server",
        "This plan replaces " + server +
            " (with -replace or replace_triggered_by), and the new half would buy another "
            "server with product_id. The API cannot cancel services: " +
            server +
            " would keep running and billing in the account. To buy another server on purpose, take this one out "
            "of the state first (terraform state rm ADDRESS, with the address of this resource shown above) and "
            "apply. To manage another server that the account already has, set server_id to its id.");
    return;
  }
  if (!c) return;
  if (!req.State.IsNull()) {
    vpsModel prior, plan;
    if (!req.State.Get(prior, ignored) || !req.Plan.Get(plan, ignored)) return;
    const bool simulated = prior.Simulated.IsKnown() && prior.Simulated.ValueBool();
    // The sandbox state stays as it is under a live key: without a word, the user would take it
    // for a server.
    if (simulated && liveKey(*c))
      resp.Diagnostics.AddWarning("Simulated server in the state: " + prior.ID.ValueString(),
                                  "The purchase of this server was only simulated (with a " + sandboxPrefix() +
                                      " key): nothing was bought and no server exists. The API key is now a live "
                                      "key, and this plan does not buy it either. To buy it for real, run terraform "
                                      "apply -replace=<address> with the address of this resource (shown above).");
    // Updates buy nothing (the purchase settings are locked), and neither does a purchase still on
    // its way whose server_id is not known yet. A replacement (a configured server_id other than
    // the state's) leaves the old server in the account, and its new half is planned here too:
    // Terraform drops the warnings of the second plan it asks for a replacement.
    if (cfg.ServerID.IsNull() || plan.ServerID.Equal(prior.ServerID)) return;
    if (!simulated) keptServer(prior, resp.Diagnostics);
  }
  // Adopting a server buys nothing.
  if (!cfg.ServerID.IsNull() || !cfg.ProductID.IsKnown() || !cfg.BillingCycle.IsKnown()) return;

  serverPurchase p{.productID = cfg.ProductID.ValueInt64(),
                   .billingCycle = cfg.BillingCycle.ValueString(),
                   .options = std::map<std::string, int64_t>{},
                   .promoCode = !cfg.PromoCode.IsNull() && !cfg.PromoCode.ValueString().empty()};
  if (cfg.ConfigOptions.IsUnknown()) p.options.reset();
  for (const auto& [option, choice] : cfg.ConfigOptions.Elements()) {
    if (!choice.IsKnown()) {
      p.options.reset();
      break;
    }
    p.options->emplace(option, choice.ValueInt64());
  }
  if (planResumed(req.Context, cfg, resp.Diagnostics)) return;
  planPurchase(req.Context, c, p, resp.Diagnostics);
}

bool vpsResource::planResumed(const base::Context& ctx, const vpsModel& cfg, Diagnostics& diags) const {
  std::optional<nlohmann::json> body = plannedBody(cfg);
  if (!body) return false;
  const auto j = journalOf(*c);
  const auto same = [&](const Entry& e) { return e.request == *body; };
  auto [earlier, err] = j->Preview(kVPSType, [&](const Entry& e) { return same(e) && settleable(e); });
  if (err) {
    journalUnreadable(diags, err);
    return true;
  }
  auto [forgot, ferr] = j->Find(kVPSType, [&](const Entry& e) { return same(e) && !e.finished && forgotten(e); });
  if (!earlier && forgot.empty()) return false;

  lookupAnswer<client::ProductDetail> product;
  if (c->Missing({"catalog:read"}).empty()) product = priceCatalog().Product(ctx, *c, cfg.ProductID.ValueInt64());
  const std::string what = purchaseNamed(cfg, product);
  const std::string summaryName =
      (product.value ? product.value->Name : "product " + std::to_string(cfg.ProductID.ValueInt64())) + ", " +
      cfg.BillingCycle.ValueString();
  for (const Entry& e : forgot)
    diags.AddWarning("Earlier purchase not settled: " + summaryName,
                     "A run sent the purchase of " + what + " at " + startedText(e) +
                         " and was stopped before its answer came back. The API keeps idempotency keys for about " +
                         std::to_string(kKeyRemembered.count()) +
                         " hours, so it is not sent again: that could buy a second server. If it bought one, find "
                         "it in " +
                         std::string(kPortalName) + " (" + portalURL() +
                         ") and set server_id to its id in place of product_id, or import it; otherwise applying "
                         "buys a new one.");
  if (!earlier) return false;
  std::string outcome;
  if (!earlier->answer) {
    outcome =
        "was sent and its answer never came back. Applying sends it again with the same idempotency key, so "
        "that the API completes it or answers with the server it bought";
  } else {
    const client::Purchase p = purchaseOf(*earlier->answer);
    outcome = "was accepted (order " + std::to_string(p.OrderID) + ", invoice " + std::to_string(p.InvoiceID) +
              "). Applying takes over " +
              (p.ServiceID != 0 ? "server " + std::to_string(p.ServiceID) + " once it has read it"
                                : "the server once its action " + p.ActionID + " names it");
  }
  diags.AddWarning("Purchase resumed: " + summaryName, "The purchase of " + what + ", started at " +
                                                           startedText(*earlier) +
                                                           " by a run that was stopped before Terraform saved it, " +
                                                           outcome + "; nothing is bought again.");
  return true;
}

void vpsResource::Create(const CreateRequest& req, CreateResponse& resp) {
  create(req, resp);
  markInAccount(resp.State, resp.Private, resp.Diagnostics);
}

void vpsResource::create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  const base::Context& ctx = req.Context;
  vpsModel m;
  if (!req.Plan.Get(m, resp.Diagnostics)) return;
  m.Simulated = types::Bool::Known(false);
  m.OrderID = types::Int64::Null();
  m.InvoiceID = types::Int64::Null();

  const bool adopted = m.ServerID.IsKnown();
  // The purchase's journal entry; finished when Create returns, its outcome then Terraform's.
  std::optional<journaled> entry;
  int64_t id = 0;
  if (adopted) {
    id = m.ServerID.ValueInt64();
  } else if (auto bought = buy(ctx, m, entry, resp)) {
    id = *bought;
  } else {
    return;
  }
  m.ID = types::String::Known(std::to_string(id));
  m.ServerID = types::Int64::Known(id);

  client::Server srv;
  if (adopted) {
    auto [s, err] = c->Server(ctx, id);
    if (err) return apiError(resp.Diagnostics, "Could not read the server", err);
    srv = std::move(s);
  } else if (auto ready = awaitBought(ctx, m, resp)) {
    srv = std::move(*ready);
  } else {
    return;
  }
  settleNew(ctx, m, adopted, srv, resp);
}

void vpsResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  const base::Context& ctx = req.Context;
  vpsModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  // A simulated purchase made nothing there is to look at.
  if (m.Simulated.IsKnown() && m.Simulated.ValueBool()) return;
  // The purchase is Terraform's: an entry an earlier run left about it is never settled again. A
  // journal that cannot be read changes nothing here; the plans that need it say so.
  (void)journalOf(*c)->Confirm(kVPSType, [&](const Entry& e) { return namesServer(e, m); });

  bool resolved = false;
  if (pendingPurchase(m)) {
    // Follow the purchase's action; until it names the server, the state stays as it is.
    int64_t found = followPurchase(ctx, m, resp.Diagnostics);
    if (found == 0) return;
    m.ID = types::String::Known(std::to_string(found));
    m.ServerID = types::Int64::Known(found);
    resolved = true;
  }

  auto id = base::ParseInt64(m.ID.ValueString());
  if (!id) {
    resp.Diagnostics.AddError("Invalid id", "The server id must be a number, got " + m.ID.ValueString());
    return;
  }
  auto [srv, err] = c->Server(ctx, *id);
  if (err) {
    if (client::IsNotFound(err)) {
      if (resolved || boughtNeverSeen(m)) {
        // Dropping it here would make the next apply buy it again.
        resp.Diagnostics.AddWarning("Server not ready yet",
                                    "Server " + std::to_string(*id) +
                                        " was bought by Terraform and the API does not show it yet." + kNotReadySuffix +
                                        " If the purchase failed, remove it with terraform state rm.");
        if (resolved) resp.State.Set(m, resp.Diagnostics);
        return;
      }
      // Seen before, or adopted: it has left the account. Without a word the next plan would only
      // show a new purchase.
      resp.Diagnostics.AddWarning(
          "Server no longer in the account",
          "Server " + std::to_string(*id) +
              " is no longer in the account, so it is removed from the Terraform state. " +
              (m.ProductID.IsNull() ? "The next terraform apply adopts server_id again and fails while the account "
                                      "does not have that server: set server_id to a server of the account, or "
                                      "remove this resource from the configuration."
                                    : "The next terraform apply buys a new one."));
      resp.State.RemoveResource();
      return;
    }
    return apiError(resp.Diagnostics, "Could not read the server", err);
  }

  m.ServerID = types::Int64::Known(*id);
  fillVPS(m, srv);
  m.PowerState = types::String::Known(normPower(srv.PowerState, m.PowerState.ValueString()));

  if (auto [tz, available, tzErr] = c->Timezone(ctx, *id); !tzErr)
    m.Timezone = tz.empty() ? types::String::Null() : types::String::Known(tz);

  if (!m.ReverseDNS.IsNull()) readReverseDNS(ctx, m, *id, req.Private, resp.Diagnostics);

  if (m.WaitMinutes.IsNull()) m.WaitMinutes = types::Int64::Known(kDefaultWaitMinutes);
  if (m.Simulated.IsNull()) m.Simulated = types::Bool::Known(false);
  resp.State.Set(m, resp.Diagnostics);
  // Also for servers saved before the mark existed.
  markInAccount(resp.State, resp.Private, resp.Diagnostics);
}

void vpsResource::Update(const UpdateRequest& req, UpdateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  const base::Context& ctx = req.Context;
  vpsModel m, prior;
  bool planOK = req.Plan.Get(m, resp.Diagnostics);
  bool priorOK = req.State.Get(prior, resp.Diagnostics);
  if (!planOK || !priorOK) return;

  // What identifies the server and its purchase never comes from the plan.
  m.ID = prior.ID;
  m.ServerID = prior.ServerID;
  m.OrderID = prior.OrderID;
  m.InvoiceID = prior.InvoiceID;
  m.Simulated = prior.Simulated;

  if (prior.Simulated.IsKnown() && prior.Simulated.ValueBool()) {
    fillUnknownVPS(m);
    resp.State.Set(m, resp.Diagnostics);
    return;
  }
  if (pendingPurchase(prior)) {
    resp.Diagnostics.AddError("Server not known yet",
                              acceptedText(prior) +
                                  " but its server is not known yet, so its settings cannot be "
                                  "applied. Run terraform apply again once the purchase is done.");
    return;
  }

  auto [srv, err] = c->Server(ctx, prior.ServerID.ValueInt64());
  if (err) return apiError(resp.Diagnostics, "Could not read the server", err);

  apply(ctx, m, &prior, srv, resp.Private, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  fillUnknownVPS(m);
  resp.State.Set(m, resp.Diagnostics);
}

void vpsResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  vpsModel m;
  req.State.Get(m, resp.Diagnostics);
  if (m.Simulated.IsKnown() && m.Simulated.ValueBool()) return;
  resp.Diagnostics.AddWarning("Server kept in the account", keptInAccountDetail());
}

void vpsResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  auto id = base::ParseInt64(req.ID);
  if (!id) {
    resp.Diagnostics.AddError("Invalid import id", "Use the server id, a number, such as 12345.");
    return;
  }
  resp.State.SetAttribute("id", types::String::Known(std::to_string(*id)), resp.Diagnostics);
  resp.State.SetAttribute("server_id", types::Int64::Known(*id), resp.Diagnostics);
  resp.State.SetAttribute("wait_minutes", types::Int64::Known(kDefaultWaitMinutes), resp.Diagnostics);
  resp.State.SetAttribute("simulated", types::Bool::Known(false), resp.Diagnostics);
}

// ---- the resource's own helpers ----

base::Duration vpsResource::wait(const vpsModel& m) const {
  int64_t minutes = m.WaitMinutes.IsKnown() ? m.WaitMinutes.ValueInt64() : 0;
  if (minutes < 1) minutes = kDefaultWaitMinutes;
  if (minutes > kMaxWaitMinutes) minutes = kMaxWaitMinutes;
  return base::Minutes(minutes);
}

std::pair<client::Server, base::Error> vpsResource::waitServer(const base::Context& ctx, int64_t id,
                                                               base::Duration budget) const {
  const auto deadline = ctx.clock().Now() + budget;
  for (;;) {
    auto [srv, err] = c->Server(ctx, id);
    if (!err && srv.Status == "active" && srv.PowerState != "unknown") return {srv, base::Error()};
    if (err && !client::IsNotFound(err)) return {client::Server{}, err};
    if (ctx.clock().Now() > deadline) {
      // A server that exists but is still being set up counts as found: its settings can be
      // applied and the next refresh shows the rest.
      if (!err) return {srv, base::Error()};
      return {client::Server{},
              base::NewError("server " + std::to_string(id) + " is not ready after " + base::FormatDuration(budget))};
    }
    if (auto werr = ctx.Sleep(base::Seconds(20))) return {client::Server{}, werr};
  }
}

std::optional<client::Purchase> vpsResource::purchase(const base::Context& ctx, const vpsModel& m,
                                                      const nlohmann::json& body, std::optional<journaled>& entry,
                                                      CreateResponse& resp) const {
  const auto j = journalOf(*c);
  auto [earlier, jerr] = j->Claim(kVPSType, [&](const Entry& e) { return e.request == body && settleable(e); });
  if (jerr) {
    journalRefused(resp.Diagnostics, "Could not buy the server", "the purchase", jerr);
    return std::nullopt;
  }
  if (earlier) {
    entry.emplace(j, std::move(*earlier));
    // Heard by the earlier run: what it bought is taken over, nothing is sent.
    if (entry->entry().answer) return purchaseOf(*entry->entry().answer);
  } else {
    auto [e, berr] = j->Begin(kVPSType, body, client::NewIdempotencyKey());
    if (berr) {
      journalRefused(resp.Diagnostics, "Could not buy the server", "the purchase", berr);
      return std::nullopt;
    }
    entry.emplace(j, std::move(e));
  }
  // The same request under the same key: sent again, the API answers with the first attempt's
  // outcome, or finishes it.
  auto [p, err] = c->Purchase(ctx, entry->entry().request, entry->entry().idempotencyKey, wait(m));
  if (err) {
    apiError(resp.Diagnostics, "Could not buy the server", err);
    if (entry->failed(err))
      resp.Diagnostics.AddWarning("Purchase may have been made",
                                  "The API neither confirmed nor refused the purchase, so a server may have been "
                                  "bought. " +
                                      keptForTheNextApply(*j, "the purchase") +
                                      "sends it again with the same idempotency key, so that the API completes it or "
                                      "answers with the server it bought, and nothing is bought twice. Apply again "
                                      "rather than import the server.");
    return std::nullopt;
  }
  if (p.Simulated) {
    entry->drop();
  } else {
    entry->answer(answerOf(p));
  }
  return p;
}

std::optional<int64_t> vpsResource::buy(const base::Context& ctx, vpsModel& m, std::optional<journaled>& entry,
                                        CreateResponse& resp) const {
  std::optional<nlohmann::json> body = purchaseBody(m, resp.Diagnostics);
  if (!body) return std::nullopt;
  std::optional<client::Purchase> answered = purchase(ctx, m, *body, entry, resp);
  if (!answered) return std::nullopt;
  const client::Purchase& p = *answered;
  if (p.OrderID != 0) m.OrderID = types::Int64::Known(p.OrderID);
  if (p.InvoiceID != 0) m.InvoiceID = types::Int64::Known(p.InvoiceID);

  if (p.Simulated) {
    m.Simulated = types::Bool::Known(true);
    m.ID = types::String::Known("simulated-" + p.ActionID);
    m.ServerID = types::Int64::Known(0);
    fillUnknownVPS(m);
    resp.Diagnostics.AddWarning("Simulated purchase", "The API key is a " + sandboxPrefix() +
                                                          " key: the purchase was simulated and no server exists.");
    resp.State.Set(m, resp.Diagnostics);
    return std::nullopt;
  }

  int64_t id = p.ServiceID;
  if (id == 0 && !p.ActionID.empty()) {
    auto named = serverOfAction(ctx, m, p.ActionID, resp);
    if (!named) return std::nullopt;
    id = *named;
  }
  if (id == 0) {
    resp.Diagnostics.AddError("Purchase without a server", noServerDetail(p.OrderID, p.InvoiceID));
    return std::nullopt;
  }
  return id;
}

// The server's id from the purchase's finished action (0 when it ends naming none).
std::optional<int64_t> vpsResource::serverOfAction(const base::Context& ctx, vpsModel& m, const std::string& action,
                                                   CreateResponse& resp) const {
  auto [a, werr] = c->WaitAction(ctx, action, wait(m));
  if (!werr) return a ? takeFromAction(*a, m) : 0;
  if (a && a->Status == "failed") {
    // The action has ended: no server will come of this purchase, so there is nothing to keep.
    resp.Diagnostics.AddWarning("Purchase still in progress", werr.Text());
    return 0;
  }
  // Still running at the deadline, or the action could not be read: paid for, and its server
  // may still come. Losing it from the state would make the next run buy another one, so it
  // is saved under its action, which later runs follow.
  m.ID = types::String::Known(pendingID(action));
  m.ServerID = types::Int64::Null();
  fillUnknownVPS(m);
  resp.Diagnostics.AddWarning("Purchase still in progress",
                              werr.Text() + " " + acceptedText(m) +
                                  " and stays in the state until its server is known; run terraform apply "
                                  "again later.");
  resp.State.Set(m, resp.Diagnostics);
  return std::nullopt;
}

// The bought server once it is ready; none when it is not ready in time (it is saved then).
std::optional<client::Server> vpsResource::awaitBought(const base::Context& ctx, vpsModel& m,
                                                       CreateResponse& resp) const {
  auto [s, err] = waitServer(ctx, m.ServerID.ValueInt64(), wait(m));
  if (!err) return std::move(s);
  fillUnknownVPS(m);
  resp.Diagnostics.AddWarning("Server not ready yet", err.Text() + kNotReadySuffix);
  resp.State.Set(m, resp.Diagnostics);
  return std::nullopt;
}

void vpsResource::settleNew(const base::Context& ctx, vpsModel& m, bool adopted, const client::Server& srv,
                            CreateResponse& resp) const {
  Diagnostics settings;
  apply(ctx, m, nullptr, srv, resp.Private, settings);
  for (Diagnostic d : settings) {
    if (!adopted && d.severity == Severity::Error) {
      d.severity = Severity::Warning;
      d.detail += kPurchaseSavedSuffix;
    }
    resp.Diagnostics.Add(std::move(d));
  }
  if (resp.Diagnostics.HasError()) return;
  fillUnknownVPS(m);
  resp.State.Set(m, resp.Diagnostics);
}

int64_t vpsResource::followPurchase(const base::Context& ctx, vpsModel& m, Diagnostics& diags) const {
  const std::string action = pendingAction(m);
  if (action.empty()) {
    diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return 0;
  }
  // One look at the action, no waiting: a refresh must not block.
  auto [a, err] = c->WaitAction(ctx, action, base::Duration::zero());
  if (!err && a) {
    int64_t id = takeFromAction(*a, m);
    if (id == 0) diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return id;
  }
  if (a && a->Status == "failed") {
    diags.AddWarning("Purchase failed", err.Text() + ". " + acceptedText(m) +
                                            " but its action failed. Check the order in " + std::string(kPortalName) +
                                            "; if no server was made, remove this resource with terraform state rm "
                                            "and apply again.");
    return 0;
  }
  if (a) {
    diags.AddWarning("Purchase still in progress", acceptedText(m) + " and its action " + action + " is still " +
                                                       a->Status + "; its server is not known yet." + kNotReadySuffix);
    return 0;
  }
  if (client::IsNotFound(err)) {
    diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return 0;
  }
  apiError(diags, "Could not read the purchase", err);
  return 0;
}

// An empty reverse DNS name asks for the IP's default name, which the API then reports under
// its own name. The default names seen right after an empty name was applied are kept in the
// private state, so that a refresh tells "still the default" (the configured empty name stays)
// from a name set elsewhere since (a change to plan).
namespace {

constexpr const char* kDefaultNamesKey = "reverse_dns_defaults";

std::map<std::string, std::string> defaultNames(const ProviderData& priv) {
  std::map<std::string, std::string> out;
  const std::string text = priv.GetKey(kDefaultNamesKey);
  if (text.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [ip, name] : j.items())
    if (name.is_string()) out.emplace(ip, name.get<std::string>());
  return out;
}

void keepDefaultNames(ProviderData& priv, const std::map<std::string, std::string>& names, Diagnostics& diags) {
  if (names.empty()) {
    diags.Append(priv.SetKey(kDefaultNamesKey, ""));
    return;
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [ip, name] : names) j[ip] = name;
  diags.Append(priv.SetKey(kDefaultNamesKey, j.dump()));
}

// Whether the API's name now of an IP is its default name.
bool isDefaultName(const std::string& now, const std::map<std::string, std::string>& defaults, const std::string& ip) {
  if (now.empty()) return true;
  auto it = defaults.find(ip);
  return it != defaults.end() && it->second == now;
}

std::string nameOf(const std::map<std::string, std::string>& names, const std::string& ip) {
  auto it = names.find(ip);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

void vpsResource::readReverseDNS(const base::Context& ctx, vpsModel& m, int64_t id, const ProviderData& priv,
                                 Diagnostics& diags) const {
  std::map<std::string, std::string> managed;
  types::ElementsAs(m.ReverseDNS, managed, diags, Path::Root("reverse_dns"));
  if (auto [current, err] = c->ReverseDNS(ctx, id); !err) {
    const auto defaults = defaultNames(priv);
    // Only the IPs the configuration manages: others are never read into the state.
    std::map<std::string, types::String> now;
    for (const auto& [ip, name] : m.ReverseDNS.Elements()) {
      const std::string apiName = nameOf(current, ip);
      const bool wantsDefault = name.IsKnown() && name.ValueString().empty();
      now.emplace(ip, types::String::Known(wantsDefault && isDefaultName(apiName, defaults, ip) ? "" : apiName));
    }
    m.ReverseDNS = types::Map<types::String>::Known(std::move(now));
  }
}

void vpsResource::apply(const base::Context& ctx, vpsModel& m, const vpsModel* prior, const client::Server& srv,
                        ProviderData& priv, Diagnostics& diags) const {
  const int64_t id = m.ServerID.ValueInt64();
  applyPower(ctx, m, srv, diags);
  if (m.Timezone.IsKnown()) applyTimezone(ctx, m, prior, diags);
  if (m.ReverseDNS.IsKnown()) applyReverseDNS(ctx, m, priv, diags);

  client::Server rec = srv;
  if (auto [fresh, err] = c->Server(ctx, id); !err) rec = std::move(fresh);
  fillVPS(m, rec);
  if (!m.PowerState.IsKnown()) m.PowerState = types::String::Known(normPower(rec.PowerState, "unknown"));
  if (m.Timezone.IsUnknown()) {
    auto [tz, available, err] = c->Timezone(ctx, id);
    m.Timezone = err || tz.empty() ? types::String::Null() : types::String::Known(tz);
  }
}

void vpsResource::applyPower(const base::Context& ctx, const vpsModel& m, const client::Server& srv,
                             Diagnostics& diags) const {
  // Only running and stopped are wishes. Any other text was mirrored from the API into the
  // state (a server outside the known states) and comes back through the plan when power_state
  // is not configured: acting on it would start a server nobody asked to start.
  const bool powerWish = m.PowerState.ValueString() == "running" || m.PowerState.ValueString() == "stopped";
  if (!m.PowerState.IsKnown() || !powerWish) return;
  const std::string& desired = m.PowerState.ValueString();
  if (desired == normPower(srv.PowerState, "")) return;
  const std::string action = desired == "stopped" ? "stop" : "start";
  auto [pa, err] = c->Power(ctx, m.ServerID.ValueInt64(), action);
  if (err) {
    // The server already is (or is getting) where it should be.
    if (!client::HasCode(err, "already_running") && !client::HasCode(err, "already_stopped"))
      apiError(diags, "Could not " + action + " the server", err);
  } else if (!pa.Simulated && !pa.ActionID.empty()) {
    auto [action_, werr] = c->WaitAction(ctx, pa.ActionID, wait(m));
    if (werr) diags.AddWarning("Power action not confirmed", werr.Text());
  }
}

void vpsResource::applyTimezone(const base::Context& ctx, const vpsModel& m, const vpsModel* prior,
                                Diagnostics& diags) const {
  const int64_t id = m.ServerID.ValueInt64();
  std::string current;
  if (prior) {
    current = prior->Timezone.ValueString();
  } else {
    auto [tz, available, err] = c->Timezone(ctx, id);
    if (!err) current = tz;
  }
  if (m.Timezone.ValueString() != current) {
    auto [answer, err] = c->SetTimezone(ctx, id, m.Timezone.ValueString());
    if (err) apiError(diags, "Could not change the time zone", err);
  }
}

void vpsResource::applyReverseDNS(const base::Context& ctx, const vpsModel& m, ProviderData& priv,
                                  Diagnostics& diags) const {
  const int64_t id = m.ServerID.ValueInt64();
  std::map<std::string, std::string> desired;
  // A null entry is reported; the other entries are still compared and sent.
  types::ElementsAs(m.ReverseDNS, desired, diags, Path::Root("reverse_dns"));
  auto [current, err] = c->ReverseDNS(ctx, id);
  if (err) return apiError(diags, "Could not read the reverse DNS", err);
  const auto known = defaultNames(priv);
  std::map<std::string, std::string> changes;
  bool toDefault = false;
  for (const auto& [ip, name] : desired) {
    const std::string now = nameOf(current, ip);
    // An IP already at its default name needs no empty name sent again.
    if (name.empty() ? isDefaultName(now, known, ip) : name == now) continue;
    changes.emplace(ip, name);
    toDefault = toDefault || name.empty();
  }
  if (!changes.empty()) {
    if (auto serr = c->SetReverseDNS(ctx, id, changes))
      return apiError(diags, "Could not change the reverse DNS", serr);
  }
  // The default names of the IPs configured with an empty name: as read again after the API
  // gave them back, or as known before for those that already had them.
  std::map<std::string, std::string> after = current;
  if (toDefault) {
    auto [fresh, rerr] = c->ReverseDNS(ctx, id);
    if (!rerr) {
      after = std::move(fresh);
    } else {
      // Unread, the new ones stay unknown: the next refresh shows them, the next apply learns them.
      for (const auto& [ip, name] : changes) after.erase(ip);
    }
  }
  std::map<std::string, std::string> defaults;
  for (const auto& [ip, name] : desired) {
    if (!name.empty()) continue;
    const std::string now = nameOf(after, ip);
    if (!now.empty() && (changes.count(ip) || isDefaultName(now, known, ip))) defaults.emplace(ip, now);
  }
  keepDefaultNames(priv, defaults, diags);
}

}  // namespace provider
