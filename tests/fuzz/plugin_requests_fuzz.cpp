// Requests of the plugin protocol with arbitrary DynamicValue bytes (msgpack or JSON) and raw
// state JSON, through the gRPC service methods, for a small resource and data source: every
// request is answered, and a value that cannot be read is an error diagnostic.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/grpc_service.h"

namespace framework {
namespace {

struct thingModel {
  types::String ID, Name;
  types::Int64 Size;
  types::Float64 Ratio;
  types::Bool On;
  types::List<types::String> Tags;
  types::Map<types::Int64> Options;
};
FRAMEWORK_MODEL(thingModel, (ID, "id"), (Name, "name"), (Size, "size"), (Ratio, "ratio"), (On, "on"), (Tags, "tags"),
                (Options, "options"))

AttributeList thingAttributes() {
  return {
      {"id", StringAttribute{.Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
      {"name", StringAttribute{.Required = true, .PlanModifiers = {replaceOnChange()}}},
      {"size", Int64Attribute{.Optional = true, .Computed = true, .Default = staticDefault(30)}},
      {"ratio", Float64Attribute{.Optional = true}},
      {"on", BoolAttribute{.Optional = true}},
      {"tags", ListAttribute{.ElementType = Type::String(), .Optional = true}},
      {"options", MapAttribute{.ElementType = Type::Number(), .Optional = true}},
  };
}

class thingResource : public Resource, public ResourceWithImportState, public ResourceWithValidateConfig {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_thing";
  }
  // clang-format off
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema = framework::Schema{.Attributes = thingAttributes()}; }
  // clang-format on
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override {
    thingModel m;
    req.Config.Get(m, resp.Diagnostics);
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override { copy(req.Plan, resp.State, resp.Diagnostics); }
  void Read(const ReadRequest& req, ReadResponse& resp) override { copy(req.State, resp.State, resp.Diagnostics); }
  void Update(const UpdateRequest& req, UpdateResponse& resp) override { copy(req.Plan, resp.State, resp.Diagnostics); }
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override {
    thingModel m;
    req.State.Get(m, resp.Diagnostics);
  }
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override {
    resp.State.SetAttribute("id", types::String::Known(req.ID), resp.Diagnostics);
  }

 private:
  static void copy(const Data& from, Data& to, Diagnostics& diags) {
    thingModel m;
    if (!from.Get(m, diags)) return;
    if (m.ID.IsUnknown()) m.ID = types::String::Known("t-1");
    to.Set(m, diags);
  }
};

class thingDS : public DataSource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_things";
  }
  // clang-format off
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema = framework::Schema{.Attributes = thingAttributes()}; }
  // clang-format on
  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    thingModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    m.ID = types::String::Known("d-1");
    resp.State.Set(m, resp.Diagnostics);
  }
};

class testProvider : public Provider {
 public:
  void Metadata(ProviderMetadataResponse& resp) override { resp.TypeName = "fuzz"; }
  void Schema(SchemaResponse& resp) override { resp.Schema.Attributes = {{"key", StringAttribute{.Optional = true}}}; }
  void Configure(const ProviderConfigureRequest&, ProviderConfigureResponse& resp) override {
    resp.ResourceData = 1;
    resp.DataSourceData = 1;
  }
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<thingResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    return {[] { return std::make_unique<thingDS>(); }};
  }
};

void dynamic(FuzzedDataProvider& in, tfplugin6::DynamicValue* dv) {
  std::string bytes = in.ConsumeRandomLengthString(512);
  if (in.ConsumeBool())
    dv->set_msgpack(bytes);
  else
    dv->set_json(bytes);
}

// Every answer must serialise, and an error diagnostic must have a summary.
template <class Response>
void check(const Response& resp) {
  std::string wire;
  if (!resp.SerializeToString(&wire)) std::abort();
  for (const auto& d : resp.diagnostics())
    if (d.summary().empty()) std::abort();
}

int fuzzOne(const uint8_t* data, size_t size) {
  static ProviderServer server([] { return std::make_unique<testProvider>(); });
  static RequestContexts contexts;
  static ProviderService service(server, contexts);

  FuzzedDataProvider in(data, size);
  grpc::ServerContext sc;
  const std::string type = in.ConsumeBool() ? "fuzz_thing" : in.ConsumeRandomLengthString(16);
  switch (in.ConsumeIntegralInRange(0, 8)) {
    case 0: {
      tfplugin6::ValidateResourceConfig::Request req;
      tfplugin6::ValidateResourceConfig::Response resp;
      req.set_type_name(type);
      dynamic(in, req.mutable_config());
      service.ValidateResourceConfig(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 1: {
      tfplugin6::PlanResourceChange::Request req;
      tfplugin6::PlanResourceChange::Response resp;
      req.set_type_name(type);
      dynamic(in, req.mutable_prior_state());
      dynamic(in, req.mutable_proposed_new_state());
      dynamic(in, req.mutable_config());
      service.PlanResourceChange(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 2: {
      tfplugin6::ApplyResourceChange::Request req;
      tfplugin6::ApplyResourceChange::Response resp;
      req.set_type_name(type);
      dynamic(in, req.mutable_prior_state());
      dynamic(in, req.mutable_planned_state());
      dynamic(in, req.mutable_config());
      service.ApplyResourceChange(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 3: {
      tfplugin6::ReadResource::Request req;
      tfplugin6::ReadResource::Response resp;
      req.set_type_name(type);
      dynamic(in, req.mutable_current_state());
      service.ReadResource(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 4: {
      tfplugin6::UpgradeResourceState::Request req;
      tfplugin6::UpgradeResourceState::Response resp;
      req.set_type_name(type);
      req.set_version(in.ConsumeIntegralInRange<int64_t>(-1, 1));
      req.mutable_raw_state()->set_json(in.ConsumeRandomLengthString(512));
      service.UpgradeResourceState(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 5: {
      tfplugin6::ImportResourceState::Request req;
      tfplugin6::ImportResourceState::Response resp;
      req.set_type_name(type);
      req.set_id(in.ConsumeRandomLengthString(64));
      service.ImportResourceState(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 6: {
      tfplugin6::ReadDataSource::Request req;
      tfplugin6::ReadDataSource::Response resp;
      req.set_type_name(in.ConsumeBool() ? "fuzz_things" : type);
      dynamic(in, req.mutable_config());
      service.ReadDataSource(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 7: {
      tfplugin6::ValidateDataResourceConfig::Request req;
      tfplugin6::ValidateDataResourceConfig::Response resp;
      req.set_type_name(in.ConsumeBool() ? "fuzz_things" : type);
      dynamic(in, req.mutable_config());
      service.ValidateDataResourceConfig(&sc, &req, &resp);
      check(resp);
      break;
    }
    case 8: {
      tfplugin6::ConfigureProvider::Request req;
      tfplugin6::ConfigureProvider::Response resp;
      dynamic(in, req.mutable_config());
      service.ConfigureProvider(&sc, &req, &resp);
      check(resp);
      break;
    }
  }
  return 0;
}

}  // namespace
}  // namespace framework

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return framework::fuzzOne(data, size); }
