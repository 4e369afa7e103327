/*
 * Configures the provider and lists what it offers. The factory makes provider objects that carry
 * a version, which goes into the metadata and the client's identification string. Configure
 * settles on one API key, from the configuration or the environment, and rejects it early if it is
 * unknown, missing or holds a control character. Only a key that passes the client's own check
 * leads to a client being handed on to resources and data sources; each failure returns with an
 * error and leaves both data fields unset.
 */
#include "provider/provider.h"

#include <cstdlib>

#include "provider/helpers.h"
#include "provider/resources.h"

namespace provider {

framework::ProviderFactory New(std::string version) {
  // The version is captured by value, so the factory can outlive this call and be run repeatedly,
  // giving a separate provider object each time.
  return [version] { return std::make_unique<apiProvider>(version); };
}

void apiProvider::Metadata(framework::ProviderMetadataResponse& resp) {
  // Resource type names start with this prefix; the DNS record resource, for one, adds
  // "_dns_record" to it.
  resp.TypeName = std::string(kTypeName);
  resp.Version = version;
}

// The attribute name must match the one bound to APIKey in the model and the path used by the
// errors in Configure. It is optional so that a configuration without it still reaches the
// environment fallback there.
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

  // Unknown is not null: the value may depend on something not applied yet. Stopping before the
  // environment is read keeps a key found there from silently standing in for it.
  if (config.APIKey.IsUnknown()) {
    resp.Diagnostics.AddAttributeError(framework::Path::Root("api_key"), "Unknown API key",
                                       "The API key must be known when the plan is made. Set it directly or use the "
                                       "QUILLBAY_API_KEY environment variable.");
    return;
  }

  const char* fromEnv = std::getenv("QUILLBAY_API_KEY");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string key = fromEnv ? fromEnv : "";
  // The configuration wins over the environment, but an empty string counts as not set: api_key =
  // "" with the variable at "k1" gives "k1".
  if (!config.APIKey.IsNull() && !config.APIKey.ValueString().empty()) key = config.APIKey.ValueString();

  if (key.empty()) {
    resp.Diagnostics.AddAttributeError(framework::Path::Root("api_key"), "Missing API key",
                                       "Set api_key in the provider block or the QUILLBAY_API_KEY environment "
                                       "variable. Create a key in QuillDesk (" +
                                           portalURL() + ").");
    return;
  }

  // A key read with file() keeps the file's last line break. No key holds one, and no request may
  // carry it in a header, so it is named here instead of failing the key check without a word on
  // what to fix. The key itself is not changed.
  if (std::string what = controlCharacterIn(key); !what.empty()) {
    // Must stay the same test as the one that chose the key, or the message blames the wrong
    // source. The key is not empty here, so false means it came from the environment.
    const bool configured = !config.APIKey.IsNull() && !config.APIKey.ValueString().empty();
    const std::string detail =
        "The API key " + std::string(configured ? "set in api_key" : "in the QUILLBAY_API_KEY environment variable") +
        " holds " + what + ", which no API key has, so it was not sent. " +
        (configured ? "A key read from a file usually ends with the file's line break: write api_key = "
                      "trimspace(file(\"...\")), or remove the character from the value."
                    : "Set the variable to the key alone; a key read from a file usually ends with the file's line "
                      "break, which $(cat file) leaves out.") +
        " The provider uses the key exactly as it is given.";
    // Not tied to api_key: Terraform would show the line of the configuration, key and all.
    resp.Diagnostics.AddError("API key with a control character", detail);
    return;
  }

  std::shared_ptr<client::Client> c =
      client::New(std::string(settings::kAPIBaseURL), key, "terraform-provider-quillbay/" + version);
  // Checked before the client is published, so a refused key stops here instead of in each
  // resource.
  auto [token, err] = c->CheckKey(req.Context);
  if (err) {
    keyError(resp.Diagnostics, err);
    return;
  }
  // Both fields share ownership of one client, so resources and data sources work through the same
  // object.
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
  // Compiled in only with the macro, which also governs the test data source below.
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
