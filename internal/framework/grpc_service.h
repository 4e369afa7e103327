// The gRPC services of the plugin.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "framework/codec.h"
#include "framework/server.h"
#include "health.grpc.pb.h"
#include "plugin.grpc.pb.h"
#include "tfplugin6.grpc.pb.h"

namespace framework {

// The contexts of the requests in flight. StopProvider ends them all (later requests get fresh
// ones); a request the client cancels ends its own.
class RequestContexts {
 public:
  // Declared before the services and the server in Serve, so it is destroyed after them and
  // outlives the calls that use it.
  RequestContexts();
  ~RequestContexts();

  // Keeps a reference to its owner, so the RequestContexts must outlive every Scope made from it.
  class Scope {
   public:
    Scope(RequestContexts& owner, grpc::ServerContext* sc);
    ~Scope();
    // The reference points into this Scope, so it must not be kept after the Scope ends; copy the
    // context if longer use is needed.
    const base::Context& ctx() const { return ctx_; }

   private:
    RequestContexts& owner_;
    uint64_t id_;
    base::Context ctx_ = base::Context::Background();
  };

  void StopAll() EXCLUDES(mu_);
  // Waits until no request is in flight.
  void WaitIdle() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  void startWatcher() REQUIRES(mu_);
  void watch() EXCLUDES(mu_);
  base::Mutex mu_;
  base::CondVar cv_;
  base::CondVar idle_;
  base::Context::WithCancelResult generation_ GUARDED_BY(mu_);
  struct Entry {
    grpc::ServerContext* sc;
    std::function<void()> cancel;
  };
  std::map<uint64_t, Entry> inflight_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread watcher_ GUARDED_BY(mu_);
};

class ProviderService final : public tfplugin6::Provider::Service {
 public:
  ProviderService(ProviderServer& server, RequestContexts& contexts) : server_(server), contexts_(contexts) {}

  grpc::Status GetMetadata(grpc::ServerContext*, const tfplugin6::Metadata::Request*,
                           tfplugin6::Metadata::Response*) override;
  grpc::Status GetProviderSchema(grpc::ServerContext*, const tfplugin6::GetProviderSchema::Request*,
                                 tfplugin6::GetProviderSchema::Response*) override;
  grpc::Status GetResourceIdentitySchemas(grpc::ServerContext*, const tfplugin6::GetResourceIdentitySchemas::Request*,
                                          tfplugin6::GetResourceIdentitySchemas::Response*) override;
  grpc::Status GetFunctions(grpc::ServerContext*, const tfplugin6::GetFunctions::Request*,
                            tfplugin6::GetFunctions::Response*) override;
  grpc::Status ValidateProviderConfig(grpc::ServerContext*, const tfplugin6::ValidateProviderConfig::Request*,
                                      tfplugin6::ValidateProviderConfig::Response*) override;
  grpc::Status ValidateResourceConfig(grpc::ServerContext*, const tfplugin6::ValidateResourceConfig::Request*,
                                      tfplugin6::ValidateResourceConfig::Response*) override;
  grpc::Status ValidateDataResourceConfig(grpc::ServerContext*, const tfplugin6::ValidateDataResourceConfig::Request*,
                                          tfplugin6::ValidateDataResourceConfig::Response*) override;
  grpc::Status UpgradeResourceState(grpc::ServerContext*, const tfplugin6::UpgradeResourceState::Request*,
                                    tfplugin6::UpgradeResourceState::Response*) override;
  grpc::Status ConfigureProvider(grpc::ServerContext*, const tfplugin6::ConfigureProvider::Request*,
                                 tfplugin6::ConfigureProvider::Response*) override;
  grpc::Status ReadResource(grpc::ServerContext*, const tfplugin6::ReadResource::Request*,
                            tfplugin6::ReadResource::Response*) override;
  grpc::Status PlanResourceChange(grpc::ServerContext*, const tfplugin6::PlanResourceChange::Request*,
                                  tfplugin6::PlanResourceChange::Response*) override;
  grpc::Status ApplyResourceChange(grpc::ServerContext*, const tfplugin6::ApplyResourceChange::Request*,
                                   tfplugin6::ApplyResourceChange::Response*) override;
  grpc::Status ImportResourceState(grpc::ServerContext*, const tfplugin6::ImportResourceState::Request*,
                                   tfplugin6::ImportResourceState::Response*) override;
  grpc::Status ReadDataSource(grpc::ServerContext*, const tfplugin6::ReadDataSource::Request*,
                              tfplugin6::ReadDataSource::Response*) override;
  // This service holds no Lifecycle, so a stop ends requests but does not by itself wake Serve;
  // the process goes on until RequestShutdown is called.
  grpc::Status StopProvider(grpc::ServerContext*, const tfplugin6::StopProvider::Request*,
                            tfplugin6::StopProvider::Response*) override;

