// How a quillbay_domain comes into the state: the plan that says what a registration costs and
// what stays in the account, the registration made once under one idempotency key and settled
// from the journal of paid writes when an earlier run could not save it, a domain already in the
// account taken over instead, and the wait for a new one to show in the account.
//
// A registration is paid for and cannot be undone, so everything here leans towards keeping what
// was bought in the state: a registration that is slow to show up is still saved.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "provider/domain_model.h"
#include "provider/framework_names.h"
#include "provider/journal.h"

namespace provider {

// ---- what a plan says ----

// What the plan of a destroy says: the domain stays in the account (nothing, for a simulated one).
void planDomainDestroy(const framework::State& prior, Diagnostics& diags);

// What the plan of a change to a domain in the state says: that a simulated registration is still
// not made under a live key, and that a replacement (another domain) leaves the old domain in the
// account. True when the plan registers another domain, whose plan follows.
bool planDomainChange(const client::Client& c, const framework::State& state, const domainModel& plan,
                      Diagnostics& diags);

// What the plan of a registration says when an earlier run registered the name and could not
// save it (true then: nothing is registered, and the name is not checked), and when such a
// registration is too old to be sent again.
bool planResumed(const client::Client& c, const std::string& name, Diagnostics& diags);

// ---- Create ----

// Takes the journal's entry of a registration of the name that an earlier run could not save into
// entry, and says whether this working directory registered the name: an entry of the name says
// so, also one whose outcome an earlier run handed to Terraform but that no refresh has seen in
// the state since. None when the journal refuses (the diagnostics say so).
std::optional<bool> claimRegistration(const client::Client& c, const std::string& name, std::optional<journaled>& entry,
                                      Diagnostics& diags);

// Takes over the domain the account already holds: its settings are applied and it is saved;
// ours says whether this working directory registered it.
void adoptDomain(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& existing,
                 bool ours, std::optional<journaled>& entry, CreateResponse& resp);

// Registers the domain and says whether Create goes on (false: refused, or simulated and saved).
// One key for the one registration: every retry of the call repeats it, and so does a later run
// that settles it from the journal, so a lost answer cannot buy the domain a second time.
bool registerDomain(const base::Context& ctx, const client::Client& c, domainModel& m, const std::string& name,
                    std::optional<journaled>& entry, CreateResponse& resp);

// Waits for the registered domain to show in the account, applies its settings and saves it
// whatever fails, since it is paid for.
void settleRegistered(const base::Context& ctx, const client::Client& c, domainModel& m, const std::string& name,
                      CreateResponse& resp);

// Polls until the domain shows in the account. The deadline is only looked at after a 404,
// so the last check may come up to one interval after it.
std::pair<client::Domain, base::Error> waitDomain(const base::Context& ctx, const client::Client& c,
                                                  const std::string& name, base::Duration wait);

// ---- Read ----

// The registration is Terraform's once a refresh reads its state: an entry an earlier run left
// about it is never settled again.
void confirmRegistration(const client::Client& c, const std::string& name);

}  // namespace provider
