#include "framework/server.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "framework/codec.h"

namespace framework {

ProviderServer::ProviderServer(ProviderFactory factory) : factory_(std::move(factory)) {}

// Runs the setup on the first call; callers arriving meanwhile wait for it. Code inside must use
// the members directly: an accessor such as ProviderSchema() would enter init() again and hang on
// the same once_.
void ProviderServer::init() {
  std::call_once(once_, [this] {
    provider_ = factory_();
    ProviderMetadataResponse meta;
    provider_->Metadata(meta);
    // Must be set before registerTypes, which passes it to each type's Metadata as the provider's
    // name.
    typeName_ = meta.TypeName;
    SchemaResponse ps;
    provider_->Schema(ps);
    schemaDiags_.Append(ps.Diagnostics);
    providerSchema_ = std::move(ps.Schema);
    // Taken from the member, since ps.Schema has just been moved from.
    providerType_ = providerSchema_.ImpliedType();

    registerTypes(provider_->Resources(), "resource", resources_, resourceIndex_);
    registerTypes(provider_->DataSources(), "data source", dataSources_, dataSourceIndex_);
  });
}

// Creates one short-lived object per factory, just to ask for its name and schema; it is never
// configured. The factory is kept, so that each later operation can make its own object.
template <class Factory>
void ProviderServer::registerTypes(const std::vector<Factory>& factories, const char* what,
                                   std::vector<TypeEntry<Factory>>& out, std::map<std::string, size_t>& index) {
  for (const auto& f : factories) {
    auto object = f();
    MetadataResponse m;
    object->Metadata({typeName_}, m);
    SchemaResponse s;
    object->Schema({}, s);
    schemaDiags_.Append(s.Diagnostics);
    // The first type with a name keeps it. A later one is left out and reported, so the index
    // never points to two entries.
    if (m.TypeName.empty() || index.count(m.TypeName)) {
      schemaDiags_.AddError(std::string("Invalid ") + what + " type name",
                            std::string("A ") + what + " has an empty or duplicate type name \"" + m.TypeName + "\".");
      continue;
    }
    // Taken before the push, the size is the position the new entry will get: with two entries
    // present, the third gets index 2.
    index[m.TypeName] = out.size();
    // Has to come before the schema is moved into the entry.
    Type t = s.Schema.ImpliedType();
    out.push_back({m.TypeName, f, std::move(s.Schema), std::move(t)});
  }
}

const framework::Schema& ProviderServer::ProviderSchema() {
  init();
  return providerSchema_;
}
const Type& ProviderServer::ProviderType() {
  init();
  return providerType_;
}
const std::vector<ProviderServer::ResourceType>& ProviderServer::Resources() {
  init();
  return resources_;
}
const std::vector<ProviderServer::DataSourceType>& ProviderServer::DataSources() {
  init();
  return dataSources_;
}
const Diagnostics& ProviderServer::SchemaDiagnostics() {
  init();
  return schemaDiags_;
}
const std::string& ProviderServer::TypeName() {
  init();
  return typeName_;
}

// The pointer stays valid for the server's life, because nothing is added to the list once init()
// has run. An unknown name gives nullptr.
const ProviderServer::ResourceType* ProviderServer::FindResource(const std::string& name) {
  init();
  auto it = resourceIndex_.find(name);
  return it == resourceIndex_.end() ? nullptr : &resources_[it->second];
}

const ProviderServer::DataSourceType* ProviderServer::FindDataSource(const std::string& name) {
  init();
  auto it = dataSourceIndex_.find(name);
  return it == dataSourceIndex_.end() ? nullptr : &dataSources_[it->second];
}

std::any ProviderServer::providerData(bool forResources) {
  base::ReaderLock lock(dataMu_);
  return forResources ? resourceData_ : dataSourceData_;
}

// The object is returned even when its Configure reports errors, so callers that go on to use it
// for real work check diags first. Before the provider is configured, the data passed is empty.
std::unique_ptr<Resource> ProviderServer::newResource(const ResourceType& rt, Diagnostics& diags) {
  auto r = rt.factory();
  ConfigureResponse resp;
  r->Configure({providerData(true)}, resp);
  diags.Append(resp.Diagnostics);
  return r;
}

std::unique_ptr<DataSource> ProviderServer::newDataSource(const DataSourceType& dt, Diagnostics& diags) {
  auto d = dt.factory();
  ConfigureResponse resp;
  d->Configure({providerData(false)}, resp);
  diags.Append(resp.Diagnostics);
  return d;
}

void UnknownType(Diagnostics& d, const std::string& what, const std::string& type) {
  d.AddError("Unknown " + what + " type", "This provider has no " + what + " type \"" + type + "\".");
}

// ---- what operations answer ----

namespace {

// The paths of the unknown values inside v, a value of type t.
void unknownPaths(const Value& v, const Type& t, const PathRef& at, std::vector<Path>& out) {
  if (v.IsUnknown()) {
    out.push_back(at.Materialize());
    return;
  }
  if (!v.IsKnown()) return;
  switch (t.kind()) {
    case Type::Kind::List:
      for (size_t i = 0; i < v.items().size(); ++i) unknownPaths(v.items()[i], t.elem(), PathRef(at, int64_t(i)), out);
      return;
    case Type::Kind::Map:
      for (size_t i = 0; i < v.items().size(); ++i) unknownPaths(v.items()[i], t.elem(), PathRef(at, v.keys()[i]), out);
      return;
    case Type::Kind::Object:
      for (size_t i = 0; i < t.attrCount() && i < v.items().size(); ++i)
        unknownPaths(v.items()[i], t.attrType(i), PathRef(at, t.attrName(i).c_str()), out);
      return;
    default: return;
  }
}

}  // namespace

// A new state holds known values only. An unknown left in one is a bug of the provider, which
// Terraform reports after an apply with one error for each unknown value, naming its attribute;
// so does the server, after every operation that answers a state, instead of hiding the bug. The
// state keeps its known values, with null for each unknown, as Terraform keeps such a result: what
// an apply made stays in the state.
Value KnownState(const Value& state, const Type& type, StateOperation op, const std::string& typeName,
                 Diagnostics& diags) {
  if (!state.HasUnknown()) return state;
  std::vector<Path> paths;
  unknownPaths(state, type, PathRef(), paths);
  for (const Path& p : paths) {
    const std::string what = p.empty() ? "the whole object" : "the value of " + p.String();
    if (op == StateOperation::Create || op == StateOperation::Update) {
      std::string detail = "After the apply, the provider still left " + what + " of this " + typeName +
                           " unknown. Every value must be known after an apply, so this is a bug in the provider; "
                           "please report it. The other values are saved in the state, and this one as null.";
      if (op == StateOperation::Create)
        detail +=
            " Terraform marks the new object tainted, so the next plan replaces it: look at that plan "
            "before you apply it.";
      diags.AddAttributeError(p, "Provider returned invalid result object after apply", std::move(detail));
      continue;
    }
    const std::string of = op == StateOperation::DataSourceRead ? " of the data source " : " of this ";
    const char* when = op == StateOperation::Import ? "imported" : "read";
    diags.AddAttributeError(p, "Provider produced invalid object",
                            "The provider left " + what + of + typeName + " unknown when it " + when +
                                " it. Every value of a state must be known, so this is a bug in the provider; "
                                "please report it.");
  }
  return state.UnknownsToNull();
}

// ---- validation ----

namespace {

// A number as the Go framework's messages print it (big.Float's String: ten significant digits,
// an exponent for large and small numbers).
std::string goNumberText(const Value& v) {
  // Whole numbers in this form are printed with all their digits, not rounded to ten.
  if (v.numberForm() == NumberForm::Int) return std::to_string(v.AsInt());
  const std::string canonical = NumberToText(v);
  // A number in neither the Int nor the Float form is read back from its decimal text, in the
  // widest floating type at hand.
  long double x = v.numberForm() == NumberForm::Float ? v.AsFloat() : std::strtold(canonical.c_str(), nullptr);
  // The text was beyond the range of long double; its digits say more than "inf".
  if (std::isinf(x)) return canonical;
  char buf[64];
  // For example, 2.5 prints as 2.5 and 12345678901.5 as 1.23456789e+10.
  std::snprintf(buf, sizeof buf, "%.10Lg", x);
  return buf;
}

// The check of the Go framework's Int64 type, run on every configured value of an int64
// attribute or element: a fraction, or a number beyond 64 bits, would fail only later, when the
// value is read into a model at plan or apply time.
void validateInt64(const Value& v, const Path& p, Diagnostics& diags) {
  if (!v.IsKnown() || v.numberForm() == NumberForm::Int) return;
  const std::string text = NumberToText(v);
  // Tested first, so that 1.5 is reported as a fraction and not as a number too large for 64 bits.
  if (text.find('.') != std::string::npos) {
    diags.AddAttributeError(p, "Int64 Type Validation Error", "Value " + goNumberText(v) + " is not an integer.");
    return;
  }
  // The lower bound is inclusive, because -2^63 is itself an int64 and exact as a double.
  if (v.numberForm() == NumberForm::Float) {
    // 2^63 is a float64 but no int64, so the upper bound is strict.
    if (v.AsFloat() >= -9223372036854775808.0 && v.AsFloat() < 9223372036854775808.0) return;
  } else {
    int64_t i = 0;
    // The text must parse to its end and without overflow: 9223372036854775807 passes, while
    // 9223372036854775808 gives an out-of-range error and is reported below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) return;
  }
  diags.AddAttributeError(p, "Int64 Type Validation Error",
                          "Value " + goNumberText(v) + " cannot be represented as a 64-bit integer.");
}

}  // namespace

// Looks for int64 values that do not fit, in attributes, list and map elements, and nested objects
// by recursion. Null and unknown values are passed over, since there is no number to check yet.
void ValidateValueTypes(const AttributeList& attrs, const Type& type, const Value& config, const Path& base,
                        Diagnostics& diags) {
  if (!config.IsKnown()) return;
  for (const auto& [name, a] : attrs) {
    int idx = type.attrIndex(name);
    if (idx < 0) continue;
    const Value& v = config.attr(size_t(idx));
    if (!v.IsKnown()) continue;
    // A nested attribute's path grows from its element's: port in the first of the rules becomes
    // rules, index 0, port, so the error points at the exact value.
    Path p = base.empty() ? Path::Root(name) : base.AtName(name);
    if (a.Kind == AttributeKind::Int64) validateInt64(v, p, diags);
    if (a.Kind == AttributeKind::List && a.ElementType.WholeNumbers)
      for (size_t i = 0; i < v.items().size(); ++i) validateInt64(v.items()[i], p.AtListIndex(int64_t(i)), diags);
    // Keys and items run in parallel, so the key at i names the item at i.
    if (a.Kind == AttributeKind::Map && a.ElementType.WholeNumbers)
      for (size_t i = 0; i < v.items().size(); ++i) validateInt64(v.items()[i], p.AtMapKey(v.keys()[i]), diags);
    if (a.Kind == AttributeKind::ListNested) {
      // Each element is an object of the nested attributes, so the recursion needs the list's
      // element type and not the list type itself.
      const Type& elemType = type.attrType(size_t(idx)).elem();
      for (size_t i = 0; i < v.items().size(); ++i)
        ValidateValueTypes(*a.Nested, elemType, v.items()[i], p.AtListIndex(int64_t(i)), diags);
    }
  }
}

// Checks the flags and runs the string validators, going down into nested lists. Each attribute
// reports by itself, so one run shows the problems of several attributes together.
void ValidateAttributes(const AttributeList& attrs, const Type& type, const Value& config, const Path& base,
                        Diagnostics& diags) {
  if (!config.IsKnown()) return;
  for (const auto& [name, a] : attrs) {
    int idx = type.attrIndex(name);
    if (idx < 0) continue;
    const Value& v = config.attr(size_t(idx));
    Path p = base.empty() ? Path::Root(name) : base.AtName(name);
    // Null alone counts as missing. An unknown value passes, because it is configured and will get
    // its value later.
    if (a.Required && v.IsNull()) {
      diags.AddAttributeError(p, "Missing Configuration for Required Attribute",
                              "Set a value for the " + p.String() +
                                  " attribute: the provider requires it. See the provider documentation for "
                                  "the attributes each resource needs.");
      continue;
    }
    // Computed without Optional or Required means read-only, so even an unknown value is refused:
    // it still shows that something was configured.
    if (a.Computed && !a.Optional && !a.Required && !v.IsNull()) {
      diags.AddAttributeError(p, "Invalid Configuration for Read-Only Attribute",
                              "The " + p.String() +
                                  " attribute is set by the provider and cannot be configured. Remove it from "
                                  "the configuration.");
      continue;
    }
    // There is no test for null or unknown here, so validators are called with such values too and
    // must handle them.
    if (a.Kind == AttributeKind::String) {
      types::String s;
      fromValue(v, Type::String(), s, diags, p);
      for (const auto& val : a.Validators) {
        StringValidatorResponse vr;
        val->ValidateString({p, s}, vr);
        diags.Append(vr.Diagnostics);
      }
    }
    // An unknown list has no elements to visit yet. An unknown element inside a known list is
    // passed over by the check at the top of the recursive call.
    if (a.Kind == AttributeKind::ListNested && v.IsKnown()) {
      const Type& elemType = type.attrType(size_t(idx)).elem();
      for (size_t i = 0; i < v.items().size(); ++i)
        ValidateAttributes(*a.Nested, elemType, v.items()[i], p.AtListIndex(int64_t(i)), diags);
    }
  }
}

// The two checks do not depend on each other; errors of both reach the user together.
Diagnostics ProviderServer::ValidateProviderConfig(const Value& config) {
  Diagnostics d;
  ValidateValueTypes(ProviderSchema().Attributes, ProviderType(), config, Path(), d);
  ValidateAttributes(ProviderSchema().Attributes, ProviderType(), config, Path(), d);
  return d;
}

Diagnostics ProviderServer::ConfigureProvider(const base::Context& ctx, const std::string& terraformVersion,
                                              const Value& config) {
  init();
  ProviderConfigureRequest req{ctx, terraformVersion, Config(providerType_, config)};
  ProviderConfigureResponse resp;
  provider_->Configure(req, resp);
  base::WriterLock lock(dataMu_);
  resourceData_ = resp.ResourceData;
  dataSourceData_ = resp.DataSourceData;
  return resp.Diagnostics;
}

Diagnostics ProviderServer::ValidateResourceConfig(const std::string& type, const Value& config) {
  Diagnostics d;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(d, "resource", type);
    return d;
  }
  auto r = newResource(*rt, d);
  Diagnostics typeErrors;
  ValidateValueTypes(rt->schema.Attributes, rt->type, config, Path(), typeErrors);
  // A value of the wrong type cannot be read into the resource's model: the type error says all.
  auto* v = dynamic_cast<ResourceWithValidateConfig*>(r.get());
  if (v && !typeErrors.HasError()) {
    ValidateConfigResponse resp;
    v->ValidateConfig({Config(rt->type, config)}, resp);
    d.Append(resp.Diagnostics);
  }
  d.Append(typeErrors);
  ValidateAttributes(rt->schema.Attributes, rt->type, config, Path(), d);
  return d;
}

