// How a quillbay_vps server comes into the state: the plan that says what a purchase buys and
// what stays in the account, the purchase made once under one idempotency key and settled from
// the journal of paid writes when an earlier run could not save it, the waits for its action and
// its server, and a purchase still on its way followed by later refreshes.
//
// Buying spends real money and the API cannot cancel a service, so everything here leans one
// way: once a purchase has been accepted every later failure becomes a warning and the server is
// still saved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "provider/framework_names.h"
#include "provider/journal.h"
#include "provider/vps_model.h"

namespace provider {

// ---- what a plan says ----

// What the plan of a destroy says: the server stays in the account (nothing, for a simulated one).
void planServerDestroy(const framework::State& prior, Diagnostics& diags);

// What the plan of a change to a server in the state says: that a simulated purchase is still not
// bought under a live key, and that a replacement (a configured server_id other than the state's)
// leaves the old server in the account. Such plans buy nothing.
void planServerChange(const client::Client& c, const ModifyPlanRequest& req, const vpsModel& cfg, Diagnostics& diags);

// Refuses the plan of a replacement's new half (-replace, replace_triggered_by) that would buy
// another server while the replaced one keeps billing; true then.
bool replacementBuysAgain(const ModifyPlanRequest& req, const vpsModel& cfg, Diagnostics& diags);

// What the plan of a purchase says when an earlier run's purchase of the same server is to be
// settled (true then: nothing is bought), and when one is too old to be sent again.
bool planResumed(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const vpsModel& cfg,
                 Diagnostics& diags);

// ---- Create ----

// A bought server: its id, and the purchase's action that makes it (none when the purchase
// answered without one).
struct bought {
  int64_t id = 0;
  std::string action;
};

// Buys the planned server; none when Create ends with it: the purchase was refused, or its
// outcome is already in the state (simulated, or paid for with its server not known yet). A
// purchase that an earlier run sent and could not save is settled from the journal instead of
// being made again; entry is the journal's entry of the purchase.
std::optional<bought> buy(const base::Context& ctx, const client::Client& c, vpsModel& m,
                          std::optional<journaled>& entry, CreateResponse& resp);

// The new server as its settings are applied to: an adopted one as read now, a bought one once it
// is ready (action: its purchase's action, empty for an adopted one). None when it cannot be
// read, or a bought one is not ready in time or its purchase failed (it is saved then).
std::optional<client::Server> newServer(const base::Context& ctx, const client::Client& c, vpsModel& m,
                                        const std::string& action, bool adopted, CreateResponse& resp);

// Applies the settings to a new server and saves it. A bought server is saved whatever fails,
// so its failures become warnings.
void settleNew(const base::Context& ctx, const client::Client& c, vpsModel& m, bool adopted, const client::Server& srv,
               CreateResponse& resp);

// What the wait for a bought server found: the server (when it could be read), or why it is not
// ready; purchaseFailed when the purchase's action failed, so that no server will come of it.
struct serverWait {
  client::Server server;
  base::Error err;
  bool purchaseFailed = false;
};

// Polls the server every 20 seconds until it is active with a known power state, or until
// the budget is spent. While it is not ready, each poll also looks at the purchase's action
// (when there is one): a purchase whose action failed ends the wait at once.
serverWait waitServer(const base::Context& ctx, const client::Client& c, int64_t id, const std::string& action,
                      base::Duration budget);

// ---- Read ----

// The purchase is Terraform's once a refresh reads its state: an entry an earlier run left about
// it is never settled again.
void confirmPurchase(const client::Client& c, const vpsModel& m);

// Looks once at the action of a purchase saved before its server was known. When the action
// names the server, the model takes its id (true); otherwise a diagnostic says why.
bool resolvePurchase(const base::Context& ctx, const client::Client& c, vpsModel& m, Diagnostics& diags);

// Marks a server of the account in its private state (a simulated one is none), so that the plan
// of a replacement's new half knows it replaces a server that keeps billing.
void markInAccount(const framework::State& state, ProviderData& priv, Diagnostics& diags);

}  // namespace provider
