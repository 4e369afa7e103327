#include "provider/helpers.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace provider {

std::string sandboxPrefix() { return std::string(settings::kSandboxKeyPrefix); }
std::string portalURL() { return std::string(settings::kPortalURL); }

std::string keptInAccountDetail() {
  return "The API cannot cancel services, so this only removed it from the Terraform state. It is still in your "
         "account and keeps renewing. To cancel it, use QuillDesk (" +
         portalURL() + ").";
}

void planKeptInAccount(Diagnostics& diags, const std::string& summary, const std::string& shown,
                       const std::string& what) {
  diags.AddWarning(summary + ": " + shown,
                   "Applying removes " + what +
                       " from the Terraform state only; it stays in your account and keeps renewing, since the API "
                       "cannot cancel services. To cancel it, use QuillDesk (" +
                       portalURL() + ").");
}

// ---- key check ----

void keyError(Diagnostics& diags, const base::Error& err) {
  // Only a 401 or 403 answer from the API gets its own text, tied to the api_key attribute.
  // Another status, or an error that is no APIError, falls through to the general message at the
  // end, so each call adds exactly one diagnostic.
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
  // The demangled name is copied into out before the buffer is freed, because __cxa_demangle
  // allocates it with malloc. When demangling fails, name is null, the raw type name is used, and
  // free(nullptr) does nothing.
  std::string out = status == 0 && name ? name : v.type().name();
  std::free(name);
  return out;
}

std::shared_ptr<client::Client> clientFrom(const std::any& providerData, Diagnostics& diags) {
  if (!providerData.has_value()) return nullptr;
  // The pointer form of any_cast gives nullptr on another type instead of throwing. The match is
  // exact: the provider must store a std::shared_ptr<client::Client>, and a raw pointer or a
  // shared_ptr to const would be reported as unexpected. The copy returned shares ownership of the
  // client.
  if (const auto* c = std::any_cast<std::shared_ptr<client::Client>>(&providerData)) return *c;
  diags.AddError("Unexpected provider data", "Expected *client.Client, got " + typeNameOf(providerData) + ".");
  return nullptr;
}

namespace {

const char* const kPermissionsSummary = "API key without the needed permissions";

// The permissions of the list that the key lacks, joined by ", "; empty when it lacks none.
std::string lacking(const client::Client& c, const std::vector<std::string>& permissions) {
  if (!c.Token) return "";
  std::string list;
  for (const auto& p : c.Missing(permissions)) list += (list.empty() ? "" : ", ") + p;
  return list;
}

std::string permissionsDetail(const std::string& list, std::string_view suffix) {
  return "The API key does not have " + list + ", which " + std::string(kTypeName) + std::string(suffix) + " needs. " +
         "Add them to the key in " + std::string(kPortalName) + " (" + portalURL() + ") and run again.";
}

}  // namespace

void needPermissions(const client::Client& c, Diagnostics& diags, std::string_view suffix,
                     const std::vector<std::string>& permissions) {
  const std::string list = lacking(c, permissions);
  if (!list.empty()) diags.AddError(kPermissionsSummary, permissionsDetail(list, suffix));
}

void needPermissionsToApply(const client::Client& c, Diagnostics& diags, std::string_view suffix,
                            const std::vector<std::string>& permissions) {
  const std::string list = lacking(c, permissions);
  if (!list.empty())
    diags.AddWarning(kPermissionsSummary, permissionsDetail(list, suffix) +
                                              " The plan needs only the read permissions; applying it needs " + list +
                                              " as well, and stops before any request without it.");
}

// Also false when the token details are absent, so false does not prove that writes are simulated.
bool liveKey(const client::Client& c) { return c.Token && !c.Token->WritesSimulated; }

bool planWrites(const framework::ModifyPlanRequest& req) {
  // A null plan destroys and a null state creates, so both count as writes before the raw values
  // are compared.
  if (req.Plan.IsNull() || req.State.IsNull()) return true;
  return !req.Plan.Raw().Equal(req.State.Raw());
}

void apiError(Diagnostics& diags, const std::string& summary, const base::Error& err) {
  diags.AddError(summary, err.Text());
}

// An empty vector becomes a known list without elements, not a null one.
types::List<types::String> listOfStrings(const std::vector<std::string>& items) {
  std::vector<types::String> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(types::String::Known(s));
  return types::List<types::String>::Known(std::move(out));
}

// An empty string becomes null just like an absent one, so the two cannot be told apart
// afterwards.
types::String strOrNull(const std::optional<std::string>& s) {
  if (!s || s->empty()) return types::String::Null();
  return types::String::Known(*s);
}

// Unlike strOrNull, only absence gives null: 0 stays a known 0.
types::Float64 floatOrNull(const std::optional<double>& f) {
  if (!f) return types::Float64::Null();
  return types::Float64::Known(*f);
}

// ---- purchase locks ----

static const char* kLockedSummary = "Cannot change after the purchase";
static const char* kLockedDetail =
    "This setting is only used when buying. Changing it would buy another service while the first one keeps "
    "running, so the provider refuses. Change the plan in QuillDesk, or put the old value back.";

