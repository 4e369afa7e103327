// The sales catalogue as the calls of one Client share it: each product and the list of every
// extension, read without a currency (prices in the account's).
//
// The calls that ask for the same one at the same time wait for one read (base/single_flight.h),
// which runs on a worker thread and goes on while any of them still waits. The catalogue changes
// rarely: an answer is kept for the life of the client, the catalogue's answer that it has no such
// product included. A read that fails, or takes longer than its limit, answers the calls that come
// within the time the read was asked to keep its failure: a run whose calls come one after another
// then waits for a catalogue that does not answer once, not in each call. A read whose every caller
// left is not kept at all.
#pragma once

#include <cstdint>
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

class Catalog {
 public:
  // How a read goes. The call that starts a read decides for it.
  struct Read {
    // The read ends once this much real time has passed, with base::DeadlineExceeded(); zero: no
    // limit.
    base::Duration limit{};
    // A read that fails answers the calls that come this long after it started.
    base::Duration failureKept{};
  };
  // Reads the record; runs on a worker thread with the read's context.
  template <class T>
  using Fetch = std::function<std::pair<T, base::Error>(const base::Context& ctx)>;
  // Makes the fetch when a new read starts (base::SingleFlight::MakeRead).
  template <class T>
  using MakeFetch = std::function<Fetch<T>()>;

  Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Product id, from the answer kept, the read under way, or a new one with the fetch that
  // makeFetch makes. A product the catalogue does not have is its 404.
  std::pair<std::shared_ptr<const ProductDetail>, base::Error> Product(const base::Context& ctx, int64_t id,
                                                                       const Read& how,
                                                                       const MakeFetch<ProductDetail>& makeFetch);
  // Every extension, as Product.
  std::pair<std::shared_ptr<const std::vector<TLD>>, base::Error> TLDs(const base::Context& ctx, const Read& how,
                                                                       const MakeFetch<std::vector<TLD>>& makeFetch);

  // One read made as a Catalog makes it, for a client that shares none: with the limit, kept by
  // nobody. For ProductDetail and std::vector<TLD>.
  template <class T>
  static std::pair<std::shared_ptr<const T>, base::Error> ReadAlone(const base::Context& ctx, const Read& how,
                                                                    const Fetch<T>& fetch);

  // What a read gave: a record, or the catalogue's failure (kept as an answer for a while).
  struct Outcome {
    std::shared_ptr<const void> value;
    base::Error err;
  };

 private:
  base::SingleFlightOf<Outcome> reads_;
};

}  // namespace client
