// What a provider, its resources and its data sources implement; the plugin server calls them.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "framework/diagnostics.h"
#include "framework/model.h"
#include "framework/privatestate.h"
#include "framework/schema.h"

namespace framework {

struct MetadataRequest {
  std::string ProviderTypeName;
};
struct MetadataResponse {
  std::string TypeName;
};
struct SchemaRequest {};
struct SchemaResponse {
  schema::Schema Schema;
  diag::Diagnostics Diagnostics;
};
struct ConfigureRequest {
  // What the provider's Configure handed over; empty before the provider is configured.
  std::any ProviderData;
};
struct ConfigureResponse {
  diag::Diagnostics Diagnostics;
};

// ---- resources ----

struct ValidateConfigRequest {
  tfsdk::Config Config;
};
struct ValidateConfigResponse {
  diag::Diagnostics Diagnostics;
};
struct CreateRequest {
  base::Context Context;
  tfsdk::Config Config;
  tfsdk::Plan Plan;
};
struct CreateResponse {
  // Starts null; Create writes the new state (or leaves it null when nothing was created).
  tfsdk::State State;
  diag::Diagnostics Diagnostics;
  // Starts empty; kept with the new state.
  privatestate::ProviderData Private;
};
struct ReadRequest {
  base::Context Context;
  tfsdk::State State;
  privatestate::ProviderData Private;
};
struct ReadResponse {
  // Starts as the stored state; RemoveResource drops the resource.
  tfsdk::State State;
  diag::Diagnostics Diagnostics;
  // Starts as the request's.
  privatestate::ProviderData Private;
};
struct UpdateRequest {
  base::Context Context;
  tfsdk::Config Config;
  tfsdk::Plan Plan;
  tfsdk::State State;  // the prior state
  // The prior state's.
  privatestate::ProviderData Private;
};
struct UpdateResponse {
  // Starts null: an Update that writes nothing leaves the stored state as it was.
  tfsdk::State State;
  diag::Diagnostics Diagnostics;
  // Starts as the request's; kept with the new state.
  privatestate::ProviderData Private;
};
struct DeleteRequest {
  base::Context Context;
  tfsdk::State State;
};
struct DeleteResponse {
  diag::Diagnostics Diagnostics;
};
struct ModifyPlanRequest {
  base::Context Context;
  // Null when the resource is being destroyed.
  tfsdk::Config Config;
  // The plan after the attribute plan modifiers; null when the resource is being destroyed.
  tfsdk::Plan Plan;
  // The prior state; null when the resource is being created.
  tfsdk::State State;
  // The prior state's private state. For the create half of a replacement, which Terraform plans
  // with a null prior state, it is what the plan of the replaced object answered: so a resource
  // can tell a replacement from a create.
  privatestate::ProviderData Private;
};
struct ModifyPlanResponse {
  // Starts as the request's plan; what it holds afterwards is the plan Terraform gets. A destroy
  // plan must stay null.
  tfsdk::Plan Plan;
  diag::Diagnostics Diagnostics;
  // Starts as the request's; the planned private state, which the apply gets.
  privatestate::ProviderData Private;
};
struct ImportStateRequest {
  base::Context Context;
  std::string ID;
};
struct ImportStateResponse {
  // Starts as an object with every attribute null.
  tfsdk::State State;
  diag::Diagnostics Diagnostics;
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const ConfigureRequest& req, ConfigureResponse& resp) {}
  virtual void Create(const CreateRequest& req, CreateResponse& resp) = 0;
  virtual void Read(const ReadRequest& req, ReadResponse& resp) = 0;
  virtual void Update(const UpdateRequest& req, UpdateResponse& resp) = 0;
  virtual void Delete(const DeleteRequest& req, DeleteResponse& resp) = 0;
};

// Resources that check a configuration beyond their schema.
class ResourceWithValidateConfig {
 public:
  virtual ~ResourceWithValidateConfig() = default;
  virtual void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) = 0;
};

// Resources that look at their whole plan after the attribute plan modifiers have run, also
// when it destroys them, to change it or to tell the user what it will do.
class ResourceWithModifyPlan {
 public:
  virtual ~ResourceWithModifyPlan() = default;
  virtual void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) = 0;
};

// Resources that can be imported.
class ResourceWithImportState {
 public:
  virtual ~ResourceWithImportState() = default;
  virtual void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) = 0;
};

// ---- data sources ----

struct DataSourceReadRequest {
  base::Context Context;
  tfsdk::Config Config;
};
struct DataSourceReadResponse {
  // Starts as the configuration.
  tfsdk::State State;
  diag::Diagnostics Diagnostics;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const ConfigureRequest& req, ConfigureResponse& resp) {}
  virtual void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) = 0;
};

// ---- provider ----

struct ProviderMetadataResponse {
  std::string TypeName;
  std::string Version;
};
struct ProviderConfigureRequest {
  base::Context Context;
  std::string TerraformVersion;
  tfsdk::Config Config;
};
struct ProviderConfigureResponse {
  diag::Diagnostics Diagnostics;
  std::any ResourceData;
  std::any DataSourceData;
};

using ResourceFactory = std::function<std::unique_ptr<Resource>()>;
using DataSourceFactory = std::function<std::unique_ptr<DataSource>()>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual void Metadata(ProviderMetadataResponse& resp) = 0;
  virtual void Schema(SchemaResponse& resp) = 0;
  virtual void Configure(const ProviderConfigureRequest& req, ProviderConfigureResponse& resp) = 0;
  virtual std::vector<ResourceFactory> Resources() = 0;
  virtual std::vector<DataSourceFactory> DataSources() = 0;
};

using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

}  // namespace framework
