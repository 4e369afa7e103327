#include "framework/journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>

#include "base/mutex.h"

namespace framework::journal {

namespace {

// The journals this process has finished entries in, for SealFinished.
struct finishedJournals {
  base::Mutex mu;
  std::set<std::string> paths GUARDED_BY(mu);
};
finishedJournals& finishedIn() {
  static auto* all = new finishedJournals;
  return *all;
}

// Called by Finish.
void rememberPath(const std::string& path) {
  finishedJournals& f = finishedIn();
  base::MutexLock lock(f.mu);
  f.paths.insert(path);
}

}  // namespace

using nlohmann::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string newID() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

std::optional<Time> parseTime(const std::string& s) {
  std::tm tm{};
  char z = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

json toJSON(const Entry& e) {
  json j = {{"id", e.id},
            {"endpoint", e.endpoint},
            {"workspace", e.workspace},
            {"type", e.type},
            {"request", e.request},
            {"idempotency_key", e.idempotencyKey},
            {"started", FormatTime(e.started)},
            {"context", e.context}};
  if (e.answer) j["answer"] = *e.answer;
  if (e.finished) j["finished"] = FormatTime(*e.finished);
  if (e.holder) j["holder"] = {{"pid", e.holder->pid}, {"start", e.holder->start}};
  return j;
}

// The entry, or none when the object is not one.
std::optional<Entry> fromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  Entry e;
  const std::string *id = text("id"), *endpoint = text("endpoint"), *workspace = text("workspace"),
                    *type = text("type"), *key = text("idempotency_key"), *started = text("started");
  if (!id || !endpoint || !workspace || !type || !key || !started || !j.contains("request")) return std::nullopt;
  auto when = parseTime(*started);
  if (!when) return std::nullopt;
  e.id = *id;
  e.endpoint = *endpoint;
  e.workspace = *workspace;
  e.type = *type;
  e.idempotencyKey = *key;
  e.started = *when;
  e.request = j.at("request");
  if (auto it = j.find("context"); it != j.end()) e.context = *it;
  if (auto it = j.find("answer"); it != j.end()) e.answer = *it;
  if (const std::string* finished = text("finished")) {
    e.finished = parseTime(*finished);
    if (!e.finished) return std::nullopt;
  } else if (j.contains("finished")) {
    return std::nullopt;
  }
  if (auto it = j.find("holder"); it != j.end()) {
    if (!it->is_object() || !it->contains("pid") || !it->contains("start") || !(*it)["pid"].is_number_integer() ||
        !(*it)["start"].is_number_integer())
      return std::nullopt;
    e.holder = base::ProcessIdentity{(*it)["pid"].get<int64_t>(), (*it)["start"].get<int64_t>()};
  }
  return e;
}

}  // namespace

std::string DataFolder() {
  std::string dir = env("TF_DATA_DIR");
  return dir.empty() ? ".terraform" : dir;
}

std::string Workspace(const std::string& dataFolder) {
  std::string ws = env("TF_WORKSPACE");
  if (!ws.empty()) return ws;
  auto [text, err] = base::ReadFileIfExists(dataFolder + "/environment");
  if (text) {
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) return line;
  }
  return "default";
}

void SealFinished() {
  std::set<std::string> paths;
  {
    finishedJournals& f = finishedIn();
    base::MutexLock lock(f.mu);
    paths = f.paths;
  }
  const base::ProcessIdentity self = base::ThisProcess();
  for (const auto& path : paths) {
    // Endpoint and workspace play no part: the entries are this process's, whatever they name.
    Journal j(path, "", "", std::chrono::hours(24 * 365 * 100));
    (void)j.update([&](std::vector<Entry>& entries) {
      return std::erase_if(entries, [&](const Entry& e) { return e.finished && e.holder && *e.holder == self; }) > 0;
    });
  }
}

std::string FormatTime(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Journal::Journal(std::string path, std::string endpoint, std::string workspace, std::chrono::seconds maxAge,
                 std::function<Time()> now)
    : path_(std::move(path)),
      endpoint_(std::move(endpoint)),
      workspace_(std::move(workspace)),
      maxAge_(maxAge),
      now_(std::move(now)) {}

std::pair<std::vector<Entry>, base::Error> Journal::load() const {
  auto [text, err] = base::ReadFileIfExists(path_);
  if (err) return {{}, base::Wrap("the journal of unfinished writes cannot be read: ", err)};
  if (!text) return {{}, base::Error()};
  const std::string leftAlone = "; it is left as it is";
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("version"))
    return {{},
            base::NewError("the journal of unfinished writes " + path_ + " is not a journal this provider can read" +
                           leftAlone)};
  const json& version = j["version"];
  if (!version.is_number_integer() || version.get<int64_t>() != kFormatVersion)
    return {{},
            base::NewError("the journal of unfinished writes " + path_ + " has the format version " + version.dump() +
                           ", and this provider reads version " + std::to_string(kFormatVersion) +
                           " only (another version of the provider wrote it)" + leftAlone)};
  std::vector<Entry> out;
  const json entries = j.value("entries", json::array());
  if (!entries.is_array())
    return {{}, base::NewError("the journal of unfinished writes " + path_ + " has no list of entries" + leftAlone)};
  for (const auto& item : entries) {
    auto e = fromJSON(item);
    if (!e)
      return {{},
              base::NewError("the journal of unfinished writes " + path_ +
                             " holds an entry this provider "
                             "cannot read: " +
                             item.dump() + leftAlone)};
    out.push_back(std::move(*e));
  }
  return {std::move(out), base::Error()};
}

