#include "provider/dns_record_writes.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/helpers.h"
#include "provider/journal.h"

namespace provider {

namespace {

// ---- the journal of creates ----

// The journal's name of the resource's creates.
const std::string kRecordType = "quillbay_dns_record";

// A record left in the zone for a create the zone refused: the next run's create of the same
// record takes it over from this entry instead of being refused again.
void leaveFor(Journal& j, const nlohmann::json& request, const client::DNSRecord& rec) {
  auto [e, err] = j.Begin(kRecordType, request, "", nlohmann::json{{"left", true}});
  if (err) return;
  (void)j.Answer(e.id, nlohmann::json{{"id", rec.ID}});
  (void)j.Release(e.id);
}

// ---- what a refused change says ----

std::string importBlock(const std::string& domain, const std::string& id) {
  return "import { to = ADDRESS, id = \"" + domain + "/" + id + "\" }";
}

std::string listed(const std::vector<client::DNSRecord>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ", ") + describe(r) + " (id " + r.ID + ")";
  return out;
}

// Why the zone refused the planned record, and what the next apply does about it.
void explainRefusal(const client::RecordChangeResult& done, const std::string& domain, const std::string& held,
                    const dnsRecordModel& plan, Diagnostics& diags) {
  const bool one = done.blocking.size() == 1;
  std::string detail = "The zone of " + domain + " already holds " + listed(done.blocking) +
                       ", and the API refuses a second equal record. No change of this run gives " +
                       (one ? "it" : "them") + " up. ";
  if (!held.empty())
    detail += "The record this resource held (id " + held + ") is " +
              (done.step == client::RecordChangeResult::Step::Given
                   ? "left in the zone for another resource of this run that wants it"
                   : "deleted, as its value is no longer configured") +
              ", so the resource holds no record until the next apply creates " + describe(plan) + ". ";
  detail += "If another resource of this configuration holds " + std::string(one ? "that record" : "them") +
            " and changes it later (a later step of this apply, as at -parallelism=1, or an apply that -target "
            "left it out of), the next apply finishes this change. If no resource of this configuration holds " +
            (one ? "it" : "them") + ", " + (one ? "it is" : "they are") +
            " not this configuration's: adopt it with an import block (" +
            importBlock(domain, done.blocking.front().ID) + ") or delete it.";
  diags.AddWarning("Equal DNS record in the zone", detail);
}

}  // namespace

recordChanged change(const base::Context& ctx, const client::Client& c, const std::string& domain,
                     const std::string& held, const dnsRecordModel* plan, client::RecordChange ch, Diagnostics& diags) {
  // A record left for this one by a change of an earlier run is its own: nothing to say of it.
  const bool earlierRun = ch.earlier && !ch.earlier->left;
  ch.held = held;
  if (plan) {
    const dnsRecordModel wanted = *plan;
    ch.want = client::WantedRecord{.input = input(wanted),
                                   .is = [wanted](const client::DNSRecord& r) { return sameContent(r, wanted); }};
  }
  auto done = c.ChangeDNSRecord(ctx, domain, std::move(ch));
  const auto& [res, err] = done;
  if (res.step == client::RecordChangeResult::Step::Found)
    diags.AddWarning("DNS record found after a lost answer",
                     "The answer to the " + std::string(held.empty() ? "create" : "change") +
                         " was lost, and the zone of " + domain + " now holds " + describe(*res.record) + " (id " +
                         res.record->ID +
                         "), which it did not hold before and no other resource holds: it is the one this resource "
                         "made, and it is in the state.");
  if (res.step == client::RecordChangeResult::Step::Settled && earlierRun)
    diags.AddWarning("DNS record of an earlier run taken over",
                     "A run that created " + describe(*res.record) + " in the zone of " + domain +
                         " was stopped before Terraform saved it, or never heard the answer. The zone holds the "
                         "record it made (id " +
                         res.record->ID + "), and it is in the state now instead of a second one.");
  if (res.step == client::RecordChangeResult::Step::Refused && plan) explainRefusal(res, domain, held, *plan, diags);
  return done;
}

recordChanged toPlanned(const base::Context& ctx, const client::Client& c, const std::string& domain,
                        const std::string& held, const dnsRecordModel& plan, Diagnostics& diags) {
  const auto j = journalOf(c);
  const nlohmann::json request = journalRequest(domain, input(plan));
  auto [earlier, jerr] = j->Claim(kRecordType, [&](const Entry& e) { return e.request == request; });
  if (jerr) {
    journalRefused(diags, "Could not write the DNS record", "the record", jerr);
    return {client::RecordChangeResult{}, base::Error()};
  }
  std::optional<journaled> entry;
  base::Error unwritable;
  client::RecordChange ch;
  if (earlier) {
    ch.earlier = earlierCreate(*earlier);
    entry.emplace(j, std::move(*earlier));
  }
  ch.beforeCreate = [&](const std::vector<std::string>& ids) {
    // What an earlier create made is not in the zone any more: its entry has nothing to settle.
    if (entry) entry->drop();
    auto [e, err] = j->Begin(kRecordType, request, "", nlohmann::json{{"before", ids}});
    if (err) {
      entry.reset();
      unwritable = err;
      return err;
    }
    entry.emplace(j, std::move(e));
    return base::Error();
  };
  ch.created = [&](const client::DNSRecord& rec) {
    if (entry) entry->answer(nlohmann::json{{"id", rec.ID}});
  };
  ch.leftFor = [j, request](const client::DNSRecord& rec) { leaveFor(*j, request, rec); };
  auto done = change(ctx, c, domain, held, &plan, std::move(ch), diags);
  if (unwritable) {
    // Said once, as what it is; the state still says what the resource holds now.
    journalRefused(diags, "Could not write the DNS record", "the record", unwritable);
    done.second = base::Error();
  }
  // The entry of a record that was made stays until Terraform has the state; one whose outcome is
  // still unknown waits for the next run.
  // A record settled from an earlier entry is named in it, so that the refresh that finds the
  // record in the state drops the entry.
  if (entry && done.first.record && !entry->entry().answer)
    entry->answer(nlohmann::json{{"id", done.first.record->ID}});
  if (entry && !done.first.record && entry->failed(done.second))
    diags.AddWarning("DNS record may have been made",
                     "The answer to the create of " + describe(plan) + " was lost, and the zone of " + domain +
                         " does not show (or could not be read to show) whether the record was made: the API may "
                         "still be making it. The provider keeps the create in its journal (" +
                         j->Path() +
                         "): if it was made, the next terraform apply takes it over instead of making a second one.");
  return done;
}

void saveChanged(const recordChanged& done, dnsRecordModel& plan, const std::string& failed, framework::State& state,
                 Diagnostics& diags) {
  const auto& [res, err] = done;
  if (err) apiError(diags, failed, err);
  const bool failedHere = err || diags.HasError();
  if (res.record) {
    plan.ID = types::String::Known(res.record->ID);
    plan.Simulated = types::Bool::Known(res.record->Simulated);
  } else if (failedHere && res.released) {
    // The record it held went (taken over, left or deleted) and none came in its place: the state
    // keeps what is wanted, without an id, and the next refresh drops it so that the next apply
    // makes it.
    plan.ID = types::String::Known("");
    plan.Simulated = types::Bool::Known(false);
  } else {
    return;
  }
  state.Set(plan, diags);
}

void confirmRecord(const client::Client& c, const std::string& id) {
  // A journal that cannot be read changes nothing here; the creates that need it say so.
  (void)journalOf(c)->Confirm(kRecordType, [&](const Entry& e) { return earlierCreate(e).answered == id; });
}

}  // namespace provider
