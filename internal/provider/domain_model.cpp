#include "provider/domain_model.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "provider/helpers.h"

namespace provider {

namespace {

// A wait longer than this (a century) is taken as this: the deadline must stay within what a
// time point can hold.
constexpr int64_t kLongestWaitMinutes = int64_t(100) * 365 * 24 * 60;

}  // namespace

bool isTrue(const types::Bool& b) { return b.IsKnown() && b.ValueBool(); }

std::vector<std::string> stringsOf(const types::List<types::String>& l) {
  std::vector<std::string> out;
  out.reserve(l.Elements().size());
  for (const auto& s : l.Elements()) out.push_back(s.ValueString());
  return out;
}

base::Duration waitBudget(const domainModel& m) {
  const int64_t minutes = std::min(m.WaitMinutes.ValueInt64(), kLongestWaitMinutes);
  return base::Minutes(minutes > 0 ? minutes : kDomainDefaultWaitMinutes);
}

// ---- the model from the API ----

void fillDomain(domainModel& m, const client::Domain& d) {
  m.DomainID = types::Int64::Known(d.ID);
  m.Status = types::String::Known(d.Status);
  m.RegisteredAt = strOrNull(d.RegisteredAt);
  m.ExpiresAt = strOrNull(d.ExpiresAt);
  m.NextDueDate = strOrNull(d.NextDueDate);
  m.RenewalAmount = types::Float64::Known(d.RenewalAmount);
  m.Currency = types::String::Known(d.Currency);
  m.Premium = types::Bool::Known(d.Premium);
  m.DNSManagement = types::Bool::Known(d.Features.DNSManagement);
}

void fillUnknownDomain(domainModel& m) {
  for (types::String* s : {&m.Status, &m.RegisteredAt, &m.ExpiresAt, &m.NextDueDate, &m.Currency})
    if (s->IsUnknown()) *s = types::String::Null();
  for (types::Bool* b : {&m.Locked, &m.AutoRenew, &m.Premium, &m.DNSManagement})
    if (b->IsUnknown()) *b = types::Bool::Null();
  if (m.DomainID.IsUnknown()) m.DomainID = types::Int64::Null();
  if (m.RenewalAmount.IsUnknown()) m.RenewalAmount = types::Float64::Null();
  if (m.Nameservers.IsUnknown()) m.Nameservers = types::List<types::String>::Null();
}

void fillDomainDefaults(domainModel& m) {
  if (m.Years.IsNull()) m.Years = types::Int64::Known(kDomainDefaultYears);
  if (m.WaitMinutes.IsNull()) m.WaitMinutes = types::Int64::Known(kDomainDefaultWaitMinutes);
  if (m.Registered.IsNull()) m.Registered = types::Bool::Known(false);
  if (m.Simulated.IsNull()) m.Simulated = types::Bool::Known(false);
}

bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto normal = [](const std::string& s) {
    std::string out = base::ToLower(s);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  };
  std::map<std::string, int> count;
  for (const auto& n : a) ++count[normal(n)];
  for (const auto& n : b) {
    auto it = count.find(normal(n));
    if (it == count.end() || it->second == 0) return false;
    --it->second;
  }
  return true;
}

types::List<types::String> keptNameservers(const types::List<types::String>& held,
                                           const std::vector<std::string>& current) {
  if (held.IsKnown() && sameNames(stringsOf(held), current)) return listOfStrings(stringsOf(held));
  return listOfStrings(current);
}

// ---- the registration ----

void beforeRegistration(domainModel& m, const std::string& name) {
  m.ID = types::String::Known(name);
  m.Registered = types::Bool::Known(false);
  m.Simulated = types::Bool::Known(false);
}

void keepIdentity(domainModel& m, const domainModel& prior) {
  m.ID = prior.ID;
  m.Registered = prior.Registered;
  m.Simulated = prior.Simulated;
}

std::optional<int64_t> plannedYears(const domainModel& plan) {
  if (!plan.Years.IsKnown()) return std::nullopt;
  return plan.Years.ValueInt64();
}

nlohmann::json registration(const domainModel& m, const std::string& name) {
  nlohmann::json body = {{"domain", name}, {"years", m.Years.ValueInt64()}};
  if (m.Nameservers.IsKnown()) body["nameservers"] = stringsOf(m.Nameservers);
  if (m.Locked.IsKnown()) body["locked"] = m.Locked.ValueBool();
  if (m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty()) body["promo_code"] = m.PromoCode.ValueString();
  return body;
}

bool registers(const Entry& e, const std::string& name) {
  return e.request.is_object() && e.request.value("domain", nlohmann::json()) == name;
}

bool registeredNeverSeen(const domainModel& m) { return isTrue(m.Registered) && m.DomainID.IsNull(); }

std::string unseenDomainDetail(const std::string& name) {
  return name +
         " was registered by Terraform and is not in the account yet. It stays in the "
         "state; run terraform apply again later. If the registration failed, remove "
         "it with terraform state rm.";
}

}  // namespace provider