// Refuses a change only where an existing resource has a recorded value. Creation (null state),
// destruction (null plan), a planned value not yet known and a state without a value all pass.
// With 12 in the state, a plan of 12 passes and a plan of 24 gets the error. The planned value
// itself is never altered.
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
  // A value that is not known has no text to compare, so it passes here.
  if (!req.ConfigValue.IsKnown()) return;
  // The comparison is exact: case and surrounding blanks count.
  for (const auto& v : values)
    if (v == req.ConfigValue.ValueString()) return;
  resp.Diagnostics.AddAttributeError(
      req.Path, "Invalid value", base::Quote(req.ConfigValue.ValueString()) + " is not valid: " + Description() + ".");
}

std::shared_ptr<const oneOfString> stringOneOf(std::vector<std::string> values) {
  return std::make_shared<const oneOfString>(std::move(values));
}

}  // namespace provider

namespace provider {

// ---- what the DNS standards fix ----

std::string hostNameFault(std::string_view raw) {
  std::string_view name = base::TrimSpace(raw);
  if (name.empty()) return "it is empty";
  if (name.find("://") != std::string_view::npos)
    return "it holds a scheme (" + base::Quote(name.substr(0, name.find("://") + 3)) +
           "); write the name alone, such as " + std::string(kExampleDomain);
  // Removes one dot only: "example.com." passes, while "example.com.." leaves an empty last label
  // and "." leaves an empty name, both refused in the loop.
  if (name.back() == '.') name.remove_suffix(1);
  bool ascii = true;
  size_t start = 0;
  for (;;) {
    // For the last label find gives npos, which min turns into the end of the name; that value
    // also ends the loop below.
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty()) return "it has an empty label (a dot at its start, or two dots in a row)";
    bool labelASCII = true;
    for (unsigned char ch : label) {
      if (ch >= 0x80) {
        // labelASCII starts afresh with each label, but ascii stays false for the rest of the
        // name. The first lifts the 63 limit for this label, the second the 253 limit for the
        // whole name. ASCII characters and hyphens at the ends are still checked in such a label.
        labelASCII = ascii = false;
        continue;
      }
      const bool letterOrDigit = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (letterOrDigit || ch == '-') continue;
      // Comes before the quoted message, which would show an invisible character.
      if (ch <= ' ' || ch == 0x7f) return "it holds a blank or a control character";
      return "it holds " + base::Quote(std::string(1, char(ch))) + ", which no domain name has";
    }
    if (label.front() == '-' || label.back() == '-')
      return "its label " + base::Quote(label) + " begins or ends with a hyphen";
    if (labelASCII && label.size() > 63) return "its label " + base::Quote(label) + " is longer than 63 characters";
    if (dot == name.size()) break;
    start = dot + 1;
  }
  // The final dot is already gone, so it does not count towards the 253.
  if (ascii && name.size() > 253) return "it is longer than 253 characters";
  return "";
}

void hostNameString::ValidateString(const framework::StringValidatorRequest& req,
                                    framework::StringValidatorResponse& resp) const {
  if (!req.ConfigValue.IsKnown()) return;
  const std::string& value = req.ConfigValue.ValueString();
  const std::string fault = hostNameFault(value);
  if (!fault.empty())
    return resp.Diagnostics.AddAttributeError(req.Path, "Invalid domain name",
                                              base::Quote(value) + " is not a domain name: " + fault + ".");
  // The absolute form is a name of the DNS, but the API knows a domain of the account (or one to
  // register) by its name alone.
  std::string_view name = base::TrimSpace(value);
  // back() needs a name that is not empty, which holds because hostNameFault has already refused
  // empty and blank values.
  if (name.back() == '.')
    resp.Diagnostics.AddAttributeError(req.Path, "Invalid domain name",
                                       base::Quote(value) +
                                           " ends with a dot; write the domain without the final dot: " +
                                           base::Quote(name.substr(0, name.size() - 1)) + ".");
}

// The validator has no state, so one instance, made on the first call, serves every attribute.
std::shared_ptr<const hostNameString> stringHostName() {
  static const auto kValidator = std::make_shared<const hostNameString>();
  return kValidator;
}

std::string controlCharacterIn(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    // As unsigned char, bytes from 0x80 up count as large values and pass; as a signed char they
    // would be negative and look like control characters.
    const unsigned char ch = key[i];
    if (ch >= ' ' && ch != 0x7f) continue;
    std::string what;
    if (ch == '\n' || ch == '\r') {
      what = "a line break";
    } else if (ch == '\t') {
      what = "a tab";
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", unsigned(ch));
      what = std::string("the control character ") + code;
    }
    // "\r\n" at the end is one line break, at the end.
    const size_t rest = key.find_first_not_of("\r\n", i);
    if (rest == std::string_view::npos && (ch == '\n' || ch == '\r')) return what + " at its end";
    // Tested before the start, so a key of a single tab is said to have it at its end.
    if (i + 1 == key.size()) return what + " at its end";
    if (i == 0) return what + " at its start";
    return what;
  }
  return "";
}

}  // namespace provider
