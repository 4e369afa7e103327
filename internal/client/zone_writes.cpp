#include "client/zone_writes.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "client/client.h"

namespace client {
namespace {

using base::Context;
using base::Error;
using Clock = std::chrono::steady_clock;
using Step = RecordChangeResult::Step;

enum class Phase { Waiting, Decided };

struct Intent {
  RecordChange change;
  Clock::time_point arrived{};
  Phase phase = Phase::Waiting;

  // What was decided for it. take: the record it holds from now on without a write (its own, or
  // another caller's); putTTL: that record's TTL is still to be written.
  std::optional<DNSRecord> take;
  bool putTTL = false;
  bool changeHeld = false;
  bool create = false;
  bool deleteHeld = false;
  // Its held record went to another caller.
  bool given = false;
  // Callers whose write gives up a record that this one's write would meet: it waits for them.
  std::vector<std::shared_ptr<Intent>> after;
  // Callers whose record this one took: it ends after them, so that Terraform never records the
  // taker before the giver has let the record go (a kill in between would leave both holding it).
  std::vector<std::shared_ptr<Intent>> givers;

  // Its write that gives a record up (a change or a delete) is over, whatever its outcome.
  bool released = false;
  bool ended = false;
};

// A wanted record that the zone refused, for the rest of the run.
struct Unmet {
  WantedRecord want;
  std::function<void(const DNSRecord&)> leftFor;
};

struct Zone {
  bool listing = false;
  bool listed = false;
  // The zone as this client last listed it, with its own writes since.
  std::vector<DNSRecord> records;
  // Raised by every change to records.
  uint64_t generation = 0;
  std::vector<std::shared_ptr<Intent>> active;
  std::vector<Unmet> unmet;
  Clock::time_point lastArrival{};
  bool wantsSeen = false;
  int deletes = 0;
  // Records that a caller holds after an answer or a take-over: a settlement never takes them.
  std::set<std::string> handedOut;
};

const DNSRecord* byID(const Zone& z, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& r : z.records)
    if (r.ID == id) return &r;
  return nullptr;
}

bool isWanted(const WantedRecord& w, const DNSRecord& r) { return !r.ReadOnly && w.is(r); }

std::vector<std::string> wantedIDs(const std::vector<DNSRecord>& records, const WantedRecord& w) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (isWanted(w, r)) out.push_back(r.ID);
  return out;
}

void put(Zone& z, const DNSRecord& rec, const std::string& replaces = "") {
  if (rec.Simulated) return;
  ++z.generation;
  for (auto& r : z.records)
    if (r.ID == (replaces.empty() ? rec.ID : replaces)) {
      r = rec;
      return;
    }
  z.records.push_back(rec);
}

void drop(Zone& z, const std::string& id) {
  ++z.generation;
  z.records.erase(std::remove_if(z.records.begin(), z.records.end(), [&](const DNSRecord& r) { return r.ID == id; }),
                  z.records.end());
}

// Whether following the givers of from leads back to to.
bool reaches(const Intent& from, const Intent* to, std::set<const Intent*>& seen) {
  if (&from == to) return true;
  if (!seen.insert(&from).second) return false;
  for (const auto& g : from.givers)
    if (reaches(*g, to, seen)) return true;
  return false;
}

// Settles together every caller of the zone still waiting for others.
void resolve(Zone& z) {
  std::vector<Intent*> waiting;
  for (const auto& i : z.active)
    if (i->phase == Phase::Waiting) waiting.push_back(i.get());

  // A caller whose held record already is the wanted one keeps it.
  for (Intent* w : waiting) {
    const DNSRecord* held = byID(z, w->change.held);
    if (w->change.want && held && isWanted(*w->change.want, *held)) w->take = *held;
  }
  // The others take, in the zone's order, a wanted record that its holder gives up.
  for (Intent* w : waiting) {
    if (!w->change.want || w->take) continue;
    for (const auto& r : z.records) {
      if (!isWanted(*w->change.want, r)) continue;
      auto giver = std::find_if(waiting.begin(), waiting.end(), [&](Intent* g) { return g->change.held == r.ID; });
      if (giver == waiting.end() || *giver == w) continue;
      Intent* g = *giver;
      if (g->given || (g->take && g->take->ID == r.ID)) continue;
      w->take = r;
      g->given = true;
      for (const auto& a : z.active)
        if (a.get() == g) w->givers.push_back(a);
      break;
    }
  }
  for (Intent* w : waiting) {
    const DNSRecord* held = byID(z, w->change.held);
    if (w->take) w->putTTL = w->take->TTL != w->change.want->input.TTL;
    if (w->change.want && !w->take) {
      // A held record that a refused caller wants stays for it; this one makes its own.
      const bool heldWanted =
          held && std::any_of(z.unmet.begin(), z.unmet.end(), [&](const Unmet& u) { return isWanted(u.want, *held); });
      if (held && !w->given && !heldWanted)
        w->changeHeld = true;
      else
        w->create = true;
    }
    if (held && !w->given && !w->changeHeld && !(w->take && w->take->ID == held->ID)) w->deleteHeld = true;
    // A delete of a record the listing does not show is still sent: the API answers for it.
    if (!w->change.want && !w->given && !w->change.held.empty()) w->deleteHeld = true;
    if (!w->change.want) ++z.deletes;
  }
  // A write that puts a wanted record into the zone waits for the writes of earlier callers that
  // give up an equal record.
  for (Intent* w : waiting) {
    if (!w->changeHeld && !w->create) continue;
    for (const auto& r : z.records) {
      if (r.ID == w->change.held || !isWanted(*w->change.want, r)) continue;
      for (const auto& d : z.active)
        if (d.get() != w && d->phase == Phase::Decided && !d->released && d->change.held == r.ID &&
            (d->changeHeld || d->deleteHeld))
          w->after.push_back(d);
    }
  }
  for (Intent* w : waiting) w->phase = Phase::Decided;
}

}  // namespace

