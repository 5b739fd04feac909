/*
 * Reads records and sequences straight from the Reader, without building a Value first.
 * read_record picks the object or the positional form by the opening bracket, and both call back
 * with a field's index in the shape while the cursor is at that field's value. The callback must
 * consume exactly that one value and return false once a fault is recorded; separators, brackets
 * and the nesting count are handled here.
 */
#include "common/json_record.hpp"

#include <algorithm>
#include <format>
#include <string>
#include <vector>

#include "common/json_convert.hpp"

namespace kovarine::json {
namespace {

// Takes the int from Reader::peek; -1 for the end of the text matches neither test.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

bool read_object_form(Reader& r, const RecordShape& shape,
                      const std::function<bool(std::size_t)>& read_field) {
  if (!r.enter()) return false;
  std::vector<bool> seen(shape.fields.size(), false);
  int c = r.peek();
  if (c == -1) return r.fail_next(FaultCode::EofWhileParsingObject);
  // The condition matters for an empty object. Later a '}' right after a comma has already failed
  // in next_item, and a proper end leaves by the break.
  while (c != '}') {
    if (c != '"') return r.fail_next(FaultCode::KeyMustBeAString);
    String key;
    if (!r.parse_string(key)) return false;
    const auto found = std::ranges::find(shape.fields, key.str());
    const auto index = static_cast<std::size_t>(found - shape.fields.begin());
    const bool defined = found != shape.fields.end();
    r.peek();  // a repeated key is reported past the white space that follows it
    if (defined && seen[index]) return r.fail_cursor(std::format("duplicate field `{}`", *found));
    if (!r.expect_colon()) return false;
    if (defined) {
      // Fields may come in any order, while values of undefined keys are checked for syntax alone.
      // Undefined keys may also repeat, since `seen` covers the shape's fields.
      seen[index] = true;
      if (!read_field(index)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
    bool closed = false;
    if (!r.next_item('}', closed)) return false;
    if (closed) break;
    c = r.peek();
  }
  r.advance();
  r.leave();
  // Checked after the closing brace, so the offset lies just past it. With several fields missing,
  // the first in shape order is named, not the first in the text.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return r.fail_cursor(std::format("missing field `{}`", shape.fields[i]));
  }
  return true;
}

// The separator before element `index` of an array (none before the first); false on a fault,
// and `closed` when the array ends instead.
bool next_element(Reader& r, std::size_t index, bool& closed) {
  if (index > 0) return r.next_item(']', closed);
  const int c = r.peek();
  closed = c == ']';
  return closed || c != -1 || r.fail_next(FaultCode::EofWhileParsingList);
}

bool read_positional_form(Reader& r, const RecordShape& shape,
                          const std::function<bool(std::size_t)>& read_field) {
  if (!r.enter()) return false;
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    bool closed = false;
    if (!next_element(r, i, closed)) return false;
    if (closed) {
      // The bracket is consumed first so that the fault points past it. `i` is the number of
      // elements that were read.
      r.advance();
      return r.fail_cursor(too_few_elements(i, std::format("struct {}", shape.name), count));
    }
    if (!read_field(i)) return false;
  }
  const int c = r.peek();
  if (c == ']') {
    r.advance();
    r.leave();
    return true;
  }
  if (c == -1) return r.fail_next(FaultCode::EofWhileParsingList);
  // Every field has been read, so anything but ']' is a fault. With two fields, "[1,2,]" is a
  // trailing comma, while "[1,2,3]" is trailing characters with the 3 counted in the offset.
  if (c == ',') {
    r.advance();
    if (r.peek() == ']') return r.fail_next(FaultCode::TrailingComma);
  }
  return r.fail_next(FaultCode::TrailingCharacters);
}

}  // namespace

bool read_record(Reader& r, const RecordShape& shape,
                 const std::function<bool(std::size_t)>& read_field) {
  switch (r.peek()) {
    case '{':
      return read_object_form(r, shape, read_field);
    case '[':
      return read_positional_form(r, shape, read_field);
    default:
      return r.fail_invalid_type(std::format("struct {}", shape.name));
  }
}

bool read_sequence(Reader& r, const std::function<bool()>& read_element) {
  if (r.peek() != '[') return r.fail_invalid_type(kExpectSequence);
  if (!r.enter()) return false;
  for (std::size_t i = 0;; ++i) {
    bool closed = false;
    if (!next_element(r, i, closed)) return false;
    if (closed) break;
    // Called with the cursor on the element's first byte; it must consume that element whole, or
    // next_element takes the remainder for a missing separator.
    if (!read_element()) return false;
  }
  r.advance();
  r.leave();
  return true;
}

bool read_text(Reader& r, String& out) {
  // peek also moves past white space, which parse_string needs: it steps over one byte as the
  // opening quote without looking at it.
  if (r.peek() != '"') return r.fail_invalid_type(kExpectString);
  return r.parse_string(out);
}

bool read_text_crc32(Reader& r, std::uint32_t& crc) {
  if (r.peek() != '"') return r.fail_invalid_type(kExpectString);
  return r.parse_string_crc32(crc);
}

bool read_f64(Reader& r, double& out) {
  // Tested before parsing so that null or a string gives a type fault rather than a number fault.
  // Integers are accepted too and converted below.
  if (!starts_number(r.peek())) return r.fail_invalid_type(kExpectF64);
  Number n;
  if (!r.parse_number(n)) return false;
  out = number_to_f64(n);
  return true;
}

}  // namespace kovarine::json
