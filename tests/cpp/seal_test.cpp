#include "compiler/seal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <format>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/crc32.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace kovarine::compiler {
namespace {

using json::Member;
using json::Number;
using json::String;
using json::Value;

Value text(std::string_view s) { return {String::owning(std::string(s))}; }
Value count(std::uint64_t n) { return {Number{.kind = Number::Kind::PosInt, .pos_int = n}}; }
Value real(double x) { return {Number{.kind = Number::Kind::Float, .value = x}}; }
Member member(std::string_view key, Value value) {
  return {String::owning(std::string(key)), std::move(value)};
}

// One dense layer (2 -> 1, no bias) and one LIF layer (tau_mem 20 at 1.0 ms, no synaptic
// current), records as lowering builds them: members in ascending key order.
Value example_layers() {
  Value dense{Value::Object{
      member("bias_b64", Value{}),
      member("in_features", count(2)),
      member("out_features", count(1)),
      member("type", text("dense")),
      member("weights_b64", text("AACAPwAAAEA=")),
  }};
  Value lif{Value::Object{
      member("alpha", real(static_cast<float>(std::exp(-1.0 / 20.0)))),
      member("alpha_syn", Value{}),
      member("reset", text("subtract")),
      member("threshold", real(1.0)),
      member("type", text("lif")),
  }};
  return {Value::Array{std::move(dense), std::move(lif)}};
}

constexpr std::string_view kExampleCanonical =
    R"({"layers":[{"bias_b64":null,"in_features":2,"out_features":1,"type":"dense",)"
    R"("weights_b64":"AACAPwAAAEA="},{"alpha":0.951229453086853,"alpha_syn":null,)"
    R"("reset":"subtract","threshold":1.0,"type":"lif"}]})";

std::string read_source_file(std::string_view relative) {
  std::ifstream in(std::format("{}/{}", KOVARINE_SOURCE_DIR, relative), std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The metadata member `key` of a sealed document, read back through the reader.
std::string metadata_text(std::string_view document, std::string_view key) {
  json::Reader r(document);
  Value doc;
  EXPECT_TRUE(r.parse_value(doc) && r.finish()) << json::fault_message(r.fault());
  const Value* metadata = json::find_member(*doc.as_object(), "metadata");
  return std::string(json::find_member(*metadata->as_object(), key)->as_string()->str());
}

TEST(Seal, WorkedExampleMatchesTheShippedArtifactByteForByte) {
  const Value layers = example_layers();
  const std::string document = seal(layers, "sim", 1.0, "2025-01-01T00:00:00Z");
  EXPECT_EQ(document, read_source_file("examples/example.kvr"));

  const std::string canonical = metadata_text(document, "model_canonical");
  EXPECT_EQ(canonical, kExampleCanonical);
  EXPECT_EQ(canonical.size(), 200u);
  EXPECT_EQ(metadata_text(document, "crc32"), "e5cba847");
  EXPECT_EQ(crc32_hex(canonical), "e5cba847");
  // The model frame written around the layers is the canonical text of {"layers": layers}.
  EXPECT_EQ(json::canonical_json(Value{Value::Object{member("layers", layers)}}), canonical);
}

TEST(Seal, EmptyModelAndTheFloatFormOfDt) {
  const Value no_layers{Value::Array{}};
  EXPECT_EQ(seal(no_layers, "sim", 0.5, "1970-01-01T00:00:00Z"),
            "{\n"
            "  \"format_version\": \"m2-draft\",\n"
            "  \"kovarine_version\": \"0.3.0\",\n"
            "  \"target\": \"sim\",\n"
            "  \"model\": {\n"
            "    \"layers\": []\n"
            "  },\n"
            "  \"metadata\": {\n"
            "    \"compiled_at\": \"1970-01-01T00:00:00Z\",\n"
            "    \"model_canonical\": \"{\\\"layers\\\":[]}\",\n"
            "    \"crc32\": \"" +
                crc32_hex(R"({"layers":[]})") +
                "\",\n"
                "    \"dt_ms\": 0.5\n"
                "  }\n"
                "}");

  const std::pair<double, std::string_view> dts[] = {
      {1.0, "1.0"}, {2.0, "2.0"}, {0.1, "0.1"}, {1e-6, "1e-6"}};
  for (const auto& [dt, form] : dts) {
    const std::string document = seal(no_layers, "sim", dt, "2025-01-01T00:00:00Z");
    EXPECT_TRUE(document.ends_with(std::format("\"dt_ms\": {}\n  }}\n}}", form))) << document;
  }
}

TEST(CompileTime, FollowsTheUtcCalendar) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {978220800, "2000-12-31T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {946684799, "1999-12-31T23:59:59Z"},
      {1735734645, "2025-01-01T12:30:45Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // the year widens past four digits
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_compile_time(seconds), text) << seconds;
  }
}

// Every day from 1970 to past 2500 against the standard library's civil calendar, with a
// time of day that walks through hours, minutes and seconds.
TEST(CompileTime, AgreesWithChronoOnEveryDay) {
  using namespace std::chrono;
  for (std::int64_t day = 0; day < 200000; ++day) {
    const std::int64_t seconds = day * 86400 + (day * 7919) % 86400;
    const sys_seconds t{std::chrono::seconds{seconds}};
    const std::string expected = std::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
    ASSERT_EQ(format_compile_time(seconds), expected) << seconds;
  }
}

}  // namespace
}  // namespace kovarine::compiler