struct ZoneWrites::State {
  Timing timing;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Zone> zones;
};

namespace {

using State = ZoneWrites::State;
using Lock = std::unique_lock<std::mutex>;

// The record an earlier create made, when the zone holds it as the wanted one and no caller of
// this client holds it (taken over, answered, or held by a change on its way).
std::optional<DNSRecord> earlierRecord(const Zone& z, const WantedRecord& want, const RecordChange::Earlier& e,
                                       const Intent* self) {
  for (const auto& r : z.records) {
    if (!isWanted(want, r) || z.handedOut.count(r.ID)) continue;
    if (e.answered.empty() ? std::count(e.before.begin(), e.before.end(), r.ID) > 0 : r.ID != e.answered) continue;
    if (std::any_of(z.active.begin(), z.active.end(),
                    [&](const auto& i) { return i.get() != self && i->change.held == r.ID; }))
      continue;
    return r;
  }
  return std::nullopt;
}

// The work of one caller once it is decided, with the lock held between its requests.
class Run {
 public:
  Run(State& s, Lock& lock, Zone& z, const Context& ctx, const Client& c, const std::string& domain,
      std::shared_ptr<Intent> me)
      : s_(s), lock_(lock), z_(z), ctx_(ctx), c_(c), domain_(domain), me_(std::move(me)) {}

  std::pair<RecordChangeResult, Error> operator()() {
    Error err = steps();
    finish();
    return {std::move(out_), std::move(err)};
  }

 private:
  // Waits under the lock until ready holds; false when the context ended first.
  template <class Pred>
  bool waitFor(Pred ready) {
    s_.cv.wait(lock_, [&] { return ready() || ctx_.Done(); });
    return ready();
  }

  template <class F>
  auto unlocked(F&& f) {
    lock_.unlock();
    struct relock {
      Lock& l;
      ~relock() { l.lock(); }
    } again{lock_};
    return f();
  }

  Error steps() {
    Intent& me = *me_;
    // What was handed over is so from the moment it was decided, whatever comes after.
    if (me.given) {
      out_.released = true;
      out_.step = Step::Given;
    }
    if (me.take) {
      out_.record = me.take;
      out_.step = me.take->ID == me.change.held ? Step::Kept : Step::Taken;
      z_.handedOut.insert(me.take->ID);
    }
    if (!waitFor(
            [&] { return std::all_of(me.after.begin(), me.after.end(), [](const auto& d) { return d->released; }); }))
      return ctx_.Err();
    Error err;
    if (me.take && me.putTTL) {
      const std::string id = me.take->ID;
      auto [rec, perr] = unlocked([&] { return c_.UpdateDNSRecord(ctx_, domain_, id, me.change.want->input); });
      if (!perr) {
        put(z_, rec, id);
        z_.handedOut.insert(rec.ID);
        out_.record = rec;
      }
      err = perr;
    }
    if (me.changeHeld) err = changeHeld();
    if (me.create) err = create();
    // The record it held is not wanted by it any more, whatever became of the rest.
    if (me.deleteHeld) {
      Error gone = giveUpHeld(Step::Deleted);
      if (!err) err = gone;
    }
    return err;
  }

