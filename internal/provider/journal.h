// The provider's journal of paid writes (framework/journal.h): one per process and API base URL,
// in the working directory's data folder, and the rules every resource of the provider settles
// its entries by.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/client.h"
#include "framework/diagnostics.h"
#include "framework/journal.h"

namespace provider {

using framework::journal::Entry;
using framework::journal::Journal;

// How long the API is assumed to remember an idempotency key: the API's description gives no
// figure, and a day is what APIs of its kind keep them at least. An entry without an answer older
// than this is never sent again: its key might now make a second purchase.
inline constexpr std::chrono::hours kKeyRemembered{24};
// Entries are dropped at this age whatever they say.
inline constexpr std::chrono::hours kJournalKept{24 * 30};
// The journal's file in the data folder.
inline constexpr const char* kJournalFile = "quillbay-journal.json";

// The journal for writes to c's API in this working directory and workspace.
std::shared_ptr<Journal> journalOf(const client::Client& c);

// An entry without an answer whose key the API may have forgotten. A create settles only the
// others: they have an answer to take over, or a key still remembered, so that sending them again
// cannot buy twice.
bool forgotten(const Entry& e);

// When the entry's write was started, for people: "2025-01-02 12:03 UTC".
std::string startedText(const Entry& e);

// The error of a write that is refused because its journal cannot be read or written; what names
// the write ("the purchase", "the registration").
void journalRefused(framework::Diagnostics& diags, const std::string& summary, const std::string& what,
                    const base::Error& err);
// The start of the warning of a write whose outcome is unknown: "The provider keeps the purchase in
// its journal (PATH): the next terraform apply, within 24 hours, "; what names the write.
std::string keptForTheNextApply(const Journal& j, const std::string& what);

// The error of a plan that cannot tell what the journal holds.
void journalUnreadable(framework::Diagnostics& diags, const base::Error& err);

// The entry of one purchase or registration while its create runs. It is finished when the
// create ends, that is when its outcome goes to Terraform, unless it was released (the outcome is
// still unknown: a later run settles it) or dropped (nothing was made). A journal that cannot be
// updated any more keeps the entry as it was: a later run settles it from there, which is safe.
class journaled {
 public:
  journaled(std::shared_ptr<Journal> j, Entry e) : j_(std::move(j)), e_(std::move(e)) {}
  ~journaled();
  journaled(const journaled&) = delete;
  journaled& operator=(const journaled&) = delete;

  const Entry& entry() const { return e_; }
  void answer(nlohmann::json answer);
  void release();
  void drop();
  // After the write failed: a refusal made nothing, and the entry goes; an outcome still unknown
  // stays for a later run, which is what the answer says (true).
  bool failed(const base::Error& err);

 private:
  std::shared_ptr<Journal> j_;
  Entry e_;
  bool open_ = true;
};

}  // namespace provider
