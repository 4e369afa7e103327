// quillbay_domain: a domain of the account, registered with credit or adopted when already there.
//
// The resource's pieces, each in a file of its own: the object and its operations
// (resource_domain.cpp), the schema (resource_domain_schema.cpp), the model and its pure
// conversions (domain_model.h), the registration with its journal and wait
// (domain_registration.h), and the settings it keeps (domain_settings.h).
#pragma once

#include <memory>

#include "framework/resource.h"
#include "framework/schema.h"

namespace provider {

std::unique_ptr<framework::Resource> NewDomainResource();

// The resource's schema.
framework::Schema domainSchema();

}  // namespace provider
