#include "framework/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace framework {

// ---- Type ----

Type Type::String() {
  static const Type kType(std::make_shared<const Node>(Node{Kind::String, {}}));
  return kType;
}
Type Type::Number() {
  static const Type kType(std::make_shared<const Node>(Node{Kind::Number, {}}));
  return kType;
}
Type Type::Bool() {
  static const Type kType(std::make_shared<const Node>(Node{Kind::Bool, {}}));
  return kType;
}
Type Type::List(Type elem) { return Type(std::make_shared<const Node>(Node{Kind::List, {{"", std::move(elem)}}})); }
Type Type::Map(Type elem) { return Type(std::make_shared<const Node>(Node{Kind::Map, {{"", std::move(elem)}}})); }
Type Type::Object(std::vector<std::pair<std::string, Type>> attrs) {
  std::sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Type(std::make_shared<const Node>(Node{Kind::Object, std::move(attrs)}));
}

int Type::attrIndex(std::string_view name) const {
  const auto& a = node_->attrs;
  auto it = std::lower_bound(a.begin(), a.end(), name,
                             [](const std::pair<std::string, Type>& p, std::string_view n) { return p.first < n; });
  if (it == a.end() || it->first != name) return -1;
  return int(it - a.begin());
}

static void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string Type::JSON() const {
  switch (kind()) {
    case Kind::String: return "\"string\"";
    case Kind::Number: return "\"number\"";
    case Kind::Bool: return "\"bool\"";
    case Kind::List: return "[\"list\"," + elem().JSON() + "]";
    case Kind::Map: return "[\"map\"," + elem().JSON() + "]";
    case Kind::Object: {
      std::string out = "[\"object\",{";
      for (size_t i = 0; i < attrCount(); ++i) {
        if (i) out += ',';
        jsonString(out, attrName(i));
        out += ':';
        out += attrType(i).JSON();
      }
      return out + "}]";
    }
  }
  return "\"dynamic\"";
}

bool Type::operator==(const Type& o) const {
  if (node_ == o.node_) return true;
  if (kind() != o.kind() || attrCount() != o.attrCount()) return false;
  for (size_t i = 0; i < attrCount(); ++i) {
    if (node_->attrs[i].first != o.node_->attrs[i].first) return false;
    if (!(node_->attrs[i].second == o.node_->attrs[i].second)) return false;
  }
  return true;
}

// ---- Value ----

Value::Value(const Value& o)
    : state_(o.state_),
      form_(o.form_),
      b_(o.b_),
      num_(o.num_),
      s_(o.s_),
      items_(o.items_),
      keys_(o.keys_ ? std::make_unique<std::vector<std::string>>(*o.keys_) : nullptr) {}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

const std::vector<std::string>& Value::noKeys() {
  static const std::vector<std::string> kNone;
  return kNone;
}

Value Value::Unknown(std::string refinements) {
  Value v;
  v.state_ = State::Unknown;
  v.s_ = std::move(refinements);
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  ValueBuilder::Bool(v, b);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.state_ = State::Known;
  v.s_ = std::move(s);
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  ValueBuilder::Int(v, i);
  return v;
}
Value Value::Float(double d) {
  Value v;
  ValueBuilder::Float(v, d);
  return v;
}
Value Value::NumberText(std::string text) {
  Value v;
  v.state_ = State::Known;
  v.form_ = NumberForm::Text;
  v.num_.f = std::strtod(text.c_str(), nullptr);
  v.s_ = std::move(text);
  return v;
}
Value Value::List(std::vector<Value> elems) {
  Value v;
  v.state_ = State::Known;
  v.items_ = std::move(elems);
  return v;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value v;
  v.state_ = State::Known;
  v.keys_ = std::make_unique<std::vector<std::string>>();
  v.keys_->reserve(entries.size());
  v.items_.reserve(entries.size());
  for (auto& [k, e] : entries) {
    v.keys_->push_back(std::move(k));
    v.items_.push_back(std::move(e));
  }
  return v;
}
Value Value::Object(std::vector<Value> attrs) {
  Value v;
  v.state_ = State::Known;
  v.items_ = std::move(attrs);
  return v;
}
Value Value::NullObject(const class Type& type) { return Object(std::vector<Value>(type.attrCount())); }

bool Value::HasUnknown() const {
  if (state_ == State::Unknown) return true;
  for (const auto& i : items_)
    if (i.HasUnknown()) return true;
  return false;
}

Value Value::UnknownsToNull() const {
  if (state_ == State::Unknown) return Value();
  Value v = *this;
  for (auto& i : v.items_) i = i.UnknownsToNull();
  return v;
}

bool Value::Equal(const Value& o) const {
  if (state_ != o.state_) return false;
  if (state_ != State::Known) return true;
  if (items_.size() != o.items_.size() || keys() != o.keys()) return false;
  if (!items_.empty() || !o.items_.empty() || !keys().empty()) {
    for (size_t i = 0; i < items_.size(); ++i)
      if (!items_[i].Equal(o.items_[i])) return false;
    return true;
  }
  // A primitive, or an empty collection/object. Primitives of different kinds never meet here
  // because both values come from the same type.
  if (b_ != o.b_) return false;
  if (form_ == o.form_) {
    switch (form_) {
      case NumberForm::Int:
        if (num_.i != o.num_.i) return false;
        break;
      case NumberForm::Float:
        if (!(num_.f == o.num_.f) && !(std::isnan(num_.f) && std::isnan(o.num_.f))) return false;
        break;
      case NumberForm::Text: return NumberToText(*this) == NumberToText(o);
    }
    return s_ == o.s_;
  }
  // Numbers of different forms.
  return NumberToText(*this) == NumberToText(o);
}

