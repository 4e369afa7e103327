#include "provider/helpers.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/utf8.h"

namespace provider {

std::string sandboxPrefix() { return std::string(settings::kSandboxKeyPrefix); }
std::string portalURL() { return std::string(settings::kPortalURL); }

std::string keptInAccountDetail() {
  return "The API cannot cancel services, so this only removed it from the Terraform state. It is still in your "
         "account and keeps renewing. To cancel it, use QuillDesk (" +
         portalURL() + ").";
}

// ---- key check ----

void keyError(Diagnostics& diags, const base::Error& err) {
  if (const auto* api = err.As<client::APIError>()) {
    std::string suffix = api->CorrelationID.empty() ? "" : " [correlation_id " + api->CorrelationID + "]";
    if (api->Status == 401) {
      diags.AddAttributeError(framework::Path::Root("api_key"), "Invalid API key",
                              "The Quillbay API does not accept this key: it is not valid, was deleted or has "
                              "expired. Check the key or create another one in QuillDesk (" +
                                  portalURL() + ")." + suffix);
      return;
    }
    if (api->Status == 403) {
      diags.AddAttributeError(framework::Path::Root("api_key"), "API key refused",
                              "The key exists, but the Quillbay API refused it (" + api->Code + ": " + api->Message +
                                  "). " + "Check the account and the allowed IP addresses of the key in " +
                                  std::string(kPortalName) + "." + suffix);
      return;
    }
  }
  diags.AddError("Could not check the API key", err.Text());
}

// ---- wiring ----

static std::string typeNameOf(const std::any& v) {
  int status = 0;
  char* name = abi::__cxa_demangle(v.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : v.type().name();
  std::free(name);
  return out;
}

std::shared_ptr<client::Client> clientFrom(const std::any& providerData, Diagnostics& diags) {
  if (!providerData.has_value()) return nullptr;
  if (const auto* c = std::any_cast<std::shared_ptr<client::Client>>(&providerData)) return *c;
  diags.AddError("Unexpected provider data", "Expected *client.Client, got " + typeNameOf(providerData) + ".");
  return nullptr;
}

void needPermissions(const client::Client& c, Diagnostics& diags, std::string_view suffix,
                     const std::vector<std::string>& permissions) {
  if (!c.Token) return;
  std::vector<std::string> missing = c.Missing(permissions);
  if (missing.empty()) return;
  std::string list;
  for (const auto& p : missing) list += (list.empty() ? "" : ", ") + p;
  diags.AddError("API key without the needed permissions",
                 "The API key does not have " + list + ", which " + std::string(kTypeName) + std::string(suffix) +
                     " needs. " + "Add them to the key in " + std::string(kPortalName) + " (" + portalURL() +
                     ") and run again.");
}

void apiError(Diagnostics& diags, const std::string& summary, const base::Error& err) {
  diags.AddError(summary, err.Text());
}

types::List<types::String> listOfStrings(const std::vector<std::string>& items) {
  std::vector<types::String> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(types::String::Known(s));
  return types::List<types::String>::Known(std::move(out));
}

types::String strOrNull(const std::optional<std::string>& s) {
  if (!s || s->empty()) return types::String::Null();
  return types::String::Known(*s);
}

types::Float64 floatOrNull(const std::optional<double>& f) {
  if (!f) return types::Float64::Null();
  return types::Float64::Known(*f);
}

// ---- purchase locks ----

static const char* kLockedSummary = "Cannot change after the purchase";
static const char* kLockedDetail =
    "This setting is only used when buying. Changing it would buy another service while the first one keeps "
    "running, so the provider refuses. Change the plan in QuillDesk, or put the old value back.";

template <class Req, class Resp, class Eq>
static void purchaseLock(const Req& req, Resp& resp, Eq equal) {
  if (req.State.IsNull()) return;
  if (req.Plan.IsNull()) return;
  if (req.PlanValue.IsUnknown()) return;
  if (req.StateValue.IsNull()) return;
  if (equal(req.PlanValue, req.StateValue)) return;
  resp.Diagnostics.AddAttributeError(req.Path, kLockedSummary, kLockedDetail);
}

void lockedInt64::PlanModifyInt64(const framework::Int64PlanModifierRequest& req,
                                  framework::Int64PlanModifierResponse& resp) const {
  purchaseLock(req, resp, [](const types::Int64& a, const types::Int64& b) { return a.Equal(b); });
}

void lockedString::PlanModifyString(const framework::StringPlanModifierRequest& req,
                                    framework::StringPlanModifierResponse& resp) const {
  purchaseLock(req, resp, [](const types::String& a, const types::String& b) { return a.Equal(b); });
}

void lockedMap::PlanModifyMap(const framework::MapPlanModifierRequest& req,
                              framework::MapPlanModifierResponse& resp) const {
  purchaseLock(req, resp, [](const framework::Value& a, const framework::Value& b) { return a.Equal(b); });
}

// ---- one-of ----

std::string oneOfString::Description() const {
  std::string out = "value must be one of: ";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  return out;
}

void oneOfString::ValidateString(const framework::StringValidatorRequest& req,
                                 framework::StringValidatorResponse& resp) const {
  if (!req.ConfigValue.IsKnown()) return;
  for (const auto& v : values)
    if (v == req.ConfigValue.ValueString()) return;
  resp.Diagnostics.AddAttributeError(req.Path, "Invalid value",
                                     quote(req.ConfigValue.ValueString()) + " is not valid: " + Description() + ".");
}

std::shared_ptr<const oneOfString> stringOneOf(std::vector<std::string> values) {
  return std::make_shared<const oneOfString>(std::move(values));
}

// ---- %q ----

namespace {

// Printable as Go's unicode.IsPrint sees it: not a control, format, separator (other than the
// ASCII space), surrogate, private-use or noncharacter code point.
bool isPrint(uint32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return false;
  if (r < 0x7f) return true;
  static const std::pair<uint32_t, uint32_t> notPrint[] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
      {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
      {0xf0000, 0x10ffff}};
  for (const auto& [lo, hi] : notPrint)
    if (r >= lo && r <= hi) return false;
  return (r & 0xfffe) != 0xfffe;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const char32_t r = base::DecodeRune(s, i, n);
    if (r == base::kReplacementRune && n == 1) {
      uint8_t c = uint8_t(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else {
          char buf[16];
          if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
          out += buf;
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace provider
