// An exception out of a provider's operation, through the gRPC service methods: the request is
// answered with an error diagnostic that names the operation and what was thrown, and with no
// state, never with a failed call (which gRPC would make "Unexpected error in RPC handling").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "framework/codec.h"
#include "framework/grpc_service.h"

namespace framework {
namespace {

using testing::HasSubstr;

// Every operation throws, as a library under it might.
class throwingResource : public Resource, public ResourceWithModifyPlan, public ResourceWithImportState {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_thing";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema = framework::Schema{.Attributes = {{"id", StringAttribute{.Computed = true}}}};
  }
  void ModifyPlan(const ModifyPlanRequest&, ModifyPlanResponse&) override { throw std::out_of_range("stoi"); }
  void Create(const CreateRequest&, CreateResponse&) override { throw std::length_error("field value too large"); }
  void Read(const ReadRequest&, ReadResponse&) override { throw std::runtime_error("read broke"); }
  void Update(const UpdateRequest&, UpdateResponse&) override {}
  void Delete(const DeleteRequest&, DeleteResponse&) override { throw 42; }
  void ImportState(const ImportStateRequest&, ImportStateResponse&) override { throw std::bad_alloc(); }
};

class throwingProvider : public Provider {
 public:
  void Metadata(ProviderMetadataResponse& resp) override { resp.TypeName = "boom"; }
  void Schema(SchemaResponse&) override {}
  void Configure(const ProviderConfigureRequest&, ProviderConfigureResponse&) override {
    throw std::runtime_error("configure broke");
  }
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<throwingResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override { return {}; }
};

// The diagnostics of an answer, as "severity summary: detail", one a line.
std::string text(const google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>& diags) {
  std::string out;
  for (const auto& d : diags)
    out += std::string(d.severity() == tfplugin6::Diagnostic::ERROR ? "error " : "warning ") + d.summary() + ": " +
           d.detail() + "\n";
  return out;
}

TEST(Thrown, AnExceptionOfAnOperationIsAnErrorDiagnosticOfItsRequest) {
  ProviderServer server{[] { return std::make_unique<throwingProvider>(); }};
  RequestContexts contexts;
  ProviderService service{server, contexts};
  const Type type = server.FindResource("boom_thing")->type;
  const std::string null = "\xc0", config = EncodeMsgpack(Value::NullObject(type), type);
  const std::string object = EncodeMsgpack(Value::Object({Value::String("t-1")}), type);

  // Each case makes one request and hands back its status, its diagnostics and whether it holds a state.
  struct Answer {
    grpc::Status status;
    std::string diagnostics;
    bool state = false;
  };
  auto apply = [&](grpc::ServerContext* sc, const std::string& prior, const std::string& planned) {
    tfplugin6::ApplyResourceChange::Request req;
    tfplugin6::ApplyResourceChange::Response resp;
    req.set_type_name("boom_thing");
    req.mutable_prior_state()->set_msgpack(prior);
    req.mutable_planned_state()->set_msgpack(planned);
    req.mutable_config()->set_msgpack(config);
    auto status = service.ApplyResourceChange(sc, &req, &resp);
    return Answer{status, text(resp.diagnostics()), resp.has_new_state()};
  };
  struct Case {
    std::string name, detail;
    std::function<Answer(grpc::ServerContext*)> call;
  } cases[] = {
      {"ConfigureProvider", "The provider's ConfigureProvider stopped on an unexpected error: configure broke.",
       [&](grpc::ServerContext* sc) {
         tfplugin6::ConfigureProvider::Request req;
         tfplugin6::ConfigureProvider::Response resp;
         req.mutable_config()->set_msgpack("\x80");
         auto status = service.ConfigureProvider(sc, &req, &resp);
         return Answer{status, text(resp.diagnostics())};
       }},
      {"PlanResourceChange", "The provider's PlanResourceChange of boom_thing stopped on an unexpected error: stoi.",
       [&](grpc::ServerContext* sc) {
         tfplugin6::PlanResourceChange::Request req;
         tfplugin6::PlanResourceChange::Response resp;
         req.set_type_name("boom_thing");
         req.mutable_prior_state()->set_msgpack(null);
         req.mutable_proposed_new_state()->set_msgpack(object);
         req.mutable_config()->set_msgpack(config);
         auto status = service.PlanResourceChange(sc, &req, &resp);
         return Answer{status, text(resp.diagnostics()), resp.has_planned_state()};
       }},
      {"ApplyCreate",
       "The provider's ApplyResourceChange of boom_thing stopped on an unexpected error: field value too large. This "
       "is a bug in the provider; please report it. Whatever the apply made before it stopped is not in the state",
       [&](grpc::ServerContext* sc) { return apply(sc, null, object); }},
      {"ApplyDelete",
       "The provider's ApplyResourceChange of boom_thing stopped on an unexpected error: an exception of an unknown "
       "type.",
       [&](grpc::ServerContext* sc) { return apply(sc, object, null); }},
      {"ReadResource", "The provider's ReadResource of boom_thing stopped on an unexpected error: read broke.",
       [&](grpc::ServerContext* sc) {
         tfplugin6::ReadResource::Request req;
         tfplugin6::ReadResource::Response resp;
         req.set_type_name("boom_thing");
         req.mutable_current_state()->set_msgpack(object);
         auto status = service.ReadResource(sc, &req, &resp);
         return Answer{status, text(resp.diagnostics()), resp.has_new_state()};
       }},
      {"ImportResourceState",
       "The provider's ImportResourceState of boom_thing stopped on an unexpected error: std::bad_alloc.",
       [&](grpc::ServerContext* sc) {
         tfplugin6::ImportResourceState::Request req;
         tfplugin6::ImportResourceState::Response resp;
         req.set_type_name("boom_thing");
         req.set_id("t-1");
         auto status = service.ImportResourceState(sc, &req, &resp);
         return Answer{status, text(resp.diagnostics()), resp.imported_resources_size() > 0};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    grpc::ServerContext sc;
    Answer a = tc.call(&sc);
    EXPECT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_THAT(a.diagnostics, testing::StartsWith("error Unexpected error in the provider: " + tc.detail));
    // One diagnostic: nothing of the answer the operation had begun.
    EXPECT_EQ(std::count(a.diagnostics.begin(), a.diagnostics.end(), '\n'), 1) << a.diagnostics;
    // Without a state, Terraform keeps what it held (nothing, for a create).
    EXPECT_FALSE(a.state);
  }
}

}  // namespace
}  // namespace framework
