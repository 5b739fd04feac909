/*
 * Turns parsed JSON values into typed fields and binds whole records, from objects or positional
 * arrays, through tables of rules. Each converter checks the kind of the value first and its range
 * second, and returns a fault text instead of throwing. The binders call each rule's `store`,
 * which writes straight into the caller's slots, and stop at the first fault. Slots stored before
 * a fault keep their new values, so a record is complete only when binding succeeds. The order of
 * the checks decides which of several faults is reported.
 */
#include "common/json_convert.hpp"

#include <algorithm>
#include <format>
#include <limits>
#include <vector>

#include "common/json_reader.hpp"

namespace kovarine::json {
namespace {

std::unexpected<RecordFault> invalid_type(const Value& value, std::string_view expected) {
  return std::unexpected(std::format("invalid type: {}, expected {}", describe(value), expected));
}

std::unexpected<RecordFault> invalid_value(const Number& number, std::string_view expected) {
  return std::unexpected(std::format("invalid value: {}, expected {}", describe(number), expected));
}

}  // namespace

std::expected<std::uint64_t, RecordFault> to_usize(const Value& value) {
  const Number* n = value.as_number();
  // The reader's number kind decides, not the value: a Float is a type fault even when it is
  // whole.
  if (n == nullptr || n->kind == Number::Kind::Float) return invalid_type(value, kExpectUsize);
  if (n->kind == Number::Kind::NegInt) {
    if (n->neg_int == 0) return 0;  // "-0"
    return invalid_value(*n, kExpectUsize);
  }
  return n->pos_int;
}

std::expected<std::int32_t, RecordFault> to_i32(const Value& value) {
  const Number* n = value.as_number();
  if (n == nullptr || n->kind == Number::Kind::Float) return invalid_type(value, kExpectI32);
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (n->kind == Number::Kind::PosInt) {
    // Compared as unsigned before narrowing, so 2147483648 is refused here rather than wrapping to
    // a negative number.
    if (n->pos_int > static_cast<std::uint64_t>(kMax)) return invalid_value(*n, kExpectI32);
    return static_cast<std::int32_t>(n->pos_int);
  }
  if (n->neg_int < kMin) return invalid_value(*n, kExpectI32);
  return static_cast<std::int32_t>(n->neg_int);
}

std::expected<float, RecordFault> to_f32(const Value& value) {
  const Number* n = value.as_number();
  if (n == nullptr) return invalid_type(value, kExpectF32);
  return static_cast<float>(number_to_f64(*n));
}

std::expected<float, RecordFault> to_f32_integers_directly(const Value& value) {
  const Number* n = value.as_number();
  if (n == nullptr) return invalid_type(value, kExpectF32);
  return number_to_f32(*n);
}

std::expected<String, RecordFault> to_text(const Value& value) {
  const String* s = value.as_string();
  if (s == nullptr) return invalid_type(value, kExpectString);
  return *s;
}

namespace {

// `too_many` is only the wording for a longer array. Elements are converted before the length is
// known to be right, so [1] gives "invalid length 1", while [1, "x", 3] reports the type of "x"
// and not the length 3.
std::expected<std::pair<std::uint64_t, std::uint64_t>, RecordFault> to_usize_pair(
    const Value& value, std::string_view too_many) {
  const Value::Array* items = value.as_array();
  if (items == nullptr) return invalid_type(value, kExpectPair);
  std::uint64_t pair[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    if (i == items->size()) {
      return std::unexpected(std::format("invalid length {}, expected {}", i, kExpectPair));
    }
    const auto element = to_usize((*items)[i]);
    if (!element) return std::unexpected(element.error());
    pair[i] = *element;
  }
  if (items->size() > 2) {
    return std::unexpected(std::format("invalid length {}, expected {}", items->size(), too_many));
  }
  return std::pair{pair[0], pair[1]};
}

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, RecordFault> to_usize_pair_of_graph(
    const Value& value) {
  return to_usize_pair(value, "2 elements in sequence");
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, RecordFault> to_usize_pair_of_artifact(
    const Value& value) {
  return to_usize_pair(value, "fewer elements in array");
}

std::expected<double, RecordFault> to_f64(const Value& value) {
  const Number* n = value.as_number();
  if (n == nullptr) return invalid_type(value, kExpectF64);
  return number_to_f64(*n);
}

namespace {

std::string plural(std::size_t n, std::string_view noun) {
  return std::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// `seen` runs parallel to `fields`, so both must have the same length.
std::expected<void, RecordFault> missing_required(std::span<const FieldRule> fields,
                                                  const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) {
      return std::unexpected(std::format("missing field `{}`", fields[i].key));
    }
  }
  return {};
}

}  // namespace

std::expected<void, RecordFault> bind_object(const Value::Object& object,
                                             std::span<const FieldRule> fields,
                                             Duplicates duplicates) {
  std::vector<bool> seen(fields.size(), false);
  if (duplicates == Duplicates::Refused) {
    for (const Member& m : object) {
      const auto found = std::ranges::find(fields, m.key.str(), &FieldRule::key);
      // Skipped before the duplicate check, so an unlisted key may repeat even where duplicates
      // are refused.
      if (found == fields.end()) continue;
      const auto i = static_cast<std::size_t>(found - fields.begin());
      // Checked before `store`, so a repeated key is reported even if its second value would not
      // convert; a bad value earlier in the object is still reported first.
      if (seen[i]) return std::unexpected(std::format("duplicate field `{}`", found->key));
      seen[i] = true;
      if (auto stored = found->store(m.value); !stored) return stored;
    }
    return missing_required(fields, seen);
  }
  // Keeps the table index with the value, because sorting separates the entries from table order.
  struct Present {
    std::size_t field;
    const Value* value;
  };
  std::vector<Present> present;
  present.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (const Value* value = find_member(object, fields[i].key)) {
      present.push_back({i, value});
      seen[i] = true;
    }
  }
  // Fixes which fault is reported whatever the order of the object or the table: if "b" and "a"
  // both hold bad values, the one of "a" is returned.
  std::ranges::sort(present, {}, [&](const Present& p) { return fields[p.field].key; });
  for (const Present& p : present) {
    if (auto stored = fields[p.field].store(*p.value); !stored) return stored;
  }
  // Comes last, so a value that fails to convert outranks an absent required field.
  return missing_required(fields, seen);
}

std::expected<void, RecordFault> bind_elements(const Value::Array& elements,
                                               std::span<const FieldRule> fields,
                                               std::string_view record) {
  const std::size_t n = fields.size();
  // Converts the elements that have a field before judging the length, so a bad element outranks a
  // wrong count. `required` is not consulted: an optional field still needs its place in the
  // array, which null can fill.
  for (std::size_t i = 0; i < std::min(n, elements.size()); ++i) {
    if (auto stored = fields[i].store(elements[i]); !stored) return stored;
  }
  if (elements.size() < n) return std::unexpected(too_few_elements(elements.size(), record, n));
  if (elements.size() > n) {
    return std::unexpected(std::format("invalid length {}, expected {} in sequence",
                                       elements.size(), plural(n, "element")));
  }
  return {};
}

RecordFault too_few_elements(std::size_t found, std::string_view record, std::size_t n) {
  return std::format("invalid length {}, expected {} with {}", found, record, plural(n, "element"));
}

}  // namespace kovarine::json
