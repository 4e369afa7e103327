// The provider's data sources: read-only views of the account's servers, of a domain name's
// availability, of the records of a DNS zone and of the sales catalogue.
#include "provider/data_sources.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "provider/dns_record_model.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"

namespace provider {

// Every data source here is a clientDataSource (helpers.h): it names its type suffix and the
// permissions its key needs, then gives its schema and its read.

// ============================================================================================
// quillbay_servers
// ============================================================================================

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

class serversDS : public clientDataSource {
 public:
  serversDS() : clientDataSource("_servers", {"vps:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "The active and suspended VPS servers of the account.",
        // clang-format off
        .Attributes = {
            {"status", StringAttribute{.Optional = true,
                                       .MarkdownDescription = "Only this status: `active` or `suspended`."}},
            {"servers",
             ListNestedAttribute{
                 .NestedAttributes =
                     {
                         {"id", StringAttribute{.Computed = true,
                                                .MarkdownDescription = "Server id, used as `server_id` (as a number) "
                                                                       "or to import."}},
                         {"name", StringAttribute{.Computed = true, .MarkdownDescription = "Name."}},
                         {"status", StringAttribute{.Computed = true, .MarkdownDescription = "Status."}},
                         {"product", StringAttribute{.Computed = true, .MarkdownDescription = "Plan name."}},
                         {"ip", StringAttribute{.Computed = true, .MarkdownDescription = "Main IP address."}},
                         {"power_state", StringAttribute{.Computed = true,
                                                         .MarkdownDescription = "Power state, from a copy up to a "
                                                                                "minute old."}},
                     },
                 .Computed = true,
                 .MarkdownDescription = "The servers, newest first."}},
        }};
    // clang-format on
    // clang-format on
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
};

}  // namespace

std::unique_ptr<framework::DataSource> NewServersDataSource() { return std::make_unique<serversDS>(); }

// ============================================================================================
// quillbay_domain_availability
// ============================================================================================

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

class availabilityDS : public clientDataSource {
 public:
  availabilityDS() : clientDataSource("_domain_availability", {"domains:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription =
            "Whether a domain name can be registered, with the price for one year. Limit of 30 checks per minute.",
        // clang-format off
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
    // clang-format on
    // clang-format on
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
};

}  // namespace

std::unique_ptr<framework::DataSource> NewDomainAvailabilityDataSource() { return std::make_unique<availabilityDS>(); }

// ============================================================================================
// quillbay_dns_records
// ============================================================================================

namespace {

struct dnsRecordItem {
  types::String ID, Name, FQDN, Type, Value;
  types::Int64 TTL, Priority;
  types::Bool ReadOnly;
};
FRAMEWORK_MODEL(dnsRecordItem, (ID, "id"), (Name, "name"), (FQDN, "fqdn"), (Type, "type"), (Value, "value"),
                (TTL, "ttl"), (Priority, "priority"), (ReadOnly, "read_only"))

struct dnsRecordsModel {
  types::String Domain, Type, Name;
  types::List<dnsRecordItem> Records;
};
FRAMEWORK_MODEL(dnsRecordsModel, (Domain, "domain"), (Type, "type"), (Name, "name"), (Records, "records"))

class dnsRecordsDS : public clientDataSource {
 public:
  dnsRecordsDS() : clientDataSource("_dns_records", {"dns:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    const std::string example(kExampleDomain);
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "The records of the DNS zone of a domain of your Quillbay account, in the API's order: "
                               "to look them up, or to import them into `quillbay_dns_record` resources.",
        // clang-format off
        .Attributes = {
            {"domain", StringAttribute{.Required = true,
                                       .Validators = {stringHostName()},
                                       .MarkdownDescription = "Domain of the zone, such as `" + example + "`."}},
            {"type", StringAttribute{.Optional = true,
                                     .MarkdownDescription = "Only records of this type, such as `MX` (letter case "
                                                            "does not matter)."}},
            {"name", StringAttribute{.Optional = true,
                                     .MarkdownDescription = "Only records of this name, written as in "
                                                            "`quillbay_dns_record`: `www`, `@` for the domain "
                                                            "itself, or the full name such as `www." + example +
                                                            ".`."}},
            {"records",
             ListNestedAttribute{
                 .NestedAttributes =
                     {
                         {"id", StringAttribute{.Computed = true,
                                                .MarkdownDescription = "Record id; `domain/id` imports the record."}},
                         {"name", StringAttribute{.Computed = true,
                                                  .MarkdownDescription = "Name relative to the domain, such as `www`; "
                                                                         "`@` for the domain itself."}},
                         {"fqdn", StringAttribute{.Computed = true,
                                                  .MarkdownDescription = "Full name, as the API writes it, such as "
                                                                         "`www." + example + ".`."}},
                         {"type", StringAttribute{.Computed = true, .MarkdownDescription = "Type, such as `A`."}},
                         {"value", StringAttribute{.Computed = true,
                                                   .MarkdownDescription = "Value, as the API writes it."}},
                         {"ttl", Int64Attribute{.Computed = true, .MarkdownDescription = "TTL in seconds."}},
                         {"priority", Int64Attribute{.Computed = true,
                                                     .MarkdownDescription = "Priority for MX and SRV; the flag for "
                                                                            "CAA."}},
                         {"read_only", BoolAttribute{.Computed = true,
                                                     .MarkdownDescription = "True for records the API does not let "
                                                                            "you change or delete (the zone's SOA and "
                                                                            "NS records); they cannot be managed "
                                                                            "with `quillbay_dns_record`."}},
                     },
                 .Computed = true,
                 .MarkdownDescription = "The records."}},
        }};
    // clang-format on
    // clang-format on
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    dnsRecordsModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    const std::string& domain = m.Domain.ValueString();
    auto [zone, err] = c->SharedDNSRecords(req.Context, domain);
    if (err) {
      if (client::IsNotFound(err))
        return resp.Diagnostics.AddAttributeError(
            framework::Path::Root("domain"), "DNS zone not found",
            "The account has no domain " + domain + ", so there is no zone to read (" + err.Text() + ").");
      return apiError(resp.Diagnostics, "Could not read the DNS zone", err);
    }
    const std::string zoneName = client::NormalName(domain);
    std::vector<dnsRecordItem> items;
    for (const auto& r : *zone) {
      if (!m.Type.IsNull() && !base::EqualFold(r.Type, m.Type.ValueString())) continue;
      if (!m.Name.IsNull() && !sameRecordName(m.Name.ValueString(), r.Name, zoneName)) continue;
      items.push_back(dnsRecordItem{
          .ID = types::String::Known(r.ID),
          .Name = types::String::Known(relativeRecordName(r.Name, zoneName)),
          .FQDN = types::String::Known(r.Name),
          .Type = types::String::Known(r.Type),
          .Value = types::String::Known(r.Value),
          .TTL = types::Int64::Known(r.TTL),
          .Priority = types::Int64::Known(r.Priority),
          .ReadOnly = types::Bool::Known(r.ReadOnly),
      });
    }
    m.Records = types::List<dnsRecordItem>::Known(std::move(items));
    resp.State.Set(m, resp.Diagnostics);
  }
};

}  // namespace

std::unique_ptr<framework::DataSource> NewDNSRecordsDataSource() { return std::make_unique<dnsRecordsDS>(); }

// ============================================================================================
// quillbay_catalog_tlds
// ============================================================================================

namespace {

struct tldItem {
  types::String Extension, Currency;
  types::Map<types::Float64> Register, Renew, Transfer;
  types::Bool DNSManagement, TransferCodeRequired;
};
FRAMEWORK_MODEL(tldItem, (Extension, "extension"), (Currency, "currency"), (Register, "register"), (Renew, "renew"),
                (Transfer, "transfer"), (DNSManagement, "dns_management"),
                (TransferCodeRequired, "transfer_code_required"))

struct catalogTLDsModel {
  types::String Extension, Currency;
  types::List<tldItem> TLDs;
};
FRAMEWORK_MODEL(catalogTLDsModel, (Extension, "extension"), (Currency, "currency"), (TLDs, "tlds"))

}  // namespace

types::Map<types::Float64> floatMap(const std::map<std::string, double>& in) {
  std::map<std::string, types::Float64> out;
  for (const auto& [years, price] : in) out.emplace(years, types::Float64::Known(price));
  return types::Map<types::Float64>::Known(std::move(out));
}

namespace {

class catalogTLDsDS : public clientDataSource {
 public:
  catalogTLDsDS() : clientDataSource("_catalog_tlds", {"catalog:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    auto priceByYears = [](const std::string& word) -> Attribute {
      return MapAttribute{.ElementType = Type::Number(),
                          .Computed = true,
                          .MarkdownDescription = word + " price by number of years (`\"1\"`, `\"2\"`...)."};
    };
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "The domain extensions sold by Quillbay, with the register, renew and transfer prices.",
        // clang-format off
        .Attributes = {
            {"extension", StringAttribute{.Optional = true,
                                          .MarkdownDescription = "Only this extension, such as `" +
                                                                 std::string(kExampleExtension) + "`."}},
            {"currency", StringAttribute{.Optional = true,
                                         .MarkdownDescription = "Currency code of the prices. Default: the account "
                                                                "currency."}},
            {"tlds", ListNestedAttribute{
                         .NestedAttributes =
                             {
                                 {"extension", StringAttribute{.Computed = true, .MarkdownDescription = "Extension."}},
                                 {"currency", StringAttribute{.Computed = true, .MarkdownDescription = "Currency."}},
                                 {"register", priceByYears("Register")},
                                 {"renew", priceByYears("Renew")},
                                 {"transfer", priceByYears("Transfer")},
                                 {"dns_management",
                                  BoolAttribute{.Computed = true, .MarkdownDescription = "DNS management available."}},
                                 {"transfer_code_required",
                                  BoolAttribute{.Computed = true,
                                                .MarkdownDescription = "A transfer needs the EPP code."}},
                             },
                         .Computed = true,
                         .MarkdownDescription = "The extensions."}},
        }};
    // clang-format on
    // clang-format on
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    catalogTLDsModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;