  Error changeHeld() {
    const WantedRecord& want = *me_->change.want;
    const std::string held = me_->change.held;
    const std::vector<std::string> before = wantedIDs(z_.records, want);
    auto [rec, err] = unlocked([&] { return c_.UpdateDNSRecord(ctx_, domain_, held, want.input); });
    if (!err) {
      put(z_, rec, held);
      z_.handedOut.insert(rec.ID);
      out_ = RecordChangeResult{.step = Step::Changed, .record = rec};
      release();
      return err;
    }
    // What the zone holds now tells what became of the change.
    auto [now, lerr] = listed();
    if (lerr) {
      release();
      return err;
    }
    const bool heldGone = std::none_of(now.begin(), now.end(), [&](const DNSRecord& r) { return r.ID == held; });
    if (heldGone) {
      if (auto found = settle(now, want, before)) {
        out_ = RecordChangeResult{.step = Step::Found, .record = *found};
        release();
        return Error();
      }
    }
    std::vector<DNSRecord> blocking;
    for (const auto& r : now)
      if (r.ID != held && isWanted(want, r)) blocking.push_back(r);
    if (!heldGone && refused(err) && !blocking.empty()) {
      // The zone holds the wanted record under another id, and no caller of this run gives it up:
      // the held record is not wanted any more either, so it goes (or is left for a caller that
      // wants it), and the next attempt makes the wanted one.
      out_.step = Step::Refused;
      out_.blocking = std::move(blocking);
      Error gone = giveUpHeld(Step::Refused);
      unmet();
      return gone ? gone : err;
    }
    if (heldGone) out_.released = true;
    release();
    return err;
  }

  Error create() {
    const WantedRecord& want = *me_->change.want;
    if (me_->change.earlier) {
      if (auto rec = earlierRecord(z_, want, *me_->change.earlier, me_.get())) {
        z_.handedOut.insert(rec->ID);
        out_.step = Step::Settled;
        out_.record = *rec;
        return Error();
      }
    }
    const std::vector<std::string> before = wantedIDs(z_.records, want);
    if (me_->change.beforeCreate) {
      Error err = unlocked([&] { return me_->change.beforeCreate(before); });
      if (err) return err;
    }
    auto [rec, err] = unlocked([&] { return c_.CreateDNSRecord(ctx_, domain_, want.input); });
    if (!err) {
      put(z_, rec);
      z_.handedOut.insert(rec.ID);
      created(rec);
      out_.step = Step::Created;
      out_.record = rec;
      return err;
    }
    if (!OutcomeUnknown(err) && !refused(err)) return err;
    auto [now, lerr] = listed();
    if (lerr) return err;
    if (OutcomeUnknown(err)) {
      if (auto found = settle(now, want, before)) {
        created(*found);
        out_.step = Step::Found;
        out_.record = *found;
        return Error();
      }
      return err;
    }
    for (const auto& r : now)
      if (isWanted(want, r)) out_.blocking.push_back(r);
    if (!out_.blocking.empty()) {
      out_.step = Step::Refused;
      unmet();
    }
    return err;
  }

  // The held record is no longer wanted by this caller: it is left for a refused caller that wants
  // it, or deleted.
  Error giveUpHeld(Step step) {
    const std::string held = me_->change.held;
    const DNSRecord* rec = byID(z_, held);
    for (auto u = z_.unmet.begin(); rec && u != z_.unmet.end(); ++u) {
      if (!isWanted(u->want, *rec)) continue;
      auto leftFor = std::move(u->leftFor);
      const DNSRecord left = *rec;
      z_.unmet.erase(u);
      z_.handedOut.insert(left.ID);
      if (leftFor) unlocked([&] { leftFor(left); });
      if (out_.step == Step::None) out_.step = Step::Given;
      out_.released = true;
      release();
      return Error();
    }
    Error err = unlocked([&] { return c_.DeleteDNSRecord(ctx_, domain_, held); });
    if (!err) {
      drop(z_, held);
      out_.released = true;
      if (out_.step == Step::None) out_.step = step;
    }
    release();
    return err;
  }

  // The zone refused this caller's wanted record: a record that a later caller gives up and that
  // is the wanted one is left in the zone for the next attempt.
  void unmet() { z_.unmet.push_back(Unmet{*me_->change.want, me_->change.leftFor}); }

  void created(const DNSRecord& rec) {
    if (me_->change.created) unlocked([&] { me_->change.created(rec); });
  }

  // A wanted record that the zone did not hold before the write and that no caller holds: the one
  // the write made, whose answer was lost.
  std::optional<DNSRecord> settle(const std::vector<DNSRecord>& now, const WantedRecord& want,
                                  const std::vector<std::string>& before) {
    for (const auto& r : now) {
      if (!isWanted(want, r) || std::count(before.begin(), before.end(), r.ID) || z_.handedOut.count(r.ID)) continue;
      z_.handedOut.insert(r.ID);
      return r;
    }
    return std::nullopt;
  }

