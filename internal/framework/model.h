// Binding of model structs to object values, both ways.
//
//   struct dnsRecordModel { types::String ID, Domain; types::Int64 TTL; };
//   FRAMEWORK_MODEL(dnsRecordModel, (ID, "id"), (Domain, "domain"), (TTL, "ttl"))
//
// The macro goes right after the struct, in the struct's namespace.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>

#include "framework/diagnostics.h"
#include "framework/model_macros.h"
#include "framework/types.h"
#include "framework/value.h"

namespace framework {

// Ties an attribute name to a pointer to member. The name is not copied; the macro's string
// literals live as long as the program.
template <class M, class T>
struct Field {
  const char* name;
  T M::*member;
};

// Self is the alias that FRAMEWORK_MODEL declares inside frameworkFields, so this works only
// there.
#define FW_FIELD_OF(member, attr) \
  ::framework::Field<Self, decltype(Self::member)> { attr, &Self::member }
// The pair brings its own parentheses: FW_FIELD((ID, "id")) becomes FW_FIELD_OF (ID, "id"), which
// then expands as a call with two arguments.
#define FW_FIELD(pair) FW_FIELD_OF pair
// The pointer parameter is never read; it only selects the overload, and callers pass a null
// pointer. Argument-dependent lookup finds the function through the model's type, which is why it
// has to be in the struct's namespace.
#define FRAMEWORK_MODEL(Model, ...)                            \
  [[maybe_unused]] inline auto frameworkFields(const Model*) { \
    using Self = Model;                                        \
    return std::make_tuple(FW_MAP(FW_FIELD, __VA_ARGS__));     \
  }

// Holds for a type once FRAMEWORK_MODEL has been applied to it, which keeps the model overloads of
// fromValue and toValue apart from those for scalars, lists and maps.
template <class M>
concept BoundModel = requires(const M* m) {
  frameworkFields(m);
};

}  // namespace framework

namespace types::detail {
// Gives the conversions direct access to state and content. The two are set separately, so code
// that changes one must keep the other in step.
struct Access {
  // With the default argument, a change to null or known also drops refinements left from an
  // earlier unknown.
  template <class T>
  static void setState(T& v, State s, std::string refinements = {}) {
    v.state_ = s;
    v.refinements_ = std::move(refinements);
  }
  static std::string& str(String& v) { return v.v_; }
  static int64_t& i64(Int64& v) { return v.v_; }
  static double& f64(Float64& v) { return v.v_; }
  static std::string& f64text(Float64& v) { return v.text_; }
  static const std::string& f64text(const Float64& v) { return v.text_; }
  static bool& b(Bool& v) { return v.v_; }
  template <class E>
  static std::vector<E>& elems(List<E>& v) {
    return v.elems_;
  }
  template <class E>
  static std::map<std::string, E>& elems(Map<E>& v) {
    return v.elems_;
  }
};
}  // namespace types::detail

