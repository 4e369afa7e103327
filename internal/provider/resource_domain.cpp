// quillbay_domain: registers a domain with the account's credit, or adopts one the account
// already holds, and keeps its nameservers, transfer lock and automatic renewal as configured.
//
// A registration is paid for and cannot be undone, so everything here leans towards keeping what
// was bought in the state: one idempotency key per registration, a registration that is slow to
// show up is still saved, and destroying only forgets the domain.
#include "provider/resource_domain.h"

#include <algorithm>
#include <map>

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
using framework::Float64Attribute;
using framework::ImportStateRequest;
using framework::ImportStateResponse;
using framework::Int64Attribute;
using framework::keepPriorWhenUnknown;
using framework::ListAttribute;
using framework::ModifyPlanRequest;
using framework::ModifyPlanResponse;
using framework::ReadRequest;
using framework::ReadResponse;
using framework::replaceOnChange;
using framework::Resource;
using framework::ResourceWithImportState;
using framework::ResourceWithModifyPlan;
using framework::SchemaRequest;
using framework::SchemaResponse;
using framework::Severity;
using framework::staticDefault;
using framework::StringAttribute;
using framework::Type;
using framework::UpdateRequest;
using framework::UpdateResponse;

namespace {

constexpr base::Duration kDomainPoll = base::Seconds(15);
constexpr int64_t kDefaultWaitMinutes = 15;
constexpr int64_t kDefaultYears = 1;
// A wait longer than this (a century) is taken as this: the deadline must stay within what a
// time point can hold.
constexpr int64_t kLongestWaitMinutes = int64_t(100) * 365 * 24 * 60;
// The journal's name of the resource's registrations.
const std::string kDomainType = "quillbay_domain";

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

class domainResource : public clientResource, public ResourceWithImportState, public ResourceWithModifyPlan {
 public:
  domainResource() : clientResource("_domain", {"domains:read"}, {"domains:write"}) {}
  void Schema(const SchemaRequest& req, SchemaResponse& resp) override;
  // Says when a plan registers a domain and what that costs, and that a destroy or a replacement
  // leaves the domain in the account. It fails a plan that the key cannot write, or whose
  // registration the catalogue or the name's availability says the API would refuse; it never
  // changes a plan.
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override;
  void Create(const CreateRequest& req, CreateResponse& resp) override;
  void Read(const ReadRequest& req, ReadResponse& resp) override;
  void Update(const UpdateRequest& req, UpdateResponse& resp) override;
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override;
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override;

 private:
  // The steps of a registration. registerDomain buys the domain and says whether Create goes on
  // (false: refused, or simulated and saved); settleRegistered waits for it to show in the
  // account, applies its settings and saves it whatever fails, since it is paid for.
  bool registerDomain(const base::Context& ctx, domainModel& m, const std::string& name,
                      std::optional<journaled>& entry, CreateResponse& resp) const;
  void settleRegistered(const base::Context& ctx, domainModel& m, const std::string& name, CreateResponse& resp) const;

  // Polls until the domain shows in the account. The deadline is only looked at after a 404,
  // so the last check may come up to one interval after it.
  std::pair<client::Domain, base::Error> waitDomain(const base::Context& ctx, const std::string& name,
                                                    base::Duration wait) const;

  // What the plan of a registration says when an earlier run registered the name and could not
  // save it (true then: nothing is registered, and the name is not checked), and when such a
  // registration is too old to be sent again.
  bool planResumed(const std::string& name, Diagnostics& diags) const;

  // Makes the account match each managed setting whose planned value is known, and reads the
  // others into the model. The first failure that matters ends it.
  void apply(const base::Context& ctx, domainModel& m, const client::Domain& d, Diagnostics& diags) const;
};

}  // namespace

std::unique_ptr<framework::Resource> NewDomainResource() { return std::make_unique<domainResource>(); }

// ---- schema ----

