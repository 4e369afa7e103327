/*
 * Turns the attribute rows of a schema into one common Attribute form, derives wire types from
 * them, and runs plan modifiers. Each kind's conversion operator goes through base() and adds what
 * is special to the kind; objectOf and Attribute::ValueType then call each other to build a
 * schema's object type, nested lists included. The typed modifier classes unwrap a generic
 * request, call their own virtual method and wrap the result again. The built-in modifiers hold no
 * state, so one instance of each is shared.
 */
#include "framework/schema.h"

#include "framework/model.h"

namespace framework {

// ---- typed plan modifiers ----

template <class T, class Call>
static void typedModify(const PlanModifyRequest& req, PlanModifyResponse& resp, Call call) {
  Diagnostics conv;
  TypedPlanModifyRequest<T> treq{req.Path, {}, {}, {}, req.Config, req.State, req.Plan};
  Type t = Type::String();
  fromValue(req.ConfigValue, t, treq.ConfigValue, conv, req.Path);
  fromValue(req.StateValue, t, treq.StateValue, conv, req.Path);
  fromValue(req.PlanValue, t, treq.PlanValue, conv, req.Path);
  // When a value does not convert, the modifier is not called and the response keeps the plan
  // value its caller put there.
  if (conv.HasError()) {
    resp.Diagnostics.Append(conv);
    return;
  }
  // Seeded with the planned value, so a modifier that writes nothing leaves the plan as it was.
  TypedPlanModifyResponse<T> tresp{treq.PlanValue};
  call(treq, tresp);
  resp.PlanValue = toValue(tresp.PlanValue, t);
  resp.RequiresReplace = tresp.RequiresReplace;
  resp.Diagnostics.Append(tresp.Diagnostics);
}

void StringPlanModifier::Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const {
  typedModify<types::String>(req, resp, [&](auto& q, auto& r) { PlanModifyString(q, r); });
}

void Int64PlanModifier::Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const {
  typedModify<types::Int64>(req, resp, [&](auto& q, auto& r) { PlanModifyInt64(q, r); });
}

// Needs no conversion and so no typedModify: the map request carries plain Values.
void MapPlanModifier::Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const {
  MapPlanModifierRequest treq{req.Path,   req.ConfigValue, req.StateValue, req.PlanValue,
                              req.Config, req.State,       req.Plan};
  MapPlanModifierResponse tresp{req.PlanValue};
  PlanModifyMap(treq, tresp);
  resp.PlanValue = tresp.PlanValue;
  resp.RequiresReplace = tresp.RequiresReplace;
  resp.Diagnostics.Append(tresp.Diagnostics);
}

// ---- built-in modifiers ----

namespace {

class ReplaceOnChange : public PlanModifier {
 public:
  std::string Description() const override {
    return "If the value of this attribute changes, Terraform will destroy and recreate the resource.";
  }
  std::string MarkdownDescription() const override { return Description(); }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    // A create has nothing to replace, and a destroy removes the object anyway.
    if (req.State.IsNull() || req.Plan.IsNull()) return;
    // Sees the value left by earlier modifiers of the attribute. With keepPriorWhenUnknown()
    // listed first, an unknown value is already back to the state's and does not replace.
    if (req.PlanValue.Equal(req.StateValue)) return;
    resp.RequiresReplace = true;
  }
};

// As the Go framework's RequiresReplaceIfConfigured: a value that is not configured (so computed,
// and unknown while planned) never replaces the resource.
class ReplaceOnConfiguredChange : public ReplaceOnChange {
 public:
  std::string Description() const override {
    return "If the value of this attribute is configured and changes, Terraform will destroy and recreate the "
           "resource.";
  }
  std::string MarkdownDescription() const override { return Description(); }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.ConfigValue.IsNull()) return;
    ReplaceOnChange::Modify(req, resp);
  }
};

// Spares the user a "known after apply" on values that stay the same for the life of the object,
// such as an ID.
class KeepPriorWhenUnknown : public PlanModifier {
 public:
  std::string Description() const override { return "Once set, the value of this attribute in state will not change."; }
  std::string MarkdownDescription() const override { return Description(); }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.State.IsNull()) return;
    if (!req.PlanValue.IsUnknown()) return;
    // The configured value will be known later and may differ from the state's, so the old one
    // must not be promised.
    if (req.ConfigValue.IsUnknown()) return;
    // Keeping null would plan "no value", although the apply may still compute one.
    if (req.StateValue.IsNull()) return;
    resp.PlanValue = req.StateValue;
  }
};

}  // namespace