Diagnostics ProviderServer::ValidateDataResourceConfig(const std::string& type, const Value& config) {
  Diagnostics d;
  const DataSourceType* dt = FindDataSource(type);
  if (!dt) {
    UnknownType(d, "data source", type);
    return d;
  }
  newDataSource(*dt, d);
  ValidateValueTypes(dt->schema.Attributes, dt->type, config, Path(), d);
  ValidateAttributes(dt->schema.Attributes, dt->type, config, Path(), d);
  return d;
}

// ---- planning ----

PlanResult ProviderServer::PlanResourceChange(const base::Context& ctx, const std::string& type, const Value& prior,
                                              const Value& proposed, const Value& config,
                                              const std::string& priorPrivate) {
  PlanResult out;
  out.plannedPrivate = priorPrivate;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(out.diags, "resource", type);
    return out;
  }
  // A destroy plan is the absence of the object; the resource may still speak about it.
  if (proposed.IsNull()) return planDestroy(ctx, *rt, prior, priorPrivate);
  // Terraform proposes an object whose attributes may be unknown, never a wholly unknown one.
  if (!proposed.IsKnown()) {
    out.diags.AddError("Invalid request from Terraform",
                       "The proposed new state sent to the provider could not be read: an object is required, "
                       "not an unknown value.");
    return out;
  }

  auto r = newResource(*rt, out.diags);
  if (out.diags.HasError()) return out;

  const auto& attrs = rt->schema.Attributes;
  const Type& t = rt->type;
  Value planned = proposed;
  Value nullObject = Value::NullObject(t);
  const Value& cfg = config.IsKnown() ? config : nullObject;

  // Defaults fill attributes that are not configured.
  for (const auto& [name, a] : attrs) {
    size_t i = size_t(t.attrIndex(name));
    if (a.Default && cfg.attr(i).IsNull()) planned.attr(i) = *a.Default;
  }

  // When anything changes, every computed value the configuration does not set may change too.
  if (prior.IsNull() || !planned.Equal(prior)) {
    for (const auto& [name, a] : attrs) {
      size_t i = size_t(t.attrIndex(name));
      if (a.Computed && !a.Default && cfg.attr(i).IsNull()) planned.attr(i) = Value::Unknown();
    }
  }

  // Attribute plan modifiers, in the schema's order; each sees the objects as they were before.
  // An error ends the chain of its own attribute only: every attribute is still planned, so that
  // one plan reports every refused change at once.
  const Value before = planned;
  for (const auto& [name, a] : attrs) {
    if (a.PlanModifiers.empty()) continue;
    size_t i = size_t(t.attrIndex(name));
    Path p = Path::Root(name);
    for (const auto& m : a.PlanModifiers) {
      PlanModifyRequest req{
          p, cfg.attr(i), prior.IsKnown() ? prior.attr(i) : Value::Null(), planned.attr(i), config, prior, before};
      PlanModifyResponse resp{planned.attr(i)};
      m->Modify(req, resp);
      out.diags.Append(resp.Diagnostics);
      if (resp.Diagnostics.HasError()) break;
      planned.attr(i) = std::move(resp.PlanValue);
      if (resp.RequiresReplace && (out.requiresReplace.empty() || !(out.requiresReplace.back() == p)))
        out.requiresReplace.push_back(p);
    }
  }
  if (out.diags.HasError()) return out;
  out.planned = std::move(planned);
  modifyPlan(ctx, *r, t, config, prior, out);
  return out;
}