  static bool refused(const Error& err) {
    const auto* api = err.As<APIError>();
    return api != nullptr && api->Status == 409;
  }

  // A fresh listing of the zone; it becomes the zone's records when no change was recorded meanwhile.
  std::pair<std::vector<DNSRecord>, Error> listed() {
    const uint64_t gen = z_.generation;
    auto [records, err] = unlocked([&] { return c_.DNSRecords(ctx_, domain_); });
    if (!err && gen == z_.generation) {
      z_.records = records;
      ++z_.generation;
    }
    return {std::move(records), err};
  }

  // The caller's write that gives up a record is over: writes waiting for it may go.
  void release() {
    me_->released = true;
    s_.cv.notify_all();
  }

  void finish() {
    Intent& me = *me_;
    if (!me.released) release();
    // The callers whose record this one took end first, unless they wait for this one in turn.
    waitFor([&] {
      return std::all_of(me.givers.begin(), me.givers.end(), [&](const auto& g) {
        std::set<const Intent*> seen;
        return g->ended || reaches(*g, &me, seen);
      });
    });
    me.ended = true;
    // Ended, it waits for nobody: the links go, or two callers that took each other's records would
    // keep each other alive.
    me.after.clear();
    me.givers.clear();
    z_.active.erase(std::remove(z_.active.begin(), z_.active.end(), me_), z_.active.end());
    s_.cv.notify_all();
  }

  State& s_;
  Lock& lock_;
  Zone& z_;
  const Context& ctx_;
  const Client& c_;
  const std::string& domain_;
  std::shared_ptr<Intent> me_;
  RecordChangeResult out_;
};

// Lists the zone once for all its callers. An error answers only the callers waiting for it.
Error model(State& s, Lock& lock, Zone& z, const Context& ctx, const Client& c, const std::string& domain) {
  for (;;) {
    if (z.listed) return Error();
    if (!z.listing) break;
    s.cv.wait(lock, [&] { return !z.listing || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
  }
  z.listing = true;
  lock.unlock();
  // Shared with the refreshes of the zone that this client made just before.
  auto [listing, err] = c.SharedDNSRecords(ctx, domain);
  lock.lock();
  z.listing = false;
  if (!err) {
    z.records = *listing;
    z.listed = true;
  }
  s.cv.notify_all();
  return err;
}

}  // namespace

ZoneWrites::ZoneWrites() : ZoneWrites(Timing{}) {}

ZoneWrites::ZoneWrites(Timing timing) : s_(std::make_shared<State>()) { s_->timing = timing; }

ZoneWrites::~ZoneWrites() = default;

std::pair<RecordChangeResult, Error> ZoneWrites::Change(const Context& ctx, const Client& c, const std::string& domain,
                                                        RecordChange change) {
  std::shared_ptr<State> s = s_;
  auto wake = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  Lock lock(s->mu);
  Zone& z = s->zones[esc(domain)];
  if (Error err = model(*s, lock, z, ctx, c, domain)) return {RecordChangeResult{}, err};

  auto me = std::make_shared<Intent>();
  me->change = std::move(change);
  me->arrived = Clock::now();
  const DNSRecord* held = byID(z, me->change.held);
  const auto& want = me->change.want;
  // Nothing that another caller does can change what these do: they go at once.
  bool alone = false;
  if (want && held && isWanted(*want, *held)) {
    me->take = *held;
    me->putTTL = held->TTL != want->input.TTL;
    alone = true;
  } else if (want && !held && wantedIDs(z.records, *want).empty()) {
    me->create = true;
    alone = true;
  } else if (!want && !z.wantsSeen && z.deletes > 0) {
    // Deletes alone so far (a destroy): after the first ones nothing waits for a taker.
    me->deleteHeld = !me->change.held.empty();
    ++z.deletes;
    alone = true;
  }
  z.active.push_back(me);
  if (alone) {
    me->phase = Phase::Decided;
  } else {
    z.lastArrival = me->arrived;
    z.wantsSeen = z.wantsSeen || want.has_value();
    s->cv.notify_all();
  }
  while (me->phase == Phase::Waiting) {
    if (ctx.Done()) {
      z.active.erase(std::remove(z.active.begin(), z.active.end(), me), z.active.end());
      s->cv.notify_all();
      return {RecordChangeResult{}, ctx.Err()};
    }
    const auto now = Clock::now();
    const auto quietAt = z.lastArrival + s->timing.quiet;
    const auto longestAt = me->arrived + s->timing.longest;
    if (now >= quietAt || now >= longestAt) {
      resolve(z);
      s->cv.notify_all();
      break;
    }
    s->cv.wait_until(lock, std::min(quietAt, longestAt));
  }
  return Run(*s, lock, z, ctx, c, domain, me)();
}

}  // namespace client