  // The methods of newer clients (Terraform 1.12 and later), in grpc_newer_clients.cpp.
  grpc::Status UpgradeResourceIdentity(grpc::ServerContext*, const tfplugin6::UpgradeResourceIdentity::Request*,
                                       tfplugin6::UpgradeResourceIdentity::Response*) override;
  grpc::Status GenerateResourceConfig(grpc::ServerContext*, const tfplugin6::GenerateResourceConfig::Request*,
                                      tfplugin6::GenerateResourceConfig::Response*) override;
  grpc::Status ListResource(grpc::ServerContext*, const tfplugin6::ListResource::Request*,
                            grpc::ServerWriter<tfplugin6::ListResource::Event>*) override;
  grpc::Status ValidateListResourceConfig(grpc::ServerContext*, const tfplugin6::ValidateListResourceConfig::Request*,
                                          tfplugin6::ValidateListResourceConfig::Response*) override;
  grpc::Status ValidateStateStoreConfig(grpc::ServerContext*, const tfplugin6::ValidateStateStore::Request*,
                                        tfplugin6::ValidateStateStore::Response*) override;
  grpc::Status ConfigureStateStore(grpc::ServerContext*, const tfplugin6::ConfigureStateStore::Request*,
                                   tfplugin6::ConfigureStateStore::Response*) override;
  grpc::Status ReadStateBytes(grpc::ServerContext*, const tfplugin6::ReadStateBytes::Request*,
                              grpc::ServerWriter<tfplugin6::ReadStateBytes::Response>*) override;
  grpc::Status WriteStateBytes(grpc::ServerContext*, grpc::ServerReader<tfplugin6::WriteStateBytes::RequestChunk>*,
                               tfplugin6::WriteStateBytes::Response*) override;
  grpc::Status LockState(grpc::ServerContext*, const tfplugin6::LockState::Request*,
                         tfplugin6::LockState::Response*) override;
  grpc::Status UnlockState(grpc::ServerContext*, const tfplugin6::UnlockState::Request*,
                           tfplugin6::UnlockState::Response*) override;
  grpc::Status GetStates(grpc::ServerContext*, const tfplugin6::GetStates::Request*,
                         tfplugin6::GetStates::Response*) override;
  grpc::Status DeleteState(grpc::ServerContext*, const tfplugin6::DeleteState::Request*,
                           tfplugin6::DeleteState::Response*) override;
  grpc::Status PlanAction(grpc::ServerContext*, const tfplugin6::PlanAction::Request*,
                          tfplugin6::PlanAction::Response*) override;
  grpc::Status InvokeAction(grpc::ServerContext*, const tfplugin6::InvokeAction::Request*,
                            grpc::ServerWriter<tfplugin6::InvokeAction::Event>*) override;
  grpc::Status ValidateActionConfig(grpc::ServerContext*, const tfplugin6::ValidateActionConfig::Request*,
                                    tfplugin6::ValidateActionConfig::Response*) override;

 private:
  ProviderServer& server_;
  RequestContexts& contexts_;
};

// Signals the end of serving to the main thread and to the long-lived streams.
class Lifecycle {
 public:
  void RequestShutdown() EXCLUDES(mu_);
  // Waits until shutdown is requested, or until d passes; true when requested.
  bool WaitFor(std::chrono::milliseconds d) EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  bool ShuttingDown() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool shutdown_ GUARDED_BY(mu_) = false;
};

// Shares its Lifecycle with Serve, whose main thread waits on the same object.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(Lifecycle& life) : life_(life) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override;

 private:
  Lifecycle& life_;
};

// A synchronous streaming handler occupies its thread until it returns, so it needs the Lifecycle
// to learn that serving is over.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(Lifecycle& life) : life_(life) {}
  grpc::Status StreamStdio(grpc::ServerContext*, const plugin::Empty*, grpc::ServerWriter<plugin::StdioData>*) override;

 private:
  Lifecycle& life_;
};

// Has no Lifecycle; a stream still open at the end is cancelled when the deadline of the server's
// Shutdown passes.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>*) override;
};

// The health check of go-plugin's client (its Ping): the whole server ("") and the service
// "plugin" serve while the process lives. gRPC's own health service would do the same at the
// cost of a callback queue and its threads in every plugin process.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::health::v1::HealthCheckResponse*) override;
};

// Conversions, exposed for tests.
void ToProto(const Diagnostics& diags, google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);
void ToProto(const Schema& schema, tfplugin6::Schema* out);
void ToProto(const Path& path, tfplugin6::AttributePath* out);
// Decodes a DynamicValue (msgpack, else JSON, else null), taking its values from the budget of its
// request (codec.h), which all the values of one request share. On failure adds an error naming
// what.
bool FromProto(const tfplugin6::DynamicValue& dv, const Type& type, const char* what, Value& out, Diagnostics& diags,
               DecodeBudget& budget);

}  // namespace framework