void ProviderServer::modifyPlan(const base::Context& ctx, Resource& r, const Type& t, const Value& config,
                                const Value& prior, PlanResult& out) {
  auto* m = dynamic_cast<ResourceWithModifyPlan*>(&r);
  if (!m) return;
  const auto priv = privatestate::ProviderData::FromBytes(out.plannedPrivate);
  ModifyPlanRequest req{ctx, Config(t, config), Plan(t, out.planned), State(t, prior), priv};
  ModifyPlanResponse resp{Plan(t, out.planned), {}, priv};
  m->ModifyPlan(req, resp);
  out.diags.Append(resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  out.planned = resp.Plan.Raw();
  // Bytes the resource did not touch go back as they came.
  if (!(resp.Private == priv)) out.plannedPrivate = resp.Private.Bytes();
}

PlanResult ProviderServer::planDestroy(const base::Context& ctx, const ResourceType& rt, const Value& prior,
                                       const std::string& priorPrivate) {
  PlanResult out;
  out.plannedPrivate = priorPrivate;
  auto r = newResource(rt, out.diags);
  if (out.diags.HasError()) return out;
  modifyPlan(ctx, *r, rt.type, Value(), prior, out);
  if (!out.planned.IsNull()) {
    out.planned = Value();
    out.diags.AddError("Unexpected planned state on destroy",
                       "The resource planned a state for an object that is being destroyed. This is a bug in the "
                       "provider; please report it.");
  }
  return out;
}

// ---- apply ----

StateResult ProviderServer::ApplyResourceChange(const base::Context& ctx, const std::string& type, const Value& prior,
                                                const Value& planned, const Value& config,
                                                const std::string& plannedPrivate) {
  StateResult out;
  out.privateState = plannedPrivate;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(out.diags, "resource", type);
    out.state = prior;
    return out;
  }
  auto r = newResource(*rt, out.diags);
  if (out.diags.HasError()) {
    out.state = prior;
    return out;
  }
  const Type& t = rt->type;

  if (prior.IsNull()) {
    CreateRequest req{ctx, Config(t, config), Plan(t, planned)};
    CreateResponse resp{State(t, Value::Null())};
    r->Create(req, resp);
    out.diags.Append(resp.Diagnostics);
    out.state = KnownState(resp.State.Raw(), t, StateOperation::Create, rt->name, out.diags);
    out.privateState = resp.Private.Bytes();
    if (out.state.IsNull() && !out.diags.HasError())
      out.diags.AddError("Missing Resource State After Create",
                         "The resource was created without a state. This is a bug in the provider; please report it.");
    return out;
  }

  if (planned.IsNull()) {
    DeleteRequest req{ctx, State(t, prior)};
    DeleteResponse resp;
    r->Delete(req, resp);
    out.diags.Append(resp.Diagnostics);
    // A failed delete keeps the resource.
    out.state = out.diags.HasError() ? prior : Value::Null();
    return out;
  }

  const auto priv = privatestate::ProviderData::FromBytes(plannedPrivate);
  UpdateRequest req{ctx, Config(t, config), Plan(t, planned), State(t, prior), priv};
  UpdateResponse resp{State(t, Value::Null()), {}, priv};
  r->Update(req, resp);
  out.diags.Append(resp.Diagnostics);
  out.state = KnownState(resp.State.Raw(), t, StateOperation::Update, rt->name, out.diags);
  out.privateState = resp.Private.Bytes();
  if (out.state.IsNull() && !out.diags.HasError())
    out.diags.AddError("Missing Resource State After Update",
                       "The resource was updated without a state. This is a bug in the provider; please report it.");
  return out;
}

