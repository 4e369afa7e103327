// The journal of writes whose outcome Terraform may not have recorded.
//
// Terraform saves a new resource only when its create returns. A write that makes something (a
// purchase, a registration, a record) and a process killed between sending it and returning (an
// OOM kill, a cancelled CI job, a second Ctrl-C) leave nothing behind but what the remote side
// made; the next run would make it again. So such a write is recorded here before it is sent, and
// its answer once it has come back, in one file of the working directory's data folder
// (TF_DATA_DIR, else .terraform: the plugin runs in Terraform's working directory). Each entry
// names the endpoint, the workspace and the resource type it belongs to, the request as the
// resource puts it (JSON), the idempotency key, the time, the answer and a context of the
// resource's own (both JSON); the resource decides what they mean. Nothing secret goes in.
//
// How a resource uses it:
//   - Create, before it writes: Claim(type, match). An unfinished entry of an earlier run whose
//     request is the one about to be made (match decides) becomes this operation's, and no other
//     operation of any running process gets it. With an answer, the create settles from it
//     (adopts what it names, after reading that it still exists); without one, it sends the
//     entry's request again with the entry's key. Otherwise Begin(type, request, key, context)
//     before anything is sent: an error means that the journal cannot be written, and the write
//     must not be sent.
//   - Answer(entry, answer) once the answer has come back; Finish(entry) when the operation hands
//     its result to Terraform. Terraform saves that result in its state some time after (a process
//     killed meanwhile loses it), so a finished entry stays claimable while the process that
//     finished it has not ended cleanly: it is dropped when that process ends after Terraform's
//     Shutdown (SealFinished), and claimable again once that process is gone without it; Release(entry) when it ends
//     with the outcome still unknown, so that a later run claims it; Drop(entry) when nothing was made (a refusal, a
//     simulation).
//   - Read: Confirm(type, match) with the ids the state holds drops the entries that name them,
//     whatever they said: what is in the state is never settled a second time.
//   - ModifyPlan: Preview(type, match) says whether a create planned now would settle an entry,
//     without claiming it; each entry is previewed once per process, so that of two identical
//     creates one says it settles and the other that it writes. Find lists entries for warnings.
//
// The file is locked for every change against other processes and the other threads of this one,
// and replaced atomically (base/files.h), with mode 0600. A file that cannot be read, or of
// another format version, is an error of every operation that needs it, and is never overwritten.
// Entries older than the journal's age limit are dropped at the next change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"

namespace framework::journal {

using Time = std::chrono::system_clock::time_point;

// The data folder of the working directory: TF_DATA_DIR when set and not empty, else ".terraform".
std::string DataFolder();
// The workspace Terraform has selected: TF_WORKSPACE when set and not empty, else the first line of
// the data folder's "environment" file, else "default".
std::string Workspace(const std::string& dataFolder);

struct Entry {
  std::string id;
  std::string endpoint;
  std::string workspace;
  std::string type;
  nlohmann::json request;
  // Empty for a write that has none.
  std::string idempotencyKey;
  Time started{};
  // What the answer named; none until it came back.
  std::optional<nlohmann::json> answer;
  // The resource's own; null when it has none.
  nlohmann::json context;
  // When the operation handed its result to Terraform.
  std::optional<Time> finished;
  // The process whose operation has the entry, or that finished it; none once it is released, or
  // when an older version of the provider finished it (such an entry is never claimed).
  std::optional<base::ProcessIdentity> holder;
};

using Match = std::function<bool(const Entry&)>;

// The current version of the file's format.
inline constexpr int kFormatVersion = 1;

class Journal {
 public:
  // The journal file at path for writes to endpoint in workspace. maxAge: entries started longer
  // ago are dropped. now: the wall clock.
  Journal(
      std::string path, std::string endpoint, std::string workspace, std::chrono::seconds maxAge,
      std::function<Time()> now = [] { return std::chrono::system_clock::now(); });

  const std::string& Path() const { return path_; }
  const std::string& WorkspaceName() const { return workspace_; }

  // A new entry, held by this process, written before the write is sent.
  std::pair<Entry, base::Error> Begin(const std::string& type, nlohmann::json request, std::string idempotencyKey,
                                      nlohmann::json context = nullptr);
  // The first unfinished entry of type (this endpoint and workspace) that no running process
  // holds and that match accepts; it is this process's then. None when there is none.
  std::pair<std::optional<Entry>, base::Error> Claim(const std::string& type, const Match& match);
  // Records the answer of the entry's write.
  base::Error Answer(const std::string& id, nlohmann::json answer);
  // The entry's result is Terraform's now.
  base::Error Finish(const std::string& id);
  // The entry's outcome is still unknown: a later run may claim it.
  base::Error Release(const std::string& id);
  // Nothing came of the entry's write.
  base::Error Drop(const std::string& id);
  // Drops every entry of type that match accepts (ids that a refresh found in the state).
  base::Error Confirm(const std::string& type, const Match& match);

  // Every entry of type that match accepts, finished or not.
  std::pair<std::vector<Entry>, base::Error> Find(const std::string& type, const Match& match) const;
  // The entry that Claim would give now and that no earlier Preview of this object gave.
  std::pair<std::optional<Entry>, base::Error> Preview(const std::string& type, const Match& match);

 private:
  friend void SealFinished();
  // Runs change on the entries under the lock and writes them back when it says they changed (or
  // when old entries were dropped).
  base::Error update(const std::function<bool(std::vector<Entry>&)>& change);
  // Runs change on the entry with the id, when there is one.
  base::Error changeEntry(const std::string& id, const std::function<void(Entry&)>& change);
  // The entries in the file; none when there is no file.
  std::pair<std::vector<Entry>, base::Error> load() const;
  // Whether an entry matches, read without the lock; true too when the journal cannot be read.
  bool holds(const Match& match) const;
  bool mine(const Entry& e, const std::string& type) const;
  bool claimable(const Entry& e) const;

  const std::string path_, endpoint_, workspace_;
  const std::chrono::seconds maxAge_;
  const std::function<Time()> now_;
  base::Mutex previewMu_;
  std::set<std::string> previewed_ GUARDED_BY(previewMu_);
};

// Drops the entries that this process finished, from every journal it has written: called when
// the process ends after Terraform's Shutdown, by which time Terraform has saved every result it
// was handed. Entries of a process that ends otherwise (killed) stay, for the next run to settle.
void SealFinished();

// An entry's time as the journal writes it: RFC 3339 in UTC, "2025-01-02T12:03:04Z".
std::string FormatTime(Time t);

}  // namespace framework::journal
