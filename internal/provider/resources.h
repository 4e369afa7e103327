// Constructors of the provider's resources and data sources: each is declared with its own
// pieces, in the header of its file pair.
#pragma once

#include <memory>

#include "framework/resource.h"
#include "provider/data_sources.h"
#include "provider/resource_dns_record.h"
#include "provider/resource_domain.h"
#include "provider/resource_vps.h"

namespace provider {

#ifdef QUILLBAY_TEST_RESOURCES
// Compiled only into test builds: a resource and a data source that exercise the plugin layer.
std::unique_ptr<framework::Resource> NewTestResource();
std::unique_ptr<framework::DataSource> NewTestDataSource();
#endif

}  // namespace provider
