// The schema of quillbay_vps, as data: one entry an attribute, with its flags, plan modifiers,
// validators and description.
#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/resource_vps.h"
#include "provider/vps_model.h"

namespace provider {

framework::Schema vpsSchema() {
  const std::string sandbox = "`" + sandboxPrefix() + "`";
  // clang-format off
  return framework::Schema{
      .MarkdownDescription =
          "A Quillbay VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, or `server_id` to "
          "manage a server you already have. Destroying only removes it from the state: the API cannot cancel "
          "services, use QuillDesk for that. With a " +
          sandbox + " key the purchase is simulated and nothing is created.",
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "Server id (the same as its service id). A purchase accepted before "
                                                        "its server is known is kept as `pending-` and the purchase's "
                                                        "action id until a refresh finds the server."}},
          {"server_id", Int64Attribute{.Optional = true,
                                       .Computed = true,
                                       // Only a configured server_id replaces: a purchase still on its way
                                       // has none yet, and a change of its settings must not buy again.
                                       .PlanModifiers = {keepPriorWhenUnknown(), replaceOnConfiguredChange()},
                                       .MarkdownDescription = "Id of a server you already have. Set it to manage "
                                                              "that server instead of buying one."}},
          {"product_id", Int64Attribute{.Optional = true,
                                        .PlanModifiers = {std::make_shared<lockedInt64>()},
                                        .MarkdownDescription = "Catalog product to buy (see the "
                                                               "`quillbay_catalog_products` data source, `kind = "
                                                               "\"vps\"`)."}},
          {"billing_cycle",
           StringAttribute{.Optional = true,
                           .PlanModifiers = {std::make_shared<lockedString>()},
                           .Validators = {stringOneOf(
                               {"monthly", "quarterly", "semi_annually", "annually", "biennially", "triennially"})},
                           .MarkdownDescription = "Billing cycle of the purchase: `monthly`, `quarterly`, "
                                                  "`semi_annually`, `annually`, `biennially` or `triennially`."}},
          {"config_options",
           MapAttribute{.ElementType = framework::Int64Type(),
                        .Optional = true,
                        .PlanModifiers = {std::make_shared<lockedMap>()},
                        .MarkdownDescription = "Choices of the purchase, as `{ \"option id\" = choice id }` (see the "
                                               "`quillbay_catalog_product` data source). Options left out get the "
                                               "first choice."}},
          {"promo_code", StringAttribute{.Optional = true,
                                         .PlanModifiers = {std::make_shared<lockedString>()},
                                         .MarkdownDescription = "Promo code for the purchase."}},
          {"power_state", StringAttribute{.Optional = true,
                                          .Computed = true,
                                          .PlanModifiers = {keepPriorWhenUnknown()},
                                          .Validators = {stringOneOf({"running", "stopped"})},
                                          .MarkdownDescription = "Wanted power state: `running` or `stopped`. When "
                                                                 "not set, it is only read."}},
          {"timezone", StringAttribute{.Optional = true,
                                       .Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Time zone of the server, such as `UTC`. The list is in "
                                                              "the API (`GET /v1/servers/{id}/timezone`)."}},
          {"reverse_dns", MapAttribute{.ElementType = Type::String(),
                                       .Optional = true,
                                       .MarkdownDescription = "Reverse DNS name of each IP of the server, as `{ \"ip\" "
                                                              "= \"hostname\" }`. Only the IPs listed here are "
                                                              "managed. An empty name goes back to the default one."}},
          {"wait_minutes", Int64Attribute{.Optional = true,
                                          .Computed = true,
                                          .Default = staticDefault(kVPSDefaultWaitMinutes),
                                          .MarkdownDescription = "How long to wait for a new server to be ready and "
                                                                 "for power actions to finish. Default 30."}},
          {"name", StringAttribute{.Computed = true,
                                   .PlanModifiers = {keepPriorWhenUnknown()},
                                   .MarkdownDescription = "Server name."}},
          {"status", StringAttribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Service status, such as `active` or `suspended`."}},
          {"product", StringAttribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription = "Plan name."}},
          {"ip", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "Main IP address."}},
          {"additional_ips", ListAttribute{.ElementType = Type::String(),
                                           .Computed = true,
                                           .PlanModifiers = {keepPriorWhenUnknown()},
                                           .MarkdownDescription = "Other IP addresses."}},
          {"operating_system", StringAttribute{.Computed = true,
                                               .PlanModifiers = {keepPriorWhenUnknown()},
                                               .MarkdownDescription = "Operating system and version."}},
          {"location", StringAttribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Data center."}},
          {"vcpu", Int64Attribute{.Computed = true,
                                  .PlanModifiers = {keepPriorWhenUnknown()},
                                  .MarkdownDescription = "Virtual CPUs."}},
          {"ram_gb", Int64Attribute{.Computed = true,
                                    .PlanModifiers = {keepPriorWhenUnknown()},
                                    .MarkdownDescription = "Memory in GB."}},
          {"disk_gb", Int64Attribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Disk in GB."}},
          {"next_due_date", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Next renewal date."}},
          {"order_id", Int64Attribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription = "Order of the purchase (only when bought by Terraform)."}},
          {"invoice_id",
           Int64Attribute{.Computed = true,
                          .PlanModifiers = {keepPriorWhenUnknown()},
                          .MarkdownDescription = "Invoice of the purchase (only when bought by Terraform)."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .MarkdownDescription = "True when the purchase was simulated (" + sandbox +
                                                             " key): no server exists."}},
      }};
  // clang-format on
}

}  // namespace provider
