/*
 * Converts a resource's private state between the bytes Terraform stores and a map of keys. Each
 * value is held as JSON text, which is what resources read and write, but goes into the stored
 * object as nested JSON.
 */
#include "framework/privatestate.h"

#include <nlohmann/json.hpp>

namespace framework::privatestate {

using nlohmann::json;

ProviderData ProviderData::FromBytes(std::string_view bytes) {
  ProviderData out;
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) out.keys_.emplace(key, value.dump());
  return out;
}

std::string ProviderData::Bytes() const {
  if (keys_.empty()) return std::string();
  json j = json::object();
  // Parsing puts the value in as JSON rather than as a quoted string. It succeeds because the
  // stored texts came from dump().
  for (const auto& [key, value] : keys_) j[key] = json::parse(value);
  return j.dump();
}

std::string ProviderData::GetKey(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? std::string() : it->second;
}

diag::Diagnostics ProviderData::SetKey(const std::string& key, const std::string& value) {
  diag::Diagnostics d;
  if (key.empty()) {
    d.AddError("Invalid private state key",
               "A key of a resource's private state cannot be empty. This is a bug in "
               "the provider; please report it.");
    return d;
  }
  if (value.empty()) {
    keys_.erase(key);
    return d;
  }
  json j = json::parse(value, nullptr, false);
  if (j.is_discarded()) {
    d.AddError("Invalid private state value", "The value of the private state key \"" + key +
                                                  "\" is not JSON. This is a bug in the provider; please report it.");
    return d;
  }
  // Dumping drops spacing, so {"a": 1} and {"a":1} are stored alike and compare equal.
  keys_[key] = j.dump();
  return d;
}

}  // namespace framework::privatestate
