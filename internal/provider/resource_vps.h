// quillbay_vps: one virtual private server of the account, bought with credit or adopted by id.
#pragma once

#include <memory>
#include <string>

#include "framework/model.h"
#include "framework/resource.h"
#include "framework/types.h"

namespace provider {

// The resource's state and plan, one field per attribute.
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

std::unique_ptr<framework::Resource> NewVPSResource();

// The API's power state as running or stopped; any other text gives the fallback when it is
// not empty, else the text itself.
std::string normPower(const std::string& state, const std::string& fallback);

}  // namespace provider
