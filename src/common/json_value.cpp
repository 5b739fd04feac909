/*
 * Looks up object members, converts numbers to floating point and words values for fault texts.
 * The number functions switch on `kind` and read just the field that belongs to it, so whoever
 * builds a Number must set the two together.
 */
#include "common/json_value.hpp"

#include <format>

#include "common/number_format.hpp"
#include "common/quoted.hpp"

namespace kovarine::json {

// Scans from the back, so the first hit is the last one written: {"a":1,"a":2} gives 2. The
// pointer aims into `object` and holds while that vector is unchanged; null means no such key.
const Value* find_member(const Value::Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key.str() == key) return &it->value;
  }
  return nullptr;
}

double number_to_f64(const Number& number) {
  switch (number.kind) {
    case Number::Kind::PosInt:
      return static_cast<double>(number.pos_int);
    case Number::Kind::NegInt:
      // An int64 zero has no sign, so it is put back by hand; the cast alone would give +0.0.
      return number.neg_int == 0 ? -0.0 : static_cast<double>(number.neg_int);
    case Number::Kind::Float:
      break;
  }
  return number.value;
}

float number_to_f32(const Number& number) {
  switch (number.kind) {
    case Number::Kind::PosInt:
      // Going through double first would round twice: 2^60 + 2^36 + 1 would become 2^60 + 2^36,
      // then tie down to 2^60, where the direct cast gives 2^60 + 2^37.
      return static_cast<float>(number.pos_int);
    case Number::Kind::NegInt:
      return number.neg_int == 0 ? -0.0f : static_cast<float>(number.neg_int);
    case Number::Kind::Float:
      break;
  }
  return static_cast<float>(number.value);
}

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::PosInt:
      return std::format("integer `{}`", number.pos_int);
    case Number::Kind::NegInt:
      return std::format("integer `{}`", number.neg_int);
    case Number::Kind::Float:
      return std::format("floating point `{}`", format_f64_float_form(number.value));
  }
  return {};
}

std::string describe(const Value& value) {
  struct Describer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(const Number& n) const { return describe(n); }
    std::string operator()(const String& s) const { return "string " + quoted(s.str()); }
    std::string operator()(const Value::Array&) const { return "sequence"; }
    std::string operator()(const Value::Object&) const { return "map"; }
    std::string operator()(const Unreadable& u) const {
      return std::string(fault_message(u.fault));
    }
  };
  return std::visit(Describer{}, value.data);
}

}  // namespace kovarine::json
