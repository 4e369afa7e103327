#include "provider/vps_model.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"

namespace provider {

namespace {

// The id of a purchase that was accepted before its server was known, followed by its action id.
const std::string kPendingPrefix = "pending";

// The whole number, or the text, under key in an object of the API's or the journal's; 0 or
// empty when there is none of that type (a journal edited by hand may hold anything).
int64_t integerAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::string textAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A whole number from the finished purchase action's result, 0 when it has none.
int64_t resultNumber(const client::Action& a, const char* key) { return a.Result ? integerAt(*a.Result, key) : 0; }

}  // namespace

base::Duration wait(const vpsModel& m) {
  int64_t minutes = m.WaitMinutes.IsKnown() ? m.WaitMinutes.ValueInt64() : 0;
  if (minutes < 1) minutes = kVPSDefaultWaitMinutes;
  if (minutes > kVPSMaxWaitMinutes) minutes = kVPSMaxWaitMinutes;
  return base::Minutes(minutes);
}

bool isSimulated(const vpsModel& m) { return m.Simulated.IsKnown() && m.Simulated.ValueBool(); }

// ---- the model from the API ----

std::string normPower(const std::string& state, const std::string& fallback) {
  if (state == "running" || state == "starting" || state == "restarting") return "running";
  if (state == "stopped" || state == "stopping") return "stopped";
  return fallback.empty() ? state : fallback;
}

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

void fillUnknownVPS(vpsModel& m) {
  for (types::String* s : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem, &m.Location, &m.NextDueDate,
                           &m.PowerState, &m.Timezone})
    if (s->IsUnknown()) *s = types::String::Null();
  for (types::Int64* n : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    if (n->IsUnknown()) *n = types::Int64::Null();
  if (m.AdditionalIPs.IsUnknown()) m.AdditionalIPs = types::List<types::String>::Null();
  if (m.Simulated.IsUnknown()) m.Simulated = types::Bool::Known(false);
}

void fillVPSDefaults(vpsModel& m) {
  if (m.WaitMinutes.IsNull()) m.WaitMinutes = types::Int64::Known(kVPSDefaultWaitMinutes);
  if (m.Simulated.IsNull()) m.Simulated = types::Bool::Known(false);
}

void beforePurchase(vpsModel& m) {
  m.Simulated = types::Bool::Known(false);
  m.OrderID = types::Int64::Null();
  m.InvoiceID = types::Int64::Null();
}

void keepIdentity(vpsModel& m, const vpsModel& prior) {
  m.ID = prior.ID;
  m.ServerID = prior.ServerID;
  m.OrderID = prior.OrderID;
  m.InvoiceID = prior.InvoiceID;
  m.Simulated = prior.Simulated;
}

// ---- the purchase ----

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

std::optional<nlohmann::json> plannedBody(const vpsModel& cfg) {
  if (!cfg.ProductID.IsKnown() || !cfg.BillingCycle.IsKnown() || cfg.PromoCode.IsUnknown() ||
      cfg.ConfigOptions.IsUnknown())
    return std::nullopt;
  for (const auto& [option, choice] : cfg.ConfigOptions.Elements())
    if (!choice.IsKnown()) return std::nullopt;
  Diagnostics ignored;
  return purchaseBody(cfg, ignored);
}

bool buys(const vpsModel& cfg) {
  return cfg.ServerID.IsNull() && cfg.ProductID.IsKnown() && cfg.BillingCycle.IsKnown();
}

serverPurchase plannedPurchase(const vpsModel& cfg) {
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
  return p;
}

bool pendingPurchase(const vpsModel& m) { return m.ID.IsKnown() && m.ID.ValueString().rfind(kPendingPrefix, 0) == 0; }

std::string pendingAction(const vpsModel& m) {
  const std::string& id = m.ID.ValueString();
  return id.size() > kPendingPrefix.size() + 1 ? id.substr(kPendingPrefix.size() + 1) : std::string();
}

std::string pendingID(const std::string& action) { return kPendingPrefix + "-" + action; }

int64_t takeFromAction(const client::Action& a, vpsModel& m) {
  if (m.OrderID.IsNull() && resultNumber(a, "order_id") > 0)
    m.OrderID = types::Int64::Known(resultNumber(a, "order_id"));
  if (m.InvoiceID.IsNull() && resultNumber(a, "invoice_id") > 0)
    m.InvoiceID = types::Int64::Known(resultNumber(a, "invoice_id"));
  return std::max<int64_t>(resultNumber(a, "service_id"), 0);
}

bool boughtNeverSeen(const vpsModel& m) { return m.OrderID.IsKnown() && m.Status.IsNull(); }

// ---- the journal's entries of purchases ----

nlohmann::json answerOf(const client::Purchase& p) {
  return {{"service_id", p.ServiceID}, {"order_id", p.OrderID}, {"invoice_id", p.InvoiceID}, {"action_id", p.ActionID}};
}

client::Purchase purchaseOf(const nlohmann::json& answer) {
  client::Purchase p;
  p.ServiceID = integerAt(answer, "service_id");
  p.OrderID = integerAt(answer, "order_id");
  p.InvoiceID = integerAt(answer, "invoice_id");
  p.ActionID = textAt(answer, "action_id");
  return p;
}

bool namesServer(const Entry& e, const vpsModel& m) {
  if (!e.answer || !e.answer->is_object()) return false;
  const client::Purchase p = purchaseOf(*e.answer);
  if (pendingPurchase(m)) return !p.ActionID.empty() && p.ActionID == pendingAction(m);
  auto id = base::ParseInt64(m.ID.ValueString());
  return id && p.ServiceID == *id;
}

// ---- texts ----

std::string acceptedText(const vpsModel& m) {
  return "The purchase was accepted (order " + std::to_string(m.OrderID.IsKnown() ? m.OrderID.ValueInt64() : 0) +
         ", invoice " + std::to_string(m.InvoiceID.IsKnown() ? m.InvoiceID.ValueInt64() : 0) + ")";
}

std::string serverNamed(const vpsModel& m) {
  if (m.ServerID.IsKnown()) return "server " + std::to_string(m.ServerID.ValueInt64());
  if (m.OrderID.IsKnown()) return "the server of order " + std::to_string(m.OrderID.ValueInt64());
  return "server " + m.ID.ValueString();
}

std::string unseenServerDetail(int64_t id) {
  return "Server " + std::to_string(id) + " was bought by Terraform and the API does not show it yet." +
         kNotReadySuffix + " If the purchase failed, remove it with terraform state rm.";
}

std::string goneServerDetail(const vpsModel& m, int64_t id) {
  // Without a word the next plan would only show a new purchase.
  return "Server " + std::to_string(id) + " is no longer in the account, so it is removed from the Terraform state. " +
         (m.ProductID.IsNull() ? "The next terraform apply adopts server_id again and fails while the account "
                                 "does not have that server: set server_id to a server of the account, or "
                                 "remove this resource from the configuration."
                               : "The next terraform apply buys a new one.");
}

std::string pendingUpdateDetail(const vpsModel& m) {
  return acceptedText(m) +
         " but its server is not known yet, so its settings cannot be "
         "applied. Run terraform apply again once the purchase is done.";
}

}  // namespace provider
