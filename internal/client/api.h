// The API's records and the helpers that build the paths and queries of its endpoints. The
// endpoint methods themselves are members of Client (client.h) and are defined in api.cpp.
//
// Every field is optional in the API's answers: an absent or null field stays zero, empty or
// false, and a std::optional field stays absent. Fields are in the API's documented order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace client {

// Query values: each key with its values, sent with the keys in ascending order.
using Query = std::map<std::string, std::vector<std::string>>;

struct Group {
  int64_t ID = 0;
  std::string Name;
};

// One billing cycle of a product or choice.
struct Price {
  std::string BillingCycle;
  int64_t Months = 0;
  double Price = 0;
  double SetupFee = 0;
};

struct Product {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  client::Group Group;
  bool Free = false;
  std::string Currency;
  std::vector<client::Price> Prices;
  bool Purchasable = false;
};

struct Choice {
  int64_t ID = 0;
  std::string Name;
  std::vector<client::Price> Prices;
};

struct ConfigOption {
  int64_t ID = 0;
  std::string Name;
  // The choice used when the option is left out of a purchase.
  int64_t DefaultChoiceID = 0;
  std::vector<Choice> Choices;
};

struct ProductDetail {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  client::Group Group;
  std::string Currency;
  std::vector<client::Price> BillingCycles;
  std::vector<ConfigOption> ConfigOptions;
  bool AcceptsDomain = false;
  bool Purchasable = false;
  std::optional<std::string> NotPurchasableReason;
};

struct TLDFeatures {
  bool DNSManagement = false;
  bool EmailForwarding = false;
  bool IDProtection = false;
  bool TransferCodeRequired = false;
};

// A domain extension; the price maps are keyed by a number of years in decimal.
struct TLD {
  std::string Extension;
  std::string Currency;
  std::map<std::string, double> Register;
  std::map<std::string, double> Renew;
  std::map<std::string, double> Transfer;
  TLDFeatures Features;
};

struct OneYearPrices {
  std::optional<double> Register;
  std::optional<double> Renew;
  std::optional<double> Transfer;
};

struct Availability {
  std::string Domain;
  std::string Extension;
  std::string Status;
  bool Available = false;
  OneYearPrices OneYearPrice;
  std::string Currency;
  // The name is handled in QuillDesk and not through the API.
  bool PortalOnly = false;
};

struct ServerOS {
  std::string Name;
  std::string Version;
};

struct ServerResources {
  int64_t VCPU = 0;
  int64_t RAMGB = 0;
  int64_t DiskGB = 0;
  int64_t TrafficGB = 0;
};

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Product;
  std::string IP;
  std::string PowerState;
  std::optional<std::string> NextDueDate;
  std::vector<std::string> AdditionalIPs;
  ServerOS OperatingSystem;
  std::string Location;
  ServerResources Resources;
  std::string BillingCycle;
  bool StateStale = false;
};

struct Purchase {
  // The action to follow with WaitAction.
  std::string ActionID;
  std::string Status;
  bool Simulated = false;
  std::string Name;
  std::string Kind;
  int64_t OrderID = 0;
  int64_t InvoiceID = 0;
  // The id of the new server.
  int64_t ServiceID = 0;
  double Amount = 0;
  std::string Currency;
};

struct PowerAction {
  std::string ActionID;
  std::string Status;
  bool Simulated = false;
};

// One reverse-DNS entry as sent to the API.
struct rec {
  std::string IP;
  std::string Hostname;
};

struct DomainFeatures {
  bool DNSManagement = false;
};

struct Domain {
  int64_t ID = 0;
  std::string Domain;
  std::string Status;
  std::string Type;
  std::optional<std::string> RegisteredAt;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> NextDueDate;
  int64_t PeriodYears = 0;
  double RenewalAmount = 0;
  std::string Currency;
  bool AutoRenew = false;
  bool Premium = false;
  DomainFeatures Features;
};

struct Registration {
  std::string ActionID;
  std::string Status;
  bool Simulated = false;
  std::string Domain;
  int64_t Years = 0;
  double Amount = 0;
  std::string Currency;
  std::optional<bool> Locked;
};

struct DNSRecord {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTL = 0;
  int64_t Priority = 0;
  bool ReadOnly = false;
  bool Simulated = false;
};

// The body of a record's creation or change; every field is always sent.
struct DNSRecordInput {
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTL = 0;
  int64_t Priority = 0;
};

// A domain name as the API keys it: white space trimmed at both ends, lower-cased. Resources
// that keep the name use it so that what they store is exactly what every call sends.
std::string NormalName(std::string_view name);

// A domain name as one path segment: trimmed, lower-cased and escaped.
std::string esc(std::string_view name);

// One URL path segment, escaped as Go's url.PathEscape does (letters' case and dots kept).
std::string escapeSegment(std::string_view segment);

// "currency" = the currency when it is not empty; nothing otherwise.
Query currencyQuery(const std::string& currency);

