// The schema of quillbay_dns_record, as data: one entry an attribute, with its flags, plan
// modifiers, validators and description.
#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/resource_dns_record.h"

namespace provider {

framework::Schema dnsRecordSchema() {
  // clang-format off
  return framework::Schema{
      .MarkdownDescription = "One record of the DNS zone of a domain of your Quillbay account. The domain needs "
                             "DNS management on. A copy of the zone is saved before each change. With a `" +
                             sandboxPrefix() + "` key the changes are simulated.",
      .Attributes = {
          {"id", StringAttribute{.Computed = true,
                                 .MarkdownDescription =
                                     "Record id. It changes when the name, value or priority change."}},
          {"domain", StringAttribute{.Required = true,
                                     .PlanModifiers = {replaceOnChange()},
                                     .Validators = {stringHostName()},
                                     .MarkdownDescription = "Domain of the zone, such as `" +
                                                            std::string(kExampleDomain) + "`."}},
          {"name", StringAttribute{.Required = true,
                                   .MarkdownDescription = "Name, such as `www`. Use `@` for the domain itself."}},
          {"type", StringAttribute{.Required = true,
                                   .PlanModifiers = {replaceOnChange()},
                                   .Validators = {stringOneOf({"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV",
                                                               "CAA"})},
                                   .MarkdownDescription =
                                       "`A`, `AAAA`, `CNAME`, `MX`, `TXT`, `NS`, `SRV` or `CAA`."}},
          {"value", StringAttribute{.Required = true,
                                    .MarkdownDescription =
                                        "Value. SRV: `weight port target`. CAA: `tag value`."}},
          {"ttl", Int64Attribute{.Optional = true,
                                 .Computed = true,
                                 .Default = staticDefault(14400),
                                 .MarkdownDescription = "TTL in seconds, from 60 to 604800. Default 14400."}},
          {"priority", Int64Attribute{.Optional = true,
                                      .Computed = true,
                                      .Default = staticDefault(0),
                                      .MarkdownDescription =
                                          "Priority for MX and SRV; the flag for CAA. Default 0."}},
          {"simulated", BoolAttribute{.Computed = true,
                                      .MarkdownDescription = "True when the change was simulated (`" +
                                                             sandboxPrefix() + "` key)."}},
      }};
  // clang-format on
}

}  // namespace provider
