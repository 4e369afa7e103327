// The quillbay provider: its configuration (the API key), the key check, and the lists of its
// resources and data sources.
#pragma once

#include <string>

#include "framework/resource.h"

namespace provider {

// A factory of provider objects that report the given version.
framework::ProviderFactory New(std::string version);

struct providerModel {
  types::String APIKey;
};
FRAMEWORK_MODEL(providerModel, (APIKey, "api_key"))

class apiProvider : public framework::Provider {
 public:
  explicit apiProvider(std::string version) : version(std::move(version)) {}
  void Metadata(framework::ProviderMetadataResponse& resp) override;
  void Schema(framework::SchemaResponse& resp) override;
  void Configure(const framework::ProviderConfigureRequest& req, framework::ProviderConfigureResponse& resp) override;
  std::vector<framework::ResourceFactory> Resources() override;
  std::vector<framework::DataSourceFactory> DataSources() override;

  const std::string version;
};

}  // namespace provider
