// Field values taken from a generic JSON value, with the record fault texts (no position: the
// value has already been read).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

// One field of a record built from an object: `store` converts and keeps the value (for an
// optional field it is also given null, which it takes as "not given").
struct FieldRule {
  std::string_view key;
  bool required;
  std::function<std::expected<void, Fault>(const Value&)> store;
};

// Builds a record from an object: the fields present are converted in ascending byte order of
// their keys (a repeated key counts once, with its last value), keys not listed are ignored, and
// then the first absent required field in table order is "missing field `{}`".
std::expected<void, Fault> build_record(const Value::Object& object,
                                        std::span<const FieldRule> fields);

}  // namespace kovarine::json
