#include "provider/vps_purchase.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/helpers.h"
#include "provider/prices.h"
#include "provider/vps_settings.h"

namespace provider {

namespace {

const std::string kPurchaseSavedSuffix = " The server is saved in the state; run terraform apply again.";
// The journal's name of the resource's purchases.
const std::string kVPSType = "quillbay_vps";
// The private state's key that marks a server of the account (bought, adopted or imported, not
// simulated): Terraform hands it to the plan of a replacement's new half, which must not buy
// another server while this one keeps billing.
constexpr const char* kInAccountKey = "server_in_account";

// What a plan says of a server it drops from the state.
void keptServer(const vpsModel& m, Diagnostics& diags) {
  planKeptInAccount(diags, "Server kept in the account", serverNamed(m), serverNamed(m));
}

// "VPS Start (product 101), billed monthly".
std::string purchaseNamed(const vpsModel& cfg, const lookupAnswer<client::ProductDetail>& product) {
  const std::string id = "product " + std::to_string(cfg.ProductID.ValueInt64());
  return (product.value ? product.value->Name + " (" + id + ")" : id) + ", billed " + cfg.BillingCycle.ValueString();
}

std::string withoutServerDetail(const vpsModel& m) {
  return acceptedText(m) +
         " but the API did not give a server id. It stays in the state so that it is not bought "
         "again. Find the server in " +
         std::string(kPortalName) +
         ", then replace this resource "
         "with terraform state rm and terraform import with the server id.";
}

// The purchase's outcome when it ended without a server id: nothing is saved, so the user is sent
// to where the order can be seen.
std::string noServerDetail(int64_t order, int64_t invoice) {
  return "The purchase was accepted (order " + std::to_string(order) + ", invoice " + std::to_string(invoice) +
         ") but the API did not give a server id. Check it in " + std::string(kPortalName) +
         " and import it with server_id.";
}

// The purchase's answer: the journal's, when an earlier run of the same purchase heard it, or
// the API's, to the purchase sent now or sent again with an earlier run's key. None when it
// was refused or its outcome is unknown (the diagnostics say which).
std::optional<client::Purchase> purchase(const base::Context& ctx, const client::Client& c, const vpsModel& m,
                                         const nlohmann::json& body, std::optional<journaled>& entry,
                                         CreateResponse& resp) {
  const auto j = journalOf(c);
  auto [earlier, jerr] = j->Claim(kVPSType, [&](const Entry& e) { return e.request == body && !forgotten(e); });
  if (jerr) {
    journalRefused(resp.Diagnostics, "Could not buy the server", "the purchase", jerr);
    return std::nullopt;
  }
  if (earlier) {
    entry.emplace(j, std::move(*earlier));
    // Heard by the earlier run: what it bought is taken over, nothing is sent.
    if (entry->entry().answer) return purchaseOf(*entry->entry().answer);
  } else {
    auto [e, berr] = j->Begin(kVPSType, body, client::NewIdempotencyKey());
    if (berr) {
      journalRefused(resp.Diagnostics, "Could not buy the server", "the purchase", berr);
      return std::nullopt;
    }
    entry.emplace(j, std::move(e));
  }
  // The same request under the same key: sent again, the API answers with the first attempt's
  // outcome, or finishes it.
  auto [p, err] = c.Purchase(ctx, entry->entry().request, entry->entry().idempotencyKey, wait(m));
  if (err) {
    apiError(resp.Diagnostics, "Could not buy the server", err);
    if (entry->failed(err))
      resp.Diagnostics.AddWarning("Purchase may have been made",
                                  "The API neither confirmed nor refused the purchase, so a server may have been "
                                  "bought. " +
                                      keptForTheNextApply(*j, "the purchase") +
                                      "sends it again with the same idempotency key, so that the API completes it or "
                                      "answers with the server it bought, and nothing is bought twice. Apply again "
                                      "rather than import the server.");
    return std::nullopt;
  }
  if (p.Simulated) {
    entry->drop();
  } else {
    entry->answer(answerOf(p));
  }
  return p;
}

// The server's id from the purchase's finished action (0 when it ends naming none).
std::optional<int64_t> serverOfAction(const base::Context& ctx, const client::Client& c, vpsModel& m,
                                      const std::string& action, CreateResponse& resp) {
  auto [a, werr] = c.WaitAction(ctx, action, wait(m));
  if (!werr) return a ? takeFromAction(*a, m) : 0;
  if (a && a->Status == "failed") {
    // The action has ended: no server will come of this purchase, so there is nothing to keep.
    resp.Diagnostics.AddWarning("Purchase still in progress", werr.Text());
    return 0;
  }
  // Still running at the deadline, or the action could not be read: paid for, and its server
  // may still come. Losing it from the state would make the next run buy another one, so it
  // is saved under its action, which later runs follow.
  m.ID = types::String::Known(pendingID(action));
  m.ServerID = types::Int64::Null();
  fillUnknownVPS(m);
  resp.Diagnostics.AddWarning("Purchase still in progress",
                              werr.Text() + " " + acceptedText(m) +
                                  " and stays in the state until its server is known; run terraform apply "
                                  "again later.");
  resp.State.Set(m, resp.Diagnostics);
  return std::nullopt;
}

// The purchase was accepted and its action failed (err says how): the API may have cancelled what
// it made and given the charge back. The server stays in the state, so that nothing is bought
// again unasked.
void purchaseFailed(const vpsModel& m, const base::Error& err, Diagnostics& diags) {
  diags.AddWarning("Purchase failed", err.Text() + ". " + acceptedText(m) +
                                          " but its action failed. Check the order in " + std::string(kPortalName) +
                                          "; if no server was made, remove this resource with terraform state rm "
                                          "and apply again.");
}

// Looks once at the action of a purchase saved before its server was known. Returns the
// server's id when the action names it; otherwise 0, with a diagnostic that says why.
int64_t followPurchase(const base::Context& ctx, const client::Client& c, vpsModel& m, Diagnostics& diags) {
  const std::string action = pendingAction(m);
  if (action.empty()) {
    diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return 0;
  }
  // One look at the action, no waiting: a refresh must not block.
  auto [a, err] = c.WaitAction(ctx, action, base::Duration::zero());
  if (!err && a) {
    int64_t id = takeFromAction(*a, m);
    if (id == 0) diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return id;
  }
  if (a && a->Status == "failed") {
    purchaseFailed(m, err, diags);
    return 0;
  }
  if (a) {
    diags.AddWarning("Purchase still in progress", acceptedText(m) + " and its action " + action + " is still " +
                                                       a->Status + "; its server is not known yet." + kNotReadySuffix);
    return 0;
  }
  if (client::IsNotFound(err)) {
    diags.AddWarning("Purchase without a server", withoutServerDetail(m));
    return 0;
  }
  apiError(diags, "Could not read the purchase", err);
  return 0;
}

}  // namespace

// ---- what a plan says ----

void planServerDestroy(const framework::State& prior, Diagnostics& diags) {
  vpsModel m;
  Diagnostics ignored;
  if (prior.IsNull() || !prior.Get(m, ignored)) return;
  if (isSimulated(m)) return;
  keptServer(m, diags);
}

void planServerChange(const client::Client& c, const ModifyPlanRequest& req, const vpsModel& cfg, Diagnostics& diags) {
  vpsModel prior, plan;
  Diagnostics ignored;
  if (!req.State.Get(prior, ignored) || !req.Plan.Get(plan, ignored)) return;
  const bool simulated = isSimulated(prior);
  // The sandbox state stays as it is under a live key: without a word, the user would take it
  // for a server.
  if (simulated && liveKey(c))
    diags.AddWarning("Simulated server in the state: " + prior.ID.ValueString(),
                     "The purchase of this server was only simulated (with a " + sandboxPrefix() +
                         " key): nothing was bought and no server exists. The API key is now a live "
                         "key, and this plan does not buy it either. To buy it for real, run terraform "
                         "apply -replace=<address> with the address of this resource (shown above).");
  // Updates buy nothing (the purchase settings are locked), and neither does a purchase still on
  // its way whose server_id is not known yet. A replacement (a configured server_id other than
  // the state's) leaves the old server in the account, and its new half is planned here too:
  // Terraform drops the warnings of the second plan it asks for a replacement.
  if (cfg.ServerID.IsNull() || plan.ServerID.Equal(prior.ServerID)) return;
  if (!simulated) keptServer(prior, diags);
}

bool replacementBuysAgain(const ModifyPlanRequest& req, const vpsModel& cfg, Diagnostics& diags) {
  // The new half of a replacement (-replace, replace_triggered_by): Terraform plans it as a
  // create, with the replaced server's private state. (A tainted server's replacement gets none:
  // Terraform plans it as a plain create, and nothing tells it apart.)
  const std::string replaced = req.Private.GetKey(kInAccountKey);
  if (!req.State.IsNull() || replaced.empty() || !cfg.ServerID.IsNull()) return false;
  const nlohmann::json id = nlohmann::json::parse(replaced, nullptr, false);
  const std::string server = "server " + (id.is_string() ? id.get<std::string>() : replaced);
  diags.AddError(
      "Replacement would buy another server",
      "This plan replaces " + server +
          " (with -replace or replace_triggered_by), and the new half would buy another "
          "server with product_id. The API cannot cancel services: " +
          server +
          " would keep running and billing in the account. To buy another server on purpose, take this one out "
          "of the state first (terraform state rm ADDRESS, with the address of this resource shown above) and "
          "apply. To manage another server that the account already has, set server_id to its id.");
  return true;
}

bool planResumed(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const vpsModel& cfg,
                 Diagnostics& diags) {
  std::optional<nlohmann::json> body = plannedBody(cfg);
  if (!body) return false;
  const auto j = journalOf(*c);
  const auto same = [&](const Entry& e) { return e.request == *body; };
  auto [earlier, err] = j->Preview(kVPSType, [&](const Entry& e) { return same(e) && !forgotten(e); });
  if (err) {
    journalUnreadable(diags, err);
    return true;
  }
  auto [forgot, ferr] = j->Find(kVPSType, [&](const Entry& e) { return same(e) && !e.finished && forgotten(e); });
  if (!earlier && forgot.empty()) return false;

  lookupAnswer<client::ProductDetail> product;
  if (c->Missing({"catalog:read"}).empty()) product = priceCatalog().Product(ctx, *c, cfg.ProductID.ValueInt64());
  const std::string what = purchaseNamed(cfg, product);
  const std::string summaryName =
      (product.value ? product.value->Name : "product " + std::to_string(cfg.ProductID.ValueInt64())) + ", " +
      cfg.BillingCycle.ValueString();
  for (const Entry& e : forgot)
    diags.AddWarning("Earlier purchase not settled: " + summaryName,
                     "A run sent the purchase of " + what + " at " + startedText(e) +
                         " and was stopped before its answer came back. The API keeps idempotency keys for about " +
                         std::to_string(kKeyRemembered.count()) +
                         " hours, so it is not sent again: that could buy a second server. If it bought one, find "
                         "it in " +
                         std::string(kPortalName) + " (" + portalURL() +
                         ") and set server_id to its id in place of product_id, or import it; otherwise applying "
                         "buys a new one.");
  if (!earlier) return false;
  std::string outcome;
  if (!earlier->answer) {
    outcome =
        "was sent and its answer never came back. Applying sends it again with the same idempotency key, so "
        "that the API completes it or answers with the server it bought";
  } else {
    const client::Purchase p = purchaseOf(*earlier->answer);
    outcome = "was accepted (order " + std::to_string(p.OrderID) + ", invoice " + std::to_string(p.InvoiceID) +
              "). Applying takes over " +
              (p.ServiceID != 0 ? "server " + std::to_string(p.ServiceID) + " once it has read it"
                                : "the server once its action " + p.ActionID + " names it");
  }
  diags.AddWarning("Purchase resumed: " + summaryName, "The purchase of " + what + ", started at " +
                                                           startedText(*earlier) +
                                                           " by a run that was stopped before Terraform saved it, " +
                                                           outcome + "; nothing is bought again.");
  return true;
}

// ---- Create ----

std::optional<bought> buy(const base::Context& ctx, const client::Client& c, vpsModel& m,
                          std::optional<journaled>& entry, CreateResponse& resp) {
  std::optional<nlohmann::json> body = purchaseBody(m, resp.Diagnostics);
  if (!body) return std::nullopt;
  std::optional<client::Purchase> answered = purchase(ctx, c, m, *body, entry, resp);
  if (!answered) return std::nullopt;
  const client::Purchase& p = *answered;
  if (p.OrderID != 0) m.OrderID = types::Int64::Known(p.OrderID);
  if (p.InvoiceID != 0) m.InvoiceID = types::Int64::Known(p.InvoiceID);

  if (p.Simulated) {
    m.Simulated = types::Bool::Known(true);
    m.ID = types::String::Known("simulated-" + p.ActionID);
    m.ServerID = types::Int64::Known(0);
    fillUnknownVPS(m);
    resp.Diagnostics.AddWarning("Simulated purchase", "The API key is a " + sandboxPrefix() +
                                                          " key: the purchase was simulated and no server exists.");
    resp.State.Set(m, resp.Diagnostics);
    return std::nullopt;
  }

  int64_t id = p.ServiceID;
  if (id == 0 && !p.ActionID.empty()) {
    auto named = serverOfAction(ctx, c, m, p.ActionID, resp);
    if (!named) return std::nullopt;
    id = *named;
  }
  if (id == 0) {
    resp.Diagnostics.AddError("Purchase without a server", noServerDetail(p.OrderID, p.InvoiceID));
    return std::nullopt;
  }
  return bought{id, p.ActionID};
}

std::optional<client::Server> newServer(const base::Context& ctx, const client::Client& c, vpsModel& m,
                                        const std::string& action, bool adopted, CreateResponse& resp) {
  if (adopted) {
    auto [s, err] = c.Server(ctx, m.ServerID.ValueInt64());
    if (err) {
      apiError(resp.Diagnostics, "Could not read the server", err);
      return std::nullopt;
    }
    return std::move(s);
  }
  serverWait w = waitServer(ctx, c, m.ServerID.ValueInt64(), action, wait(m));
  if (!w.err) return std::move(w.server);
  fillUnknownVPS(m);
  if (w.purchaseFailed) {
    purchaseFailed(m, w.err, resp.Diagnostics);
  } else {
    resp.Diagnostics.AddWarning("Server not ready yet", w.err.Text() + kNotReadySuffix);
  }
  resp.State.Set(m, resp.Diagnostics);
  return std::nullopt;
}

void settleNew(const base::Context& ctx, const client::Client& c, vpsModel& m, bool adopted, const client::Server& srv,
               CreateResponse& resp) {
  Diagnostics settings;
  apply(ctx, c, m, nullptr, srv, resp.Private, settings);
  for (Diagnostic d : settings) {
    if (!adopted && d.severity == Severity::Error) {
      d.severity = Severity::Warning;
      d.detail += kPurchaseSavedSuffix;
    }
    resp.Diagnostics.Add(std::move(d));
  }
  if (resp.Diagnostics.HasError()) return;
  fillUnknownVPS(m);
  resp.State.Set(m, resp.Diagnostics);
}

serverWait waitServer(const base::Context& ctx, const client::Client& c, int64_t id, const std::string& action,
                      base::Duration budget) {
  const auto deadline = ctx.clock().Now() + budget;
  bool actionDone = action.empty();
  for (;;) {
    auto [srv, err] = c.Server(ctx, id);
    if (!err && srv.Status == "active" && srv.PowerState != "unknown") return {srv};
    if (err && !client::IsNotFound(err)) return {client::Server{}, err};
    if (!actionDone) {
      // One look, no waiting, until the action has ended. One that cannot be read changes
      // nothing: the server decides.
      auto [a, aerr] = c.WaitAction(ctx, action, base::Duration::zero());
      if (a && a->Status == "failed") return {err ? client::Server{} : srv, aerr, true};
      actionDone = !aerr && a;
    }
    if (ctx.clock().Now() > deadline) {
      // A server that exists but is still being set up counts as found: its settings can be
      // applied and the next refresh shows the rest.
      if (!err) return {srv};
      return {client::Server{},
              base::NewError("server " + std::to_string(id) + " is not ready after " + base::FormatDuration(budget))};
    }
    if (auto werr = ctx.Sleep(base::Seconds(20))) return {client::Server{}, werr};
  }
}

// ---- Read ----

void confirmPurchase(const client::Client& c, const vpsModel& m) {
  // A journal that cannot be read changes nothing here; the plans that need it say so.
  (void)journalOf(c)->Confirm(kVPSType, [&](const Entry& e) { return namesServer(e, m); });
}

bool resolvePurchase(const base::Context& ctx, const client::Client& c, vpsModel& m, Diagnostics& diags) {
  const int64_t found = followPurchase(ctx, c, m, diags);
  if (found == 0) return false;
  m.ID = types::String::Known(std::to_string(found));
  m.ServerID = types::Int64::Known(found);
  return true;
}

void markInAccount(const framework::State& state, ProviderData& priv, Diagnostics& diags) {
  vpsModel m;
  Diagnostics ignored;
  if (state.IsNull() || !state.Get(m, ignored)) return;
  diags.Append(priv.SetKey(kInAccountKey, isSimulated(m) ? "" : nlohmann::json(m.ID.ValueString()).dump()));
}

}  // namespace provider
