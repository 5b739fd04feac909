#include "compiler/seal.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <format>
#include <utility>

#include "common/artifact_version.hpp"
#include "common/crc32.hpp"
#include "common/huge_pages.hpp"
#include "common/json_writer.hpp"

namespace kovarine::compiler {
namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

json::Member member(std::string_view key, json::Value value) {
  return {json::String::view_of(key), std::move(value)};
}

json::Value text(std::string_view value) { return {json::String::view_of(value)}; }

std::size_t document_capacity(std::string_view canonical) {
  // The document holds the model twice: indented, and escaped as the canonical string (one more
  // byte per quote). Reserving generously costs nothing for large texts: the pages a reservation
  // does not use are never touched.
  return 3 * canonical.size() + 512;
}

}  // namespace

std::string format_compile_time(std::int64_t seconds_since_epoch) {
  const std::int64_t s = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
  const std::int64_t second = s % 60;
  const std::int64_t minute = s / 60 % 60;
  const std::int64_t hour = s / 3600 % 24;
  std::int64_t days = s / 86400;

  // Whole 400-year cycles (always 146097 days) first, so that the year walk stays short even
  // for a clock reading far in the future; the result is that of the walk from 1970.
  constexpr std::int64_t kCycleDays = 146097;
  std::int64_t year = 1970 + 400 * (days / kCycleDays);
  days %= kCycleDays;
  while (days >= (is_leap(year) ? 366 : 365)) {
    days -= is_leap(year) ? 366 : 365;
    ++year;
  }

  const int month_days[12] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11 && days >= month_days[month]) {
    days -= month_days[month];
    ++month;
  }
  return std::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, hour,
                     minute, second);
}

std::int64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// Roughly the length of the canonical text of `value` (exact but for escapes and numbers), so
// that it is written into one allocation.
std::size_t canonical_size_hint(const json::Value& value) {
  std::size_t size = 24;
  if (const auto* s = value.as_string()) size += s->str().size();
  if (const auto* items = value.as_array()) {
    for (const json::Value& item : *items) size += canonical_size_hint(item);
  }
  if (const auto* members = value.as_object()) {
    for (const json::Member& m : *members)
      size += m.key.str().size() + canonical_size_hint(m.value);
  }
  return size;
}

std::string seal(const json::Value& layers, std::string_view target, double dt_ms,
                 std::string_view compiled_at) {
  return seal_document(layers, kFormatVersion, kWriterVersion, target, dt_ms, compiled_at);
}

std::string seal_document(const json::Value& layers, std::string_view format_version,
                          std::string_view writer_version, std::string_view target, double dt_ms,
                          std::string_view compiled_at) {
  // The model object {"layers": ...} is written around the caller's array rather than built,
  // so that the layer records (Base64 blobs of many MB) are never copied.
  std::string canonical;
  canonical.reserve(canonical_size_hint(layers) + 16);
  advise_huge_pages(canonical.data(), canonical.capacity());
  canonical = "{\"layers\":";
  json::append_canonical(canonical, layers);
  canonical += '}';
  const std::string crc = crc32_hex(canonical);

  json::Value dt;
  dt.data = json::Number{.kind = json::Number::Kind::Float, .value = dt_ms};
  json::Value metadata;
  metadata.data = json::Value::Object{
      member("compiled_at", text(compiled_at)),
      member("model_canonical", text(canonical)),
      member("crc32", text(crc)),
      member("dt_ms", std::move(dt)),
  };

  std::string out;
  out.reserve(document_capacity(canonical));
  advise_huge_pages(out.data(), out.capacity());
  out += "{\n  \"format_version\": ";
  json::append_string(out, format_version);
  out += ",\n  \"kovarine_version\": ";
  json::append_string(out, writer_version);
  out += ",\n  \"target\": ";
  json::append_string(out, target);
  out += ",\n  \"model\": {\n    \"layers\": ";
  json::append_indented(out, layers, 4);
  out += "\n  },\n  \"metadata\": ";
  json::append_indented(out, metadata, 2);
  out += "\n}";
  return out;
}

}  // namespace kovarine::compiler