StateResult ProviderServer::ReadResource(const base::Context& ctx, const std::string& type, const Value& current,
                                         const std::string& currentPrivate) {
  StateResult out;
  out.state = current;
  out.privateState = currentPrivate;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(out.diags, "resource", type);
    return out;
  }
  auto r = newResource(*rt, out.diags);
  if (out.diags.HasError()) return out;
  const auto priv = privatestate::ProviderData::FromBytes(currentPrivate);
  ReadRequest req{ctx, State(rt->type, current), priv};
  ReadResponse resp{State(rt->type, current), {}, priv};
  r->Read(req, resp);
  out.diags.Append(resp.Diagnostics);
  out.state = KnownState(resp.State.Raw(), rt->type, StateOperation::Read, rt->name, out.diags);
  // A removed resource keeps no private state: Terraform hands what a refresh answered to the
  // plan that creates the resource again, which would take it for the plan of a replacement.
  out.privateState = out.state.IsNull() ? std::string() : resp.Private.Bytes();
  return out;
}

StateResult ProviderServer::ImportResourceState(const base::Context& ctx, const std::string& type,
                                                const std::string& id) {
  StateResult out;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(out.diags, "resource", type);
    return out;
  }
  auto r = newResource(*rt, out.diags);
  if (out.diags.HasError()) return out;
  auto* importer = dynamic_cast<ResourceWithImportState*>(r.get());
  if (!importer) {
    out.diags.AddError("Resource Import Not Implemented",
                       "The resource " + type + " cannot be imported. Create it with Terraform instead.");
    return out;
  }
  Value empty = Value::NullObject(rt->type);
  ImportStateRequest req{ctx, id};
  ImportStateResponse resp{State(rt->type, empty)};
  importer->ImportState(req, resp);
  out.diags.Append(resp.Diagnostics);
  if (out.diags.HasError()) return out;
  out.state = KnownState(resp.State.Raw(), rt->type, StateOperation::Import, rt->name, out.diags);
  if (out.diags.HasError()) return out;
  if (!id.empty() && (out.state.IsNull() || out.state.Equal(empty)))
    out.diags.AddError("Missing Resource Import State",
                       "The import set no state. This is a bug in the provider; please report it.");
  return out;
}

