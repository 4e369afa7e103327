// The schema of quillbay_domain, as data: one entry an attribute, with its flags, plan modifiers,
// validators and description.
#include "provider/domain_model.h"
#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/resource_domain.h"

namespace provider {

framework::Schema domainSchema() {
  const std::string sandbox = "`" + sandboxPrefix() + "`";
  // clang-format off
  return framework::Schema{
      .MarkdownDescription =
          "A domain of your Quillbay account. If the domain is not in the account yet, it is registered with "
          "credit; if it already is, it is only managed (nothing is bought). Destroying only removes it from the "
          "state: domains are not deleted through the API. With a " +
          sandbox + " key the registration is simulated.",
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .PlanModifiers = {keepPriorWhenUnknown()},
                                 .MarkdownDescription = "The domain name."}},
          {"domain", StringAttribute{.Required = true,
                                     .PlanModifiers = {replaceOnChange()},
                                     .Validators = {stringHostName()},
                                     .MarkdownDescription =
                                         "Domain name, such as `" + std::string(kExampleDomain) + "`."}},
          {"years", Int64Attribute{.Optional = true,
                                   .Computed = true,
                                   .Default = staticDefault(kDomainDefaultYears),
                                   .MarkdownDescription = "Years to register, from 1 to 10. Only used when "
                                                          "registering; renewals are not made by Terraform."}},
          {"promo_code", StringAttribute{.Optional = true,
                                         .MarkdownDescription = "Promo code, only used when registering."}},
          {"nameservers", ListAttribute{.ElementType = Type::String(),
                                        .Optional = true,
                                        .Computed = true,
                                        .PlanModifiers = {keepPriorWhenUnknown()},
                                        .MarkdownDescription =
                                            "From 2 to 5 nameservers, which the API checks: the provider sends the "
                                            "list as it is. When not set, they are only read."}},
          {"locked", BoolAttribute{.Optional = true,
                                   .Computed = true,
                                   .PlanModifiers = {keepPriorWhenUnknown()},
                                   .MarkdownDescription = "Transfer lock. When not set, it is only read."}},
          {"auto_renew", BoolAttribute{.Optional = true,
                                       .Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription =
                                           "Whether renewal invoices are issued. When not set, it is only read."}},
          {"wait_minutes", Int64Attribute{.Optional = true,
                                          .Computed = true,
                                          .Default = staticDefault(kDomainDefaultWaitMinutes),
                                          .MarkdownDescription = "How long to wait for a new registration to "
                                                                 "show in the account. Default 15."}},
          {"domain_id", Int64Attribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Numeric id of the domain."}},
          {"status", StringAttribute{.Computed = true,
                                     .PlanModifiers = {keepPriorWhenUnknown()},
                                     .MarkdownDescription = "Status, such as `active` or `pending_registration`."}},
          {"registered_at", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Registration date."}},
          {"expires_at", StringAttribute{.Computed = true,
                                         .PlanModifiers = {keepPriorWhenUnknown()},
                                         .MarkdownDescription = "Expiry date."}},
          {"next_due_date", StringAttribute{.Computed = true,
                                            .PlanModifiers = {keepPriorWhenUnknown()},
                                            .MarkdownDescription = "Next renewal invoice date."}},
          {"renewal_amount", Float64Attribute{.Computed = true, .MarkdownDescription = "Renewal price."}},
          {"currency", StringAttribute{.Computed = true,
                                       .PlanModifiers = {keepPriorWhenUnknown()},
                                       .MarkdownDescription = "Currency of the prices."}},
          {"premium", BoolAttribute{.Computed = true,
                                    .PlanModifiers = {keepPriorWhenUnknown()},
                                    .MarkdownDescription = "Premium domain."}},
          {"dns_management",
           BoolAttribute{.Computed = true,
                         .MarkdownDescription = "Whether DNS management is on (needed by the DNS record resource)."}},
          {"registered_by_terraform",
           BoolAttribute{.Computed = true,
                         .PlanModifiers = {keepPriorWhenUnknown()},
                         .MarkdownDescription = "True when Terraform registered the domain, false when it was "
                                                "already in the account."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .PlanModifiers = {keepPriorWhenUnknown()},
                                      .MarkdownDescription =
                                          "True when the registration was simulated (" + sandbox + " key)."}},
      }};
  // clang-format on
}

}  // namespace provider
