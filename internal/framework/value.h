// Dynamic values as they cross the plugin protocol: a Type (the schema's shape) and a Value that is
// null, unknown or known. Values do not carry their type; every operation takes both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

class Type {
 public:
  enum class Kind : uint8_t { String, Number, Bool, List, Map, Object };

  static Type String();
  static Type Number();
  static Type Bool();
  static Type List(Type elem);
  static Type Map(Type elem);
  // Attributes in any order; they are kept sorted by name, as the wire format orders them.
  static Type Object(std::vector<std::pair<std::string, Type>> attrs);

  Kind kind() const { return node_->kind; }
  bool IsPrimitive() const { return kind() <= Kind::Bool; }
  // Element type of a list or map.
  const Type& elem() const { return node_->attrs.front().second; }
  // Attributes of an object, sorted by name.
  size_t attrCount() const { return node_->attrs.size(); }
  const std::string& attrName(size_t i) const { return node_->attrs[i].first; }
  const Type& attrType(size_t i) const { return node_->attrs[i].second; }
  // Index of the attribute with that name, or -1.
  int attrIndex(std::string_view name) const;
  // True when both are the same type object (copies of one Type), not merely equal types.
  bool sameAs(const Type& o) const { return node_ == o.node_; }

  // The compact JSON type constraint of the schema wire format, such as ["list","string"].
  std::string JSON() const;

  bool operator==(const Type& o) const;

 private:
  struct Node {
    Kind kind;
    std::vector<std::pair<std::string, Type>> attrs;  // elem for list/map, attributes for objects
  };
  explicit Type(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A number as it arrived or as the provider made it. The form is kept so that a number echoed
// back reaches the client exactly as it was sent: an integer, a float64, or a decimal text for
// numbers neither can hold exactly (0.1 written in configuration, integers beyond int64).
enum class NumberForm : uint8_t { Int, Float, Text };

class Value {
 public:
  enum class State : uint8_t { Null, Unknown, Known };

  Value() = default;  // null
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;
  static Value Null() { return Value(); }
  // An unknown value; refinements are the raw msgpack extension bytes to echo (empty for none).
  static Value Unknown(std::string refinements = {});
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Int(int64_t i);
  static Value Float(double d);
  // A number in decimal text (no exponent), for values no int64 or float64 holds exactly.
  static Value NumberText(std::string text);
  static Value List(std::vector<Value> elems);
  // Map entries; keys are sorted and must be unique.
  static Value Map(std::vector<std::pair<std::string, Value>> entries);
  // Object attributes in the order of the object type's (sorted) attributes.
  static Value Object(std::vector<Value> attrs);
  // An object of the given type with every attribute null.
  static Value NullObject(const class Type& type);

  State state() const { return state_; }
  bool IsNull() const { return state_ == State::Null; }
  bool IsUnknown() const { return state_ == State::Unknown; }
  bool IsKnown() const { return state_ == State::Known; }

  bool AsBool() const { return b_; }
  const std::string& AsString() const { return s_; }
  NumberForm numberForm() const { return form_; }
  // The integer of an Int number (0 for other forms), the float64 of any number form.
  int64_t AsInt() const { return form_ == NumberForm::Int ? num_.i : 0; }
  double AsFloat() const { return form_ == NumberForm::Int ? double(num_.i) : num_.f; }
  // The number's decimal text (for NumberForm::Text), or the refinement bytes of an unknown.
  const std::string& raw() const { return s_; }

  // List elements, object attributes or map values.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Map keys, sorted (empty for anything but a map).
  const std::vector<std::string>& keys() const { return keys_ ? *keys_ : noKeys(); }
  // Attribute i of an object (i from Type::attrIndex).
  const Value& attr(size_t i) const { return items_[i]; }
  Value& attr(size_t i) { return items_[i]; }

  // True when this value or anything inside it is unknown.
  bool HasUnknown() const;
  // A copy with every unknown inside replaced by null.
  Value UnknownsToNull() const;

  // Equality of the framework: same state, same content; unknowns are equal to each other
  // whatever their refinements; numbers compare by value.
  bool Equal(const Value& o) const;

 private:
  friend struct ValueBuilder;
  static const std::vector<std::string>& noKeys();

  // A value is small (80 bytes) because a big state holds many of them: the number's forms share
  // one word, and only maps carry keys.
  State state_ = State::Null;
  NumberForm form_ = NumberForm::Int;
  bool b_ = false;
  union Number {
    int64_t i;  // NumberForm::Int
    double f;   // NumberForm::Float, and the approximation of NumberForm::Text
  } num_{0};
  std::string s_;
  std::vector<Value> items_;
  std::unique_ptr<std::vector<std::string>> keys_;
};

// In-place construction for the codecs: each call fills a null value (as a default-constructed
// one, or an element of a freshly sized list) without a temporary value moved into place.
struct ValueBuilder {
  static void String(Value& v, std::string_view s) {
    v.state_ = Value::State::Known;
    v.s_.assign(s.data(), s.size());
  }
  static void Bool(Value& v, bool b) {
    v.state_ = Value::State::Known;
    v.b_ = b;
  }
  static void Int(Value& v, int64_t i) {
    v.state_ = Value::State::Known;
    v.form_ = NumberForm::Int;
    v.num_.i = i;
  }
  static void Float(Value& v, double d) {
    v.state_ = Value::State::Known;
    v.form_ = NumberForm::Float;
    v.num_.f = d;
  }
  // A known list or object of n null items, to be filled in place.
  static std::vector<Value>& Items(Value& v, size_t n) {
    v.state_ = Value::State::Known;
    v.items_.resize(n);
    return v.items_;
  }
};

// Numeric helpers shared by the codecs and the typed values.
// Parses a decimal text (optional sign, digits, optional fraction, optional exponent) as
// cty does: integers that fit int64 become Int, the infinities ("Inf", "-inf") Float, others stay
// Text.
bool ParseNumberText(std::string_view text, Value& out);
// The canonical decimal text of a number value (for comparing numbers of different forms): its
// exact value, plain or, far from the decimal point, with an exponent ("1e600000000").
std::string NumberToText(const Value& v);
// The same, but a float64 by the shortest digits that read back as it, as Terraform writes numbers
// in JSON: 2^63 is "9223372036854776000".
std::string NumberToShortestText(const Value& v);

}  // namespace framework
