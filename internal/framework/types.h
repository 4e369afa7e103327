// Typed attribute values for models: each is null, unknown or known, and the three states stay
// apart all the way from the wire to the model and back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/value.h"

namespace types {

enum class State : uint8_t { Null, Unknown, Known };

namespace detail {
// State and the refinements of an unknown (echoed unchanged when the value goes back out).
class Base {
 public:
  bool IsNull() const { return state_ == State::Null; }
  bool IsUnknown() const { return state_ == State::Unknown; }
  bool IsKnown() const { return state_ == State::Known; }
  State state() const { return state_; }
  const std::string& refinements() const { return refinements_; }

 protected:
  State state_ = State::Null;
  std::string refinements_;
  friend struct Access;
};
struct Access;
}  // namespace detail

class String : public detail::Base {
 public:
  static String Null() { return String(); }
  static String Unknown() {
    String s;
    s.state_ = State::Unknown;
    return s;
  }
  static String Known(std::string v) {
    String s;
    s.state_ = State::Known;
    s.v_ = std::move(v);
    return s;
  }
  // The text; empty when null or unknown.
  const std::string& ValueString() const { return v_; }
  bool Equal(const String& o) const { return state_ == o.state_ && (state_ != State::Known || v_ == o.v_); }

 private:
  std::string v_;
  friend struct detail::Access;
};

class Int64 : public detail::Base {
 public:
  static Int64 Null() { return Int64(); }
  static Int64 Unknown() {
    Int64 s;
    s.state_ = State::Unknown;
    return s;
  }
  static Int64 Known(int64_t v) {
    Int64 s;
    s.state_ = State::Known;
    s.v_ = v;
    return s;
  }
  int64_t ValueInt64() const { return v_; }
  bool Equal(const Int64& o) const { return state_ == o.state_ && (state_ != State::Known || v_ == o.v_); }

 private:
  int64_t v_ = 0;
  friend struct detail::Access;
};

class Float64 : public detail::Base {
 public:
  static Float64 Null() { return Float64(); }
  static Float64 Unknown() {
    Float64 s;
    s.state_ = State::Unknown;
    return s;
  }
  static Float64 Known(double v) {
    Float64 s;
    s.state_ = State::Known;
    s.v_ = v;
    return s;
  }
  double ValueFloat64() const { return v_; }
  bool Equal(const Float64& o) const {
    return state_ == o.state_ && (state_ != State::Known || (v_ == o.v_ && text_ == o.text_));
  }

 private:
  double v_ = 0;
  // The decimal text the number arrived as, when no float64 holds it exactly; echoed unchanged.
  std::string text_;
  friend struct detail::Access;
};

class Bool : public detail::Base {
 public:
  static Bool Null() { return Bool(); }
  static Bool Unknown() {
    Bool s;
    s.state_ = State::Unknown;
    return s;
  }
  static Bool Known(bool v) {
    Bool s;
    s.state_ = State::Known;
    s.v_ = v;
    return s;
  }
  bool ValueBool() const { return v_; }
  bool Equal(const Bool& o) const { return state_ == o.state_ && (state_ != State::Known || v_ == o.v_); }

 private:
  bool v_ = false;
  friend struct detail::Access;
};

// A list of typed values (String) or of nested-attribute models.
template <class E>
class List : public detail::Base {
 public:
  static List Null() { return List(); }
  static List Unknown() {
    List s;
    s.state_ = State::Unknown;
    return s;
  }
  static List Known(std::vector<E> elems) {
    List s;
    s.state_ = State::Known;
    s.elems_ = std::move(elems);
    return s;
  }
  const std::vector<E>& Elements() const { return elems_; }
  std::vector<E>& Elements() { return elems_; }

 private:
  std::vector<E> elems_;
  friend struct detail::Access;
};

// A map from text to typed values (String, Int64 or Float64).
template <class E>
class Map : public detail::Base {
 public:
  static Map Null() { return Map(); }
  static Map Unknown() {
    Map s;
    s.state_ = State::Unknown;
    return s;
  }
  static Map Known(std::map<std::string, E> elems) {
    Map s;
    s.state_ = State::Known;
    s.elems_ = std::move(elems);
    return s;
  }
  const std::map<std::string, E>& Elements() const { return elems_; }

 private:
  std::map<std::string, E> elems_;
  friend struct detail::Access;
};

// Plain values of the element kinds, for ElementsAs.
inline bool nativeOf(const String& v, std::string& out) {
  out = v.ValueString();
  return v.IsKnown();
}
inline bool nativeOf(const Int64& v, int64_t& out) {
  out = v.ValueInt64();
  return v.IsKnown();
}
inline bool nativeOf(const Float64& v, double& out) {
  out = v.ValueFloat64();
  return v.IsKnown();
}

// Converts a known map into plain values; a null or unknown element is an error naming its key.
template <class E, class N>
bool ElementsAs(const Map<E>& m, std::map<std::string, N>& out, framework::Diagnostics& diags,
                const framework::Path& path) {
  out.clear();
  bool ok = true;
  for (const auto& [k, e] : m.Elements()) {
    N n{};
    if (!nativeOf(e, n)) {
      diags.AddAttributeError(path.AtMapKey(k), "Value Conversion Error",
                              std::string("The element \"") + k + "\" is " + (e.IsNull() ? "null" : "unknown") +
                                  ", which this setting cannot use. Give it a value or remove it.");
      ok = false;
      continue;
    }
    out.emplace(k, std::move(n));
  }
  return ok;
}

}  // namespace types
