#include "provider/provider.h"

#include <cstdlib>

#include "provider/helpers.h"
#include "provider/resources.h"

namespace provider {

framework::ProviderFactory New(std::string version) {
  return [version] { return std::make_unique<apiProvider>(version); };
}

void apiProvider::Metadata(framework::ProviderMetadataResponse& resp) {
  resp.TypeName = std::string(kTypeName);
  resp.Version = version;
}

void apiProvider::Schema(framework::SchemaResponse& resp) {
  using framework::missingAttribute;
  using framework::StringAttribute;
  // clang-format off
  resp.Schema = framework::Schema{
      .MarkdownDescription = "Manage Quillbay VPS servers, domains and DNS records through the Quillbay API. "
                             "Documentation: " +
                             std::string(settings::kDocsURL),
      .Attributes =
          {
              {"api_key", StringAttribute{.Optional = true,
                                          .Sensitive = true,
                                          .MarkdownDescription = "API key (`" + sandboxPrefix() + "...` or `" +
                                                                 std::string(settings::kProductionKeyPrefix) +
                                                                 "...`). When not set, the provider reads the "
                                                                 "`QUILLBAY_API_KEY` environment variable. Create "
                                                                 "keys in QuillDesk."}},
          },
  };
  // clang-format on
}

void apiProvider::Configure(const framework::ProviderConfigureRequest& req,
                            framework::ProviderConfigureResponse& resp) {
  providerModel config;
  if (!req.Config.Get(config, resp.Diagnostics)) return;

  if (config.APIKey.IsUnknown()) {
    resp.Diagnostics.AddAttributeError(framework::Path::Root("api_key"), "Unknown API key",
                                       "The API key must be known when the plan is made. Set it directly or use the "
                                       "QUILLBAY_API_KEY environment variable.");
    return;
  }

  const char* fromEnv = std::getenv("QUILLBAY_API_KEY");
  std::string key = fromEnv ? fromEnv : "";
  if (!config.APIKey.IsNull() && !config.APIKey.ValueString().empty()) key = config.APIKey.ValueString();

  if (key.empty()) {
    resp.Diagnostics.AddAttributeError(framework::Path::Root("api_key"), "Missing API key",
                                       "Set api_key in the provider block or the QUILLBAY_API_KEY environment "
                                       "variable. Create a key in QuillDesk (" +
                                           portalURL() + ").");
    return;
  }

  std::shared_ptr<client::Client> c =
      client::New(std::string(settings::kAPIBaseURL), key, "terraform-provider-quillbay/" + version);
  auto [token, err] = c->CheckKey(req.Context);
  if (err) {
    keyError(resp.Diagnostics, err);
    return;
  }
  resp.ResourceData = c;
  resp.DataSourceData = c;
}

std::vector<framework::ResourceFactory> apiProvider::Resources() {
  std::vector<framework::ResourceFactory> list = {
      NewVPSResource,
      NewDomainResource,
      NewDNSRecordResource,
  };
#ifdef QUILLBAY_TEST_RESOURCES
  list.push_back(NewTestResource);
#endif
  return list;
}

std::vector<framework::DataSourceFactory> apiProvider::DataSources() {
  std::vector<framework::DataSourceFactory> list = {
      NewCatalogProductsDataSource,    NewCatalogProductDataSource, NewCatalogTLDsDataSource,
      NewDomainAvailabilityDataSource, NewServersDataSource,        NewDNSRecordsDataSource,
  };
#ifdef QUILLBAY_TEST_RESOURCES
  list.push_back(NewTestDataSource);
#endif
  return list;
}

}  // namespace provider
