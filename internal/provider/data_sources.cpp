// The provider's data sources: read-only views of the account's servers, of a domain name's
// availability and of the sales catalogue.
#include "helpers.h"
#include "resources.h"

namespace provider {

using namespace framework;

// ===========================================================================================
// quillbay_servers
// ===========================================================================================



// ===========================================================================================
// quillbay_domain_availability
// ===========================================================================================

namespace {

struct availabilityModel {
  types::String Domain;
  types::Bool Available;
  types::String Status, Extension, Currency;
  types::Float64 RegisterPrice, RenewPrice, TransferPrice;
  types::Bool PanelOnly;
};
FRAMEWORK_MODEL(availabilityModel, (Domain, "domain"), (Available, "available"), (Status, "status"),
                (Extension, "extension"), (Currency, "currency"), (RegisterPrice, "register_price"),
                (RenewPrice, "renew_price"), (TransferPrice, "transfer_price"), (PanelOnly, "panel_only"))

class availabilityDS : public DataSource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_domain_availability";
  }

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema = framework::Schema{
        .MarkdownDescription =
            "Whether a domain name can be registered, with the price for one year. Limit of 30 checks per minute.",
        .Attributes = {
            {"domain", StringAttribute{.Required = true,
                                       .MarkdownDescription =
                                           "Domain name, such as `" + std::string(kExampleDomain) + "`."}},
            {"available", BoolAttribute{.Computed = true, .MarkdownDescription = "True when it can be registered."}},
            {"status", StringAttribute{.Computed = true,
                                       .MarkdownDescription =
                                           "`available`, `registered` or `unknown` (could not be confirmed)."}},
            {"extension", StringAttribute{.Computed = true, .MarkdownDescription = "Extension."}},
            {"currency", StringAttribute{.Computed = true, .MarkdownDescription = "Currency of the prices."}},
            {"register_price",
             Float64Attribute{.Computed = true, .MarkdownDescription = "Register price for one year."}},
            {"renew_price", Float64Attribute{.Computed = true, .MarkdownDescription = "Renew price for one year."}},
            {"transfer_price", Float64Attribute{.Computed = true, .MarkdownDescription = "Transfer price."}},
            {"panel_only", BoolAttribute{.Computed = true,
                                         .MarkdownDescription = "True when this name is handled in QuillDesk and "
                                                                "not through the API."}},
        }};
  }

  void Configure(const ConfigureRequest& req, ConfigureResponse& resp) override {
    c = clientFrom(req.ProviderData, resp.Diagnostics);
    if (!c) return;
    needPermissions(*c, resp.Diagnostics, "_domain_availability", {"domains:read"});
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    availabilityModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    // The client trims and lower-cases the name it sends; the state keeps it as configured.
    auto [a, err] = c->Availability(req.Context, m.Domain.ValueString());
    if (err) return apiError(resp.Diagnostics, "Could not check the domain", err);
    m.Available = types::Bool::Known(a.Available);
    m.Status = types::String::Known(a.Status);
    m.Extension = types::String::Known(a.Extension);
    m.Currency = types::String::Known(a.Currency);
    m.RegisterPrice = floatOrNull(a.OneYearPrice.Register);
    m.RenewPrice = floatOrNull(a.OneYearPrice.Renew);
    m.TransferPrice = floatOrNull(a.OneYearPrice.Transfer);
    m.PanelOnly = types::Bool::Known(a.PortalOnly);
    resp.State.Set(m, resp.Diagnostics);
  }

 private:
  std::shared_ptr<client::Client> c;
};

}  // namespace

std::unique_ptr<framework::DataSource> NewDomainAvailabilityDataSource() {
  return std::make_unique<availabilityDS>();
}

// ===========================================================================================
// quillbay_catalog_tlds
// ===========================================================================================



// ===========================================================================================
// quillbay_catalog_products and quillbay_catalog_product
// ===========================================================================================



}  // namespace provider
