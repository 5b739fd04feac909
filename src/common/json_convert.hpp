// Field values taken from a generic JSON value, with the record fault texts (no position: the
// value has already been read).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_value.hpp"

namespace kovarine::json {

using Fault = std::string;

std::expected<std::uint64_t, Fault> to_usize(const Value& value);
std::expected<std::int32_t, Fault> to_i32(const Value& value);
// A binary32 field ("f32"). The artifact's numbers are read as binary64 and then narrowed, as
// any number, so an integer above 2^53 may round twice; the Graph IR converts an integer to
// binary32 directly (`integers_directly`).
std::expected<float, Fault> to_f32(const Value& value);
std::expected<float, Fault> to_f32_integers_directly(const Value& value);
std::expected<std::string_view, Fault> to_text(const Value& value);
// An array of exactly two counts ("an array of length 2"). Its first two elements are converted
// first; a longer array is "invalid length {}, expected {too_many}".
std::expected<std::pair<std::uint64_t, std::uint64_t>, Fault> to_usize_pair(
    const Value& value, std::string_view too_many);

std::expected<double, Fault> to_f64(const Value& value);

// ---- binding records -------------------------------------------------------------------------

// One field of a record, in its table's order: `store` converts and keeps a value (an optional
// field's is also given null, which it takes as "not given").
struct FieldRule {
  std::string_view key;
  bool required;
  std::function<std::expected<void, Fault>(const Value&)> store;
};

// A required field stored into `field` through `convert`.
template <class T, class Convert>
FieldRule required(std::string_view key, T& field, Convert convert) {
  return {key, true, [&field, convert](const Value& v) -> std::expected<void, Fault> {
            auto converted = convert(v);
            if (!converted) return std::unexpected(std::move(converted.error()));
            field = std::move(*converted);
            return {};
          }};
}

// An optional field: null and absence both leave it without a value.
template <class T, class Convert>
FieldRule optional(std::string_view key, std::optional<T>& field, Convert convert) {
  return {key, false, [&field, convert](const Value& v) -> std::expected<void, Fault> {
            if (v.is_null()) return {};
            auto converted = convert(v);
            if (!converted) return std::unexpected(std::move(converted.error()));
            field = std::move(*converted);
            return {};
          }};
}

// What a key given twice in one object does.
enum class Duplicates {
  // The fields present are converted in ascending byte order of their keys, a repeated key once,
  // with its last value (the artifact).
  LastWins,
  // The fields are converted in the object's order and a repeated key is "duplicate field `{}`"
  // (the Graph IR).
  Refused,
};

// Binds an object's members to `fields`: keys not listed are ignored; then the first absent
// required field in table order is "missing field `{}`".
std::expected<void, Fault> bind_object(const Value::Object& object,
                                       std::span<const FieldRule> fields, Duplicates duplicates);

// Binds a record in positional form, its values in table order; too few is "invalid length {},
// expected {record} with {n} elements", too many "invalid length {}, expected {n} elements in
// sequence".
std::expected<void, Fault> bind_elements(const Value::Array& elements,
                                         std::span<const FieldRule> fields,
                                         std::string_view record);

}  // namespace kovarine::json