namespace framework {

// ---- Value -> typed ----

// Sets the typed value's state from v; true when v is known (the caller then fills the content).
template <class T>
bool takeState(const Value& v, T& out) {
  using types::detail::Access;
  if (v.IsNull()) {
    Access::setState(out, types::State::Null);
    return false;
  }
  if (v.IsUnknown()) {
    // For an unknown, raw() holds the refinements; stateValue hands them back to Value::Unknown,
    // so they survive a round trip.
    Access::setState(out, types::State::Unknown, v.raw());
    return false;
  }
  Access::setState(out, types::State::Known);
  return true;
}

// Scalars ignore the Type. It is there so that the templates can call every overload in the same
// way.
bool fromValue(const Value& v, const Type& t, types::String& out, Diagnostics& d, const PathRef& p);
bool fromValue(const Value& v, const Type& t, types::Int64& out, Diagnostics& d, const PathRef& p);
bool fromValue(const Value& v, const Type& t, types::Float64& out, Diagnostics& d, const PathRef& p);
bool fromValue(const Value& v, const Type& t, types::Bool& out, Diagnostics& d, const PathRef& p);
Value toValue(const types::String& v, const Type& t);
Value toValue(const types::Int64& v, const Type& t);
Value toValue(const types::Float64& v, const Type& t);
Value toValue(const types::Bool& v, const Type& t);

template <BoundModel M>
bool fromValue(const Value& v, const Type& t, M& out, Diagnostics& d, const PathRef& p);
template <BoundModel M>
Value toValue(const M& m, const Type& t);

// A null or unknown list is no error: it ends up empty, with its state saying which. A failing
// element does not stop the loop, so each bad element gets its own error, with its index in the
// path.
template <class E>
bool fromValue(const Value& v, const Type& t, types::List<E>& out, Diagnostics& d, const PathRef& p) {
  auto& elems = types::detail::Access::elems(out);
  elems.clear();
  if (!takeState(v, out)) return true;
  elems.resize(v.items().size());
  bool ok = true;
  for (size_t i = 0; i < elems.size(); ++i)
    ok &= fromValue(v.items()[i], t.elem(), elems[i], d, PathRef(p, int64_t(i)));
  return ok;
}

template <class E>
bool fromValue(const Value& v, const Type& t, types::Map<E>& out, Diagnostics& d, const PathRef& p) {
  auto& elems = types::detail::Access::elems(out);
  elems.clear();
  if (!takeState(v, out)) return true;
  bool ok = true;
  // keys() and items() run in parallel: entry i has its name in one and its value in the other.
  for (size_t i = 0; i < v.items().size(); ++i) {
    E e;
    ok &= fromValue(v.items()[i], t.elem(), e, d, PathRef(p, v.keys()[i]));
    // emplace keeps the first entry if a key occurs twice.
    elems.emplace(v.keys()[i], std::move(e));
  }
  return ok;
}

// Call only for a value that is not known; a known one would come out as unknown.
template <class T>
Value stateValue(const T& v) {
  return v.IsNull() ? Value::Null() : Value::Unknown(v.refinements());
}

template <class E>
Value toValue(const types::List<E>& v, const Type& t) {
  if (!v.IsKnown()) return stateValue(v);
  std::vector<Value> items;
  items.reserve(v.Elements().size());
  for (const auto& e : v.Elements()) items.push_back(toValue(e, t.elem()));
  return Value::List(std::move(items));
}

template <class E>
Value toValue(const types::Map<E>& v, const Type& t) {
  if (!v.IsKnown()) return stateValue(v);
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(v.Elements().size());
  // std::map iterates in key order, so the entries come out sorted by key whatever order they were
  // read in.
  for (const auto& [k, e] : v.Elements()) entries.emplace_back(k, toValue(e, t.elem()));
  return Value::Map(std::move(entries));
}

void missingAttribute(Diagnostics& d, const char* name);

// The index in the object type t of each field of the model, in the order of its fields (-1 for a
// field that t lacks). Found once per type and thread, not searched by name for every field of
// every conversion: each thread keeps the last type it saw for the model (and keeps it alive, so
// that its address is never another type's).
template <BoundModel M>
auto fieldIndexes(const Type& t) {
  constexpr size_t N = std::tuple_size_v<decltype(frameworkFields(static_cast<const M*>(nullptr)))>;
  struct Cache {
    std::optional<Type> type;
    std::array<int, N> indexes{};
  };
  thread_local Cache cache;
  if (!cache.type || !cache.type->sameAs(t)) {
    size_t k = 0;
    std::apply([&](const auto&... f) { ((cache.indexes[k++] = t.attrIndex(f.name)), ...); },
               frameworkFields(static_cast<const M*>(nullptr)));
    cache.type = t;
  }
  return cache.indexes;
}

template <BoundModel M>
bool fromValue(const Value& v, const Type& t, M& out, Diagnostics& d, const PathRef& p) {
  if (!v.IsKnown()) {
    d.AddAttributeError(p.Materialize(), "Value Conversion Error",
                        std::string("Expected an object, got a ") + (v.IsNull() ? "null" : "unknown") + " value.");
    return false;
  }
  bool ok = true;
  const auto indexes = fieldIndexes<M>(t);
  size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              int idx = indexes[k++];
              if (idx < 0) {
                missingAttribute(d, f.name);
                ok = false;
                return;
              }
              ok &= fromValue(v.attr(size_t(idx)), t.attrType(size_t(idx)), out.*(f.member), d, PathRef(p, f.name));
            }(),
            ...);
      },
      frameworkFields(static_cast<const M*>(nullptr)));
  return ok;
}

