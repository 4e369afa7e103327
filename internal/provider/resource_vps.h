// quillbay_vps: one virtual private server of the account, bought with credit or adopted by id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "framework/model.h"
#include "framework/resource.h"
#include "framework/types.h"

namespace provider {

struct vpsModel {
  types::String ID;
  types::Int64 ServerID, ProductID;
  types::String BillingCycle;
  types::Map<types::Int64> ConfigOptions;
  types::String PromoCode, PowerState, Timezone;
  types::Map<types::String> ReverseDNS;
  types::Int64 WaitMinutes;
  types::String Name, Status, Product, IP;
  types::List<types::String> AdditionalIPs;
  types::String OperatingSystem, Location;
  types::Int64 VCPU, RAMGB, DiskGB;
  types::String NextDueDate;
  types::Int64 OrderID, InvoiceID;
  types::Bool Simulated;
};
FRAMEWORK_MODEL(vpsModel, (ID, "id"), (ServerID, "server_id"), (ProductID, "product_id"),
                (BillingCycle, "billing_cycle"), (ConfigOptions, "config_options"), (PromoCode, "promo_code"),
                (PowerState, "power_state"), (Timezone, "timezone"), (ReverseDNS, "reverse_dns"),
                (WaitMinutes, "wait_minutes"), (Name, "name"), (Status, "status"), (Product, "product"), (IP, "ip"),
                (AdditionalIPs, "additional_ips"), (OperatingSystem, "operating_system"), (Location, "location"),
                (VCPU, "vcpu"), (RAMGB, "ram_gb"), (DiskGB, "disk_gb"), (NextDueDate, "next_due_date"),
                (OrderID, "order_id"), (InvoiceID, "invoice_id"), (Simulated, "simulated"))

class vpsResource : public framework::Resource,
                    public framework::ResourceWithValidateConfig,
                    public framework::ResourceWithImportState,
                    public framework::ResourceWithModifyPlan {
 public:
  void Metadata(const framework::MetadataRequest& req, framework::MetadataResponse& resp) override;
  void Schema(const framework::SchemaRequest& req, framework::SchemaResponse& resp) override;
  void Configure(const framework::ConfigureRequest& req, framework::ConfigureResponse& resp) override;
  void ValidateConfig(const framework::ValidateConfigRequest& req, framework::ValidateConfigResponse& resp) override;
  void Create(const framework::CreateRequest& req, framework::CreateResponse& resp) override;
  void Read(const framework::ReadRequest& req, framework::ReadResponse& resp) override;
  void Update(const framework::UpdateRequest& req, framework::UpdateResponse& resp) override;
  void Delete(const framework::DeleteRequest& req, framework::DeleteResponse& resp) override;
  void ImportState(const framework::ImportStateRequest& req, framework::ImportStateResponse& resp) override;
  // Says what a plan buys and what it costs, and that a destroy leaves the server in the account.
  void ModifyPlan(const framework::ModifyPlanRequest& req, framework::ModifyPlanResponse& resp) override;

  // The time budget of every wait: wait_minutes when 1 or more, else 30 minutes.
  base::Duration wait(const vpsModel& m) const;

  // Polls the server every 20 seconds until it is active with a known power state, or until
  // the budget is spent.
  std::pair<client::Server, base::Error> waitServer(const base::Context& ctx, int64_t id, base::Duration budget) const;

  std::shared_ptr<client::Client> c;

 private:
  // Looks once at the action of a purchase saved before its server was known. Returns the
  // server's id when the action names it; otherwise 0, with a diagnostic that says why.
  int64_t followPurchase(const base::Context& ctx, vpsModel& m, framework::Diagnostics& diags) const;
  void apply(const base::Context& ctx, vpsModel& m, const vpsModel* prior, const client::Server& srv,
             framework::Diagnostics& diags) const;
};

// Changes every computed value still unknown into null (an unknown simulated into false).
void fillUnknownVPS(vpsModel& m);

// Copies the server's facts into the model.
void fillVPS(vpsModel& m, const client::Server& s);

// The API's power state as running or stopped; any other text gives the fallback when it is
// not empty, else the text itself.
std::string normPower(const std::string& state, const std::string& fallback);

}  // namespace provider
