// A generic JSON value, as the readers build it for records that are examined after reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_fault.hpp"

namespace kovarine::json {

// A JSON number as written: integers that fit 64 bits stay integers; everything else (a
// fraction, an exponent, or an integer beyond the 64-bit ranges) is a binary64.
struct Number {
  enum class Kind { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  std::uint64_t pos_int = 0;  // Kind::PosInt
  std::int64_t neg_int = 0;   // Kind::NegInt (also "-0", which is the integer 0)
  double value = 0.0;         // Kind::Float
};

// String contents: a view into the document text when the string has no escapes (blobs are
// large and never copied), an owned decoded copy otherwise. The document text must outlive it.
class String {
 public:
  String() = default;
  static String view_of(std::string_view text) {
    String s;
    s.data_ = text.data();
    s.size_ = text.size();
    return s;
  }
  static String owning(std::string text) {
    String s;
    s.owned_ = std::move(text);
    s.is_owned_ = true;
    return s;
  }
  std::string_view str() const {
    return is_owned_ ? std::string_view(owned_) : std::string_view(data_, size_);
  }

 private:
  const char* data_ = "";
  std::size_t size_ = 0;
  std::string owned_;
  bool is_owned_ = false;
};

// A number as binary64 / binary32: integers are converted directly (correctly rounded), floats
// are narrowed from binary64. "-0" keeps its sign.
double number_to_f64(const Number& number);
float number_to_f32(const Number& number);

// A string with a lone surrogate escape or a number out of range, read where such faults are
// left to whoever examines the value (see Reader::parse_value_deferring).
struct Unreadable {
  Fault fault;
};

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // every member in document order, repeats included
  std::variant<std::monostate, bool, Number, String, Array, Object, Unreadable> data;

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const String* as_string() const { return std::get_if<String>(&data); }
  const Number* as_number() const { return std::get_if<Number>(&data); }
  const Unreadable* as_unreadable() const { return std::get_if<Unreadable>(&data); }
};

struct Member {
  String key;
  Value value;
};

// The value of `key` in an object; a repeated key yields its last value.
const Value* find_member(const Value::Object& object, std::string_view key);

// How a fault text describes a value: "null", "boolean `true`", "integer `5`",
// "floating point `4.0`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe(const Number& number);

}  // namespace kovarine::json
