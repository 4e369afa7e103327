// Private state: data that Terraform keeps beside a resource's state, hands back with every later
// operation on that resource, and never shows (the plugin protocol's "private" bytes). A resource
// keeps there what it knows about its object but the user does not configure or see, as Go
// providers do with the plugin framework's req.Private and resp.Private.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "framework/diagnostics.h"

namespace framework::privatestate {

// The resource's keys, each holding one JSON value.
class ProviderData {
 public:
  // From the bytes Terraform stored: a JSON object of keys. Bytes that are not such an object
  // (none at all, for a resource that never wrote any) read as no keys.
  static ProviderData FromBytes(std::string_view bytes);
  // The bytes for Terraform: empty when no key is set.
  std::string Bytes() const;

  // The key's value as JSON text; empty when the key is not set.
  std::string GetKey(const std::string& key) const;
  // Sets the key to value, a JSON text; an empty value removes the key. A value that is not JSON,
  // or an empty key, is refused with an error and changes nothing.
  diag::Diagnostics SetKey(const std::string& key, const std::string& value);

  bool operator==(const ProviderData& o) const { return keys_ == o.keys_; }

 private:
  // Key -> the value's JSON text, in its compact form.
  std::map<std::string, std::string> keys_;
};

}  // namespace framework::privatestate
