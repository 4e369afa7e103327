// The framework's names that the provider's resources and data sources are written in, said once:
// a resource reads as the Go plugin framework's do (CreateRequest, resp.Diagnostics,
// StringAttribute), without the namespace on every line.
#pragma once

#include "framework/diagnostics.h"
#include "framework/model.h"
#include "framework/privatestate.h"
#include "framework/resource.h"
#include "framework/schema.h"
#include "framework/types.h"

namespace provider {

// ---- objects and their operations ----
using framework::DataSource;
using framework::Resource;
using framework::ResourceWithImportState;
using framework::ResourceWithModifyPlan;
using framework::ResourceWithValidateConfig;

using framework::CreateRequest;
using framework::CreateResponse;
using framework::DataSourceReadRequest;
using framework::DataSourceReadResponse;
using framework::DeleteRequest;
using framework::DeleteResponse;
using framework::ImportStateRequest;
using framework::ImportStateResponse;
using framework::ModifyPlanRequest;
using framework::ModifyPlanResponse;
using framework::ReadRequest;
using framework::ReadResponse;
using framework::SchemaRequest;
using framework::SchemaResponse;
using framework::UpdateRequest;
using framework::UpdateResponse;
using framework::ValidateConfigRequest;
using framework::ValidateConfigResponse;

// ---- schemas ----
using framework::Attribute;
using framework::AttributeList;
using framework::BoolAttribute;
using framework::Float64Attribute;
using framework::Int64Attribute;
using framework::ListAttribute;
using framework::ListNestedAttribute;
using framework::MapAttribute;
using framework::StringAttribute;
using framework::Type;

using framework::keepPriorWhenUnknown;
using framework::replaceOnChange;
using framework::replaceOnConfiguredChange;
using framework::staticDefault;

// ---- values, diagnostics and private state ----
using framework::Diagnostic;
using framework::Diagnostics;
using framework::Path;
using framework::Severity;
using framework::privatestate::ProviderData;

}  // namespace provider
