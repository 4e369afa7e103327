// The value conversions of the catalogue data sources (data_sources.cpp), declared here so that
// their rules can be tested on their own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/api.h"
#include "framework/model.h"
#include "framework/types.h"

namespace provider {

// One billing cycle with its price, as both catalogue product data sources show it.
struct priceModel {
  types::String BillingCycle;
  types::Int64 Months;
  types::Float64 Price, SetupFee;
};
FRAMEWORK_MODEL(priceModel, (BillingCycle, "billing_cycle"), (Months, "months"), (Price, "price"),
                (SetupFee, "setup_fee"))

// The API's billing cycles in their order; a cycle without a positive number of months has null
// months, since the API writes 0 when it does not know them.
types::List<priceModel> prices(const std::vector<client::Price>& in);

// Prices by number of years, keys unchanged; never null, so that a missing price map reads as
// "no prices" rather than "unknown".
types::Map<types::Float64> floatMap(const std::map<std::string, double>& in);

}  // namespace provider
