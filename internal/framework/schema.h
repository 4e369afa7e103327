// Schemas: attributes with their flags, descriptions, defaults, plan modifiers and validators.
//
// An attribute reads like a row of a table:
//   {"server_id", Int64Attribute{.Optional = true, .Computed = true,
//                                .PlanModifiers = {keepPriorWhenUnknown(), replaceOnChange()},
//                                .MarkdownDescription = "..."}}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/types.h"
#include "framework/value.h"

namespace framework {

// ---- plan modifiers ----

// What a plan modifier sees of one attribute while a change is planned. The whole objects are as
// they were before any modifier ran; a null State means a create, a null Plan a destroy.
struct PlanModifyRequest {
  path::Path Path;
  Value ConfigValue, StateValue, PlanValue;
  const Value& Config;
  const Value& State;
  const Value& Plan;
};

struct PlanModifyResponse {
  Value PlanValue;
  bool RequiresReplace = false;
  diag::Diagnostics Diagnostics;
};

class PlanModifier {
 public:
  virtual ~PlanModifier() = default;
  virtual std::string Description() const = 0;
  virtual std::string MarkdownDescription() const = 0;
  virtual void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const = 0;
};

// Typed forms, for modifiers written against one kind of attribute.
template <class T>
struct TypedPlanModifyRequest {
  path::Path Path;
  T ConfigValue, StateValue, PlanValue;
  const Value& Config;
  const Value& State;
  const Value& Plan;
};
template <class T>
struct TypedPlanModifyResponse {
  T PlanValue;
  bool RequiresReplace = false;
  diag::Diagnostics Diagnostics;
};

using StringPlanModifierRequest = TypedPlanModifyRequest<types::String>;
using StringPlanModifierResponse = TypedPlanModifyResponse<types::String>;
using Int64PlanModifierRequest = TypedPlanModifyRequest<types::Int64>;
using Int64PlanModifierResponse = TypedPlanModifyResponse<types::Int64>;
// Maps are compared as values of any element kind.
using MapPlanModifierRequest = TypedPlanModifyRequest<Value>;
using MapPlanModifierResponse = TypedPlanModifyResponse<Value>;

class StringPlanModifier : public PlanModifier {
 public:
  virtual void PlanModifyString(const StringPlanModifierRequest& req, StringPlanModifierResponse& resp) const = 0;
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const final;
};

class Int64PlanModifier : public PlanModifier {
 public:
  virtual void PlanModifyInt64(const Int64PlanModifierRequest& req, Int64PlanModifierResponse& resp) const = 0;
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const final;
};

class MapPlanModifier : public PlanModifier {
 public:
  virtual void PlanModifyMap(const MapPlanModifierRequest& req, MapPlanModifierResponse& resp) const = 0;
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const final;
};

using PlanModifierList = std::vector<std::shared_ptr<const PlanModifier>>;

// Replaces the resource when the planned value differs from the state's.
std::shared_ptr<const PlanModifier> replaceOnChange();
// The same, only when the attribute is configured: a computed value left out of the
// configuration never replaces the resource, whatever it is planned as.
std::shared_ptr<const PlanModifier> replaceOnConfiguredChange();
// An unknown planned value takes the prior state's value (not on create, not when the state's
// value is null, not when the configured value is unknown).
std::shared_ptr<const PlanModifier> keepPriorWhenUnknown();

// ---- validators ----

struct StringValidatorRequest {
  path::Path Path;
  types::String ConfigValue;
};
struct StringValidatorResponse {
  diag::Diagnostics Diagnostics;
};

class StringValidator {
 public:
  virtual ~StringValidator() = default;
  virtual std::string Description() const = 0;
  virtual std::string MarkdownDescription() const = 0;
  virtual void ValidateString(const StringValidatorRequest& req, StringValidatorResponse& resp) const = 0;
};

using StringValidatorList = std::vector<std::shared_ptr<const StringValidator>>;

// ---- defaults ----

// A fixed value put into the plan when the attribute is not configured.
Value staticDefault(int64_t v);
Value staticDefault(int v);
Value staticDefault(bool v);
Value staticDefault(double v);
Value staticDefault(const char* v);

// ---- attributes ----

// The element type of a list or map attribute, as the Go framework's types.StringType,
// types.Int64Type and types.Float64Type: the type on the wire and, for numbers, whether they must
// be whole. A plain Type stands for itself (a number element is then a float64).
struct AttrType {
  AttrType(Type t) : Wire(std::move(t)) {}  // NOLINT: a wire type is an element type of its own
  Type Wire;
  // Elements are whole numbers that fit 64 bits, checked when Terraform validates a configuration.
  bool WholeNumbers = false;
};

// Numbers that must be whole and fit 64 bits, as the Go framework's types.Int64Type.
AttrType Int64Type();

struct Attribute;
using AttributeList = std::vector<std::pair<std::string, Attribute>>;

enum class AttributeKind : uint8_t { String, Int64, Float64, Bool, List, Map, ListNested };

struct Attribute {
  AttributeKind Kind = AttributeKind::String;
  AttrType ElementType = Type::String();  // for List and Map
  bool Required = false, Optional = false, Computed = false, Sensitive = false;
  std::optional<Value> Default;
  PlanModifierList PlanModifiers;
  StringValidatorList Validators;
  std::string MarkdownDescription;
  std::string Description;
  std::shared_ptr<const AttributeList> Nested;  // for ListNested

  // The value type the attribute holds.
  Type ValueType() const;
};

// The kinds, as a schema writes them. All have the same members in the same order.
#define FW_ATTRIBUTE_MEMBERS                \
  bool Required = false, Optional = false;  \
  bool Computed = false, Sensitive = false; \
  std::optional<Value> Default;             \
  PlanModifierList PlanModifiers;           \
  StringValidatorList Validators;           \
  std::string MarkdownDescription;          \
  std::string Description;

struct StringAttribute {
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct Int64Attribute {
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct Float64Attribute {
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct BoolAttribute {
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct ListAttribute {
  AttrType ElementType = Type::String();
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct MapAttribute {
  AttrType ElementType = Type::String();
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
struct ListNestedAttribute {
  AttributeList NestedAttributes;
  FW_ATTRIBUTE_MEMBERS
  operator Attribute() const;
};
#undef FW_ATTRIBUTE_MEMBERS

// As the Go plugin framework's schema.Schema (a response's field reads `schema::Schema Schema`).
namespace schema {
struct Schema {
  int64_t Version = 0;
  std::string Description;
  std::string MarkdownDescription;
  AttributeList Attributes;

  // The object type of the configuration, plan and state.
  Type ImpliedType() const;
  const Attribute* Find(std::string_view name) const;
};
}  // namespace schema

using schema::Schema;

}  // namespace framework