// The JSON keys of each record, for the strict reader of decode.h.
inline const char* recordName(const Group&) { return "Group"; }
inline const char* recordName(const client::Price&) { return "Price"; }
inline const char* recordName(const Product&) { return "Product"; }
inline const char* recordName(const Choice&) { return "Choice"; }
inline const char* recordName(const ConfigOption&) { return "ConfigOption"; }
inline const char* recordName(const ProductDetail&) { return "ProductDetail"; }
inline const char* recordName(const TLDFeatures&) { return "TLDFeatures"; }
inline const char* recordName(const TLD&) { return "TLD"; }
inline const char* recordName(const OneYearPrices&) { return "OneYearPrices"; }
inline const char* recordName(const client::Availability&) { return "Availability"; }
inline const char* recordName(const ServerOS&) { return "ServerOS"; }
inline const char* recordName(const ServerResources&) { return "ServerResources"; }
inline const char* recordName(const Server&) { return "Server"; }
inline const char* recordName(const client::Purchase&) { return "Purchase"; }
inline const char* recordName(const PowerAction&) { return "PowerAction"; }
inline const char* recordName(const DomainFeatures&) { return "DomainFeatures"; }
inline const char* recordName(const client::Domain&) { return "Domain"; }
inline const char* recordName(const Registration&) { return "Registration"; }
inline const char* recordName(const DNSRecord&) { return "DNSRecord"; }

// clang-format off
template <class F> void fields(Group& v, F&& f) { f("id", v.ID); f("name", v.Name); }
template <class F> void fields(client::Price& v, F&& f) {
  f("billing_cycle", v.BillingCycle); f("months", v.Months); f("price", v.Price); f("setup_fee", v.SetupFee);
}
template <class F> void fields(Product& v, F&& f) {
  f("id", v.ID); f("name", v.Name); f("kind", v.Kind); f("group", v.Group); f("free", v.Free);
  f("currency", v.Currency); f("prices", v.Prices); f("purchasable", v.Purchasable);
}
template <class F> void fields(Choice& v, F&& f) { f("id", v.ID); f("name", v.Name); f("prices", v.Prices); }
template <class F> void fields(ConfigOption& v, F&& f) {
  f("id", v.ID); f("name", v.Name); f("default_choice_id", v.DefaultChoiceID); f("choices", v.Choices);
}
template <class F> void fields(ProductDetail& v, F&& f) {
  f("id", v.ID); f("name", v.Name); f("kind", v.Kind); f("group", v.Group); f("currency", v.Currency);
  f("billing_cycles", v.BillingCycles); f("config_options", v.ConfigOptions);
  f("accepts_domain", v.AcceptsDomain); f("purchasable", v.Purchasable);
  f("not_purchasable_reason", v.NotPurchasableReason);
}
template <class F> void fields(TLDFeatures& v, F&& f) {
  f("dns_management", v.DNSManagement); f("email_forwarding", v.EmailForwarding);
  f("id_protection", v.IDProtection); f("transfer_code_required", v.TransferCodeRequired);
}
template <class F> void fields(TLD& v, F&& f) {
  f("extension", v.Extension); f("currency", v.Currency); f("register", v.Register);
  f("renew", v.Renew); f("transfer", v.Transfer); f("features", v.Features);
}
template <class F> void fields(OneYearPrices& v, F&& f) {
  f("register", v.Register); f("renew", v.Renew); f("transfer", v.Transfer);
}
template <class F> void fields(client::Availability& v, F&& f) {
  f("domain", v.Domain); f("extension", v.Extension); f("status", v.Status); f("available", v.Available);
  f("one_year_price", v.OneYearPrice); f("currency", v.Currency); f("portal_only", v.PortalOnly);
}
template <class F> void fields(ServerOS& v, F&& f) { f("name", v.Name); f("version", v.Version); }
template <class F> void fields(ServerResources& v, F&& f) {
  f("vcpu", v.VCPU); f("ram_gb", v.RAMGB); f("disk_gb", v.DiskGB); f("traffic_gb", v.TrafficGB);
}
template <class F> void fields(Server& v, F&& f) {
  f("id", v.ID); f("name", v.Name); f("status", v.Status); f("product", v.Product); f("ip", v.IP);
  f("power_state", v.PowerState); f("next_due_date", v.NextDueDate); f("additional_ips", v.AdditionalIPs);
  f("operating_system", v.OperatingSystem); f("location", v.Location); f("resources", v.Resources);
  f("billing_cycle", v.BillingCycle); f("state_stale", v.StateStale);
}
template <class F> void fields(client::Purchase& v, F&& f) {
  f("action_id", v.ActionID); f("status", v.Status); f("simulated", v.Simulated); f("name", v.Name);
  f("kind", v.Kind); f("order_id", v.OrderID); f("invoice_id", v.InvoiceID); f("service_id", v.ServiceID);
  f("amount", v.Amount); f("currency", v.Currency);
}
template <class F> void fields(PowerAction& v, F&& f) {
  f("action_id", v.ActionID); f("status", v.Status); f("simulated", v.Simulated);
}
template <class F> void fields(DomainFeatures& v, F&& f) { f("dns_management", v.DNSManagement); }
template <class F> void fields(client::Domain& v, F&& f) {
  f("id", v.ID); f("domain", v.Domain); f("status", v.Status); f("type", v.Type);
  f("registered_at", v.RegisteredAt); f("expires_at", v.ExpiresAt); f("next_due_date", v.NextDueDate);
  f("period_years", v.PeriodYears); f("renewal_amount", v.RenewalAmount); f("currency", v.Currency);
  f("auto_renew", v.AutoRenew); f("premium", v.Premium); f("features", v.Features);
}
template <class F> void fields(Registration& v, F&& f) {
  f("action_id", v.ActionID); f("status", v.Status); f("simulated", v.Simulated); f("domain", v.Domain);
  f("years", v.Years); f("amount", v.Amount); f("currency", v.Currency); f("locked", v.Locked);
}
template <class F> void fields(DNSRecord& v, F&& f) {
  f("id", v.ID); f("name", v.Name); f("type", v.Type); f("value", v.Value); f("ttl", v.TTL);
  f("priority", v.Priority); f("read_only", v.ReadOnly); f("simulated", v.Simulated);
}
// clang-format on

}  // namespace client
