#include "provider/journal.h"

#include <ctime>
#include <map>
#include <tuple>

#include "base/mutex.h"

namespace provider {

std::shared_ptr<Journal> journalOf(const client::Client& c) {
  // One per file and API, so that the plans of one process preview each entry once. The data
  // folder and the workspace are looked up each time: cheap, and a test may change them.
  const std::string folder = framework::journal::DataFolder();
  const std::string path = folder + "/" + kJournalFile;
  const std::string workspace = framework::journal::Workspace(folder);
  struct registry {
    base::Mutex mu;
    std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<Journal>> all GUARDED_BY(mu);
  };
  static registry* r = new registry;
  base::MutexLock lock(r->mu);
  auto& j = r->all[{path, c.BaseURL, workspace}];
  if (!j) j = std::make_shared<Journal>(path, c.BaseURL, workspace, kJournalKept);
  return j;
}

bool forgotten(const Entry& e) { return !e.answer && std::chrono::system_clock::now() - e.started > kKeyRemembered; }

std::string startedText(const Entry& e) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(e.started);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

void journalRefused(framework::Diagnostics& diags, const std::string& summary, const std::string& what,
                    const base::Error& err) {
  diags.AddError(summary, "The provider records " + what +
                              " in its journal before sending it, so that a run stopped before Terraform saves the "
                              "outcome cannot lose it or make it twice; " +
                              err.Text() +
                              ". Nothing was sent. Make the folder writable (or free space), then apply "
                              "again.");
}

std::string keptForTheNextApply(const Journal& j, const std::string& what) {
  return "The provider keeps " + what + " in its journal (" + j.Path() + "): the next terraform apply, within " +
         std::to_string(kKeyRemembered.count()) + " hours, ";
}

void journalUnreadable(framework::Diagnostics& diags, const base::Error& err) {
  diags.AddError(
      "Journal of unfinished writes unreadable",
      "The provider cannot tell whether an earlier run left a purchase or registration to finish: " + err.Text() +
          ". Nothing is sent until it can be read. If it was written by a newer version of the provider, "
          "apply with that version; otherwise see the provider's guide \"When things go wrong\" for when "
          "the file may be deleted.");
}

journaled::~journaled() {
  if (open_) (void)j_->Finish(e_.id);
}

void journaled::answer(nlohmann::json answer) {
  e_.answer = answer;
  (void)j_->Answer(e_.id, std::move(answer));
}

void journaled::release() {
  open_ = false;
  (void)j_->Release(e_.id);
}

void journaled::drop() {
  open_ = false;
  (void)j_->Drop(e_.id);
}

bool journaled::failed(const base::Error& err) {
  const bool unknown = client::OutcomeUnknown(err);
  if (unknown) {
    release();
  } else {
    drop();
  }
  return unknown;
}

}  // namespace provider
