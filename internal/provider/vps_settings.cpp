#include "provider/vps_settings.h"

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "provider/framework_names.h"
#include "provider/helpers.h"

namespace provider {

namespace {

// ---- power and time zone ----

void applyPower(const base::Context& ctx, const client::Client& c, const vpsModel& m, const client::Server& srv,
                Diagnostics& diags) {
  // Only running and stopped are wishes. Any other text was mirrored from the API into the
  // state (a server outside the known states) and comes back through the plan when power_state
  // is not configured: acting on it would start a server nobody asked to start.
  const bool powerWish = m.PowerState.ValueString() == "running" || m.PowerState.ValueString() == "stopped";
  if (!m.PowerState.IsKnown() || !powerWish) return;
  const std::string& desired = m.PowerState.ValueString();
  if (desired == normPower(srv.PowerState, "")) return;
  const std::string action = desired == "stopped" ? "stop" : "start";
  auto [pa, err] = c.Power(ctx, m.ServerID.ValueInt64(), action);
  if (err) {
    // The server already is (or is getting) where it should be.
    if (!client::HasCode(err, "already_running") && !client::HasCode(err, "already_stopped"))
      apiError(diags, "Could not " + action + " the server", err);
  } else if (!pa.Simulated && !pa.ActionID.empty()) {
    auto [action_, werr] = c.WaitAction(ctx, pa.ActionID, wait(m));
    if (werr) diags.AddWarning("Power action not confirmed", werr.Text());
  }
}

void applyTimezone(const base::Context& ctx, const client::Client& c, const vpsModel& m, const vpsModel* prior,
                   Diagnostics& diags) {
  const int64_t id = m.ServerID.ValueInt64();
  std::string current;
  if (prior) {
    current = prior->Timezone.ValueString();
  } else {
    auto [tz, available, err] = c.Timezone(ctx, id);
    if (!err) current = tz;
  }
  if (m.Timezone.ValueString() != current) {
    auto [answer, err] = c.SetTimezone(ctx, id, m.Timezone.ValueString());
    if (err) apiError(diags, "Could not change the time zone", err);
  }
}

// ---- reverse DNS ----
//
// An empty reverse DNS name asks for the IP's default name, which the API then reports under
// its own name. The default names seen right after an empty name was applied are kept in the
// private state, so that a refresh tells "still the default" (the configured empty name stays)
// from a name set elsewhere since (a change to plan).

constexpr const char* kDefaultNamesKey = "reverse_dns_defaults";

std::map<std::string, std::string> defaultNames(const ProviderData& priv) {
  std::map<std::string, std::string> out;
  const std::string text = priv.GetKey(kDefaultNamesKey);
  if (text.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [ip, name] : j.items())
    if (name.is_string()) out.emplace(ip, name.get<std::string>());
  return out;
}

void keepDefaultNames(ProviderData& priv, const std::map<std::string, std::string>& names, Diagnostics& diags) {
  if (names.empty()) {
    diags.Append(priv.SetKey(kDefaultNamesKey, ""));
    return;
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [ip, name] : names) j[ip] = name;
  diags.Append(priv.SetKey(kDefaultNamesKey, j.dump()));
}

// Whether the API's name now of an IP is its default name.
bool isDefaultName(const std::string& now, const std::map<std::string, std::string>& defaults, const std::string& ip) {
  if (now.empty()) return true;
  auto it = defaults.find(ip);
  return it != defaults.end() && it->second == now;
}

std::string nameOf(const std::map<std::string, std::string>& names, const std::string& ip) {
  auto it = names.find(ip);
  return it == names.end() ? std::string() : it->second;
}

void applyReverseDNS(const base::Context& ctx, const client::Client& c, const vpsModel& m, ProviderData& priv,
                     Diagnostics& diags) {
  const int64_t id = m.ServerID.ValueInt64();
  std::map<std::string, std::string> desired;
  // A null entry is reported; the other entries are still compared and sent.
  types::ElementsAs(m.ReverseDNS, desired, diags, Path::Root("reverse_dns"));
  auto [current, err] = c.ReverseDNS(ctx, id);
  if (err) return apiError(diags, "Could not read the reverse DNS", err);
  const auto known = defaultNames(priv);
  std::map<std::string, std::string> changes;
  bool toDefault = false;
  for (const auto& [ip, name] : desired) {
    const std::string now = nameOf(current, ip);
    // An IP already at its default name needs no empty name sent again.
    if (name.empty() ? isDefaultName(now, known, ip) : name == now) continue;
    changes.emplace(ip, name);
    toDefault = toDefault || name.empty();
  }
  if (!changes.empty()) {
    if (auto serr = c.SetReverseDNS(ctx, id, changes)) return apiError(diags, "Could not change the reverse DNS", serr);
  }
  // The default names of the IPs configured with an empty name: as read again after the API
  // gave them back, or as known before for those that already had them.
  std::map<std::string, std::string> after = current;
  if (toDefault) {
    auto [fresh, rerr] = c.ReverseDNS(ctx, id);
    if (!rerr) {
      after = std::move(fresh);
    } else {
      // Unread, the new ones stay unknown: the next refresh shows them, the next apply learns them.
      for (const auto& [ip, name] : changes) after.erase(ip);
    }
  }
  std::map<std::string, std::string> defaults;
  for (const auto& [ip, name] : desired) {
    if (!name.empty()) continue;
    const std::string now = nameOf(after, ip);
    if (!now.empty() && (changes.count(ip) || isDefaultName(now, known, ip))) defaults.emplace(ip, now);
  }
  keepDefaultNames(priv, defaults, diags);
}

// Reads the reverse DNS names of the IPs the configuration manages.
void readReverseDNS(const base::Context& ctx, const client::Client& c, vpsModel& m, int64_t id,
                    const ProviderData& priv, Diagnostics& diags) {
  std::map<std::string, std::string> managed;
  types::ElementsAs(m.ReverseDNS, managed, diags, Path::Root("reverse_dns"));
  if (auto [current, err] = c.ReverseDNS(ctx, id); !err) {
    const auto defaults = defaultNames(priv);
    // Only the IPs the configuration manages: others are never read into the state.
    std::map<std::string, types::String> now;
    for (const auto& [ip, name] : m.ReverseDNS.Elements()) {
      const std::string apiName = nameOf(current, ip);
      const bool wantsDefault = name.IsKnown() && name.ValueString().empty();
      now.emplace(ip, types::String::Known(wantsDefault && isDefaultName(apiName, defaults, ip) ? "" : apiName));
    }
    m.ReverseDNS = types::Map<types::String>::Known(std::move(now));
  }
}

}  // namespace

void apply(const base::Context& ctx, const client::Client& c, vpsModel& m, const vpsModel* prior,
           const client::Server& srv, ProviderData& priv, Diagnostics& diags) {
  const int64_t id = m.ServerID.ValueInt64();
  applyPower(ctx, c, m, srv, diags);
  if (m.Timezone.IsKnown()) applyTimezone(ctx, c, m, prior, diags);
  if (m.ReverseDNS.IsKnown()) applyReverseDNS(ctx, c, m, priv, diags);

  client::Server rec = srv;
  if (auto [fresh, err] = c.Server(ctx, id); !err) rec = std::move(fresh);
  fillVPS(m, rec);
  if (!m.PowerState.IsKnown()) m.PowerState = types::String::Known(normPower(rec.PowerState, "unknown"));
  if (m.Timezone.IsUnknown()) {
    auto [tz, available, err] = c.Timezone(ctx, id);
    m.Timezone = err || tz.empty() ? types::String::Null() : types::String::Known(tz);
  }
}

void readSettings(const base::Context& ctx, const client::Client& c, vpsModel& m, int64_t id, const ProviderData& priv,
                  Diagnostics& diags) {
  if (auto [tz, available, tzErr] = c.Timezone(ctx, id); !tzErr)
    m.Timezone = tz.empty() ? types::String::Null() : types::String::Known(tz);
  if (!m.ReverseDNS.IsNull()) readReverseDNS(ctx, c, m, id, priv, diags);
}

}  // namespace provider
