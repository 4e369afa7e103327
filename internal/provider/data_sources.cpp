// The provider's data sources: read-only views of the account's servers, of a domain name's
// availability and of the sales catalogue.
#include "helpers.h"
#include "resources.h"

namespace provider {

using namespace framework;

// ===========================================================================================
// quillbay_servers
// ===========================================================================================

namespace {

struct serverItem {
  types::String ID, Name, Status, Product, IP, PowerState;
};
FRAMEWORK_MODEL(serverItem, (ID, "id"), (Name, "name"), (Status, "status"), (Product, "product"), (IP, "ip"),
                (PowerState, "power_state"))

struct serversModel {
  types::String Status;
  types::List<serverItem> Servers;
};
FRAMEWORK_MODEL(serversModel, (Status, "status"), (Servers, "servers"))

class serversDS : public DataSource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_servers";
  }

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema = framework::Schema{
        .Description = "The active and suspended VPS servers of the account.",
        .Attributes = {
            {"status", StringAttribute{.Optional = true, .Description = "Only this status: `active` or `suspended`."}},
            {"servers",
             ListNestedAttribute{
                 .NestedAttributes =
                     {
                         {"id", StringAttribute{.Computed = true,
                                                .Description = "Server id, used as `server_id` (as a number) or to "
                                                               "import."}},
                         {"name", StringAttribute{.Computed = true, .Description = "Name."}},
                         {"status", StringAttribute{.Computed = true, .Description = "Status."}},
                         {"product", StringAttribute{.Computed = true, .Description = "Plan name."}},
                         {"ip", StringAttribute{.Computed = true, .Description = "Main IP address."}},
                         {"power_state", StringAttribute{.Computed = true,
                                                         .Description = "Power state, from a copy up to a minute "
                                                                        "old."}},
                     },
                 .Computed = true,
                 .Description = "The servers, newest first."}},
        }};
  }

  void Configure(const ConfigureRequest& req, ConfigureResponse& resp) override {
    auto cl = clientFrom(req.ProviderData, resp.Diagnostics);
    if (!cl) return;
    c = cl;
    needPermissions(*c, resp.Diagnostics, "_servers", {"vps:read"});
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    serversModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    auto [servers, err] = c->Servers(req.Context, m.Status.ValueString());
    if (err) return apiError(resp.Diagnostics, "Could not list the servers", err);
    // The API's order is the documented one (newest first): kept as it came, page after page.
    std::vector<serverItem> items;
    items.reserve(servers.size());
    for (const auto& s : servers) {
      items.push_back(serverItem{
          .ID = types::String::Known(std::to_string(s.ID)),
          .Name = types::String::Known(s.Name),
          .Status = types::String::Known(s.Status),
          .Product = types::String::Known(s.Product),
          .IP = types::String::Known(s.IP),
          .PowerState = types::String::Known(s.PowerState),
      });
    }
    m.Servers = types::List<serverItem>::Known(std::move(items));
    resp.State.Set(m, resp.Diagnostics);
  }

 private:
  std::shared_ptr<client::Client> c;
};

}  // namespace

std::unique_ptr<framework::DataSource> NewServersDataSource() { return std::make_unique<serversDS>(); }




// ===========================================================================================
// quillbay_domain_availability
// ===========================================================================================



// ===========================================================================================
// quillbay_catalog_tlds
// ===========================================================================================



// ===========================================================================================
// quillbay_catalog_products and quillbay_catalog_product
// ===========================================================================================



}  // namespace provider
