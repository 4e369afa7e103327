// Shared pieces of the resources and data sources: the hand-over of the API client, the
// permission check, the shape of API failures as diagnostics, value converters, the texts held
// once for the whole provider, the purchase locks and the one-of validator.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "framework/resource.h"
#include "framework/schema.h"
#include "framework/types.h"
#include "quillbay/build_settings.h"

namespace provider {

using framework::Diagnostics;

// ---- texts held once ----

inline constexpr std::string_view kTypeName = "quillbay";
inline constexpr std::string_view kPortalName = "QuillDesk";
// An example domain name for descriptions and messages.
inline constexpr std::string_view kExampleDomain = "example.com";
// The extension of the example domain, with its leading dot, as the catalogue writes extensions.
inline constexpr std::string_view kExampleExtension = ".com";
std::string sandboxPrefix();
std::string portalURL();
// The detail of the warning given when a server or domain is only dropped from the state.
std::string keptInAccountDetail();
// The warning of a plan that drops a server or a domain from the state, which keeps it in the
// account: summary ("Server kept in the account") followed by shown ("server 1001"), so that
// Terraform, which folds warnings of one summary into one line, shows a line for each; what names
// it in the detail ("server 1001", "domain example.com").
void planKeptInAccount(Diagnostics& diags, const std::string& summary, const std::string& shown,
                       const std::string& what);

// ---- provider configuration ----

// Adds the one diagnostic that a failed key check deserves.
void keyError(Diagnostics& diags, const base::Error& err);

// ---- wiring ----

// The shared client from the provider data, or nullptr (nothing configured yet, or data of
// another kind, which is reported).
std::shared_ptr<client::Client> clientFrom(const std::any& providerData, Diagnostics& diags);

// Adds one error when the key lacks any of the permissions that the object named by the suffix needs.
void needPermissions(const client::Client& c, Diagnostics& diags, std::string_view suffix,
                     const std::vector<std::string>& permissions);
// What needPermissions says of the permissions the key lacks, as a warning of the plan: the plan
// is made, and a sentence says that its apply needs them.
void needPermissionsToApply(const client::Client& c, Diagnostics& diags, std::string_view suffix,
                            const std::vector<std::string>& permissions);

// Whether the key's writes are real (a live key), as far as the key check told.
bool liveKey(const client::Client& c);

// Whether a plan creates, changes or destroys its resource (a plan that changes nothing only reads).
bool planWrites(const framework::ModifyPlanRequest& req);

// What every resource and data source of the provider starts from: its type name (the provider's
// name and a suffix such as "_vps"), and the client that Configure hands over. A data source only
// reads, and Configure checks that the key holds the permissions it needs. A resource also writes,
// and the permissions depend on what an operation does: refresh, import and plans only read, so
// that a key that can only read can plan any change (the plan job of a CI, whose plans another key
// applies); the apply of a create, change or destroy needs the write permissions too. Its
// operations check with need(), which names every permission the operation lacks at once, and its
// plans with needToPlan(). Base is framework::Resource or framework::DataSource.
template <class Base>
class withClient : public Base {
 public:
  withClient(std::string typeSuffix, std::vector<std::string> permissions,
             std::vector<std::string> writePermissions = {})
      : typeSuffix_(std::move(typeSuffix)),
        permissions_(std::move(permissions)),
        writePermissions_(std::move(writePermissions)) {}

  void Metadata(const framework::MetadataRequest& req, framework::MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + typeSuffix_;
  }

  void Configure(const framework::ConfigureRequest& req, framework::ConfigureResponse& resp) override {
    auto cl = clientFrom(req.ProviderData, resp.Diagnostics);
    if (!cl) return;
    c = cl;
    if (writePermissions_.empty()) needPermissions(*c, resp.Diagnostics, typeSuffix_, permissions_);
  }

 protected:
  // Adds the permission error when the key lacks what reading needs, or what writing needs as well
  // when write is set; false then.
  bool need(Diagnostics& diags, bool write) const {
    if (!c) return true;
    std::vector<std::string> wanted = permissions_;
    if (write) wanted.insert(wanted.end(), writePermissions_.begin(), writePermissions_.end());
    Diagnostics missing;
    needPermissions(*c, missing, typeSuffix_, wanted);
    diags.Append(missing);
    return missing.empty();
  }

