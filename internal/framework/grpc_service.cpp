#include "framework/grpc_service.h"

#include "base/utf8.h"
#include "framework/codec.h"

namespace framework {

// ---- request contexts ----

RequestContexts::RequestContexts() : generation_(base::Context::WithCancel(base::Context::Background())) {}

// A std::thread destroyed while still joinable terminates the process, so the watcher has to be
// joined before the members go. An earlier Close makes this one return at its first check.
RequestContexts::~RequestContexts() { Close(); }

// Started with the first request that has a context: the processes that Terraform starts only
// for schemas and validation never need it.
void RequestContexts::startWatcher() {
  watcher_ = std::thread([this] {
    try {
      watch();
    } catch (...) {
      // Nothing may end the process from here. Requests are still ended by StopProvider and by
      // their own end; only a cancellation by the client goes unnoticed from now on.
    }
  });
}

void RequestContexts::Close() {
  std::thread watcher;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    watcher = std::move(watcher_);
  }
  cv_.NotifyAll();
  if (watcher.joinable()) watcher.join();
}

RequestContexts::Scope::Scope(RequestContexts& owner, grpc::ServerContext* sc) : owner_(owner) {
  base::MutexLock lock(owner_.mu_);
  if (!owner_.watcher_.joinable() && !owner_.closed_) owner_.startWatcher();
  auto child = base::Context::WithCancel(owner_.generation_.ctx);
  ctx_ = child.ctx;
  id_ = owner_.next_++;
  owner_.inflight_.emplace(id_, Entry{sc, child.cancel});
  // The watcher sleeps without a timeout only when nothing is in flight; otherwise it looks
  // again on its own within 50 ms.
  if (owner_.inflight_.size() == 1) owner_.cv_.NotifyAll();
}

RequestContexts::Scope::~Scope() {
  std::function<void()> cancel;
  {
    base::MutexLock lock(owner_.mu_);
    auto it = owner_.inflight_.find(id_);
    if (it != owner_.inflight_.end()) {
      cancel = std::move(it->second.cancel);
      owner_.inflight_.erase(it);
    }
    if (owner_.inflight_.empty()) owner_.idle_.NotifyAll();
  }
  if (cancel) cancel();
}

void RequestContexts::WaitIdle() {
  base::MutexLock lock(mu_);
  while (!inflight_.empty()) idle_.Wait(mu_);
}

void RequestContexts::StopAll() {
  std::function<void()> cancel;
  {
    base::MutexLock lock(mu_);
    cancel = generation_.cancel;
    generation_ = base::Context::WithCancel(base::Context::Background());
  }
  cancel();
}

