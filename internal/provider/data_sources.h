// The provider's data sources: their constructors, and the value conversions of the catalogue
// ones, declared here so that their rules can be tested on their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/api.h"
#include "framework/model.h"
#include "framework/resource.h"
#include "framework/types.h"

namespace provider {

std::unique_ptr<framework::DataSource> NewCatalogProductsDataSource();
std::unique_ptr<framework::DataSource> NewCatalogProductDataSource();
std::unique_ptr<framework::DataSource> NewCatalogTLDsDataSource();
std::unique_ptr<framework::DataSource> NewDomainAvailabilityDataSource();
std::unique_ptr<framework::DataSource> NewServersDataSource();
std::unique_ptr<framework::DataSource> NewDNSRecordsDataSource();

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
