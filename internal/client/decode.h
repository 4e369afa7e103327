// Strict reading of the API's JSON into plain records, with the rules of Go's encoding/json:
// every key optional, null leaves a value as it was (and empties a list, a map or an optional),
// unknown keys ignored, and a value of the wrong kind is an error, never a silent zero. In
// particular an int64 field takes only a JSON integer that fits: 1.5, 3.0, 1e2 and "3" are all
// errors (nlohmann's get<int64_t>() would truncate them).
//
// A record takes part by providing two free functions found by argument-dependent lookup:
//   const char* recordName(const T&);                  // for error texts
//   template <class F> void fields(T& v, F&& field);   // field("json_key", v.Member) per member
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace client::decode {

using nlohmann::json;

// Where a value sits, for the error text: "Server.operating_system.name". Built on the stack as
// the reader descends and turned into text only when something fails.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
  std::string String() const;
};

// Collects the first failure; once set, the rest of the reading is skipped.
struct State {
  base::Error err;
  void mismatch(const json& got, std::string_view wanted, const Path& at, bool numberText = false);
};

template <class T>
struct TypeName;
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<double> {
  static std::string get() { return "float64"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<json> {
  static std::string get() { return "json.RawMessage"; }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "[]" + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + TypeName<T>::get(); }
};
template <class T>
struct TypeName {
  static std::string get() { return recordName(T{}); }
};

template <class T>
concept Record = requires(T& v) {
  { recordName(v) } -> std::convertible_to<const char*>;
  fields(v, [](const char*, auto&) {});
};

inline void read(State& st, const json& j, int64_t& out, const Path& at) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    if (j.get_ref<const json::number_unsigned_t&>() > uint64_t(INT64_MAX)) return st.mismatch(j, "int64", at, true);
    out = int64_t(j.get_ref<const json::number_unsigned_t&>());
    return;
  }
  if (j.is_number_integer()) {
    out = j.get_ref<const json::number_integer_t&>();
    return;
  }
  st.mismatch(j, "int64", at, true);
}

inline void read(State& st, const json& j, double& out, const Path& at) {
  if (j.is_null()) return;
  if (j.is_number()) {
    out = j.get<double>();
    return;
  }
  st.mismatch(j, "float64", at);
}

inline void read(State& st, const json& j, bool& out, const Path& at) {
  if (j.is_null()) return;
  if (j.is_boolean()) {
    out = j.get_ref<const json::boolean_t&>();
    return;
  }
  st.mismatch(j, "bool", at);
}

inline void read(State& st, const json& j, std::string& out, const Path& at) {
  if (j.is_null()) return;
  if (j.is_string()) {
    out = j.get_ref<const json::string_t&>();
    return;
  }
  st.mismatch(j, "string", at);
}

// A raw value kept undecoded, null included.
inline void read(State&, const json& j, json& out, const Path&) { out = j; }
// A raw value is present whenever its key is, even as null (Go's json.RawMessage gets "null").
inline void read(State&, const json& j, std::optional<json>& out, const Path&) { out = j; }

template <class T>
void read(State& st, const json& j, std::optional<T>& out, const Path& at);
template <class T>
void read(State& st, const json& j, std::vector<T>& out, const Path& at);
template <class T>
void read(State& st, const json& j, std::map<std::string, T>& out, const Path& at);
template <Record T>
void read(State& st, const json& j, T& out, const Path& at);

template <class T>
void read(State& st, const json& j, std::optional<T>& out, const Path& at) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read(st, j, *out, at);
}

template <class T>
void read(State& st, const json& j, std::vector<T>& out, const Path& at) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) return st.mismatch(j, TypeName<std::vector<T>>::get(), at);
  out.resize(j.size());
  for (size_t i = 0; i < j.size() && !st.err; ++i) read(st, j[i], out[i], at);
}

template <class T>
void read(State& st, const json& j, std::map<std::string, T>& out, const Path& at) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) return st.mismatch(j, TypeName<std::map<std::string, T>>::get(), at);
  for (auto it = j.begin(); it != j.end() && !st.err; ++it) read(st, it.value(), out[it.key()], at);
}

template <Record T>
void read(State& st, const json& j, T& out, const Path& at) {
  if (j.is_null()) return;
  if (!j.is_object()) return st.mismatch(j, recordName(out), at);
  // Field paths start at the outermost record, as Go writes them.
  Path self{nullptr, recordName(out)};
  const Path& base = at.name.empty() ? self : at;
  const auto& object = j.get_ref<const json::object_t&>();
  fields(out, [&](const char* key, auto& member) {
    if (st.err) return;
    auto it = object.find(key);
    if (it == object.end()) return;
    read(st, it->second, member, Path{&base, key});
  });
}

// Reads j into out; the error names the first value that did not fit.
template <class T>
base::Error Into(const json& j, T& out) {
  State st;
  read(st, j, out, Path{});
  return st.err;
}

// The text of the member named key in the JSON object written in text, exactly as it is written
// there (a json.RawMessage): key order, blanks, number forms and escapes inside it untouched.
// Keys are compared with their escapes resolved, and a key given twice counts by its last
// occurrence, as the parser sees it. None when text is not an object or has no such member.
// text must be valid JSON; this only follows strings and nesting.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The text of Go's error for an empty input: a payload that is absent (a discarded value here)
// does not decode into anything.
base::Error EndOfInput();

}  // namespace client::decode