// The sync gRPC API has no cancellation callback, so a watcher looks at the requests in flight.
void RequestContexts::watch() {
  base::MutexLock lock(mu_);
  while (!closed_) {
    if (inflight_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    std::vector<std::function<void()>> cancels;
    for (auto& [id, e] : inflight_)
      if (e.sc->IsCancelled()) cancels.push_back(e.cancel);
    if (!cancels.empty()) {
      lock.Unlock();
      for (auto& c : cancels) {
        try {
          c();
        } catch (...) {
          // The request's context has ended all the same; only what it ran on its end has not.
        }
      }
      lock.Lock();
    }
    cv_.WaitFor(mu_, std::chrono::milliseconds(50));
  }
}

// ---- conversions ----

// Texts of diagnostics are protocol strings, which must be UTF-8: the client refuses a whole
// answer that holds anything else. A diagnostic may quote bytes of the request (an attribute
// name, a map key, a text that is no number); bytes that are not UTF-8 become U+FFFD.
using base::ValidUTF8;

// Keeps the order of the steps, so a["k"][0] becomes the attribute name a, the string key k and
// the integer key 0.
void ToProto(const Path& path, tfplugin6::AttributePath* out) {
  for (const auto& s : path.steps()) {
    auto* step = out->add_steps();
    switch (s.index()) {
      case 0: step->set_attribute_name(ValidUTF8(std::get<0>(s))); break;
      case 1: step->set_element_key_string(ValidUTF8(std::get<1>(s).first)); break;
      case 2: step->set_element_key_int(std::get<2>(s)); break;
    }
  }
}

void ToProto(const Diagnostics& diags, google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  for (const auto& d : diags) {
    auto* pd = out->Add();
    // Whatever is not an Error goes out as a warning.
    pd->set_severity(d.severity == Severity::Error ? tfplugin6::Diagnostic::ERROR : tfplugin6::Diagnostic::WARNING);
    pd->set_summary(ValidUTF8(d.summary));
    pd->set_detail(ValidUTF8(d.detail));
    // mutable_attribute() would create the field, so it is called just for a path with steps; a
    // diagnostic without one concerns no particular attribute.
    if (d.path && !d.path->empty()) ToProto(*d.path, pd->mutable_attribute());
  }
}

// Calls itself for nested lists, so nesting of any depth is written out. A ListNested attribute
// must have Nested set.
static void attributesToProto(const AttributeList& attrs,
                              google::protobuf::RepeatedPtrField<tfplugin6::Schema::Attribute>* out) {
  for (const auto& [name, a] : attrs) {
    auto* pa = out->Add();
    pa->set_name(name);
    // An attribute carries either a nested type or a plain type, not both.
    if (a.Kind == AttributeKind::ListNested) {
      auto* obj = pa->mutable_nested_type();
      obj->set_nesting(tfplugin6::Schema::Object::LIST);
      attributesToProto(*a.Nested, obj->mutable_attributes());
    } else {
      pa->set_type(a.ValueType().JSON());
    }
    if (!a.MarkdownDescription.empty()) {
      pa->set_description(a.MarkdownDescription);
      pa->set_description_kind(tfplugin6::MARKDOWN);
    } else {
      // The description kind keeps its protocol default here, which is plain text.
      pa->set_description(a.Description);
    }
    pa->set_required(a.Required);
    pa->set_optional(a.Optional);
    pa->set_computed(a.Computed);
    pa->set_sensitive(a.Sensitive);
  }
}

void ToProto(const Schema& schema, tfplugin6::Schema* out) {
  out->set_version(schema.Version);
  auto* block = out->mutable_block();
  if (!schema.MarkdownDescription.empty()) {
    block->set_description(schema.MarkdownDescription);
    block->set_description_kind(tfplugin6::MARKDOWN);
  } else {
    block->set_description(schema.Description);
  }
  attributesToProto(schema.Attributes, block->mutable_attributes());
}

bool FromProto(const tfplugin6::DynamicValue& dv, const Type& type, const char* what, Value& out, Diagnostics& diags,
               DecodeBudget& budget) {
  std::string err;
  bool ok = true;
  if (!dv.msgpack().empty()) {
    ok = DecodeMsgpack(dv.msgpack(), type, out, err, budget);
  } else if (!dv.json().empty()) {
    ok = DecodeJSON(dv.json(), type, out, err, budget);
  } else {
    out = Value::Null();
  }
  if (!ok) {
    diags.AddError("Invalid request from Terraform",
                   std::string("The ") + what + " sent to the provider could not be read: " + err + ".");
    out = Value::Null();
  }
  return ok;
}

// The type must be the one whose schema was announced for this resource or data source, since the
// client decodes the bytes by that schema.
static void toDynamic(const Value& v, const Type& t, tfplugin6::DynamicValue* out) {
  EncodeMsgpack(v, t, *out->mutable_msgpack());
}

// The first flag asks Terraform to plan destroys as well, so PlanResourceChange also receives a
// null proposed state. The second lets Terraform skip GetProviderSchema when it already has the
// schema cached. Both discovery calls send them, as a client may start with either.
static void capabilities(tfplugin6::ServerCapabilities* c) {
  c->set_plan_destroy(true);
  c->set_get_provider_schema_optional(true);
}

// ---- provider service ----

// Runs the body of a handler. Errors are values, but should an exception come out of an operation
// all the same, the request ends with an error diagnostic that names the operation and says what
// was thrown, not with the failed call that gRPC makes of it ("Unexpected error in RPC handling"),
// which tells the user nothing and drops every diagnostic of the answer. The answer is built
// again from nothing: a state left out with an error keeps what Terraform held before.
template <class Response, class Body>
static grpc::Status shielded(const char* operation, const std::string& typeName, Response* resp, Body&& body) {
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of an unknown type";
  }
  resp->Clear();
  std::string detail = std::string("The provider's ") + operation + (typeName.empty() ? "" : " of " + typeName) +
                       " stopped on an unexpected error: " + what +
                       ". This is a bug in the provider; please report it.";
  if (std::string_view(operation) == "ApplyResourceChange")
    detail +=
        " Whatever the apply made before it stopped is not in the state: look at what this resource manages "
        "before you apply again, so that nothing is made twice.";
  Diagnostics d;
  d.AddError("Unexpected error in the provider", detail);
  ToProto(d, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderService::GetMetadata(grpc::ServerContext*, const tfplugin6::Metadata::Request*,
                                          tfplugin6::Metadata::Response* resp) {
  return shielded("GetMetadata", "", resp, [&] {
    capabilities(resp->mutable_server_capabilities());
    ToProto(server_.SchemaDiagnostics(), resp->mutable_diagnostics());
    for (const auto& r : server_.Resources()) resp->add_resources()->set_type_name(r.name);
    for (const auto& d : server_.DataSources()) resp->add_data_sources()->set_type_name(d.name);
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::GetProviderSchema(grpc::ServerContext*, const tfplugin6::GetProviderSchema::Request*,
                                                tfplugin6::GetProviderSchema::Response* resp) {
  return shielded("GetProviderSchema", "", resp, [&] {
    ToProto(server_.ProviderSchema(), resp->mutable_provider());
    auto* rs = resp->mutable_resource_schemas();
    for (const auto& r : server_.Resources()) ToProto(r.schema, &(*rs)[r.name]);
    auto* ds = resp->mutable_data_source_schemas();
    for (const auto& d : server_.DataSources()) ToProto(d.schema, &(*ds)[d.name]);
    ToProto(server_.SchemaDiagnostics(), resp->mutable_diagnostics());
    capabilities(resp->mutable_server_capabilities());
    return grpc::Status::OK;
  });
}

// Terraform 1.12 and later call this after every GetProviderSchema and fail the whole schema load,
// so every command, on an error diagnostic or a failed call. No identities: OK, with an empty map
// and no diagnostics (the schema's own diagnostics are GetProviderSchema's to report).
grpc::Status ProviderService::GetResourceIdentitySchemas(grpc::ServerContext*,
                                                         const tfplugin6::GetResourceIdentitySchemas::Request*,
                                                         tfplugin6::GetResourceIdentitySchemas::Response*) {
  return grpc::Status::OK;
}

grpc::Status ProviderService::GetFunctions(grpc::ServerContext*, const tfplugin6::GetFunctions::Request*,
                                           tfplugin6::GetFunctions::Response*) {
  return grpc::Status::OK;
}

grpc::Status ProviderService::ValidateProviderConfig(grpc::ServerContext*,
                                                     const tfplugin6::ValidateProviderConfig::Request* req,
                                                     tfplugin6::ValidateProviderConfig::Response* resp) {
  return shielded("ValidateProviderConfig", "", resp, [&] {
    Diagnostics d;
    DecodeBudget budget;
    Value config;
    if (FromProto(req->config(), server_.ProviderType(), "provider configuration", config, d, budget))
      d.Append(server_.ValidateProviderConfig(config));
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ConfigureProvider(grpc::ServerContext* sc,
                                                const tfplugin6::ConfigureProvider::Request* req,
                                                tfplugin6::ConfigureProvider::Response* resp) {
  return shielded("ConfigureProvider", "", resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    Diagnostics d;
    DecodeBudget budget;
    Value config;
    if (FromProto(req->config(), server_.ProviderType(), "provider configuration", config, d, budget))
      d.Append(server_.ConfigureProvider(scope.ctx(), req->terraform_version(), config));
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ValidateResourceConfig(grpc::ServerContext*,
                                                     const tfplugin6::ValidateResourceConfig::Request* req,
                                                     tfplugin6::ValidateResourceConfig::Response* resp) {
  return shielded("ValidateResourceConfig", req->type_name(), resp, [&] {
    Diagnostics d;
    DecodeBudget budget;
    if (auto* rt = server_.FindResource(req->type_name())) {
      Value config;
      if (FromProto(req->config(), rt->type, "configuration", config, d, budget))
        d.Append(server_.ValidateResourceConfig(req->type_name(), config));
    } else {
      d.Append(server_.ValidateResourceConfig(req->type_name(), Value()));
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ValidateDataResourceConfig(grpc::ServerContext*,
                                                         const tfplugin6::ValidateDataResourceConfig::Request* req,
                                                         tfplugin6::ValidateDataResourceConfig::Response* resp) {
  return shielded("ValidateDataResourceConfig", req->type_name(), resp, [&] {
    Diagnostics d;
    DecodeBudget budget;
    if (auto* dt = server_.FindDataSource(req->type_name())) {
      Value config;
      if (FromProto(req->config(), dt->type, "configuration", config, d, budget))
        d.Append(server_.ValidateDataResourceConfig(req->type_name(), config));
    } else {
      d.Append(server_.ValidateDataResourceConfig(req->type_name(), Value()));
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::UpgradeResourceState(grpc::ServerContext*,
                                                   const tfplugin6::UpgradeResourceState::Request* req,
                                                   tfplugin6::UpgradeResourceState::Response* resp) {
  return shielded("UpgradeResourceState", req->type_name(), resp, [&] {
    StateResult r = server_.UpgradeResourceState(req->type_name(), req->version(), req->raw_state().json());
    if (!r.diags.HasError())
      if (auto* rt = server_.FindResource(req->type_name()))
        toDynamic(r.state, rt->type, resp->mutable_upgraded_state());
    ToProto(r.diags, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ReadResource(grpc::ServerContext* sc, const tfplugin6::ReadResource::Request* req,
                                           tfplugin6::ReadResource::Response* resp) {
  return shielded("ReadResource", req->type_name(), resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    const auto* rt = server_.FindResource(req->type_name());
    Diagnostics d;
    DecodeBudget budget;
    if (!rt) {
      d.Append(server_.ReadResource(scope.ctx(), req->type_name(), Value()).diags);
    } else {
      Value current;
      if (FromProto(req->current_state(), rt->type, "current state", current, d, budget)) {
        StateResult r = server_.ReadResource(scope.ctx(), req->type_name(), current, req->private_());
        d.Append(r.diags);
        toDynamic(r.state, rt->type, resp->mutable_new_state());
        resp->set_private_(r.privateState);
      }
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::PlanResourceChange(grpc::ServerContext* sc,
                                                 const tfplugin6::PlanResourceChange::Request* req,
                                                 tfplugin6::PlanResourceChange::Response* resp) {
  return shielded("PlanResourceChange", req->type_name(), resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    const auto* rt = server_.FindResource(req->type_name());
    Diagnostics d;
    DecodeBudget budget;
    if (!rt) {
      d.Append(server_.PlanResourceChange(scope.ctx(), req->type_name(), Value(), Value(), Value()).diags);
    } else {
      Value prior, proposed, config;
      if (FromProto(req->prior_state(), rt->type, "prior state", prior, d, budget) &&
          FromProto(req->proposed_new_state(), rt->type, "proposed new state", proposed, d, budget) &&
          FromProto(req->config(), rt->type, "configuration", config, d, budget)) {
        PlanResult r =
            server_.PlanResourceChange(scope.ctx(), req->type_name(), prior, proposed, config, req->prior_private());
        d.Append(r.diags);
        if (!r.diags.HasError()) {
          toDynamic(r.planned, rt->type, resp->mutable_planned_state());
          for (const auto& p : r.requiresReplace) ToProto(p, resp->add_requires_replace());
        }
        resp->set_planned_private(r.plannedPrivate);
      }
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ApplyResourceChange(grpc::ServerContext* sc,
                                                  const tfplugin6::ApplyResourceChange::Request* req,
                                                  tfplugin6::ApplyResourceChange::Response* resp) {
  return shielded("ApplyResourceChange", req->type_name(), resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    const auto* rt = server_.FindResource(req->type_name());
    Diagnostics d;
    DecodeBudget budget;
    if (!rt) {
      d.Append(server_.ApplyResourceChange(scope.ctx(), req->type_name(), Value(), Value(), Value()).diags);
    } else {
      Value prior, planned, config;
      if (FromProto(req->prior_state(), rt->type, "prior state", prior, d, budget) &&
          FromProto(req->planned_state(), rt->type, "planned state", planned, d, budget) &&
          FromProto(req->config(), rt->type, "configuration", config, d, budget)) {
        StateResult r =
            server_.ApplyResourceChange(scope.ctx(), req->type_name(), prior, planned, config, req->planned_private());
        d.Append(r.diags);
        toDynamic(r.state, rt->type, resp->mutable_new_state());
        if (!r.state.IsNull()) resp->set_private_(r.privateState);
      }
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ImportResourceState(grpc::ServerContext* sc,
                                                  const tfplugin6::ImportResourceState::Request* req,
                                                  tfplugin6::ImportResourceState::Response* resp) {
  return shielded("ImportResourceState", req->type_name(), resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    StateResult r = server_.ImportResourceState(scope.ctx(), req->type_name(), req->id());
    if (!r.diags.HasError()) {
      const auto* rt = server_.FindResource(req->type_name());
      auto* imported = resp->add_imported_resources();
      imported->set_type_name(req->type_name());
      toDynamic(r.state, rt->type, imported->mutable_state());
    }
    ToProto(r.diags, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::ReadDataSource(grpc::ServerContext* sc, const tfplugin6::ReadDataSource::Request* req,
                                             tfplugin6::ReadDataSource::Response* resp) {
  return shielded("ReadDataSource", req->type_name(), resp, [&] {
    RequestContexts::Scope scope(contexts_, sc);
    const auto* dt = server_.FindDataSource(req->type_name());
    Diagnostics d;
    DecodeBudget budget;
    if (!dt) {
      d.Append(server_.ReadDataSource(scope.ctx(), req->type_name(), Value()).diags);
    } else {
      Value config;
      if (FromProto(req->config(), dt->type, "configuration", config, d, budget)) {
        StateResult r = server_.ReadDataSource(scope.ctx(), req->type_name(), config);
        d.Append(r.diags);
        if (!r.diags.HasError()) toDynamic(r.state, dt->type, resp->mutable_state());
      }
    }
    ToProto(d, resp->mutable_diagnostics());
    return grpc::Status::OK;
  });
}

grpc::Status ProviderService::StopProvider(grpc::ServerContext*, const tfplugin6::StopProvider::Request*,
                                           tfplugin6::StopProvider::Response*) {
  contexts_.StopAll();
  return grpc::Status::OK;
}

// ---- go-plugin services ----

void Lifecycle::RequestShutdown() {
  {
    base::MutexLock lock(mu_);
    shutdown_ = true;
  }
  cv_.NotifyAll();
}

bool Lifecycle::WaitFor(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(mu_);
  while (!shutdown_)
    if (!cv_.WaitUntil(mu_, until)) return shutdown_;
  return true;
}

void Lifecycle::Wait() {
  base::MutexLock lock(mu_);
  while (!shutdown_) cv_.Wait(mu_);
}

bool Lifecycle::ShuttingDown() {
  base::MutexLock lock(mu_);
  return shutdown_;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) {
  // The server is stopped from the main thread once this answer is on its way.
  life_.RequestShutdown();
  return grpc::Status::OK;
}

// WaitFor serves as the sleep of the loop: a shutdown ends it immediately, while a cancellation by
// the client is noticed within about 100 ms.
grpc::Status StdioService::StreamStdio(grpc::ServerContext* sc, const plugin::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>*) {
  // Nothing is ever written to stdout or stderr through this stream; it stays open so that the
  // client does not log a closed stream, and ends with the plugin.
  while (!sc->IsCancelled() && !life_.WaitFor(std::chrono::milliseconds(100))) {
  }
  return grpc::Status::OK;
}

grpc::Status BrokerService::StartStream(grpc::ServerContext*,
                                        grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  // This provider brokers no connections; read until the client or the server ends the stream.
  plugin::ConnInfo info;
  // Read returns false once the stream has ended; messages that arrive before that are discarded.
  while (stream->Read(&info)) {
  }
  return grpc::Status::OK;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::health::v1::HealthCheckResponse* resp) {
  if (!req->service().empty() && req->service() != "plugin")
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
  return grpc::Status::OK;
}

}  // namespace framework
