// Field values taken from a generic JSON value, with the record fault texts (no position: the
// value has already been read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json_value.hpp"
#include "common/layer_schema.hpp"

namespace kovarine::json {

// A record fault's text, without a position.
using RecordFault = std::string;

std::expected<std::uint64_t, RecordFault> to_usize(const Value& value);
std::expected<std::int32_t, RecordFault> to_i32(const Value& value);
// A binary32 field ("f32"). The artifact's numbers are read as binary64 and then narrowed, as
// any number, so an integer above 2^53 may round twice; the Graph IR converts an integer to
// binary32 directly (`integers_directly`).
std::expected<float, RecordFault> to_f32(const Value& value);
std::expected<float, RecordFault> to_f32_integers_directly(const Value& value);
std::expected<String, RecordFault> to_text(const Value& value);
// An array of exactly two counts ("an array of length 2"). Its first two elements are converted
// first; a longer array is "invalid length {}, expected 2 elements in sequence" in the Graph IR
// and "invalid length {}, expected fewer elements in array" in the artifact.
std::expected<std::pair<std::uint64_t, std::uint64_t>, RecordFault> to_usize_pair_of_graph(
    const Value& value);
std::expected<std::pair<std::uint64_t, std::uint64_t>, RecordFault> to_usize_pair_of_artifact(
    const Value& value);

std::expected<double, RecordFault> to_f64(const Value& value);

// ---- binding records -------------------------------------------------------------------------

// One field of a record, in its table's order: `store` converts and keeps a value (an optional
// field's is also given null, which it takes as "not given").
struct FieldRule {
  std::string_view key;
  bool required;
  std::function<std::expected<void, RecordFault>(const Value&)> store;
};

// The document whose reading rules apply where the two differ: how a binary32 field takes an
// integer, and how a pair with too many elements is described.
enum class Dialect { GraphIr, Artifact };

// Where a Skipped field goes: nowhere.
struct Skip {};

// A field read by its own conversion (a Delays field): `field` is an optional, which null and
// absence leave without a value.
template <class T, class Convert>
struct Via {
  std::optional<T>& field;
  Convert convert;
};
template <class T, class Convert>
Via(std::optional<T>&, Convert) -> Via<T, Convert>;

namespace detail {

template <class T>
struct Slot {
  using Value = T;
  static constexpr bool optional = false;
};
template <class T>
struct Slot<std::optional<T>> {
  using Value = T;
  static constexpr bool optional = true;
};

template <class Storage>
constexpr bool fits(const FieldSchema& field) {
  if constexpr (std::is_same_v<Storage, Skip>) {
    return field.type == FieldType::Skipped;
  } else {
    using T = typename Slot<Storage>::Value;
    if (Slot<Storage>::optional != (field.presence == Presence::Optional)) return false;
    switch (field.type) {
      case FieldType::Count:
        return std::is_same_v<T, std::uint64_t>;
      case FieldType::Int32:
        return std::is_same_v<T, std::int32_t>;
      case FieldType::Float32:
        return std::is_same_v<T, float>;
      case FieldType::Float64:
        return std::is_same_v<T, double>;
      case FieldType::Text:
        return std::is_same_v<T, String>;
      case FieldType::CountPair:
        return std::is_same_v<T, std::pair<std::uint64_t, std::uint64_t>>;
      case FieldType::Delays:
      case FieldType::Skipped:
        return false;
    }
    return false;
  }
}

constexpr bool fits_via(const FieldSchema& field) {
  return field.type == FieldType::Delays && field.presence == Presence::Optional;
}

template <class T>
auto converter(Dialect dialect) {
  using Convert = std::expected<T, RecordFault> (*)(const Value&);
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Convert{to_usize};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return Convert{to_i32};
  } else if constexpr (std::is_same_v<T, float>) {
    return dialect == Dialect::GraphIr ? Convert{to_f32_integers_directly} : Convert{to_f32};
  } else if constexpr (std::is_same_v<T, double>) {
    return Convert{to_f64};
  } else if constexpr (std::is_same_v<T, String>) {
    return Convert{to_text};
  } else {
    static_assert(std::is_same_v<T, std::pair<std::uint64_t, std::uint64_t>>);
    return dialect == Dialect::GraphIr ? Convert{to_usize_pair_of_graph}
                                       : Convert{to_usize_pair_of_artifact};
  }
}

template <class T, class Convert>
std::function<std::expected<void, RecordFault>(const Value&)> storing(T& field, Convert convert) {
  return [&field, convert](const Value& v) -> std::expected<void, RecordFault> {
    if constexpr (Slot<T>::optional) {
      if (v.is_null()) return {};
    }
    auto converted = convert(v);
    if (!converted) return std::unexpected(std::move(converted.error()));
    field = std::move(*converted);
    return {};
  };
}

template <class Storage>
FieldRule rule(const FieldSchema& field, Dialect dialect, Storage& slot) {
  if constexpr (std::is_same_v<Storage, Skip>) {
    return {field.key, false, [](const Value&) -> std::expected<void, RecordFault> { return {}; }};
  } else {
    using T = typename Slot<Storage>::Value;
    return {field.key, field.presence == Presence::Required, storing(slot, converter<T>(dialect))};
  }
}

template <class T, class Convert>
FieldRule rule(const FieldSchema& field, Dialect, Via<T, Convert>& via) {
  return {field.key, false, storing(via.field, via.convert)};
}

template <class Storage>
struct IsVia : std::false_type {};
template <class T, class Convert>
struct IsVia<Via<T, Convert>> : std::true_type {};

template <const auto& Fields, class... Storage, std::size_t... I>
consteval bool slots_fit(std::index_sequence<I...>) {
  return ((IsVia<Storage>::value ? fits_via(Fields[I]) : fits<Storage>(Fields[I])) && ...);
}

}  // namespace detail

// The rules that bind a record of the field table `Fields` into `slots`, one per field in table
// order; each slot's type must be the one its field's JSON kind reads into (std::optional for an
// optional field, Skip for a skipped one, Via for a Delays field), which is checked when the
// rules are compiled.
template <const auto& Fields, class... Storage>
std::array<FieldRule, sizeof...(Storage)> field_rules(Dialect dialect, Storage&&... slots) {
  static_assert(sizeof...(Storage) == std::size(Fields), "one slot per field");
  static_assert(detail::slots_fit<Fields, std::remove_reference_t<Storage>...>(
                    std::index_sequence_for<Storage...>{}),
                "each slot holds what its field reads");
  std::size_t i = 0;
  return {detail::rule(Fields[i++], dialect, slots)...};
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
std::expected<void, RecordFault> bind_object(const Value::Object& object,
                                             std::span<const FieldRule> fields,
                                             Duplicates duplicates);

// Binds a record in positional form, its values in table order; too few is "invalid length {},
// expected {record} with {n} elements", too many "invalid length {}, expected {n} elements in
// sequence".
std::expected<void, RecordFault> bind_elements(const Value::Array& elements,
                                               std::span<const FieldRule> fields,
                                               std::string_view record);

// "invalid length {found}, expected {record} with {n} element(s)": a positional record cut short.
RecordFault too_few_elements(std::size_t found, std::string_view record, std::size_t n);

}  // namespace kovarine::json
