// The record writes of one Client to a DNS zone, ordered by what each caller holds and wants.
//
// Several callers change one zone at the same time: a list of addresses that shifts, two records
// that swap values, a record removed while another takes its value. Each says which record it holds
// (none for a create) and which record it wants (none for a delete). A zone may refuse a record
// equal to one it holds (same name, type, value and priority), or hold both; either way:
//
// - A caller that wants a record another caller gives up takes it over, with no write at all: a
//   swap exchanges the two records, a shift hands each record to its new holder, and a value wanted
//   before and after is never deleted and made again. Callers that arrive within a short while of
//   one another are settled together for that purpose.
// - A write that would meet a record another caller is giving up waits until that write is done.
// - A record is never taken over from nobody: one the zone holds but no caller gives up is left as
//   it is, and a write that meets it is left to the zone (which may refuse it).
// - A change the zone refuses gives its old record up (it is not wanted any more) and ends without
//   a record; a record that a later caller gives up and that a refused caller wanted is left in the
//   zone for that caller's next attempt, not deleted.
// - A create whose answer is lost is settled from a fresh listing: it takes a record that is the
//   wanted one, that the zone did not hold before the create was sent, and that no other caller
//   holds.
//
// Nothing here keeps state beyond the process; callers persist what must survive one (the ids the
// hooks of RecordChange report).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/api.h"

namespace client {

class Client;

// A record as a caller wants it.
struct WantedRecord {
  DNSRecordInput input;
  // Whether a record of the zone is this one for the API: the same name, type, value and priority,
  // whatever its TTL. Read-only records are never taken, whatever it says.
  std::function<bool(const DNSRecord&)> is;
};

// One caller's change to a zone.
struct RecordChange {
  // The id of the record the caller holds; empty when it holds none (a create).
  std::string held;
  // The record it wants; none when it gives its record up (a delete).
  std::optional<WantedRecord> want;
  // A create of an earlier process that made the wanted record but whose outcome its caller never
  // recorded: before anything is written, the change takes that record, when the zone still holds
  // it as the wanted one and no caller of this client holds it. answered: the id the create's
  // answer named; without one, the first wanted record that is not among before (the ids of the
  // wanted records the zone held when that create was sent).
  struct Earlier {
    std::string answered;
    std::vector<std::string> before;
    // The record was left in the zone for this change by another one (leftFor), not made by it.
    bool left = false;
  };
  std::optional<Earlier> earlier;
  // Called before a create is sent, with the ids of the zone's records that are the wanted one (so
  // that a lost answer can be told from them). An error stops the create before anything is sent.
  std::function<base::Error(const std::vector<std::string>& equalBefore)> beforeCreate;
  // Called with a create's answer as soon as it is in.
  std::function<void(const DNSRecord&)> created;
  // Called, possibly after the change has ended, with a record that another caller gave up and
  // that was left in the zone for this caller because the zone refused its wanted record.
  std::function<void(const DNSRecord&)> leftFor;
};

struct RecordChangeResult {
  enum class Step {
    None,     // nothing was done
    Kept,     // the held record was already the wanted one (its TTL may have been written)
    Changed,  // the held record was changed into the wanted one
    Created,  // the wanted record was made
    Taken,    // the wanted record was taken over from another caller, with no write
    Found,    // a create of this change whose answer was lost was settled from the zone
    Settled,  // the record an earlier create made (RecordChange::earlier) was taken over
    Deleted,  // the held record was deleted
    Given,    // the held record went to another caller, or was left in the zone for one
    Refused,  // the zone refused the wanted record (see blocking)
  };
  Step step = Step::None;
  // The record the caller holds now: the wanted one after a success, none after a delete, and none
  // after a refusal (the held record went or was deleted then).
  std::optional<DNSRecord> record;
  // The held record is no longer the caller's: taken over, left or deleted. After an error the
  // caller then holds nothing, whatever it held before.
  bool released = false;
  // When the zone refused the wanted record: the records of the zone that are the wanted one.
  std::vector<DNSRecord> blocking;
};

class ZoneWrites {
 public:
  struct Timing {
    // Callers that arrive within this much of one another are settled together.
    std::chrono::milliseconds quiet{100};
    // No caller waits longer than this for others to arrive.
    std::chrono::milliseconds longest{1000};
  };

  ZoneWrites();
  explicit ZoneWrites(Timing timing);
  ~ZoneWrites();
  ZoneWrites(const ZoneWrites&) = delete;
  ZoneWrites& operator=(const ZoneWrites&) = delete;

  // Carries out one caller's change to the zone of domain through c. The result says what the
  // caller holds now, also when an error is returned.
  std::pair<RecordChangeResult, base::Error> Change(const base::Context& ctx, const Client& c,
                                                    const std::string& domain, RecordChange change);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace client