    // Users write "com" as often as ".com"; the API only knows the dotted form. Case and blanks
    // are the API's business, so they go as written.
    std::string extension = m.Extension.ValueString();
    if (!extension.empty() && extension.front() != '.') extension.insert(0, 1, '.');

    auto [tlds, err] = c->TLDs(req.Context, extension, m.Currency.ValueString());
    if (err) return apiError(resp.Diagnostics, "Could not list the extensions", err);

    // A stable order across runs, whatever order the API pages in; std::string compares bytes as
    // unsigned, so non-ASCII extensions come after the ASCII ones.
    std::sort(tlds.begin(), tlds.end(),
              [](const client::TLD& a, const client::TLD& b) { return a.Extension < b.Extension; });

    std::vector<tldItem> items;
    items.reserve(tlds.size());
    for (const auto& t : tlds) {
      items.push_back(tldItem{
          .Extension = types::String::Known(t.Extension),
          .Currency = types::String::Known(t.Currency),
          .Register = floatMap(t.Register),
          .Renew = floatMap(t.Renew),
          .Transfer = floatMap(t.Transfer),
          .DNSManagement = types::Bool::Known(t.Features.DNSManagement),
          .TransferCodeRequired = types::Bool::Known(t.Features.TransferCodeRequired),
      });
    }
    m.TLDs = types::List<tldItem>::Known(std::move(items));
    resp.State.Set(m, resp.Diagnostics);
  }
};

}  // namespace

std::unique_ptr<framework::DataSource> NewCatalogTLDsDataSource() { return std::make_unique<catalogTLDsDS>(); }

// ============================================================================================
// The billing cycles, shown alike by quillbay_catalog_products and quillbay_catalog_product
// ============================================================================================

types::List<priceModel> prices(const std::vector<client::Price>& in) {
  std::vector<priceModel> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    out.push_back(priceModel{
        .BillingCycle = types::String::Known(p.BillingCycle),
        .Months = p.Months > 0 ? types::Int64::Known(p.Months) : types::Int64::Null(),
        .Price = types::Float64::Known(p.Price),
        .SetupFee = types::Float64::Known(p.SetupFee),
    });
  }
  return types::List<priceModel>::Known(std::move(out));
}

