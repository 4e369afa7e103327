// quillbay_vps: one virtual private server of the account, bought with credit or adopted by id.
//
// The resource's pieces, each in a file of its own: the object and its operations
// (resource_vps.cpp), the schema (resource_vps_schema.cpp), the model and its pure conversions
// (vps_model.h), the purchase with its journal and waits (vps_purchase.h), and the settings it
// applies to a server (vps_settings.h).
#pragma once

#include <memory>

#include "framework/resource.h"
#include "framework/schema.h"

namespace provider {

std::unique_ptr<framework::Resource> NewVPSResource();

// The resource's schema.
framework::Schema vpsSchema();

}  // namespace provider
