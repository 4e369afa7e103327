#include "client/catalog.h"

#include <tuple>

#include "client/client.h"

namespace client {
namespace {

using base::Context;
using base::Duration;
using base::Error;
using Answer = base::SingleFlightOf<Catalog::Outcome>::Answer;

constexpr Duration kForever = Duration::max();

// One read with its limit: what it gave, and how long that answers later calls. Nothing at all when
// the read's own context ended (every caller left).
template <class T>
std::pair<Answer, Error> readOnce(const Context& ctx, const Catalog::Read& how, const Catalog::Fetch<T>& fetch,
                                  bool absentIsAnAnswer) {
  T record;
  Error err;
  bool late = false;
  if (how.limit > Duration::zero()) {
    late = base::WithDeadline(ctx, how.limit, [&](const Context& dctx) { std::tie(record, err) = fetch(dctx); });
  } else {
    std::tie(record, err) = fetch(ctx);
  }
  if (!err)
    return {
        {std::make_shared<const Catalog::Outcome>(Catalog::Outcome{std::make_shared<const T>(std::move(record)), {}}),
         kForever},
        Error()};
  if (ctx.Done()) return {Answer{}, ctx.Err()};
  if (late) err = base::DeadlineExceeded();
  const bool answer = absentIsAnAnswer && IsNotFound(err);
  return {
      {std::make_shared<const Catalog::Outcome>(Catalog::Outcome{nullptr, err}), answer ? kForever : how.failureKept},
      Error()};
}

template <class T>
std::pair<std::shared_ptr<const T>, Error> outcomeOf(const std::shared_ptr<const Catalog::Outcome>& outcome,
                                                     const Error& err) {
  if (err) return {nullptr, err};
  return {std::static_pointer_cast<const T>(outcome->value), outcome->err};
}

}  // namespace

Catalog::Catalog() : reads_("Quillbay API: reading the catalogue failed") {}

std::pair<std::shared_ptr<const ProductDetail>, Error> Catalog::Product(const Context& ctx, int64_t id, const Read& how,
                                                                        const MakeFetch<ProductDetail>& makeFetch) {
  auto [outcome, err] = reads_.Do(ctx, "product/" + std::to_string(id), [&]() -> decltype(reads_)::Read {
    return [how, fetch = makeFetch()](const Context& rctx) { return readOnce(rctx, how, fetch, true); };
  });
  return outcomeOf<ProductDetail>(outcome, err);
}

std::pair<std::shared_ptr<const std::vector<TLD>>, Error> Catalog::TLDs(const Context& ctx, const Read& how,
                                                                        const MakeFetch<std::vector<TLD>>& makeFetch) {
  auto [outcome, err] = reads_.Do(ctx, "tlds", [&]() -> decltype(reads_)::Read {
    return [how, fetch = makeFetch()](const Context& rctx) { return readOnce(rctx, how, fetch, false); };
  });
  return outcomeOf<std::vector<TLD>>(outcome, err);
}

template <class T>
std::pair<std::shared_ptr<const T>, Error> Catalog::ReadAlone(const Context& ctx, const Read& how,
                                                              const Fetch<T>& fetch) {
  auto [answer, err] = readOnce(ctx, how, fetch, true);
  return outcomeOf<T>(answer.value, err);
}

template std::pair<std::shared_ptr<const ProductDetail>, Error> Catalog::ReadAlone(const Context&, const Read&,
                                                                                   const Fetch<ProductDetail>&);
template std::pair<std::shared_ptr<const std::vector<TLD>>, Error> Catalog::ReadAlone(const Context&, const Read&,
                                                                                      const Fetch<std::vector<TLD>>&);

}  // namespace client
