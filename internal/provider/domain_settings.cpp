#include "provider/domain_settings.h"

#include <string>
#include <vector>

#include "provider/framework_names.h"
#include "provider/helpers.h"

namespace provider {

void apply(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& d,
           Diagnostics& diags) {
  const std::string name = m.ID.ValueString();

  if (m.Nameservers.IsKnown()) {
    const std::vector<std::string> wanted = stringsOf(m.Nameservers);
    auto [current, err] = c.Nameservers(ctx, name);
    if (err) return apiError(diags, "Could not read the nameservers", err);
    if (!sameNames(wanted, current)) {
      if (base::Error e = c.SetNameservers(ctx, name, wanted))
        return apiError(diags, "Could not change the nameservers", e);
    }
  } else {
    auto [current, err] = c.Nameservers(ctx, name);
    m.Nameservers = err ? types::List<types::String>::Null() : listOfStrings(current);
  }

  if (m.Locked.IsKnown()) {
    // A lock that cannot be read is set anyway: setting it to the same value is harmless.
    auto [current, err] = c.Lock(ctx, name);
    if (err || current != m.Locked.ValueBool()) {
      if (base::Error e = c.SetLock(ctx, name, m.Locked.ValueBool()))
        return apiError(diags, "Could not change the transfer lock", e);
    }
  } else {
    auto [current, err] = c.Lock(ctx, name);
    m.Locked = err ? types::Bool::Null() : types::Bool::Known(current);
  }

  if (m.AutoRenew.IsKnown()) {
    if (m.AutoRenew.ValueBool() != d.AutoRenew) {
      if (base::Error e = c.SetAutoRenew(ctx, name, m.AutoRenew.ValueBool()))
        return apiError(diags, "Could not change the renewal setting", e);
    }
  } else {
    m.AutoRenew = types::Bool::Known(d.AutoRenew);
  }

  fillDomain(m, d);
}

void readSettings(const base::Context& ctx, const client::Client& c, domainModel& m, const client::Domain& d) {
  const std::string name = m.ID.ValueString();
  if (auto [current, err] = c.Nameservers(ctx, name); !err) m.Nameservers = keptNameservers(m.Nameservers, current);
  if (auto [locked, err] = c.Lock(ctx, name); !err) m.Locked = types::Bool::Known(locked);
  m.AutoRenew = types::Bool::Known(d.AutoRenew);
}

}  // namespace provider