base::Error Journal::update(const std::function<bool(std::vector<Entry>&)>& change) {
  if (base::Error err = base::MakeFolders(base::FolderOf(path_), 0755))
    return base::Wrap("cannot write the journal of unfinished writes: ", err);
  auto [lock, lerr] = base::FileLock::Acquire(path_ + ".lock");
  if (lerr) return base::Wrap("cannot write the journal of unfinished writes: ", lerr);
  auto [entries, err] = load();
  if (err) return err;
  bool changed = change(entries);
  const Time oldest = now_() - maxAge_;
  const size_t before = entries.size();
  std::erase_if(entries, [&](const Entry& e) { return e.started < oldest; });
  changed = changed || entries.size() != before;
  if (!changed) return base::Error();
  json list = json::array();
  for (const auto& e : entries) list.push_back(toJSON(e));
  const json doc = {{"version", kFormatVersion}, {"entries", std::move(list)}};
  if (base::Error werr = base::WriteFileAtomically(path_, doc.dump(2) + "\n", 0600))
    return base::Wrap("cannot write the journal of unfinished writes: ", werr);
  return base::Error();
}

bool Journal::mine(const Entry& e, const std::string& type) const {
  return e.type == type && e.endpoint == endpoint_ && e.workspace == workspace_;
}

bool Journal::claimable(const Entry& e) const {
  if (e.started < now_() - maxAge_) return false;
  // A finished entry names what Terraform was handed; while its process runs, or after it ended
  // cleanly (and dropped it), Terraform has it. Only a process that died before could have lost it.
  if (e.finished) return e.holder && !base::Running(*e.holder);
  return !e.holder || !base::Running(*e.holder);
}

std::pair<Entry, base::Error> Journal::Begin(const std::string& type, json request, std::string idempotencyKey,
                                             json context) {
  Entry e;
  e.id = newID();
  e.endpoint = endpoint_;
  e.workspace = workspace_;
  e.type = type;
  e.request = std::move(request);
  e.idempotencyKey = std::move(idempotencyKey);
  e.started = now_();
  e.context = std::move(context);
  e.holder = base::ThisProcess();
  base::Error err = update([&](std::vector<Entry>& entries) {
    entries.push_back(e);
    return true;
  });
  return {std::move(e), err};
}

bool Journal::holds(const Match& match) const {
  auto [entries, err] = load();
  // An unreadable journal goes on to the change, which reports it.
  return err || std::any_of(entries.begin(), entries.end(), match);
}

std::pair<std::optional<Entry>, base::Error> Journal::Claim(const std::string& type, const Match& match) {
  // Looking needs no lock (the file is replaced whole): the change under the lock only when there
  // is something to claim, as the lock's holder may have claimed it meanwhile.
  if (!holds([&](const Entry& e) { return mine(e, type) && claimable(e) && match(e); }))
    return {std::nullopt, base::Error()};
  std::optional<Entry> got;
  base::Error err = update([&](std::vector<Entry>& entries) {
    for (auto& e : entries) {
      if (!mine(e, type) || !claimable(e) || !match(e)) continue;
      e.holder = base::ThisProcess();
      got = e;
      return true;
    }
    return false;
  });
  if (err) return {std::nullopt, err};
  return {std::move(got), base::Error()};
}

base::Error Journal::changeEntry(const std::string& id, const std::function<void(Entry&)>& change) {
  return update([&](std::vector<Entry>& entries) {
    for (auto& e : entries)
      if (e.id == id) {
        change(e);
        return true;
      }
    return false;
  });
}

base::Error Journal::Answer(const std::string& id, json answer) {
  return changeEntry(id, [&](Entry& e) { e.answer = std::move(answer); });
}

base::Error Journal::Finish(const std::string& id) {
  rememberPath(path_);
  return changeEntry(id, [&](Entry& e) {
    e.finished = now_();
    e.holder = base::ThisProcess();
  });
}

base::Error Journal::Release(const std::string& id) {
  return changeEntry(id, [](Entry& e) { e.holder.reset(); });
}

base::Error Journal::Drop(const std::string& id) {
  return update([&](std::vector<Entry>& entries) {
    return std::erase_if(entries, [&](const Entry& e) { return e.id == id; }) > 0;
  });
}

base::Error Journal::Confirm(const std::string& type, const Match& match) {
  // Every refresh confirms: one read, and the lock and the write only for an entry to drop.
  if (!holds([&](const Entry& e) { return mine(e, type) && match(e); })) return base::Error();
  return update([&](std::vector<Entry>& entries) {
    return std::erase_if(entries, [&](const Entry& e) { return mine(e, type) && match(e); }) > 0;
  });
}

std::pair<std::vector<Entry>, base::Error> Journal::Find(const std::string& type, const Match& match) const {
  auto [entries, err] = load();
  if (err) return {{}, err};
  std::vector<Entry> out;
  for (auto& e : entries)
    if (mine(e, type) && e.started >= now_() - maxAge_ && match(e)) out.push_back(std::move(e));
  return {std::move(out), base::Error()};
}

std::pair<std::optional<Entry>, base::Error> Journal::Preview(const std::string& type, const Match& match) {
  auto [entries, err] = load();
  if (err) return {std::nullopt, err};
  base::MutexLock lock(previewMu_);
  for (auto& e : entries) {
    if (!mine(e, type) || !claimable(e) || previewed_.count(e.id) || !match(e)) continue;
    previewed_.insert(e.id);
    return {std::move(e), base::Error()};
  }
  return {std::nullopt, base::Error()};
}

}  // namespace framework::journal
