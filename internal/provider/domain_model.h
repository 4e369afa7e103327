// The model of quillbay_domain and what follows from it and from the API's records alone: the
// model filled from a domain, the body of a registration, the journal's record of one, and the
// comparison of nameserver lists. Nothing here calls the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/api.h"
#include "framework/model.h"
#include "framework/types.h"
#include "provider/journal.h"

namespace provider {

// The resource's state and plan, one field per attribute.
struct domainModel {
  types::String ID, Domain;
  types::Int64 Years;
  types::String PromoCode;
  types::List<types::String> Nameservers;
  types::Bool Locked, AutoRenew;
  types::Int64 WaitMinutes, DomainID;
  types::String Status, RegisteredAt, ExpiresAt, NextDueDate;
  types::Float64 RenewalAmount;
  types::String Currency;
  types::Bool Premium, DNSManagement, Registered, Simulated;
};
FRAMEWORK_MODEL(domainModel, (ID, "id"), (Domain, "domain"), (Years, "years"), (PromoCode, "promo_code"),
                (Nameservers, "nameservers"), (Locked, "locked"), (AutoRenew, "auto_renew"),
                (WaitMinutes, "wait_minutes"), (DomainID, "domain_id"), (Status, "status"),
                (RegisteredAt, "registered_at"), (ExpiresAt, "expires_at"), (NextDueDate, "next_due_date"),
                (RenewalAmount, "renewal_amount"), (Currency, "currency"), (Premium, "premium"),
                (DNSManagement, "dns_management"), (Registered, "registered_by_terraform"), (Simulated, "simulated"))

// wait_minutes and years when not configured.
inline constexpr int64_t kDomainDefaultWaitMinutes = 15;
inline constexpr int64_t kDomainDefaultYears = 1;

bool isTrue(const types::Bool& b);

// The texts of a list, null or unknown elements as empty ones.
std::vector<std::string> stringsOf(const types::List<types::String>& l);

// The wait budget: wait_minutes, or 15 minutes when it is 0 or less.
base::Duration waitBudget(const domainModel& m);

// ---- the model from the API ----

// Copies the domain's facts into the model.
void fillDomain(domainModel& m, const client::Domain& d);

// Values that no API record has filled become null rather than stay unknown in the state.
void fillUnknownDomain(domainModel& m);

// What a refresh fills in that a state written before these attributes existed, or an import,
// may lack.
void fillDomainDefaults(domainModel& m);

// Whether two nameserver lists name the same servers. The order, letter case and one trailing
// dot do not matter, blanks do; a name given twice must be given twice in both lists.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The nameservers a refresh keeps: the written form of the state while it names the same servers
// as the API's (no diff for a configured "NS1.EXAMPLE.NET." that the API reports as
// "ns1.example.net"), else the API's.
types::List<types::String> keptNameservers(const types::List<types::String>& held,
                                           const std::vector<std::string>& current);

// ---- the registration ----

// What a create knows of its plan before it registers: the id is the normalised name, nothing is
// registered or simulated yet.
void beforeRegistration(domainModel& m, const std::string& name);

// What identifies the domain and its registration never comes from the plan: an update takes it
// from the prior state.
void keepIdentity(domainModel& m, const domainModel& prior);

// The years a plan registers for, when known.
std::optional<int64_t> plannedYears(const domainModel& plan);

// The body of a registration of the planned domain.
nlohmann::json registration(const domainModel& m, const std::string& name);

// Whether the journal's entry is a registration of the name (its request's "domain").
bool registers(const Entry& e, const std::string& name);

// Registered by Terraform and never seen in the account: still on its way, not gone.
bool registeredNeverSeen(const domainModel& m);
// The detail of a refresh that does not find such a domain in the account.
std::string unseenDomainDetail(const std::string& name);

}  // namespace provider
