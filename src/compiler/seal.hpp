// Sealing a lowered model into the artifact document: canonical model text, its CRC-32, the
// UTC compile time and the indented document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace kovarine::compiler {

// "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z" of whole seconds since 1970-01-01T00:00:00Z
// (a negative count is taken as 0).
std::string format_compile_time(std::int64_t seconds_since_epoch);

// The wall clock in whole seconds since the Unix epoch.
std::int64_t wall_clock_seconds();

// The artifact text for `layers` (an array of layer records, each an object whose members are
// in ascending byte order of their keys), compiled for `target` from a Graph IR authored at
// `dt_ms`, stamped with `compiled_at`.
std::string seal(const json::Value& layers, std::string_view target, double dt_ms,
                 std::string_view compiled_at);

// The same document under another format and writer version (the model API's own format).
std::string seal_document(const json::Value& layers, std::string_view format_version,
                          std::string_view writer_version, std::string_view target, double dt_ms,
                          std::string_view compiled_at);

}  // namespace kovarine::compiler
