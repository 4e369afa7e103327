// The methods that Terraform 1.12 and later may call and 1.11 never does. This provider declares no
// resource identities, list resources, state stores or actions, and leaves the generation of
// configuration to Terraform (its capability generate_resource_config stays false). Each method
// answers as a provider does that has none of the kind; the reason stands beside each.
//
// Only GetResourceIdentitySchemas is called by every newer client, on every schema load: it
// answers OK and empty (grpc_service.cpp). The others are called only for what the schema declares,
// so a call to one is a client's mistake, and the answer is an error that names what was asked for,
// as terraform-plugin-go's server answers when its provider implements none of the kind (ListResource
// alone fails as Unimplemented there, and here), and never an empty success that a client could
// take for a result.
#include "framework/grpc_service.h"

namespace framework {

namespace {

template <class Response>
grpc::Status refuse(Response* resp, const std::string& summary, const std::string& detail) {
  Diagnostics d;
  d.AddError(summary, detail);
  ToProto(d, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

template <class Response>
grpc::Status noSuchType(Response* resp, const std::string& kind, const std::string& type) {
  Diagnostics d;
  UnknownType(d, kind, type);
  ToProto(d, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

}  // namespace

// Called only for a stored identity whose version differs from the resource's identity schema, and
// this provider declares none, so any identity it is asked to upgrade is not its own. An empty
// success would hand Terraform a null identity for a type without an identity schema.
grpc::Status ProviderService::UpgradeResourceIdentity(grpc::ServerContext*,
                                                      const tfplugin6::UpgradeResourceIdentity::Request* req,
                                                      tfplugin6::UpgradeResourceIdentity::Response* resp) {
  if (!server_.FindResource(req->type_name())) return noSuchType(resp, "resource", req->type_name());
  return refuse(
      resp, "Resource identity not supported",
      "This provider keeps no identity for resources of type \"" + req->type_name() + "\", so it has none to upgrade.");
}

// Terraform asks for generated configuration only when the provider announces
// generate_resource_config; without it Terraform derives the configuration from the state itself.
grpc::Status ProviderService::GenerateResourceConfig(grpc::ServerContext*,
                                                     const tfplugin6::GenerateResourceConfig::Request* req,
                                                     tfplugin6::GenerateResourceConfig::Response* resp) {
  if (!server_.FindResource(req->type_name())) return noSuchType(resp, "resource", req->type_name());
  return refuse(resp, "Configuration generation not supported",
                "This provider leaves the configuration of resources of type \"" + req->type_name() +
                    "\" for Terraform to generate from their state.");
}

// terraform-plugin-go answers Unimplemented when its provider has no list resources (and Terraform
// reports the method as unsupported); its other methods of the kind answer with a diagnostic.
grpc::Status ProviderService::ListResource(grpc::ServerContext*, const tfplugin6::ListResource::Request*,
                                           grpc::ServerWriter<tfplugin6::ListResource::Event>*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this provider has no list resources");
}

grpc::Status ProviderService::ValidateListResourceConfig(grpc::ServerContext*,
                                                         const tfplugin6::ValidateListResourceConfig::Request* req,
                                                         tfplugin6::ValidateListResourceConfig::Response* resp) {
  return noSuchType(resp, "list resource", req->type_name());
}

// The state store methods: each answers the error, the streaming read in its one chunk.
grpc::Status ProviderService::ValidateStateStoreConfig(grpc::ServerContext*,
                                                       const tfplugin6::ValidateStateStore::Request* req,
                                                       tfplugin6::ValidateStateStore::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

grpc::Status ProviderService::ConfigureStateStore(grpc::ServerContext*,
                                                  const tfplugin6::ConfigureStateStore::Request* req,
                                                  tfplugin6::ConfigureStateStore::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

grpc::Status ProviderService::ReadStateBytes(grpc::ServerContext*, const tfplugin6::ReadStateBytes::Request* req,
                                             grpc::ServerWriter<tfplugin6::ReadStateBytes::Response>* writer) {
  tfplugin6::ReadStateBytes::Response chunk;
  noSuchType(&chunk, "state store", req->type_name());
  writer->Write(chunk);
  return grpc::Status::OK;
}

// The type is in the first chunk's meta; the rest of the state is not read, only refused.
grpc::Status ProviderService::WriteStateBytes(grpc::ServerContext*,
                                              grpc::ServerReader<tfplugin6::WriteStateBytes::RequestChunk>* reader,
                                              tfplugin6::WriteStateBytes::Response* resp) {
  tfplugin6::WriteStateBytes::RequestChunk first;
  reader->Read(&first);
  return noSuchType(resp, "state store", first.meta().type_name());
}

grpc::Status ProviderService::LockState(grpc::ServerContext*, const tfplugin6::LockState::Request* req,
                                        tfplugin6::LockState::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

grpc::Status ProviderService::UnlockState(grpc::ServerContext*, const tfplugin6::UnlockState::Request* req,
                                          tfplugin6::UnlockState::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

grpc::Status ProviderService::GetStates(grpc::ServerContext*, const tfplugin6::GetStates::Request* req,
                                        tfplugin6::GetStates::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

grpc::Status ProviderService::DeleteState(grpc::ServerContext*, const tfplugin6::DeleteState::Request* req,
                                          tfplugin6::DeleteState::Response* resp) {
  return noSuchType(resp, "state store", req->type_name());
}

// The action methods: each answers the error, the streaming invocation in its completed event.
grpc::Status ProviderService::PlanAction(grpc::ServerContext*, const tfplugin6::PlanAction::Request* req,
                                         tfplugin6::PlanAction::Response* resp) {
  return noSuchType(resp, "action", req->action_type());
}

grpc::Status ProviderService::InvokeAction(grpc::ServerContext*, const tfplugin6::InvokeAction::Request* req,
                                           grpc::ServerWriter<tfplugin6::InvokeAction::Event>* writer) {
  tfplugin6::InvokeAction::Event event;
  noSuchType(event.mutable_completed(), "action", req->action_type());
  writer->Write(event);
  return grpc::Status::OK;
}

grpc::Status ProviderService::ValidateActionConfig(grpc::ServerContext*,
                                                   const tfplugin6::ValidateActionConfig::Request* req,
                                                   tfplugin6::ValidateActionConfig::Response* resp) {
  return noSuchType(resp, "action", req->type_name());
}

}  // namespace framework
