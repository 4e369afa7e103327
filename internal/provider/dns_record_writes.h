// The writes of a quillbay_dns_record to its zone: one change of the zone (client/zone_writes.h)
// from the record the resource holds to the planned one, with the journal of creates, so that a
// create whose outcome is unknown is settled from the zone and never made twice; what the change
// says when the zone refuses it; and the state it leaves.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "provider/dns_record_model.h"
#include "provider/framework_names.h"

namespace provider {

// What a change of the zone did, and the error that ended it.
using recordChanged = std::pair<client::RecordChangeResult, base::Error>;

// Carries out one change of the zone from the record the resource holds (none for a create) to
// the planned one (none for a delete), and says what happened. The record the resource holds
// afterwards, also after an error; none when it holds none any more.
recordChanged change(const base::Context& ctx, const client::Client& c, const std::string& domain,
                     const std::string& held, const dnsRecordModel* plan, client::RecordChange ch, Diagnostics& diags);

// The change from the held record (none for a create) to the planned one, with the journal: a
// record this change creates is recorded before it is sent and when its answer comes, and one
// that an earlier run's create made but never handed to Terraform is taken over instead.
recordChanged toPlanned(const base::Context& ctx, const client::Client& c, const std::string& domain,
                        const std::string& held, const dnsRecordModel& plan, Diagnostics& diags);

// Writes the state of a create or an update from what the change left: the record it holds,
// or, when an error left it holding none any more, the planned values without an id. failed is
// the summary of the error that ended the change.
void saveChanged(const recordChanged& done, dnsRecordModel& plan, const std::string& failed, framework::State& state,
                 Diagnostics& diags);

// The record is Terraform's once a refresh reads it into the state: the entry of the create that
// made it is never settled again.
void confirmRecord(const client::Client& c, const std::string& id);

}  // namespace provider
