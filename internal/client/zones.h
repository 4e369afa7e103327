// Listings of DNS zones shared by the calls of one Client.
//
// A refresh of N records of one zone would otherwise read the whole zone N times. Here the
// calls that ask for the same zone at the same time wait for one listing (base/single_flight.h),
// and a listing is reused for a short window after it was asked for. Every write this Client makes
// to a zone drops its listing: a read that starts after the write returned never sees a listing
// that started before it, so what this process wrote it always reads back. Changes made elsewhere
// may show up to one window late, as they would with reads made a few seconds apart. Errors answer
// only the calls that waited for them and are never kept.
//
// Each listing runs on a worker thread of the reader, not on a caller's, under a context that
// ends when no caller waits for it any more: a caller whose context ends stops waiting at once
// while the listing goes on for the others, and when the last one leaves, the listing's request
// ends too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/single_flight.h"
#include "client/api.h"

namespace client {

class ZoneReader {
 public:
  using Listing = std::shared_ptr<const std::vector<DNSRecord>>;
  // Reads the zone; runs on a worker thread with the listing's context.
  using Fetch = std::function<std::pair<std::vector<DNSRecord>, base::Error>(const base::Context& ctx)>;
  // Makes the fetch when a new listing starts (base::SingleFlight::MakeRead).
  using MakeFetch = std::function<Fetch()>;

  // How long a listing is reused after it was asked for.
  static constexpr base::Duration kReuse = std::chrono::seconds(5);

  // Its end ends every listing still running and waits for the worker threads to end.
  explicit ZoneReader(base::Duration reuse = kReuse);
  ZoneReader(const ZoneReader&) = delete;
  ZoneReader& operator=(const ZoneReader&) = delete;

  // The listing of zone (a key: the zone's name as the API's paths write it), from a listing
  // that is running or was asked for within the window and is not older than the last write to
  // the zone, or from a new one made with the fetch that makeFetch makes.
  std::pair<Listing, base::Error> Read(const base::Context& ctx, const std::string& zone, const MakeFetch& makeFetch);

  // A write to zone has returned (whatever its outcome): later reads list the zone again.
  void Invalidate(const std::string& zone) { listings_.Forget(zone); }

  // How many calls wait for the latest listing of zone that is still running; for tests.
  int Waiting(const std::string& zone) const { return listings_.Waiting(zone); }

 private:
  const base::Duration reuse_;
  base::SingleFlightOf<std::vector<DNSRecord>> listings_;
};

}  // namespace client
