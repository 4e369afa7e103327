#include "client/zones.h"

namespace client {

ZoneReader::ZoneReader(base::Duration reuse) : reuse_(reuse), listings_("Quillbay API: listing the zone failed") {}

std::pair<ZoneReader::Listing, base::Error> ZoneReader::Read(const base::Context& ctx, const std::string& zone,
                                                             const MakeFetch& makeFetch) {
  return listings_.Do(ctx, zone, [&]() -> decltype(listings_)::Read {
    return [fetch = makeFetch(), reuse = reuse_](const base::Context& listingCtx) {
      using Answer = base::SingleFlightOf<std::vector<DNSRecord>>::Answer;
      auto [records, err] = fetch(listingCtx);
      if (err) return std::pair{Answer{}, err};
      return std::pair{Answer{std::make_shared<const std::vector<DNSRecord>>(std::move(records)), reuse},
                       base::Error()};
    };
  });
}

}  // namespace client
