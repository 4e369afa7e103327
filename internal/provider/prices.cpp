#include "provider/prices.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "provider/helpers.h"

namespace provider {

namespace {

// Starts with a space because it follows a finished sentence. The callers append the reason and
// then a full stop, so a reason has to be a bare clause without one.
const std::string kPriceLeftOut = " The price is left out: ";

// A price with its currency, such as "450 MZN".
std::string money(double v, const std::string& currency) {
  // Without a currency the number stands alone, with no trailing space.
  return currency.empty() ? formatPrice(v) : formatPrice(v) + " " + currency;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched. Works on
// its own copy, so the caller's string stays as it was.
std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return s;
}

// The match is exact and the first one wins. The result points into prices, so it is valid only
// while that vector lives unchanged; null means the cycle is not listed.
const client::Price* cycleOf(const std::vector<client::Price>& prices, const std::string& cycle) {
  for (const auto& p : prices)
    if (p.BillingCycle == cycle) return &p;
  return nullptr;
}

// The catalogue's extension of the name: the longest one that ends it, as the API picks it.
const client::TLD* extensionOf(const std::vector<client::TLD>& tlds, const std::string& name) {
  const client::TLD* best = nullptr;
  // Lengths are compared with the leading dot counted. For "shop.co.mz", ".mz" (3) is replaced by
  // ".co.mz" (6), in whatever order the list has them.
  size_t bestLen = 0;
  for (const auto& t : tlds) {
    std::string ext = lower(t.Extension);
    if (ext.empty()) continue;
    // The dot makes the match stop at a label: without it "co" would also end "disco".
    if (ext[0] != '.') ext = "." + ext;
    // The name has to be longer than the extension, so a bare ".com" matches nothing; the same
    // test keeps the subtraction from wrapping below zero. The name is compared as given, so it
    // must already be in lower case.
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    if (ext.size() > bestLen) {
      best = &t;
      bestLen = ext.size();
    }
  }
  return best;
}

// "a, b or c".
std::string orList(const std::vector<std::string>& items) {
  std::string out;
  // The first item is tested before the last, so a single item gets no "or" in front. Three items
  // give "a, b or c" and an empty list gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  return out;
}

std::string yearsWord(int64_t n) { return std::to_string(n) + (n == 1 ? " year" : " years"); }

// The numbers of years the catalogue prices a registration of the extension for, as "1, 2 or 5
// years".
std::string yearsPriced(const client::TLD& t) {
  std::vector<int64_t> priced;
  for (const auto& [y, price] : t.Register)
    if (auto n = base::ParseInt64(y)) priced.push_back(*n);
  std::sort(priced.begin(), priced.end());
  std::vector<std::string> words;
  for (int64_t y : priced) words.push_back(std::to_string(y));
  return orList(words) + (priced.size() == 1 && priced[0] == 1 ? " year" : " years");
}

std::string sandboxSentence(const char* what) {
  return std::string(" The API key is a ") + sandboxPrefix() + " key: the " + what +
         " will be simulated and nothing is charged.";
}

}  // namespace

// Gives the shortest text that reads back as the same number, whatever the locale: 450.0 becomes
// "450" and 12.5 stays "12.5".
std::string formatPrice(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  // to_chars writes no terminating zero, so the string is cut at the end it reports.
  return std::string(buf, end);
}

// ---- the shared catalogue ----

std::string priceCatalog::why(const base::Context& ctx, const base::Error& err) const {
  // The caller's own end (Terraform stopping) says nothing about the catalogue.
  if (ctx.Done()) return "the plan was stopped before the catalogue answered";
  if (base::IsDeadlineExceeded(err)) return "the catalogue did not answer within " + base::FormatDuration(deadline_);
  return "the catalogue could not be read (" + err.Text() + ")";
}

lookupAnswer<client::ProductDetail> priceCatalog::Product(const base::Context& ctx, const client::Client& c,
                                                          int64_t id) const {
  auto [product, err] = c.SharedProduct(ctx, id, how());
  if (!err) return {std::move(product), ""};
  if (client::IsNotFound(err)) return {nullptr, "product " + std::to_string(id) + " is not in the catalogue", true};
  return {nullptr, why(ctx, err)};
}

lookupAnswer<std::vector<client::TLD>> priceCatalog::TLDs(const base::Context& ctx, const client::Client& c) const {
  auto [tlds, err] = c.SharedTLDs(ctx, how());
  if (!err) return {std::move(tlds), ""};
  return {nullptr, why(ctx, err)};
}

// ---- the lines ----

std::string purchaseDetail(const serverPurchase& p, const lookupAnswer<client::ProductDetail>& product,
                           bool simulated) {
  const std::string cycle = "billed " + p.billingCycle;
  std::string out;
  const client::ProductDetail* d = product.value.get();
  // Points into the record that product holds, so it stays valid for the whole function.
  const client::Price* price = d ? cycleOf(d->BillingCycles, p.billingCycle) : nullptr;
  if (!d) {
    out =
        "Applying buys product " + std::to_string(p.productID) + ", " + cycle + "." + kPriceLeftOut + product.why + ".";
  } else if (!price) {
    out = "Applying buys " + d->Name + " (product " + std::to_string(p.productID) + "), " + cycle + "." +
          kPriceLeftOut + "the catalogue does not sell " + d->Name + " " + cycle + ".";
  } else {
    const std::string& cur = d->Currency;
    out = "Applying buys " + d->Name + " (product " + std::to_string(p.productID) + "), " + cycle + ": " +
          money(price->Price, cur) + ", setup fee " + money(price->SetupFee, cur) + ".";
    // Adds up the first invoice. A price of 450 with a setup fee of 100 starts it at 550; a choice
    // at 50 with a setup fee of 25 brings it to 625.
    double total = price->Price + price->SetupFee;
    // Set once a choice has added a cost. Without one the total would only repeat the price and
    // setup fee already given, so it is not printed.
    bool extra = false;
    std::vector<std::string> named, problems;
    if (p.options) {
      // The configured options by name, and those left out whose default choice costs something.
      for (const auto& o : d->ConfigOptions) {
        auto it = p.options->find(std::to_string(o.ID));
        const bool chosen = it != p.options->end();
        // An option left out of the configuration is taken at its default choice, as that is what
        // would be billed.
        const int64_t choiceID = chosen ? it->second : o.DefaultChoiceID;
        const client::Choice* choice = nullptr;
        for (const auto& ch : o.Choices)
          if (ch.ID == choiceID) choice = &ch;
        // Only a configured choice that does not exist is worth a remark; a default that is not in
        // the list is passed over silently.
        if (!choice) {
          if (chosen) problems.push_back("option " + it->first + " has no choice " + std::to_string(choiceID));
          continue;
        }
        // Looked up for the purchase's own cycle. A choice with no price for that cycle is named
        // without an amount and adds nothing to the total.
        const client::Price* cp = cycleOf(choice->Prices, p.billingCycle);
        const bool costs = cp && (cp->Price != 0 || cp->SetupFee != 0);
        if (!chosen && !costs) continue;
        std::string text = o.Name + ": " + choice->Name;
        if (costs) {
          text += " (+" + money(cp->Price, cur);
          if (cp->SetupFee != 0) text += ", setup fee " + money(cp->SetupFee, cur);
          text += ")";
          total += cp->Price + cp->SetupFee;
          extra = true;
        }
        if (!chosen) text += " (default)";
        named.push_back(text);
      }
      // The loop above walks the catalogue's options, so it cannot notice a configured one that
      // the catalogue lacks. Ids are compared as text: "011" is not option 11. After
      // purchaseFaults has passed, this finds something only where the catalogue lists no options
      // at all.
      for (const auto& [option, choice] : *p.options) {
        bool known = false;
        for (const auto& o : d->ConfigOptions) known = known || std::to_string(o.ID) == option;
        if (!known) problems.push_back("option " + option + " is not in the catalogue");
      }
    }
    if (!named.empty()) {
      out += " Options: ";
      for (size_t i = 0; i < named.size(); ++i) out += (i ? ", " : "") + named[i];
      out += ".";
    }
    if (extra) out += " First invoice: " + money(total, cur) + ".";
    // Absent options differ from an empty map: an empty one means that nothing was chosen, and the
    // defaults have been priced above.
    if (!p.options) out += " The options are not known yet, so their prices are not included.";
    for (const auto& problem : problems) out += " The catalogue says " + problem + ".";
    if (p.promoCode) out += " The promo code may lower the price.";
  }
  if (simulated) out += sandboxSentence("purchase");
  return out;
}

std::string registrationDetail(const std::string& name, std::optional<int64_t> years,
                               const lookupAnswer<std::vector<client::TLD>>& tlds, bool simulated,
                               const registrationUnchecked& unchecked) {
  std::string out = "Applying registers " + name;
  if (years) out += " for " + yearsWord(*years);
  if (!unchecked.account.empty())
    out += " unless it is already in the account, which could not be checked (" + unchecked.account + ")";

  std::string why;
  std::optional<std::string> price;
  if (!tlds.value) {
    why = tlds.why;
  } else if (const client::TLD* t = extensionOf(*tlds.value, name); !t) {
    why = "the catalogue does not sell the extension of " + name;
  } else if (!years) {
    why = "the number of years is not known yet";
  } else if (auto it = t->Register.find(std::to_string(*years)); it == t->Register.end()) {
    why = "the catalogue has no price of " + t->Extension + " for " + yearsWord(*years);
    if (!t->Register.empty()) why += "; it prices " + yearsPriced(*t);
  } else {
    price = money(it->second, t->Currency);
  }
  out += price ? ": " + *price + "." : "." + kPriceLeftOut + why + ".";
  if (!unchecked.availability.empty())
    out += " Whether " + name + " is free could not be checked: " + unchecked.availability + ".";
  if (simulated) out += sandboxSentence("registration");
  return out;
}

// ---- what the catalogue refuses ----

namespace {

// "11 (Operating system)": an option or a choice, by the id that config_options takes and its name.
template <class T>
std::string named(const T& x) {
  return std::to_string(x.ID) + " (" + x.Name + ")";
}

// Closes a text that comes from the catalogue, without doubling a full stop it already has.
std::string sentence(const std::string& s) { return s.empty() || s.back() == '.' ? s : s + "."; }

}  // namespace

// The checks do not depend on each other and none returns early, so one plan shows everything that
// has to be changed.
std::vector<planFault> purchaseFaults(const serverPurchase& p, const client::ProductDetail& d) {
  using framework::Path;
  std::vector<planFault> out;
  const std::string product = d.Name + " (product " + std::to_string(p.productID) + ")";
  const std::string products = " The quillbay_catalog_products data source lists the products on sale.";
  // An empty kind is no evidence either way and passes.
  if (!d.Kind.empty() && d.Kind != "vps")
    out.push_back({Path::Root("product_id"), "Not a VPS product",
                   product + " is a product of kind " + d.Kind +
                       ", not a VPS: buying it would make no server for this resource to manage. Choose a product "
                       "of kind vps." +
                       products});
  if (!d.Purchasable) {
    const std::string reason = d.NotPurchasableReason.value_or("");
    out.push_back({Path::Root("product_id"), "Product not sold through the API",
                   "The catalogue says " + product + " cannot be bought through the API" +
                       (reason.empty() ? "." : ": " + sentence(reason)) + products});
  }
  if (!d.BillingCycles.empty() && !cycleOf(d.BillingCycles, p.billingCycle)) {
    std::vector<std::string> offered;
    for (const auto& c : d.BillingCycles) offered.push_back(c.BillingCycle);
    out.push_back({Path::Root("billing_cycle"), "Billing cycle not offered",
                   product + " is not sold billed " + p.billingCycle + "; it is sold billed " + orList(offered) + "."});
  }
  // Options that are not known yet cannot be wrong, so they are skipped here, while the product
  // and cycle are still checked.
  if (p.options && !d.ConfigOptions.empty()) {
    for (const auto& [option, choice] : *p.options) {
      const client::ConfigOption* o = nullptr;
      for (const auto& x : d.ConfigOptions)
        if (std::to_string(x.ID) == option) o = &x;
      // Points at the single map entry, so the error lands on the option at fault and not on the
      // whole map.
      const Path at = Path::Root("config_options").AtMapKey(option);
      if (!o) {
        std::vector<std::string> options;
        for (const auto& x : d.ConfigOptions) options.push_back(named(x));
        out.push_back({at, "Option not offered",
                       product + " has no option " + option + "; its options are " + orList(options) +
                           ". The quillbay_catalog_product data source shows them with their choices."});
        // With no such option there are no choices to check.
        continue;
      }
      if (o->Choices.empty()) continue;
      bool offered = false;
      for (const auto& ch : o->Choices) offered = offered || ch.ID == choice;
      if (offered) continue;
      std::vector<std::string> choices;
      for (const auto& ch : o->Choices) choices.push_back(named(ch));
      out.push_back({at, "Choice not offered",
                     "Option " + named(*o) + " of " + product + " has no choice " + std::to_string(choice) +
                         "; its choices are " + orList(choices) + "."});
    }
  }
  return out;
}

std::vector<planFault> registrationFaults(const std::string& name, const std::vector<client::TLD>& tlds,
                                          const client::Availability* availability) {
  using framework::Path;
  std::vector<planFault> out;
  const client::TLD* t = extensionOf(tlds, name);
  if (!t && !tlds.empty())
    out.push_back({Path::Root("domain"), "Extension not sold",
                   "Quillbay does not sell the extension of " + name +
                       ", so it cannot be registered. The quillbay_catalog_tlds data source lists the extensions on "
                       "sale."});
  if (availability && availability->Status == "registered" && !availability->Available)
    out.push_back({Path::Root("domain"), "Domain not available",
                   name + " is registered already, and not in this account: the API's availability check answers "
                          "\"registered\", so registering it would be refused. Choose another name. If Terraform "
                          "registered it a moment ago, the registration may still be on its way: apply again once "
                          "the domain shows in the account, and it is taken over."});
  if (availability && availability->PortalOnly)
    out.push_back({Path::Root("domain"), "Domain registered in QuillDesk only",
                   name +
                       " is registered in QuillDesk and not through the API: the API's availability check marks "
                       "it portal-only, so registering it here would be refused. Register it in QuillDesk (" +
                       portalURL() + "); once it is in the account, this resource takes it over."});
  return out;
}

std::string purchaseSummary(const serverPurchase& p, const lookupAnswer<client::ProductDetail>& product) {
  // Falls back to the id when the catalogue gave no record, so the summary still tells purchases
  // of different products apart.
  const std::string what = product.value ? product.value->Name : "product " + std::to_string(p.productID);
  return "Purchase in this plan: " + what + ", " + p.billingCycle;
}

std::string registrationSummary(const std::string& name) { return "Registration in this plan: " + name; }

namespace {

void addFaults(const std::vector<planFault>& faults, framework::Diagnostics& diags) {
  for (const auto& f : faults) diags.AddAttributeError(f.path, f.summary, f.detail);
}

// Why the key cannot read the catalogue, or nothing.
std::string catalogDenied(const client::Client& c) {
  return c.Missing({"catalog:read"}).empty() ? std::string() : "the API key does not have catalog:read";
}

// Why the availability check of a name tells nothing, or nothing when it does.
std::string availabilityUnchecked(const client::Client& c, const std::optional<client::Availability>& answer,
                                  const base::Error& err, bool late, base::Duration deadline) {
  if (answer) return answer->Status == "unknown" ? "the availability check answers \"unknown\"" : "";
  // The API limits availability checks on their own; the client holds back the checks that would
  // come too soon, which a plan cannot wait for.
  if (client::HasCode(err, "rate_limited") || (late && c.AvailabilityPaced()))
    return "the API's limit of availability checks was reached";
  if (late) return "the availability check did not answer within " + base::FormatDuration(deadline);
  return "the availability check failed (" + err.Text() + ")";
}

}  // namespace

void planPurchase(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const serverPurchase& p,
                  framework::Diagnostics& diags) {
  lookupAnswer<client::ProductDetail> product;
  product.why = catalogDenied(*c);
  if (product.why.empty()) product = priceCatalog().Product(ctx, *c, p.productID);
  if (product.absent) {
    diags.AddAttributeError(framework::Path::Root("product_id"), "Product not in the catalogue",
                            "The catalogue has no product " + std::to_string(p.productID) +
                                ", so the purchase would be refused. The quillbay_catalog_products data source lists "
                                "the products on sale.");
    return;
  }
  if (product.value) {
    std::vector<planFault> faults = purchaseFaults(p, *product.value);
    if (!faults.empty()) return addFaults(faults, diags);
  }
  diags.AddWarning(purchaseSummary(p, product), purchaseDetail(p, product, !liveKey(*c)));
}

void planRegistration(const base::Context& ctx, const std::shared_ptr<client::Client>& c, const std::string& name,
                      std::optional<int64_t> years, framework::Diagnostics& diags) {
  base::Error err;
  const base::Duration deadline = kPriceLookupDeadline;
  const bool late =
      base::WithDeadline(ctx, deadline, [&](const base::Context& dctx) { err = c->Domain(dctx, name).second; });
  // Already in the account: applying only adopts it.
  if (!err) return;
  registrationUnchecked unchecked;
  if (!client::IsNotFound(err)) {
    if (ctx.Done()) return;
    unchecked.account = late ? "the account did not answer within " + base::FormatDuration(deadline) : err.Text();
  }
  lookupAnswer<std::vector<client::TLD>> tlds;
  tlds.why = catalogDenied(*c);
  if (tlds.why.empty()) tlds = priceCatalog().TLDs(ctx, *c);
  // Only a name surely not in the account is registered; one that may be there could be adopted.
  if (unchecked.account.empty()) {
    std::optional<client::Availability> availability;
    base::Error availabilityErr;
    const bool availabilityLate = base::WithDeadline(ctx, deadline, [&](const base::Context& dctx) {
      auto [a, aerr] = c->Availability(dctx, name);
      if (aerr)
        availabilityErr = aerr;
      else
        availability = std::move(a);
    });
    if (ctx.Done()) return;
    std::vector<planFault> faults = registrationFaults(name, tlds.value ? *tlds.value : std::vector<client::TLD>{},
                                                       availability ? &*availability : nullptr);
    if (!faults.empty()) return addFaults(faults, diags);
    unchecked.availability = availabilityUnchecked(*c, availability, availabilityErr, availabilityLate, deadline);
  }
  diags.AddWarning(registrationSummary(name), registrationDetail(name, years, tlds, !liveKey(*c), unchecked));
}

}  // namespace provider