  // Adds the permission error when the key lacks what reading needs (and false then); when a plan
  // that writes finds the key without the write permissions, only a warning that the apply needs
  // them, which need() then refuses before any request.
  bool needToPlan(Diagnostics& diags, bool writes) const {
    if (!c) return true;
    if (!c->Missing(permissions_).empty()) return need(diags, writes);
    if (writes) needPermissionsToApply(*c, diags, typeSuffix_, writePermissions_);
    return true;
  }

  std::shared_ptr<client::Client> c;

 private:
  std::string typeSuffix_;
  std::vector<std::string> permissions_;
  std::vector<std::string> writePermissions_;
};
using clientResource = withClient<framework::Resource>;
using clientDataSource = withClient<framework::DataSource>;

// A failed API call as one error: the operation's summary and the error's text.
void apiError(Diagnostics& diags, const std::string& summary, const base::Error& err);

types::List<types::String> listOfStrings(const std::vector<std::string>& items);
types::String strOrNull(const std::optional<std::string>& s);
types::Float64 floatOrNull(const std::optional<double>& f);

// ---- purchase locks and the one-of validator ----

inline constexpr const char* kLockedDescription = "cannot change after the purchase";

// Refuses, at plan time, a change of a setting that only matters when buying.
class lockedInt64 : public framework::Int64PlanModifier {
 public:
  std::string Description() const override { return kLockedDescription; }
  std::string MarkdownDescription() const override { return kLockedDescription; }
  void PlanModifyInt64(const framework::Int64PlanModifierRequest& req,
                       framework::Int64PlanModifierResponse& resp) const override;
};

class lockedString : public framework::StringPlanModifier {
 public:
  std::string Description() const override { return kLockedDescription; }
  std::string MarkdownDescription() const override { return kLockedDescription; }
  void PlanModifyString(const framework::StringPlanModifierRequest& req,
                        framework::StringPlanModifierResponse& resp) const override;
};

class lockedMap : public framework::MapPlanModifier {
 public:
  std::string Description() const override { return kLockedDescription; }
  std::string MarkdownDescription() const override { return kLockedDescription; }
  void PlanModifyMap(const framework::MapPlanModifierRequest& req,
                     framework::MapPlanModifierResponse& resp) const override;
};

class oneOfString : public framework::StringValidator {
 public:
  explicit oneOfString(std::vector<std::string> values) : values(std::move(values)) {}
  std::string Description() const override;
  std::string MarkdownDescription() const override { return Description(); }
  void ValidateString(const framework::StringValidatorRequest& req,
                      framework::StringValidatorResponse& resp) const override;

  const std::vector<std::string> values;
};

std::shared_ptr<const oneOfString> stringOneOf(std::vector<std::string> values);

// ---- what the DNS standards fix ----

// Why the text can never be a domain name, or empty when it can be one: a host name as RFC 1035
// and RFC 1123 define it (labels of letters, digits and hyphens, 1 to 63 characters, no hyphen at
// either end, at most 253 characters, one final dot allowed). White space around the name is
// allowed (the resources trim it). A label in another script passes unchecked: its length and
// characters are those of its ASCII form, which the API makes.
std::string hostNameFault(std::string_view name);

// Refuses, when the configuration is validated, a value that can never be a domain name, and a
// domain written with a final dot (the API names a domain without it).
class hostNameString : public framework::StringValidator {
 public:
  std::string Description() const override { return "value must be a domain name"; }
  std::string MarkdownDescription() const override { return Description(); }
  void ValidateString(const framework::StringValidatorRequest& req,
                      framework::StringValidatorResponse& resp) const override;
};

std::shared_ptr<const hostNameString> stringHostName();

// What an API key holds that no key has: a line break, a tab or another control character, said
// in words ("a line break at its end"); empty when it holds none.
std::string controlCharacterIn(std::string_view key);

}  // namespace provider
