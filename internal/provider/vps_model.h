// The model of quillbay_vps and what follows from it and from the API's records alone: the model
// filled from a server, the body of a purchase, a purchase kept in the state under its action
// until its server is known, the journal's record of a purchase, and the texts that name a
// purchase or a server. Nothing here calls the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/client.h"
#include "framework/diagnostics.h"
#include "framework/model.h"
#include "framework/types.h"
#include "provider/journal.h"
#include "provider/prices.h"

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

// wait_minutes when not configured.
inline constexpr int64_t kVPSDefaultWaitMinutes = 30;
// A budget beyond this would overflow the clock's arithmetic (now + budget); nobody waits longer.
inline constexpr int64_t kVPSMaxWaitMinutes = int64_t(100) * 366 * 24 * 60;

// The end of the detail of a server, or a purchase, that is saved before it is ready.
inline const std::string kNotReadySuffix = " It stays in the state; run terraform apply again later.";

// The time budget of every wait: wait_minutes when 1 or more, else 30 minutes.
base::Duration wait(const vpsModel& m);

// Whether the state stands for a simulated purchase, which made no server.
bool isSimulated(const vpsModel& m);

// ---- the model from the API ----

// The API's power state as running or stopped; any other text gives the fallback when it is
// not empty, else the text itself.
std::string normPower(const std::string& state, const std::string& fallback);

// Copies the server's facts into the model.
void fillVPS(vpsModel& m, const client::Server& s);

// Changes every computed value still unknown into null (an unknown simulated into false).
void fillUnknownVPS(vpsModel& m);

// What a refresh fills in that a state written before these attributes existed may lack.
void fillVPSDefaults(vpsModel& m);

// What a create knows of its plan before it buys: nothing is simulated yet, and no order known.
void beforePurchase(vpsModel& m);

// What identifies the server and its purchase never comes from the plan: an update takes it
// from the prior state.
void keepIdentity(vpsModel& m, const vpsModel& prior);

// ---- the purchase ----

// The body of the purchase; none when the options cannot be read (the diagnostics say why).
std::optional<nlohmann::json> purchaseBody(const vpsModel& m, framework::Diagnostics& diags);

// A plan's purchase body, when every value of it is known.
std::optional<nlohmann::json> plannedBody(const vpsModel& cfg);

// Whether the configuration buys a server: a product and a billing cycle, both known, and no
// server_id (adopting a server buys nothing).
bool buys(const vpsModel& cfg);

// The purchase a configuration makes, as its plan's price line tells it; the options are absent
// while any of them is not known.
serverPurchase plannedPurchase(const vpsModel& cfg);

// A purchase accepted and paid for whose server is not known yet: the state keeps it under its
// action ("pending-" and the action's id) so that later runs follow the action instead of buying
// again.
bool pendingPurchase(const vpsModel& m);
// The action of a pending purchase; empty when the id names none.
std::string pendingAction(const vpsModel& m);
std::string pendingID(const std::string& action);

// What a finished purchase action says about the purchase: the server's id (0 when it names
// none), and the order and invoice when the model has none yet.
int64_t takeFromAction(const client::Action& a, vpsModel& m);

// A bought server that the API has never shown: still being set up, not gone.
bool boughtNeverSeen(const vpsModel& m);

// ---- the journal's entries of purchases ----
//
// The request is the purchase's body; the answer holds what the purchase's answer named.

nlohmann::json answerOf(const client::Purchase& p);
// The purchase an entry's answer names; a field of another type counts as absent.
client::Purchase purchaseOf(const nlohmann::json& answer);

// Whether the entry's answer names the server (or the purchase still on its way) that a state holds.
bool namesServer(const Entry& e, const vpsModel& m);

// ---- texts ----

// "The purchase was accepted (order 77, invoice 88)".
std::string acceptedText(const vpsModel& m);

// The server a state stands for, as the kept-in-account warning names it: "server 1001", "the
// server of order 77".
std::string serverNamed(const vpsModel& m);

// The detail of a refresh that does not find a server bought by Terraform, and of one that finds
// a server gone from the account.
std::string unseenServerDetail(int64_t id);
std::string goneServerDetail(const vpsModel& m, int64_t id);
// The detail of an update refused because the purchase's server is not known yet.
std::string pendingUpdateDetail(const vpsModel& m);

}  // namespace provider
