/*
 * Converts the scalar typed values (string, bool, integer, float) from and to Value; the list, map
 * and model templates call these overloads for their leaves. Reading first clears the old content,
 * then lets takeState copy the null, unknown or known state, and fills the content only when
 * known. Writing goes the other way and leaves null and unknown to stateValue. Of the scalars only
 * the integer can fail, and it does so with an error at the attribute's path.
 */
#include "framework/model.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace framework {

using types::detail::Access;

void missingAttribute(Diagnostics& d, const char* name) {
  d.AddError("Value Conversion Error", std::string("The provider's model and schema disagree about the attribute \"") +
                                           name + "\". This is a bug in the provider; please report it.");
}

bool fromValue(const Value& v, const Type&, types::String& out, Diagnostics&, const PathRef&) {
  Access::str(out).clear();
  if (takeState(v, out)) Access::str(out) = v.AsString();
  return true;
}

bool fromValue(const Value& v, const Type&, types::Bool& out, Diagnostics&, const PathRef&) {
  Access::b(out) = false;
  if (takeState(v, out)) Access::b(out) = v.AsBool();
  return true;
}

bool fromValue(const Value& v, const Type&, types::Int64& out, Diagnostics& d, const PathRef& p) {
  Access::i64(out) = 0;
  if (!takeState(v, out)) return true;
  switch (v.numberForm()) {
    case NumberForm::Int: Access::i64(out) = v.AsInt(); return true;
    case NumberForm::Float: {
      // Infinity equals its own trunc but fails the range test, and NaN fails the first
      // comparison, so neither reaches the cast, which would be undefined for them.
      double f = v.AsFloat();
      // 2^63 is exactly representable but out of range, so compare against it strictly.
      if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        Access::i64(out) = int64_t(f);
        return true;
      }
      break;
    }
    case NumberForm::Text: break;
  }
  std::string text = NumberToText(v);
  bool whole = text.find('.') == std::string::npos;
  // A whole number in text form (written with an exponent, say) may still fit.
  if (whole && v.numberForm() == NumberForm::Text) {
    int64_t i = 0;
    // The whole text must be consumed. "9223372036854775808" gives an out-of-range error here and
    // falls through to the "does not fit" message.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) {
      Access::i64(out) = i;
      return true;
    }
  }
  // takeState has already marked the value known, so without this a failed conversion would read
  // as a real 0.
  Access::setState(out, types::State::Null);
  d.AddAttributeError(p.Materialize(), "Value Conversion Error",
                      whole ? "The number " + text +
                                  " does not fit a 64-bit integer (from -9223372036854775808 to 9223372036854775807)."
                            : "The number " + text + " is not a whole number; this attribute takes whole numbers.");
  return false;
}

bool fromValue(const Value& v, const Type&, types::Float64& out, Diagnostics&, const PathRef&) {
  Access::f64(out) = 0;
  Access::f64text(out).clear();
  if (!takeState(v, out)) return true;
  switch (v.numberForm()) {
    case NumberForm::Int: Access::f64(out) = double(v.AsInt()); break;
    case NumberForm::Float: Access::f64(out) = v.AsFloat(); break;
    // Keeps the text beside the double, so that toValue can write back digits a double would round
    // away.
    case NumberForm::Text:
      Access::f64(out) = v.AsFloat();
      Access::f64text(out) = v.raw();
      break;
  }
  return true;
}

Value toValue(const types::String& v, const Type&) {
  return v.IsKnown() ? Value::String(v.ValueString()) : stateValue(v);
}
Value toValue(const types::Int64& v, const Type&) { return v.IsKnown() ? Value::Int(v.ValueInt64()) : stateValue(v); }
Value toValue(const types::Bool& v, const Type&) { return v.IsKnown() ? Value::Bool(v.ValueBool()) : stateValue(v); }
Value toValue(const types::Float64& v, const Type&) {
  if (!v.IsKnown()) return stateValue(v);
  const std::string& text = Access::f64text(v);
  // Empty text means the number did not come in text form, and the double is then the value.
  if (!text.empty()) return Value::NumberText(text);
  return Value::Float(v.ValueFloat64());
}

}  // namespace framework