namespace {

// The attributes of one billing cycle, shown alike by both product data sources.
AttributeList priceAttributes() {
  return {
      {"billing_cycle", StringAttribute{.Computed = true, .MarkdownDescription = "Billing cycle, such as `monthly`."}},
      {"months", Int64Attribute{.Computed = true, .MarkdownDescription = "Months in the cycle, when known."}},
      {"price", Float64Attribute{.Computed = true, .MarkdownDescription = "Price of the cycle."}},
      {"setup_fee", Float64Attribute{.Computed = true, .MarkdownDescription = "Setup fee."}},
  };
}

}  // namespace

// ============================================================================================
// quillbay_catalog_products
// ============================================================================================

namespace {

struct productItem {
  types::Int64 ID;
  types::String Name, Kind;
  types::Int64 GroupID;
  types::String GroupName, Currency;
  types::Bool Purchasable;
  types::List<priceModel> Prices;
};
FRAMEWORK_MODEL(productItem, (ID, "id"), (Name, "name"), (Kind, "kind"), (GroupID, "group_id"),
                (GroupName, "group_name"), (Currency, "currency"), (Purchasable, "purchasable"), (Prices, "prices"))

struct catalogProductsModel {
  types::String Kind, Currency;
  types::List<productItem> Products;
};
FRAMEWORK_MODEL(catalogProductsModel, (Kind, "kind"), (Currency, "currency"), (Products, "products"))

class catalogProductsDS : public clientDataSource {
 public:
  catalogProductsDS() : clientDataSource("_catalog_products", {"catalog:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "The Quillbay products for sale, with the price of each billing cycle.",
        // clang-format off
        .Attributes = {
            {"kind", StringAttribute{.Optional = true,
                                     .MarkdownDescription = "Only this kind: `vps`, `dedicated`, `hosting`, "
                                                            "`reseller_hosting`, `radio`, `ai_plan`, `extra` or "
                                                            "`other`."}},
            {"currency", StringAttribute{.Optional = true,
                                         .MarkdownDescription = "Currency code of the prices, such as `MZN`. Default: "
                                                                "the account currency."}},
            {"products",
             ListNestedAttribute{
                 .NestedAttributes =
                     {
                         {"id", Int64Attribute{.Computed = true,
                                               .MarkdownDescription = "Product id, used as `product_id`."}},
                         {"name", StringAttribute{.Computed = true, .MarkdownDescription = "Name."}},
                         {"kind", StringAttribute{.Computed = true, .MarkdownDescription = "Kind."}},
                         {"group_id", Int64Attribute{.Computed = true, .MarkdownDescription = "Group id."}},
                         {"group_name", StringAttribute{.Computed = true, .MarkdownDescription = "Group name."}},
                         {"currency", StringAttribute{.Computed = true, .MarkdownDescription = "Currency."}},
                         {"purchasable", BoolAttribute{.Computed = true,
                                                       .MarkdownDescription = "Whether it can be bought through the "
                                                                              "API."}},
                         {"prices", ListNestedAttribute{.NestedAttributes = priceAttributes(),
                                                        .Computed = true,
                                                        .MarkdownDescription = "Price of each billing cycle."}},
                     },
                 .Computed = true,
                 .MarkdownDescription = "The products."}},
        }};
    // clang-format on
    // clang-format on
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    catalogProductsModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;

    auto [products, err] = c->Products(req.Context, m.Currency.ValueString());
    if (err) return apiError(resp.Diagnostics, "Could not list the products", err);

    // The kind is filtered here, exactly, rather than by the API, so that the result does not
    // depend on how the API reads an unknown or differently written kind.
    const std::string& kind = m.Kind.ValueString();
    std::vector<productItem> items;
    for (const auto& p : products) {
      if (!kind.empty() && p.Kind != kind) continue;
      items.push_back(productItem{
          .ID = types::Int64::Known(p.ID),
          .Name = types::String::Known(p.Name),
          .Kind = types::String::Known(p.Kind),
          .GroupID = types::Int64::Known(p.Group.ID),
          .GroupName = types::String::Known(p.Group.Name),
          .Currency = types::String::Known(p.Currency),
          .Purchasable = types::Bool::Known(p.Purchasable),
          .Prices = prices(p.Prices),
      });
    }
    m.Products = types::List<productItem>::Known(std::move(items));
    resp.State.Set(m, resp.Diagnostics);
  }
};

}  // namespace

