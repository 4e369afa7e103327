// Constructors of the provider's resources and data sources.
#pragma once

#include <memory>

#include "resource.h"

namespace provider {

#ifdef QUILLBAY_TEST_RESOURCES
// Compiled only into test builds: a resource and a data source that exercise the plugin layer.
std::unique_ptr<framework::Resource> NewTestResource();
std::unique_ptr<framework::DataSource> NewTestDataSource();
#endif

}  // namespace provider
