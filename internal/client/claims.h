// Which DNS records the calls of one Client have handed out, and the order between the record
// writes to a zone and the settling of a create whose outcome is not known.
//
// A create that got no answer (or that the API refused because the zone already holds the
// record) is settled by listing the zone and taking over an equal record. Several records of one
// zone may be created at the same time, and two of them may be equal: a settlement must neither
// take a record that another create of this client was just given, nor one that another
// settlement took. So a settlement of a zone runs alone: it starts once every record write of this
// client to the zone that is on its way has returned, new writes wait until it has ended, and it
// only takes a record that no answer and no other settlement of this client has given out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace client {

class RecordClaims {
 public:
  struct State;

  // A record write to a zone on its way; the settlements of that zone wait until it has ended.
  class Write {
   public:
    Write() = default;
    Write(Write&& o) noexcept : s_(std::move(o.s_)), zone_(std::move(o.zone_)) {}
    Write& operator=(Write&&) = delete;
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();

   private:
    friend class RecordClaims;
    Write(std::shared_ptr<State> s, std::string zone) : s_(std::move(s)), zone_(std::move(zone)) {}
    std::shared_ptr<State> s_;
    std::string zone_;
  };

  RecordClaims();

  // Starts a write to zone (a key: the zone's name as the API's paths write it), once no
  // settlement of the zone runs. An error when ctx ends first.
  std::pair<Write, base::Error> BeginWrite(const base::Context& ctx, const std::string& zone);

  // The record id of zone was given to a write's answer: no settlement takes it.
  void Given(const std::string& zone, const std::string& id);

  // Runs settle alone for zone: after the writes on their way to it have ended, and before any
  // other write or settlement of it starts. settle gets take, which hands out a record id (true)
  // unless an answer or a settlement has already got it (false). An error when ctx ends before
  // settle could start.
  base::Error Settle(const base::Context& ctx, const std::string& zone,
                     const std::function<void(const std::function<bool(const std::string& id)>& take)>& settle);

  // Whether a settlement has taken the record id of zone.
  bool Taken(const std::string& zone, const std::string& id) const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace client
