#include "provider/domain_registration.h"

#include <utility>

#include "provider/domain_settings.h"
#include "provider/helpers.h"

namespace provider {

namespace {

constexpr base::Duration kDomainPoll = base::Seconds(15);
// The journal's name of the resource's registrations.
const std::string kDomainType = "quillbay_domain";

// What a plan says of a domain it drops from the state.
void keptDomain(const domainModel& m, Diagnostics& diags) {
  planKeptInAccount(diags, "Domain kept in the account", m.ID.ValueString(), "domain " + m.ID.ValueString());
}

}  // namespace

// ---- what a plan says ----

void planDomainDestroy(const framework::State& prior, Diagnostics& diags) {
  domainModel m;
  Diagnostics ignored;
  if (prior.IsNull() || !prior.Get(m, ignored) || isTrue(m.Simulated)) return;
  keptDomain(m, diags);
}

bool planDomainChange(const client::Client& c, const framework::State& state, const domainModel& plan,
                      Diagnostics& diags) {
  domainModel prior;
  Diagnostics ignored;
  if (!state.Get(prior, ignored)) return false;
  // The sandbox state stays as it is under a live key: without a word, the user would take it
  // for a domain of the account.
  if (isTrue(prior.Simulated) && liveKey(c))
    diags.AddWarning(
        "Simulated domain in the state: " + prior.ID.ValueString(),
        "The registration of " + prior.ID.ValueString() + " was only simulated (with a " + sandboxPrefix() +
            " key): nothing was registered. The API key is now a live key, and this plan does not register it "
            "either. To register it for real (or take it over, if it is in the account by now), run terraform "
            "apply -replace=<address> with the address of this resource (shown above).");
  // Updates register nothing. A replacement (another domain) leaves the old domain in the
  // account, and its new half is planned here too: Terraform drops the warnings of the second
  // plan it asks for a replacement.
  if (plan.Domain.Equal(prior.Domain)) return false;
  const bool sameName =
      plan.Domain.IsKnown() && client::NormalName(plan.Domain.ValueString()) == prior.ID.ValueString();
  if (!isTrue(prior.Simulated) && !sameName) keptDomain(prior, diags);
  return true;
}

bool planResumed(const client::Client& c, const std::string& name, Diagnostics& diags) {
  auto [earlier, err] = journalOf(c)->Find(kDomainType, [&](const Entry& e) { return registers(e, name); });
  if (err) {
    journalUnreadable(diags, err);
    return true;
  }
  const Entry* settled = nullptr;
  for (const Entry& e : earlier) {
    if (!forgotten(e)) {
      if (!settled) settled = &e;
      continue;
    }
    if (e.finished) continue;
    diags.AddWarning("Earlier registration not settled: " + name,
                     "A run sent the registration of " + name + " at " + startedText(e) +
                         " and was stopped before its answer came back. The API keeps idempotency keys for about " +
                         std::to_string(kKeyRemembered.count()) +
                         " hours, so it is not sent again, and the name is checked as for any registration. If " +
                         name + " is in the account, applying takes it over.");
  }
  if (!settled) return false;
  // The name is this working directory's: its availability (registered while pending, or not
  // known) says nothing against it.
  const std::string outcome =
      settled->answer
          ? "was accepted: applying takes the domain over, once it shows in the account"
          : "was sent and its answer never came back: applying sends it again with the same idempotency key, so "
            "that the API completes it or answers with its outcome";
  diags.AddWarning("Registration resumed: " + name, "The registration of " + name + ", started at " +
                                                        startedText(*settled) +
                                                        " by a run that was stopped before Terraform saved it, " +
                                                        outcome + "; nothing is registered again.");
  return true;
}

// ---- Create ----

std::optional<bool> claimRegistration(const client::Client& c, const std::string& name, std::optional<journaled>& entry,
                                      Diagnostics& diags) {
  const auto j = journalOf(c);
  const auto ofName = [&](const Entry& e) { return registers(e, name) && !forgotten(e); };
  auto [earlier, jerr] = j->Claim(kDomainType, ofName);
  if (jerr) {
    journalRefused(diags, "Could not register the domain", "the registration", jerr);
    return std::nullopt;
  }
  if (earlier) {
    entry.emplace(j, std::move(*earlier));
    return true;
  }
  auto [found, ferr] = j->Find(kDomainType, ofName);
  return !found.empty();
}

void adoptDomain(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& existing,
                 bool ours, std::optional<journaled>& entry, CreateResponse& resp) {
  m.Registered = types::Bool::Known(ours);
  apply(ctx, c, m, existing, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) {
    if (entry) entry->release();
    return;
  }
  resp.State.Set(m, resp.Diagnostics);
}

bool registerDomain(const base::Context& ctx, const client::Client& c, domainModel& m, const std::string& name,
                    std::optional<journaled>& entry, CreateResponse& resp) {
  if (!entry) {
    const auto j = journalOf(c);
    auto [e, err] = j->Begin(kDomainType, registration(m, name), client::NewIdempotencyKey());
    if (err) {
      journalRefused(resp.Diagnostics, "Could not register the domain", "the registration", err);
      return false;
    }
    entry.emplace(j, std::move(e));
  }
  auto [reg, regErr] = c.Register(ctx, entry->entry().request, entry->entry().idempotencyKey, waitBudget(m));
  if (regErr) {
    apiError(resp.Diagnostics, "Could not register the domain", regErr);
    if (entry->failed(regErr))
      resp.Diagnostics.AddWarning("Registration may have been made",
                                  "The API neither confirmed nor refused the registration, so " + name +
                                      " may have been registered. " +
                                      keptForTheNextApply(*journalOf(c), "the registration") +
                                      "takes the domain over if it is in the account, and otherwise sends the "
                                      "registration again with the same idempotency key, so that nothing is "
                                      "registered twice.");
    return false;
  }
  m.Registered = types::Bool::Known(true);

  if (reg.Simulated) {
    entry->drop();
    m.Simulated = types::Bool::Known(true);
    if (m.Locked.IsUnknown()) m.Locked = types::Bool::Known(reg.Locked.value_or(true));
    fillUnknownDomain(m);
    resp.Diagnostics.AddWarning("Simulated registration", "The API key is a " + sandboxPrefix() +
                                                              " key: the registration was simulated and the "
                                                              "domain was not registered.");
    resp.State.Set(m, resp.Diagnostics);
    return false;
  }
  entry->answer({{"domain", name}});
  return true;
}

void settleRegistered(const base::Context& ctx, const client::Client& c, domainModel& m, const std::string& name,
                      CreateResponse& resp) {
  auto [found, waitErr] = waitDomain(ctx, c, name, waitBudget(m));
  if (waitErr) {
    fillUnknownDomain(m);
    resp.Diagnostics.AddWarning("Registration still in progress",
                                waitErr.Text() + " It stays in the state; run terraform apply again later.");
    resp.State.Set(m, resp.Diagnostics);
    return;
  }

  Diagnostics settings;
  apply(ctx, c, m, found, settings);
  if (settings.HasError()) {
    // The domain is paid for: losing it from the state now would leave it unmanaged, and the
    // next run would take it for one that was already in the account. Keep it, and let the
    // next apply put the settings right.
    for (size_t i = 0; i < settings.size(); ++i) settings[i].severity = Severity::Warning;
    fillDomain(m, found);
    fillUnknownDomain(m);
    settings.AddWarning("Domain registered, settings not applied",
                        name +
                            " was registered and is saved in the state, but not all of its settings could "
                            "be applied. Run terraform apply again to apply them.");
  }
  resp.Diagnostics.Append(settings);
  resp.State.Set(m, resp.Diagnostics);
}

std::pair<client::Domain, base::Error> waitDomain(const base::Context& ctx, const client::Client& c,
                                                  const std::string& name, base::Duration wait) {
  if (wait <= base::Duration::zero()) wait = base::Minutes(kDomainDefaultWaitMinutes);
  const base::TimePoint deadline = ctx.clock().Now() + wait;
  for (;;) {
    auto [d, err] = c.Domain(ctx, name);
    if (!err) return {std::move(d), base::Error()};
    if (!client::IsNotFound(err)) return {client::Domain{}, err};
    if (ctx.clock().Now() > deadline)
      return {client::Domain{}, base::NewError(name + " is not in the account after " + base::FormatDuration(wait))};
    if (base::Error e = ctx.Sleep(kDomainPoll)) return {client::Domain{}, e};
  }
}

// ---- Read ----

void confirmRegistration(const client::Client& c, const std::string& name) {
  // A journal that cannot be read changes nothing here; the plans that need it say so.
  (void)journalOf(c)->Confirm(kDomainType, [&](const Entry& e) { return registers(e, name); });
}

}  // namespace provider
