// Writing generic JSON values: the canonical single-line text (keys sorted by bytes, no white
// space) and the two-space indented document layout. Both share the string escapes and the
// float form of number_format.
#pragma once

#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace kovarine::json {

// `"` and `\` escaped, \b \t \n \f \r for 08 09 0A 0C 0D, \u00xx (lowercase) for other bytes
// below 20; everything else, the slash, 7F and non-ASCII included, as it is.
void append_string(std::string& out, std::string_view text);

// Integers in decimal, other numbers in the float form, objects with their members sorted by
// the bytes of their keys. Never fails.
std::string canonical_json(const Value& value);
void append_canonical(std::string& out, const Value& value);

// Indented layout: "{" / "[" then one member or element per line, indented two spaces more
// than the line of the container, "key": value for members, "," at the end of every line but
// the last, the closing bracket on its own line at the container's indentation; "{}" and "[]"
// when empty. Members are written in the order held (sort them first where the layout asks).
void append_indented(std::string& out, const Value& value, int indent = 0);

}  // namespace kovarine::json
