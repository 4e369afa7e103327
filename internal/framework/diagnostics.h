// Diagnostics: the errors and warnings every operation answers with, optionally tied to an
// attribute path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace framework {

// The types keep the homes they have in the Go plugin framework (path.Path, diag.Diagnostics), so
// that a request's fields read as there (`diag::Diagnostics Diagnostics`); the framework namespace
// names them too.
namespace path {

// A path to an attribute: attribute names, map keys and list indexes.
class Path {
 public:
  using Step = std::variant<std::string /*attribute*/, std::pair<std::string, bool> /*map key*/, int64_t /*index*/>;

  static Path Root(std::string attribute) { return Path().AtName(std::move(attribute)); }
  Path AtName(std::string name) const {
    Path p = *this;
    p.steps_.emplace_back(std::in_place_index<0>, std::move(name));
    return p;
  }
  Path AtMapKey(std::string key) const {
    Path p = *this;
    p.steps_.emplace_back(std::in_place_index<1>, std::make_pair(std::move(key), true));
    return p;
  }
  Path AtListIndex(int64_t i) const {
    Path p = *this;
    p.steps_.emplace_back(std::in_place_index<2>, i);
    return p;
  }

  const std::vector<Step>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }
  // Written as Terraform shows paths: a.b["key"][0].
  std::string String() const;
  bool operator==(const Path& o) const { return steps_ == o.steps_; }
  bool operator<(const Path& o) const { return steps_ < o.steps_; }

 private:
  std::vector<Step> steps_;
};

// A path being walked while values are converted: a chain of steps on the stack, turned into a
// Path only when a diagnostic needs one, so that converting a large state allocates no paths.
class PathRef {
 public:
  PathRef() = default;
  PathRef(const Path& base) : base_(&base) {}  // NOLINT: a Path is a valid starting point
  PathRef(const PathRef& parent, const char* name) : parent_(&parent), kind_(Kind::Name), name_(name) {}
  PathRef(const PathRef& parent, const std::string& key) : parent_(&parent), kind_(Kind::Key), key_(&key) {}
  PathRef(const PathRef& parent, int64_t index) : parent_(&parent), kind_(Kind::Index), index_(index) {}

  Path Materialize() const {
    std::vector<const PathRef*> chain;
    const PathRef* root = this;
    for (const PathRef* r = this; r; r = r->parent_) {
      if (r->kind_ != Kind::None) chain.push_back(r);
      root = r;
    }
    Path p = root->base_ ? *root->base_ : Path();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const PathRef* r = *it;
      if (r->kind_ == Kind::Name) p = p.AtName(r->name_);
      if (r->kind_ == Kind::Key) p = p.AtMapKey(*r->key_);
      if (r->kind_ == Kind::Index) p = p.AtListIndex(r->index_);
    }
    return p;
  }

 private:
  enum class Kind : uint8_t { None, Name, Key, Index };
  const PathRef* parent_ = nullptr;
  const Path* base_ = nullptr;
  Kind kind_ = Kind::None;
  const char* name_ = nullptr;
  const std::string* key_ = nullptr;
  int64_t index_ = 0;
};

}  // namespace path

using path::Path;
using path::PathRef;

namespace diag {

enum class Severity : uint8_t { Error = 1, Warning = 2 };

struct Diagnostic {
  Severity severity;
  std::string summary;
  std::string detail;
  std::optional<Path> path;
};

class Diagnostics {
 public:
  void AddError(std::string summary, std::string detail) {
    items_.push_back({Severity::Error, std::move(summary), std::move(detail), std::nullopt});
  }
  void AddWarning(std::string summary, std::string detail) {
    items_.push_back({Severity::Warning, std::move(summary), std::move(detail), std::nullopt});
  }
  void AddAttributeError(Path path, std::string summary, std::string detail) {
    items_.push_back({Severity::Error, std::move(summary), std::move(detail), std::move(path)});
  }
  void AddAttributeWarning(Path path, std::string summary, std::string detail) {
    items_.push_back({Severity::Warning, std::move(summary), std::move(detail), std::move(path)});
  }
  void Add(Diagnostic d) { items_.push_back(std::move(d)); }
  void Append(const Diagnostics& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }

  bool HasError() const {
    for (const auto& d : items_)
      if (d.severity == Severity::Error) return true;
    return false;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Diagnostic& operator[](size_t i) const { return items_[i]; }
  Diagnostic& operator[](size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Diagnostic> items_;
};

}  // namespace diag

using diag::Diagnostic;
using diag::Diagnostics;
using diag::Severity;

}  // namespace framework
