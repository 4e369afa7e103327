// Constructors of the provider's resources and data sources.
#pragma once

#include <memory>

#include "framework/resource.h"

namespace provider {

// Resources.
std::unique_ptr<framework::Resource> NewVPSResource();
std::unique_ptr<framework::Resource> NewDomainResource();
std::unique_ptr<framework::Resource> NewDNSRecordResource();

// Data sources.
std::unique_ptr<framework::DataSource> NewCatalogProductsDataSource();
std::unique_ptr<framework::DataSource> NewCatalogProductDataSource();
std::unique_ptr<framework::DataSource> NewCatalogTLDsDataSource();
std::unique_ptr<framework::DataSource> NewDomainAvailabilityDataSource();
std::unique_ptr<framework::DataSource> NewServersDataSource();

#ifdef QUILLBAY_TEST_RESOURCES
// Compiled only into test builds: a resource and a data source that exercise the plugin layer.
std::unique_ptr<framework::Resource> NewTestResource();
std::unique_ptr<framework::DataSource> NewTestDataSource();
#endif

}  // namespace provider