void domainResource::Schema(const SchemaRequest&, SchemaResponse& resp) {
  const std::string sandbox = "`" + sandboxPrefix() + "`";
  // clang-format off
  resp.Schema = framework::Schema{
      .MarkdownDescription =
          "A domain of your Quillbay account. If the domain is not in the account yet, it is registered with "
          "credit; if it already is, it is only managed (nothing is bought). Destroying only removes it from the "
          "state: domains are not deleted through the API. With a " +
          sandbox + " key the registration is simulated.",
      // clang-format off
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "The domain name."}},
          {"domain", StringAttribute{.Required = true,
                                     .PlanModifiers = {replaceOnChange()},
                                     .Validators = {stringHostName()},
                                     .MarkdownDescription =
                                         "Domain name, such as `" + std::string(kExampleDomain) + "`."}},
          {"years", Int64Attribute{.Optional = true,
                                   .Computed = true,
                                   .Default = staticDefault(kDefaultYears),
                                   .MarkdownDescription = "Years to register, from 1 to 10. Only used when "
                                                          "registering; renewals are not made by Terraform."}},
          {"promo_code", StringAttribute{.Optional = true,
                                         .MarkdownDescription = "Promo code, only used when registering."}},
          {"nameservers", ListAttribute{.ElementType = Type::String(),
                                        .Optional = true,
                                        .Computed = true,
                                        .PlanModifiers = {keepPriorWhenUnknown()},
                                        .MarkdownDescription =
                                            "From 2 to 5 nameservers, which the API checks: the provider sends the "
                                            "list as it is. When not set, they are only read."}},
          {"locked", BoolAttribute{.Optional = true,
                                   .Computed = true,
                                   .PlanModifiers = {keepPriorWhenUnknown()},
                                   .MarkdownDescription = "Transfer lock. When not set, it is only read."}},
          {"auto_renew", BoolAttribute{.Optional = true,
                                       .Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription =
                                           "Whether renewal invoices are issued. When not set, it is only read."}},
          {"wait_minutes", Int64Attribute{.Optional = true,
                                          .Computed = true,
                                          .Default = staticDefault(kDefaultWaitMinutes),
                                          .MarkdownDescription = "How long to wait for a new registration to "
                                                                 "show in the account. Default 15."}},
          {"domain_id", Int64Attribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Numeric id of the domain."}},
          {"status", StringAttribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Status, such as `active` or `pending_registration`."}},
          {"registered_at", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Registration date."}},
          {"expires_at", StringAttribute{.Computed = true,
                                         .PlanModifiers = {keepPriorWhenUnknown()},
                                         .MarkdownDescription = "Expiry date."}},
          {"next_due_date", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Next renewal invoice date."}},
          {"renewal_amount", Float64Attribute{.Computed = true, .MarkdownDescription = "Renewal price."}},
          {"currency", StringAttribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Currency of the prices."}},
          {"premium", BoolAttribute{.Computed = true,
                                    .PlanModifiers = {keepPriorWhenUnknown()},
                                    .MarkdownDescription = "Premium domain."}},
          {"dns_management",
           BoolAttribute{.Computed = true,
                         .MarkdownDescription = "Whether DNS management is on (needed by the DNS record resource)."}},
          {"registered_by_terraform",
           BoolAttribute{.Computed = true,
                         .PlanModifiers = {keepPriorWhenUnknown()},
                         .MarkdownDescription = "True when Terraform registered the domain, false when it was "
                                                "already in the account."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription =
                                          "True when the registration was simulated (" + sandbox + " key)."}},
      }};
  // clang-format on
  // clang-format on
}

// ---- model and API conversions ----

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

namespace {

bool isTrue(const types::Bool& b) { return b.IsKnown() && b.ValueBool(); }

std::vector<std::string> strings(const types::List<types::String>& l) {
  std::vector<std::string> out;
  out.reserve(l.Elements().size());
  for (const auto& s : l.Elements()) out.push_back(s.ValueString());
  return out;
}

// Values that no API record has filled become null rather than stay unknown in the state.
void fillUnknownDomain(domainModel& m) {
  for (types::String* s : {&m.Status, &m.RegisteredAt, &m.ExpiresAt, &m.NextDueDate, &m.Currency})
    if (s->IsUnknown()) *s = types::String::Null();
  for (types::Bool* b : {&m.Locked, &m.AutoRenew, &m.Premium, &m.DNSManagement})
    if (b->IsUnknown()) *b = types::Bool::Null();
  if (m.DomainID.IsUnknown()) m.DomainID = types::Int64::Null();
  if (m.RenewalAmount.IsUnknown()) m.RenewalAmount = types::Float64::Null();
  if (m.Nameservers.IsUnknown()) m.Nameservers = types::List<types::String>::Null();
}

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

// What a plan says of a domain it drops from the state.
void keptDomain(const domainModel& m, Diagnostics& diags) {
  planKeptInAccount(diags, "Domain kept in the account", m.ID.ValueString(), "domain " + m.ID.ValueString());
}

// The wait budget: wait_minutes, or 15 minutes when it is 0 or less.
base::Duration waitBudget(const domainModel& m) {
  const int64_t minutes = std::min(m.WaitMinutes.ValueInt64(), kLongestWaitMinutes);
  return base::Minutes(minutes > 0 ? minutes : kDefaultWaitMinutes);
}

// Whether the journal's entry is a registration of the name (its request's "domain").
bool registers(const Entry& e, const std::string& name) {
  return e.request.is_object() && e.request.value("domain", std::string()) == name;
}

// The body of a registration of the planned domain.
nlohmann::json registration(const domainModel& m, const std::string& name) {
  nlohmann::json body = {{"domain", name}, {"years", m.Years.ValueInt64()}};
  if (m.Nameservers.IsKnown()) body["nameservers"] = strings(m.Nameservers);
  if (m.Locked.IsKnown()) body["locked"] = m.Locked.ValueBool();
  if (m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty()) body["promo_code"] = m.PromoCode.ValueString();
  return body;
}

}  // namespace

// ---- CRUD ----

void domainResource::ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) {
  // A key that can only read plans any change; the apply then needs the write permission.
  if (!needToPlan(resp.Diagnostics, planWrites(req))) return;
  Diagnostics ignored;
  if (req.Plan.IsNull()) {
    domainModel prior;
    if (req.State.IsNull() || !req.State.Get(prior, ignored) || isTrue(prior.Simulated)) return;
    keptDomain(prior, resp.Diagnostics);
    return;
  }
  if (!c) return;
  domainModel plan;
  if (!req.Plan.Get(plan, ignored)) return;
  if (!req.State.IsNull()) {
    domainModel prior;
    if (!req.State.Get(prior, ignored)) return;
    // The sandbox state stays as it is under a live key: without a word, the user would take it
    // for a domain of the account.
    if (isTrue(prior.Simulated) && liveKey(*c))
      resp.Diagnostics.AddWarning(
          "Simulated domain in the state: " + prior.ID.ValueString(),
          "The registration of " + prior.ID.ValueString() + " was only simulated (with a " + sandboxPrefix() +
              " key): nothing was registered. The API key is now a live key, and this plan does not register it "
              "either. To register it for real (or take it over, if it is in the account by now), run terraform "
              "apply -replace=<address> with the address of this resource (shown above).");
    // Updates register nothing. A replacement (another domain) leaves the old domain in the
    // account, and its new half is planned here too: Terraform drops the warnings of the second
    // plan it asks for a replacement.
    if (plan.Domain.Equal(prior.Domain)) return;
    const bool sameName =
        plan.Domain.IsKnown() && client::NormalName(plan.Domain.ValueString()) == prior.ID.ValueString();
    if (!isTrue(prior.Simulated) && !sameName) keptDomain(prior, resp.Diagnostics);
  }
  if (!plan.Domain.IsKnown()) return;
  const std::string name = client::NormalName(plan.Domain.ValueString());
  if (planResumed(name, resp.Diagnostics)) return;
  std::optional<int64_t> years;
  if (plan.Years.IsKnown()) years = plan.Years.ValueInt64();
  planRegistration(req.Context, c, name, years, resp.Diagnostics);
}

bool domainResource::planResumed(const std::string& name, Diagnostics& diags) const {
  auto [earlier, err] = journalOf(*c)->Find(kDomainType, [&](const Entry& e) { return registers(e, name); });
  if (err) {
    journalUnreadable(diags, err);
    return true;
  }
  const Entry* settled = nullptr;
  for (const Entry& e : earlier) {
    if (settleable(e)) {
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

void domainResource::Create(const CreateRequest& req, CreateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel m;
  if (!req.Plan.Get(m, resp.Diagnostics)) return;
  const std::string name = client::NormalName(m.Domain.ValueString());
  m.ID = types::String::Known(name);
  m.Registered = types::Bool::Known(false);
  m.Simulated = types::Bool::Known(false);

  // A registration of the name that an earlier run could not save is settled, never made again.
  const auto j = journalOf(*c);
  const auto ofName = [&](const Entry& e) { return registers(e, name) && settleable(e); };
  auto [earlier, jerr] = j->Claim(kDomainType, ofName);
  if (jerr) return journalRefused(resp.Diagnostics, "Could not register the domain", "the registration", jerr);
  // Finished when Create returns, its outcome then Terraform's.
  std::optional<journaled> entry;
  if (earlier) entry.emplace(j, std::move(*earlier));
  // Registered by this working directory: an entry of the name says so, also one whose outcome an
  // earlier run handed to Terraform but that no refresh has seen in the state since.
  bool ours = entry.has_value();
  if (!ours) {
    auto [found, ferr] = j->Find(kDomainType, ofName);
    ours = !found.empty();
  }

  auto [existing, err] = c->Domain(req.Context, name);
  if (!err) {
    m.Registered = types::Bool::Known(ours);
    apply(req.Context, m, existing, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) {
      if (entry) entry->release();
      return;
    }
    resp.State.Set(m, resp.Diagnostics);
    return;
  }
  if (!client::IsNotFound(err)) {
    if (entry) entry->release();
    return apiError(resp.Diagnostics, "Could not read the domain", err);
  }
  // Accepted before: still on its way into the account.
  if (ours && (!entry || entry->entry().answer)) {
    m.Registered = types::Bool::Known(true);
  } else if (!registerDomain(req.Context, m, name, entry, resp)) {
    return;
  }
  settleRegistered(req.Context, m, name, resp);
}

void domainResource::Read(const ReadRequest& req, ReadResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  domainModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (isTrue(m.Simulated)) return;
  const std::string name = m.ID.ValueString();

  // The registration is Terraform's: an entry an earlier run left about it is never settled again.
  // A journal that cannot be read changes nothing here; the plans that need it say so.
  (void)journalOf(*c)->Confirm(kDomainType, [&](const Entry& e) { return registers(e, name); });

  auto [d, err] = c->Domain(req.Context, name);
  if (err) {
    if (!client::IsNotFound(err)) return apiError(resp.Diagnostics, "Could not read the domain", err);
    // Registered by Terraform and never seen: still on its way into the account, not gone.
    // Dropping it would make the next plan take the pending name for one registered elsewhere.
    if (isTrue(m.Registered) && m.DomainID.IsNull()) {
      resp.Diagnostics.AddWarning("Registration still in progress",
                                  name +
                                      " was registered by Terraform and is not in the account yet. It stays in the "
                                      "state; run terraform apply again later. If the registration failed, remove "
                                      "it with terraform state rm.");
      return;
    }
    resp.State.RemoveResource();
    return;
  }

  if (m.Domain.IsNull()) m.Domain = m.ID;
  auto [current, nsErr] = c->Nameservers(req.Context, name);
  if (!nsErr) {
    // The written form of the state is kept while it names the same servers: no diff for a
    // configured "NS1.EXAMPLE.NET." that the API reports as "ns1.example.net".
    if (m.Nameservers.IsKnown() && sameNames(strings(m.Nameservers), current))
      m.Nameservers = listOfStrings(strings(m.Nameservers));
    else
      m.Nameservers = listOfStrings(current);
  }
  auto [locked, lockErr] = c->Lock(req.Context, name);
  if (!lockErr) m.Locked = types::Bool::Known(locked);
  m.AutoRenew = types::Bool::Known(d.AutoRenew);
  if (m.Years.IsNull()) m.Years = types::Int64::Known(kDefaultYears);
  if (m.WaitMinutes.IsNull()) m.WaitMinutes = types::Int64::Known(kDefaultWaitMinutes);
  if (m.Registered.IsNull()) m.Registered = types::Bool::Known(false);
  if (m.Simulated.IsNull()) m.Simulated = types::Bool::Known(false);
  fillDomain(m, d);
  resp.State.Set(m, resp.Diagnostics);
}

void domainResource::Update(const UpdateRequest& req, UpdateResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel plan, prior;
  req.Plan.Get(plan, resp.Diagnostics);
  req.State.Get(prior, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  plan.ID = prior.ID;
  plan.Registered = prior.Registered;
  plan.Simulated = prior.Simulated;

  if (isTrue(prior.Simulated)) {
    fillUnknownDomain(plan);
    resp.State.Set(plan, resp.Diagnostics);
    return;
  }

  const std::string name = plan.ID.ValueString();
  auto [d, err] = c->Domain(req.Context, name);
  if (err) return apiError(resp.Diagnostics, "Could not read the domain", err);
  apply(req.Context, plan, d, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  // Read again so that the facts reflect the changes just made; the first read stands in
  // when this one fails.
  auto [fresh, freshErr] = c->Domain(req.Context, name);
  if (!freshErr) fillDomain(plan, fresh);
  resp.State.Set(plan, resp.Diagnostics);
}

void domainResource::Delete(const DeleteRequest& req, DeleteResponse& resp) {
  if (!need(resp.Diagnostics, true)) return;
  domainModel m;
  if (!req.State.Get(m, resp.Diagnostics)) return;
  if (isTrue(m.Simulated)) return;
  resp.Diagnostics.AddWarning("Domain kept in the account", keptInAccountDetail());
}

void domainResource::ImportState(const ImportStateRequest& req, ImportStateResponse& resp) {
  if (!need(resp.Diagnostics, false)) return;
  const auto name = types::String::Known(client::NormalName(req.ID));
  resp.State.SetAttribute("id", name, resp.Diagnostics);
  resp.State.SetAttribute("domain", name, resp.Diagnostics);
}

// ---- the resource's own helpers ----

bool domainResource::registerDomain(const base::Context& ctx, domainModel& m, const std::string& name,
                                    std::optional<journaled>& entry, CreateResponse& resp) const {
  // One key for the one registration: every retry of the call repeats it, and so does a later run
  // that settles it from the journal, so a lost answer cannot buy the domain a second time.
  if (!entry) {
    const auto j = journalOf(*c);
    auto [e, err] = j->Begin(kDomainType, registration(m, name), client::NewIdempotencyKey());
    if (err) {
      journalRefused(resp.Diagnostics, "Could not register the domain", "the registration", err);
      return false;
    }
    entry.emplace(j, std::move(e));
  }
  auto [reg, regErr] = c->Register(ctx, entry->entry().request, entry->entry().idempotencyKey, waitBudget(m));
  if (regErr) {
    apiError(resp.Diagnostics, "Could not register the domain", regErr);
    if (entry->failed(regErr))
      resp.Diagnostics.AddWarning("Registration may have been made",
                                  "The API neither confirmed nor refused the registration, so " + name +
                                      " may have been registered. " +
                                      keptForTheNextApply(*journalOf(*c), "the registration") +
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

void domainResource::settleRegistered(const base::Context& ctx, domainModel& m, const std::string& name,
                                      CreateResponse& resp) const {
  auto [found, waitErr] = waitDomain(ctx, name, waitBudget(m));
  if (waitErr) {
    fillUnknownDomain(m);
    resp.Diagnostics.AddWarning("Registration still in progress",
                                waitErr.Text() + " It stays in the state; run terraform apply again later.");
    resp.State.Set(m, resp.Diagnostics);
    return;
  }

  Diagnostics settings;
  apply(ctx, m, found, settings);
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
std::pair<client::Domain, base::Error> domainResource::waitDomain(const base::Context& ctx, const std::string& name,
                                                                  base::Duration wait) const {
  if (wait <= base::Duration::zero()) wait = base::Minutes(kDefaultWaitMinutes);
  const base::TimePoint deadline = ctx.clock().Now() + wait;
  for (;;) {
    auto [d, err] = c->Domain(ctx, name);
    if (!err) return {std::move(d), base::Error()};
    if (!client::IsNotFound(err)) return {client::Domain{}, err};
    if (ctx.clock().Now() > deadline)
      return {client::Domain{}, base::NewError(name + " is not in the account after " + base::FormatDuration(wait))};
    if (base::Error e = ctx.Sleep(kDomainPoll)) return {client::Domain{}, e};
  }
}

void domainResource::apply(const base::Context& ctx, domainModel& m, const client::Domain& d,
                           Diagnostics& diags) const {
  const std::string name = m.ID.ValueString();

  if (m.Nameservers.IsKnown()) {
    const std::vector<std::string> wanted = strings(m.Nameservers);
    auto [current, err] = c->Nameservers(ctx, name);
    if (err) return apiError(diags, "Could not read the nameservers", err);
    if (!sameNames(wanted, current)) {
      if (base::Error e = c->SetNameservers(ctx, name, wanted))
        return apiError(diags, "Could not change the nameservers", e);
    }
  } else {
    auto [current, err] = c->Nameservers(ctx, name);
    m.Nameservers = err ? types::List<types::String>::Null() : listOfStrings(current);
  }

  if (m.Locked.IsKnown()) {
    // A lock that cannot be read is set anyway: setting it to the same value is harmless.
    auto [current, err] = c->Lock(ctx, name);
    if (err || current != m.Locked.ValueBool()) {
      if (base::Error e = c->SetLock(ctx, name, m.Locked.ValueBool()))
        return apiError(diags, "Could not change the transfer lock", e);
    }
  } else {
    auto [current, err] = c->Lock(ctx, name);
    m.Locked = err ? types::Bool::Null() : types::Bool::Known(current);
  }

  if (m.AutoRenew.IsKnown()) {
    if (m.AutoRenew.ValueBool() != d.AutoRenew) {
      if (base::Error e = c->SetAutoRenew(ctx, name, m.AutoRenew.ValueBool()))
        return apiError(diags, "Could not change the renewal setting", e);
    }
  } else {
    m.AutoRenew = types::Bool::Known(d.AutoRenew);
  }

  fillDomain(m, d);
}

}  // namespace provider
