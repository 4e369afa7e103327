// What a plan buys and what it costs. Plans of quillbay_vps and quillbay_domain that will spend
// money say so, with the price from the catalogue, before anybody approves them; and a purchase
// that the catalogue says the API would refuse fails the plan, before anything of it is applied.
//
// The catalogue is read through the client's shared catalogue (client/catalog.h): at most once per
// process for each product and once for the list of extensions, and a read gets a short deadline
// of its own. Only a definite answer fails a plan: whatever cannot be told (no catalog:read, a
// failed or slow read, values not known yet) leaves the price out with one sentence saying why, and
// the plan goes on. Nothing here changes a plan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "framework/diagnostics.h"

namespace provider {

// How long the catalogue (or the account, for a domain) may take to answer a plan's lookup.
inline constexpr base::Duration kPriceLookupDeadline = base::Seconds(5);
// How long a failed catalogue read is remembered. Without it every wave of a plan of many
// resources would wait for an unanswering catalogue again; with it a plan waits about once,
// and a lookup after this time tries again.
inline constexpr base::Duration kFailedLookupKept = base::Seconds(30);

// A catalogue record, or the reason it cannot be had (a clause such as "product 7 is not in the
// catalogue").
template <class T>
struct lookupAnswer {
  std::shared_ptr<const T> value;
  std::string why;
  // The catalogue answered that it has no such record (not that it could not be read).
  bool absent = false;
};

// The catalogue as a plan reads it: the client's shared catalogue, each read it starts given the
// deadline and its failure kept for kFailedLookupKept, and what it could not tell in the plan's
// words. A plan whose own context ends stops waiting at once; the read goes on for the plans
// still waiting for it.
class priceCatalog {
 public:
  explicit priceCatalog(base::Duration deadline = kPriceLookupDeadline) : deadline_(deadline) {}

  // The time each read of the catalogue, or of the account for a price line, may take.
  base::Duration Deadline() const { return deadline_; }

  // The product as quillbay_catalog_product reads it without a currency: in the account's.
  lookupAnswer<client::ProductDetail> Product(const base::Context& ctx, const client::Client& c, int64_t id) const;
  // Every extension, as quillbay_catalog_tlds reads them without a filter or a currency.
  lookupAnswer<std::vector<client::TLD>> TLDs(const base::Context& ctx, const client::Client& c) const;

 private:
  client::Catalog::Read how() const { return {.limit = deadline_, .failureKept = kFailedLookupKept}; }
  // Why a read that did not succeed gave nothing.
  std::string why(const base::Context& ctx, const base::Error& err) const;

  const base::Duration deadline_;
};

// A server that a plan buys.
struct serverPurchase {
  int64_t productID = 0;
  std::string billingCycle;
  // Option id -> choice id, as configured; absent while they are not known.
  std::optional<std::map<std::string, int64_t>> options;
  bool promoCode = false;
};

// A number as the catalogue data sources show it: 450, 12.5, 0.
std::string formatPrice(double v);

// What the catalogue makes certain the API would refuse: an error on the attribute at fault.
struct planFault {
  framework::Path path;
  std::string summary, detail;
};

// The faults of buying the product as planned: a product that is no VPS or not sold through the
// API, a billing cycle it is not sold with, an option or choice it does not have. A list the
// catalogue leaves empty (no cycles, options or choices at all) proves nothing and is no fault.
std::vector<planFault> purchaseFaults(const serverPurchase& p, const client::ProductDetail& d);
// The faults of registering the name (not in the account): an extension not sold, a name
// registered elsewhere, a name registered in QuillDesk only. availability is the API's answer for
// the name, when it gave one. A number of years without a price in the catalogue is no fault: the
// catalogue lists prices, not the numbers the API takes.
std::vector<planFault> registrationFaults(const std::string& name, const std::vector<client::TLD>& tlds,
                                          const client::Availability* availability);

// The summary of the warning for a purchase: "Purchase in this plan: VPS Start, monthly". Each
// purchase names what it buys, so that Terraform does not fold the lines of different purchases
// into one.
std::string purchaseSummary(const serverPurchase& p, const lookupAnswer<client::ProductDetail>& product);
// "Registration in this plan: example.com".
std::string registrationSummary(const std::string& name);

// The detail of "Purchase in this plan" for a product as the catalogue answered.
std::string purchaseDetail(const serverPurchase& p, const lookupAnswer<client::ProductDetail>& product, bool simulated);
// What a plan could not check of a registration, each a clause saying why; empty when checked.
struct registrationUnchecked {
  // Whether the account already holds the name.
  std::string account;
  // Whether the name is free, as the API's availability check tells.
  std::string availability;
};

// The detail of "Registration in this plan" for a list of extensions as the catalogue answered.
std::string registrationDetail(const std::string& name, std::optional<int64_t> years,
                               const lookupAnswer<std::vector<client::TLD>>& tlds, bool simulated,
                               const registrationUnchecked& unchecked = {});

// For a server about to be bought: the errors of what the catalogue says the API would refuse,
// or else the warning "Purchase in this plan".
void planPurchase(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const serverPurchase& p,
                  framework::Diagnostics& diags);

// Asks the account whether it holds the (normalised) name. When it does, applying only adopts it
// and nothing is said. When it surely does not, the errors of what the catalogue and the name's
// availability say the API would refuse, or else the warning "Registration in this plan"; when it
// cannot tell, only the warning. The warning says what could not be checked, and why.
void planRegistration(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const std::string& name,
                      std::optional<int64_t> years, framework::Diagnostics& diags);

}  // namespace provider
