// Typed reading of records straight from the text, key by key (object form) or element by
// element (positional array form), with the record faults "missing field", "duplicate field",
// "invalid type" and "invalid length" at the positions the JSON reader reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"

namespace kovarine::json {

// A record whose fields are all required. As an object, its keys may come in any order, keys it
// does not define are skipped and a defined key may occur once; as an array, it holds the field
// values in table order. `read_field(i)` reads the value of field i at the cursor.
struct RecordShape {
  std::string_view name;  // "KvrArtifact": faults say "struct KvrArtifact"
  std::span<const std::string_view> fields;
};
bool read_record(Reader& reader, const RecordShape& shape,
                 const std::function<bool(std::size_t)>& read_field);

// An array whose elements `read_element()` reads one by one ("a sequence").
bool read_sequence(Reader& reader, const std::function<bool()>& read_element);

bool read_text(Reader& reader, String& out);  // "a string"
// A string of which only the CRC-32 of its decoded bytes is kept ("a string").
bool read_text_crc32(Reader& reader, std::uint32_t& crc);
bool read_f64(Reader& reader, double& out);  // any number, integers converted to binary64

}  // namespace kovarine::json