StateResult ProviderServer::UpgradeResourceState(const std::string& type, int64_t version, const std::string& json) {
  StateResult out;
  const ResourceType* rt = FindResource(type);
  if (!rt) {
    UnknownType(out.diags, "resource", type);
    return out;
  }
  if (version > rt->schema.Version) {
    out.diags.AddError("Resource state from a newer provider",
                       "The state of this " + type + " was written by a newer version of the provider (schema " +
                           std::to_string(version) + "). Upgrade the provider.");
    return out;
  }
  if (version < rt->schema.Version) {
    out.diags.AddError(
        "Unable to upgrade resource state",
        "This provider cannot upgrade " + type + " state of schema version " + std::to_string(version) + ".");
    return out;
  }
  if (json.empty()) {
    out.diags.AddError("Unable to read the stored state",
                       "The stored state of this " + type +
                           " is in a format of Terraform before 0.12, which this provider cannot read.");
    return out;
  }
  std::string err;
  Value v;
  if (!DecodeJSON(json, rt->type, v, err)) {
    out.diags.AddError("Unable to read the stored state",
                       "The stored state of this " + type + " cannot be read: " + err);
    return out;
  }
  // The JSON form has no unknown values.
  out.state = std::move(v);
  return out;
}

StateResult ProviderServer::ReadDataSource(const base::Context& ctx, const std::string& type, const Value& config) {
  StateResult out;
  const DataSourceType* dt = FindDataSource(type);
  if (!dt) {
    UnknownType(out.diags, "data source", type);
    return out;
  }
  auto d = newDataSource(*dt, out.diags);
  if (out.diags.HasError()) return out;
  DataSourceReadRequest req{ctx, Config(dt->type, config)};
  DataSourceReadResponse resp{State(dt->type, config)};
  d->Read(req, resp);
  out.diags.Append(resp.Diagnostics);
  if (out.diags.HasError()) return out;
  out.state = KnownState(resp.State.Raw(), dt->type, StateOperation::DataSourceRead, dt->name, out.diags);
  if (out.state.IsNull())
    out.diags.AddError("Missing Data Source State",
                       "The data source set no state. This is a bug in the provider; please report it.");
  return out;
}

}  // namespace framework
