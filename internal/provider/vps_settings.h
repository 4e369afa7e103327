// The settings of a quillbay_vps server that the configuration manages: its power state, its
// time zone and the reverse DNS names of its IPs, applied and read back.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "client/client.h"
#include "framework/diagnostics.h"
#include "framework/privatestate.h"
#include "provider/vps_model.h"

namespace provider {

// Makes the server match the planned settings (power, time zone, reverse DNS), then reads its
// facts into the model. prior is the state before an update, null on create; srv the server as
// read just before; priv is the private state kept with the new state. Every step runs, whatever
// an earlier one met.
void apply(const base::Context& ctx, const client::Client& c, vpsModel& m, const vpsModel* prior,
           const client::Server& srv, framework::privatestate::ProviderData& priv, framework::Diagnostics& diags);

// Reads the time zone and, when the state manages any, the reverse DNS names of server id into the
// model for a refresh. priv holds the default names learned when an empty name was applied.
void readSettings(const base::Context& ctx, const client::Client& c, vpsModel& m, int64_t id,
                  const framework::privatestate::ProviderData& priv, framework::Diagnostics& diags);

}  // namespace provider
