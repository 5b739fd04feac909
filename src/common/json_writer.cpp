/*
 * Turns a Value tree into JSON text, appended to a string whose earlier content is kept.
 * append_canonical and append_indented are the two entry points; each recurses through its array
 * and object code back into itself, so nesting in the value becomes depth on the call stack. Both
 * hand leaves to append_scalar, and keys as well as string values go through append_string.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json_scan.hpp"
#include "common/number_format.hpp"

namespace kovarine::json {
namespace {

// The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
// to_chars cannot run out of room and its error code needs no check.
void append_integer(std::string& out, auto value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_number(std::string& out, const Number& number) {
  switch (number.kind) {
    case Number::Kind::PosInt:
      append_integer(out, number.pos_int);
      return;
    case Number::Kind::NegInt:
      // A number read as "-0" holds the integer 0 and is written "0", without its sign.
      append_integer(out, number.neg_int);
      return;
    case Number::Kind::Float:
      append_f64_float_form(out, number.value);
      return;
  }
}

// Scalars are laid out alike in both layouts. A value that holds no JSON (a reading fault
// kept for later) contributes nothing: writing never fails.
void append_scalar(std::string& out, const Value& value) {
  // Arrays and objects match none of the branches and would also write nothing, so callers must
  // take them out first.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          append_number(out, v);
        } else if constexpr (std::is_same_v<T, String>) {
          append_string(out, v.str());
        }
      },
      value.data);
}

// string_view compares through char_traits<char>, which orders by unsigned bytes with a prefix
// first: exactly the canonical key order.
bool key_less(const Member& a, const Member& b) { return a.key.str() < b.key.str(); }

// Repeated keys are all written, in document order: is_sorted accepts equal neighbours, and the
// sorting branch keeps them in place too.
void append_canonical_object(std::string& out, const Value::Object& object) {
  out += '{';
  auto write = [&out](const Member& member, bool first) {
    if (!first) out += ',';
    append_string(out, member.key.str());
    out += ':';
    append_canonical(out, member.value);
  };
  // Layer records arrive sorted already; only other objects pay for the index.
  if (std::is_sorted(object.begin(), object.end(), key_less)) {
    for (std::size_t i = 0; i < object.size(); ++i) write(object[i], i == 0);
  } else {
    // Sorting pointers leaves the const object as it is and copies no members, whose strings may
    // be large.
    std::vector<const Member*> order;
    order.reserve(object.size());
    for (const Member& member : object) order.push_back(&member);
    // Must be stable for repeated keys: b:1, a:2, b:3 has to come out as a:2, b:1, b:3.
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return key_less(*a, *b); });
    for (std::size_t i = 0; i < order.size(); ++i) write(*order[i], i == 0);
  }
  out += '}';
}

// A negative indent counts as 0; cast to size_t unclamped, it would ask for an enormous run of
// spaces.
void append_line_start(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(std::max(indent, 0)), ' ');
}

// The opening bracket goes where the output stands, so it can follow a key on the same line;
// `indent` is the indentation of that line and is used again for the closing bracket.
void append_indented_array(std::string& out, const Value::Array& array, int indent) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i != 0) out += ',';
    append_line_start(out, indent + 2);
    append_indented(out, array[i], indent + 2);
  }
  append_line_start(out, indent);
  out += ']';
}

void append_indented_object(std::string& out, const Value::Object& object, int indent) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < object.size(); ++i) {
    // The comma comes before the line start, so it ends the previous member's line.
    if (i != 0) out += ',';
    append_line_start(out, indent + 2);
    append_string(out, object[i].key.str());
    out += ": ";
    append_indented(out, object[i].value, indent + 2);
  }
  append_line_start(out, indent);
  out += '}';
}

}  // namespace

// `run` is the first byte not yet written and `i` the next one that needs an escape. For a"b the
// scan stops at 1, a and \" go out, `run` becomes 2, the next scan returns the size 3, and the
// tail b follows the loop.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of plain bytes go out in one append; Base64 blobs are a single run.
  std::size_t run = 0;
  for (std::size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, run)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        break;
    }
  }
  // When the text ends in an escaped byte, `run` equals its size, which append accepts and adds
  // nothing.
  out.append(text, run);
  out += '"';
}

void append_canonical(std::string& out, const Value& value) {
  if (const Value::Array* array = value.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ',';
      append_canonical(out, (*array)[i]);
    }
    out += ']';
  } else if (const Value::Object* object = value.as_object()) {
    append_canonical_object(out, *object);
  } else {
    append_scalar(out, value);
  }
}

std::string canonical_json(const Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// Neither the first line's indentation nor a final line feed is written; both are left to the
// caller.
void append_indented(std::string& out, const Value& value, int indent) {
  if (const Value::Array* array = value.as_array()) {
    append_indented_array(out, *array, indent);
  } else if (const Value::Object* object = value.as_object()) {
    append_indented_object(out, *object, indent);
  } else {
    append_scalar(out, value);
  }
}

}  // namespace kovarine::json
