// The provider server: the plugin protocol's operations on decoded values, with the planning,
// apply, read, import and upgrade semantics that resources rely on. The gRPC layer only converts
// messages to and from these calls.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "framework/resource.h"

namespace framework {

struct PlanResult {
  Value planned;
  std::vector<Path> requiresReplace;
  Diagnostics diags;
  // The planned private state (privatestate.h), as bytes.
  std::string plannedPrivate;
};

struct StateResult {
  Value state;
  Diagnostics diags;
  // The resource's private state to keep with state (privatestate.h), as bytes.
  std::string privateState;
};

// The error for a type the provider does not have; what is "resource", "data source", "list
// resource", "state store" or "action".
void UnknownType(Diagnostics& d, const std::string& what, const std::string& type);

class ProviderServer {
 public:
  explicit ProviderServer(ProviderFactory factory);

  // A resource or data source type: its factory and its schema.
  template <class Factory>
  struct TypeEntry {
    std::string name;
    Factory factory;
    framework::Schema schema;
    Type type = Type::Object({});
  };
  using ResourceType = TypeEntry<ResourceFactory>;
  using DataSourceType = TypeEntry<DataSourceFactory>;

  // Schemas are built once, on first use.
  const framework::Schema& ProviderSchema();
  const Type& ProviderType();
  const std::vector<ResourceType>& Resources();
  const std::vector<DataSourceType>& DataSources();
  const ResourceType* FindResource(const std::string& name);
  const DataSourceType* FindDataSource(const std::string& name);
  // Problems found while building the schemas (a resource without a type name, say).
  const Diagnostics& SchemaDiagnostics();
  const std::string& TypeName();

  Diagnostics ValidateProviderConfig(const Value& config);
  Diagnostics ConfigureProvider(const base::Context& ctx, const std::string& terraformVersion, const Value& config);
  Diagnostics ValidateResourceConfig(const std::string& type, const Value& config);
  Diagnostics ValidateDataResourceConfig(const std::string& type, const Value& config);
  // priorPrivate, plannedPrivate and currentPrivate: the private state Terraform holds for the
  // resource.
  PlanResult PlanResourceChange(const base::Context& ctx, const std::string& type, const Value& prior,
                                const Value& proposed, const Value& config, const std::string& priorPrivate = "");
  StateResult ApplyResourceChange(const base::Context& ctx, const std::string& type, const Value& prior,
                                  const Value& planned, const Value& config, const std::string& plannedPrivate = "");
  StateResult ReadResource(const base::Context& ctx, const std::string& type, const Value& current,
                           const std::string& currentPrivate = "");
  StateResult ImportResourceState(const base::Context& ctx, const std::string& type, const std::string& id);
  StateResult UpgradeResourceState(const std::string& type, int64_t version, const std::string& json);
  StateResult ReadDataSource(const base::Context& ctx, const std::string& type, const Value& config);

 private:
  void init();
  template <class Factory>
  void registerTypes(const std::vector<Factory>& factories, const char* what, std::vector<TypeEntry<Factory>>& out,
                     std::map<std::string, size_t>& index);
  std::unique_ptr<Resource> newResource(const ResourceType& rt, Diagnostics& diags);
  std::unique_ptr<DataSource> newDataSource(const DataSourceType& dt, Diagnostics& diags);
  std::any providerData(bool forResources);
  // The resource's own look at its plan (ResourceWithModifyPlan), after the attribute plan modifiers.
  // The prior private state is the one out holds.
  void modifyPlan(const base::Context& ctx, Resource& r, const Type& t, const Value& config, const Value& prior,
                  PlanResult& out);
  PlanResult planDestroy(const base::Context& ctx, const ResourceType& rt, const Value& prior,
                         const std::string& priorPrivate);

  ProviderFactory factory_;
  std::unique_ptr<Provider> provider_;
  std::once_flag once_;
  std::string typeName_;
  framework::Schema providerSchema_;
  Type providerType_ = Type::Object({});
  std::vector<ResourceType> resources_;
  std::vector<DataSourceType> dataSources_;
  std::map<std::string, size_t> resourceIndex_, dataSourceIndex_;
  Diagnostics schemaDiags_;

  base::SharedMutex dataMu_;
  std::any resourceData_ GUARDED_BY(dataMu_), dataSourceData_ GUARDED_BY(dataMu_);
};

// The operations that answer a new state.
enum class StateOperation : uint8_t { Create, Update, Read, Import, DataSourceRead };

// The new state an operation of typeName answered, without unknown values: each unknown is an
// error diagnostic naming its attribute (a bug of the provider, which Terraform would refuse), and
// null in what is returned, which keeps the known values.
Value KnownState(const Value& state, const Type& type, StateOperation op, const std::string& typeName,
                 Diagnostics& diags);

// The checks of the value types of a configuration, as the Go framework's types make them: an
// int64 attribute or element holds a whole number that fits 64 bits.
void ValidateValueTypes(const AttributeList& attrs, const Type& type, const Value& config, const Path& base,
                        Diagnostics& diags);

// The schema checks of a configuration: required attributes set, computed-only attributes not
// set, and the attribute validators.
void ValidateAttributes(const AttributeList& attrs, const Type& type, const Value& config, const Path& base,
                        Diagnostics& diags);

}  // namespace framework