// ---- numbers ----

static bool validDecimal(std::string_view t, bool& integral) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  size_t digits = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  integral = true;
  if (i < n && t[i] == '.') {
    integral = false;
    ++i;
    size_t frac = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
    digits += frac;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

// Whether Terraform's number parser (Go's big.Float at 512 bits) takes a valid decimal text: its
// exponent must fit an int64, and the binary exponent of the number it makes (the bits of the
// digits, less the fraction digits, plus the exponent) must fit an int32.
static bool exponentInRange(std::string_view t) {
  size_t e = t.find_first_of("eE");
  if (e == std::string_view::npos) return true;
  std::string_view exp = t.substr(e + 1);
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  int64_t shift;
  auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), shift);
  if (ec != std::errc() || p != exp.data() + exp.size()) return false;
  std::string_view mantissa = t.substr(0, e);
  if (!mantissa.empty() && (mantissa[0] == '-' || mantissa[0] == '+')) mantissa.remove_prefix(1);
  size_t dot = mantissa.find('.');
  int64_t fraction = dot == std::string_view::npos ? 0 : int64_t(mantissa.size() - dot - 1);
  std::string digits(mantissa.substr(0, dot));
  if (dot != std::string_view::npos) digits += mantissa.substr(dot + 1);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return true;  // zero, whatever its exponent
  // The bit length of the digits from their first 17 and their count.
  size_t lead = std::min<size_t>(digits.size(), 17);
  double head = std::strtod(digits.substr(0, lead).c_str(), nullptr);
  double log2 = std::log2(head) + double(digits.size() - lead) * std::log2(10.0);
  double exp2 = std::floor(log2) + 1 - double(fraction) + double(shift);
  return exp2 >= double(std::numeric_limits<int32_t>::min()) && exp2 <= double(std::numeric_limits<int32_t>::max());
}

bool ParseNumberText(std::string_view text, Value& out) {
  // The infinities, as Terraform's number parser spells them.
  std::string_view unsigned_ = text;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-')) unsigned_.remove_prefix(1);
  if (unsigned_ == "Inf" || unsigned_ == "inf") {
    out = Value::Float(text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity());
    return true;
  }
  bool integral;
  if (!validDecimal(text, integral) || !exponentInRange(text)) return false;
  if (integral) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t i;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      out = Value::Int(i);
      return true;
    }
  }
  out = Value::NumberText(std::string(text));
  return true;
}

// Numbers whose decimal point lies within this many places of their digits are written out in
// full (a few kilobytes at most); beyond, in exponent form, so that "1e600000000" fills no memory.
constexpr int64_t kMaxPlainShift = 4096;

// Canonical decimal text, exact and the same for equal numbers: no sign but '-', no leading or
// trailing zeros, "-0" is "0"; plain notation, or "d.ddde<exponent>" for numbers beyond
// kMaxPlainShift places.
static std::string canonicalDecimal(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t shift = 0;
  if (size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), shift);
    constexpr int64_t kLimit = int64_t(1) << 60;  // keeps the sums below from overflowing
    if (ec == std::errc::result_out_of_range) shift = exp[0] == '-' ? -kLimit : kLimit;
    shift = std::clamp(shift, -kLimit, kLimit);
    t = t.substr(0, e);
  }
  // The number is 0.<digits> * 10^point.
  size_t dot = t.find('.');
  std::string digits(t.substr(0, dot));
  if (dot != std::string_view::npos) digits += t.substr(dot + 1);
  int64_t point = int64_t(dot == std::string_view::npos ? t.size() : dot) + shift;
  size_t lead = std::min(digits.find_first_not_of('0'), digits.size());
  digits.erase(0, lead);
  point -= int64_t(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return "0";
  std::string out = neg ? "-" : "";
  const auto size = int64_t(digits.size());
  if (point > kMaxPlainShift || point < -kMaxPlainShift) {
    out += digits[0];
    if (size > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(point - 1);
  }
  if (point <= 0) return out + "0." + std::string(size_t(-point), '0') + digits;
  if (point >= size) return out + digits + std::string(size_t(point - size), '0');
  return out + digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
}

std::string NumberToShortestText(const Value& v) {
  if (v.numberForm() != NumberForm::Float || std::isinf(v.AsFloat())) return NumberToText(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat(), std::chars_format::scientific);
  return canonicalDecimal(std::string_view(buf, size_t(end - buf)));
}

std::string NumberToText(const Value& v) {
  switch (v.numberForm()) {
    case NumberForm::Int: return std::to_string(v.AsInt());
    case NumberForm::Float: {
      double d = v.AsFloat();
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Plain notation so that it compares with decimal texts.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      // Shortest form that reads back to the same double.
      for (int prec = 1; prec <= 17; ++prec) {
        char b2[64];
        std::snprintf(b2, sizeof b2, "%.*g", prec, d);
        if (std::strtod(b2, nullptr) == d) {
          std::snprintf(buf, sizeof buf, "%s", b2);
          break;
        }
      }
      std::string s = buf;
      if (s.find_first_of("eE") != std::string::npos) {
        // The exact value, so that it compares with decimal texts (2^63 is 9223372036854775808): at
        // most 309 digits before the point, and 1074 after it for the smallest subnormal.
        s.assign(1500, '\0');
        s.resize(size_t(std::snprintf(s.data(), s.size(), "%.1074f", d)));
      }
      return canonicalDecimal(s);
    }
    case NumberForm::Text: return canonicalDecimal(v.raw());
  }
  return "";
}

}  // namespace framework