// The static is built on the first call, also when threads race for it, and then shared by the
// attributes that use it.
std::shared_ptr<const PlanModifier> replaceOnChange() {
  static const auto kModifier = std::make_shared<const ReplaceOnChange>();
  return kModifier;
}

std::shared_ptr<const PlanModifier> replaceOnConfiguredChange() {
  static const auto kModifier = std::make_shared<const ReplaceOnConfiguredChange>();
  return kModifier;
}

std::shared_ptr<const PlanModifier> keepPriorWhenUnknown() {
  static const auto kModifier = std::make_shared<const KeepPriorWhenUnknown>();
  return kModifier;
}

Value staticDefault(int64_t v) { return Value::Int(v); }
// Without this overload a plain literal such as staticDefault(5) would be ambiguous between
// int64_t, bool and double.
Value staticDefault(int v) { return Value::Int(v); }
Value staticDefault(bool v) { return Value::Bool(v); }
Value staticDefault(double v) { return Value::Float(v); }
// Without this overload a string literal would convert to bool and give the default true.
Value staticDefault(const char* v) { return Value::String(v); }

// ---- attributes ----

AttrType Int64Type() {
  // On the wire this is an ordinary number; the flag alone makes ValidateValueTypes check the
  // elements.
  AttrType t = Type::Number();
  t.WholeNumbers = true;
  return t;
}

// Works by member name on whichever attribute struct it gets. A member added to
// FW_ATTRIBUTE_MEMBERS must be copied here too, or it is lost in the conversion.
template <class A>
static Attribute base(const A& a, AttributeKind kind) {
  Attribute out;
  out.Kind = kind;
  out.Required = a.Required;
  out.Optional = a.Optional;
  out.Computed = a.Computed;
  out.Sensitive = a.Sensitive;
  out.Default = a.Default;
  out.PlanModifiers = a.PlanModifiers;
  out.Validators = a.Validators;
  out.MarkdownDescription = a.MarkdownDescription;
  out.Description = a.Description;
  return out;
}

StringAttribute::operator Attribute() const { return base(*this, AttributeKind::String); }
Int64Attribute::operator Attribute() const { return base(*this, AttributeKind::Int64); }
Float64Attribute::operator Attribute() const { return base(*this, AttributeKind::Float64); }
BoolAttribute::operator Attribute() const { return base(*this, AttributeKind::Bool); }
ListAttribute::operator Attribute() const {
  Attribute out = base(*this, AttributeKind::List);
  out.ElementType = ElementType;
  return out;
}
MapAttribute::operator Attribute() const {
  Attribute out = base(*this, AttributeKind::Map);
  out.ElementType = ElementType;
  return out;
}
ListNestedAttribute::operator Attribute() const {
  Attribute out = base(*this, AttributeKind::ListNested);
  // Copies of the Attribute share this one constant list.
  out.Nested = std::make_shared<const AttributeList>(NestedAttributes);
  return out;
}

// Fields keep the schema's order.
static Type objectOf(const AttributeList& attrs) {
  std::vector<std::pair<std::string, Type>> fields;
  fields.reserve(attrs.size());
  for (const auto& [name, a] : attrs) fields.emplace_back(name, a.ValueType());
  return Type::Object(std::move(fields));
}

Type Attribute::ValueType() const {
  switch (Kind) {
    case AttributeKind::String: return Type::String();
    // Both are plain numbers to Terraform, so the type cannot refuse 1.5 for an int64; the
    // server's validation does that.
    case AttributeKind::Int64:
    case AttributeKind::Float64: return Type::Number();
    case AttributeKind::Bool: return Type::Bool();
    case AttributeKind::List: return Type::List(ElementType.Wire);
    case AttributeKind::Map: return Type::Map(ElementType.Wire);
    // Needs Nested to be set, as ListNestedAttribute's conversion does.
    case AttributeKind::ListNested: return Type::List(objectOf(*Nested));
  }
  return Type::String();
}

Type Schema::ImpliedType() const { return objectOf(Attributes); }

// The pointer leads into Attributes and holds as long as that list is not changed or moved. An
// unknown name gives nullptr.
const Attribute* Schema::Find(std::string_view name) const {
  for (const auto& [n, a] : Attributes)
    if (n == name) return &a;
  return nullptr;
}

}  // namespace framework