template <BoundModel M>
Value toValue(const M& m, const Type& t) {
  std::vector<Value> attrs(t.attrCount());
  const auto indexes = fieldIndexes<M>(t);
  size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              int idx = indexes[k++];
              if (idx >= 0) attrs[size_t(idx)] = toValue(m.*(f.member), t.attrType(size_t(idx)));
            }(),
            ...);
      },
      frameworkFields(static_cast<const M*>(nullptr)));
  return Value::Object(std::move(attrs));
}

// True when every attribute of the object type has a field in the model.
template <BoundModel M>
bool modelCovers(const Type& t, Diagnostics& d) {
  std::vector<bool> seen(t.attrCount());
  for (int idx : fieldIndexes<M>(t))
    if (idx >= 0) seen[size_t(idx)] = true;
  bool ok = true;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) {
      missingAttribute(d, t.attrName(i).c_str());
      ok = false;
    }
  }
  return ok;
}

// The configuration, plan or state of one resource or data source: an object value with its type.
class Data {
 public:
  Data() = default;
  Data(Type type, Value raw) : type_(std::move(type)), raw_(std::move(raw)) {}

  const Type& type() const { return type_; }
  const Value& Raw() const { return raw_; }
  bool IsNull() const { return raw_.IsNull(); }

  // Reads the whole object into the model. False when that yields an error.
  template <BoundModel M>
  bool Get(M& model, Diagnostics& diags) const {
    // Collected apart from diags, so that the result reflects this read alone and not errors the
    // caller had already gathered.
    Diagnostics local;
    fromValue(raw_, type_, model, local, PathRef());
    diags.Append(local);
    return !local.HasError();
  }

  // Writes the whole model as the object.
  template <BoundModel M>
  void Set(const M& model, Diagnostics& diags) {
    // On a mismatch the old object stays as it was.
    if (!modelCovers<M>(type_, diags)) return;
    raw_ = toValue(model, type_);
  }

  // Reads one top-level attribute.
  template <class T>
  bool GetAttribute(const std::string& name, T& out, Diagnostics& diags) const {
    int idx = type_.attrIndex(name);
    // attr() is reached only for a known object, so a null or unknown one ends here.
    if (idx < 0 || !raw_.IsKnown()) {
      missingAttribute(diags, name.c_str());
      return false;
    }
    Diagnostics local;
    fromValue(raw_.attr(size_t(idx)), type_.attrType(size_t(idx)), out, local, Path::Root(name));
    diags.Append(local);
    return !local.HasError();
  }

  // Writes one top-level attribute; a null object first becomes an object of null attributes.
  template <class T>
  void SetAttribute(const std::string& name, const T& v, Diagnostics& diags) {
    int idx = type_.attrIndex(name);
    if (idx < 0) {
      missingAttribute(diags, name.c_str());
      return;
    }
    // An unknown object is replaced too, not just a null one.
    if (!raw_.IsKnown()) raw_ = Value::NullObject(type_);
    raw_.attr(size_t(idx)) = toValue(v, type_.attrType(size_t(idx)));
  }

  // Drops the resource from the state.
  void RemoveResource() { raw_ = Value::Null(); }

  // The value is not checked against type_. It must be null, unknown or an object with that type's
  // attributes in the same order, because the accessors use indexes from type_ on raw_.
  void SetRaw(Value v) { raw_ = std::move(v); }

 private:
  Type type_ = Type::Object({});
  Value raw_;
};

// As the Go plugin framework's tfsdk.Config, tfsdk.Plan and tfsdk.State.
namespace tfsdk {
using Config = Data;
using Plan = Data;
using State = Data;
}  // namespace tfsdk

using tfsdk::Config;
using tfsdk::Plan;
using tfsdk::State;

}  // namespace framework
