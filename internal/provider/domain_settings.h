// The settings of a quillbay_domain that the configuration manages: its nameservers, its transfer
// lock and its automatic renewal, applied and read back.
#pragma once

#include "base/context.h"
#include "client/client.h"
#include "framework/diagnostics.h"
#include "provider/domain_model.h"

namespace provider {

// Makes the account match each managed setting whose planned value is known, and reads the
// others into the model; d is the domain as read just before. The first failure that matters
// ends it.
void apply(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& d,
           framework::Diagnostics& diags);

// Reads the settings of the domain d into the model for a refresh; a nameserver list or a lock
// that cannot be read stays as the state has it.
void readSettings(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& d);

}  // namespace provider