std::unique_ptr<framework::DataSource> NewCatalogProductsDataSource() { return std::make_unique<catalogProductsDS>(); }

// ============================================================================================
// quillbay_catalog_product
// ============================================================================================

namespace {

struct choiceItem {
  types::Int64 ID;
  types::String Name;
};
FRAMEWORK_MODEL(choiceItem, (ID, "id"), (Name, "name"))

struct optionItem {
  types::Int64 ID;
  types::String Name;
  types::Int64 DefaultChoiceID;
  types::List<choiceItem> Choices;
};
FRAMEWORK_MODEL(optionItem, (ID, "id"), (Name, "name"), (DefaultChoiceID, "default_choice_id"), (Choices, "choices"))

struct catalogProductModel {
  types::Int64 ID;
  types::String Currency, Name, Kind, GroupName;
  types::Bool Purchasable;
  types::String NotPurchasableReason;
  types::List<priceModel> BillingCycles;
  types::List<optionItem> ConfigOptions;
};
FRAMEWORK_MODEL(catalogProductModel, (ID, "id"), (Currency, "currency"), (Name, "name"), (Kind, "kind"),
                (GroupName, "group_name"), (Purchasable, "purchasable"),
                (NotPurchasableReason, "not_purchasable_reason"), (BillingCycles, "billing_cycles"),
                (ConfigOptions, "config_options"))

class catalogProductDS : public clientDataSource {
 public:
  catalogProductDS() : clientDataSource("_catalog_product", {"catalog:read"}) {}

  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "One Quillbay product with its billing cycles and the options the buyer picks "
                               "(operating system, data center and others).",
        // clang-format off
        .Attributes = {
            {"id", Int64Attribute{.Required = true, .MarkdownDescription = "Product id."}},
            {"currency", StringAttribute{.Optional = true,
                                         .MarkdownDescription = "Currency code of the prices. Default: the account "
                                                                "currency."}},
            {"name", StringAttribute{.Computed = true, .MarkdownDescription = "Name."}},
            {"kind", StringAttribute{.Computed = true, .MarkdownDescription = "Kind."}},
            {"group_name", StringAttribute{.Computed = true, .MarkdownDescription = "Group name."}},
            {"purchasable",
             BoolAttribute{.Computed = true, .MarkdownDescription = "Whether it can be bought through the API."}},
            {"not_purchasable_reason",
             StringAttribute{.Computed = true,
                             .MarkdownDescription = "Why it cannot be bought through the API, when it cannot."}},
            {"billing_cycles", ListNestedAttribute{.NestedAttributes = priceAttributes(),
                                                   .Computed = true,
                                                   .MarkdownDescription = "Billing cycles with a price."}},
            {"config_options",
             ListNestedAttribute{
                 .NestedAttributes =
                     {
                         {"id", Int64Attribute{.Computed = true, .MarkdownDescription = "Option id."}},
                         {"name", StringAttribute{.Computed = true, .MarkdownDescription = "Option name."}},
                         {"default_choice_id",
                          Int64Attribute{.Computed = true,
                                         .MarkdownDescription = "Choice used when the option is left out."}},
                         {"choices",
                          ListNestedAttribute{
                              .NestedAttributes =
                                  {
                                      {"id", Int64Attribute{.Computed = true, .MarkdownDescription = "Choice id."}},
                                      {"name",
                                       StringAttribute{.Computed = true, .MarkdownDescription = "Choice name."}},
                                  },
                              .Computed = true,
                              .MarkdownDescription = "Choices."}},
                     },
                 .Computed = true,
                 .MarkdownDescription = "Options, used in `config_options` as `{ \"option id\" = choice id }`."}},
        }};
    // clang-format on
    // clang-format on
  }

  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    catalogProductModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;

    auto [p, err] = c->Product(req.Context, m.ID.ValueInt64(), m.Currency.ValueString());
    if (err) return apiError(resp.Diagnostics, "Could not read the product", err);

    m.Name = types::String::Known(p.Name);
    m.Kind = types::String::Known(p.Kind);
    m.GroupName = types::String::Known(p.Group.Name);
    m.Purchasable = types::Bool::Known(p.Purchasable);
    m.NotPurchasableReason = strOrNull(p.NotPurchasableReason);
    m.BillingCycles = prices(p.BillingCycles);

    std::vector<optionItem> options;
    options.reserve(p.ConfigOptions.size());
    for (const auto& o : p.ConfigOptions) {
      std::vector<choiceItem> choices;
      choices.reserve(o.Choices.size());
      for (const auto& ch : o.Choices)
        choices.push_back(choiceItem{.ID = types::Int64::Known(ch.ID), .Name = types::String::Known(ch.Name)});
      options.push_back(optionItem{
          .ID = types::Int64::Known(o.ID),
          .Name = types::String::Known(o.Name),
          .DefaultChoiceID = types::Int64::Known(o.DefaultChoiceID),
          .Choices = types::List<choiceItem>::Known(std::move(choices)),
      });
    }
    m.ConfigOptions = types::List<optionItem>::Known(std::move(options));
    // id and currency stay as configured: they are the question asked. A null currency means the
    // account's, whatever code the answer names.
    resp.State.Set(m, resp.Diagnostics);
  }
};

}  // namespace

std::unique_ptr<framework::DataSource> NewCatalogProductDataSource() { return std::make_unique<catalogProductDS>(); }

}  // namespace provider
