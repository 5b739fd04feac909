/*
 * Feeds small Graph IR texts to capture, validate, lower and compile, and pins the exact error
 * fields or the JSON artifact that results. Builders write the layers and delay blobs as text, and
 * helpers turn an outcome into one string that a table row can state. The order is parse,
 * validate, target check, then layer lowering, and some tests skip validation on purpose to reach
 * checks that lowering makes itself. Lowering works at a target step of 1.0 ms, so the authored
 * step of a graph decides whether its delays are copied or retimed.
 */
#include "compiler/compile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <format>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/quoted.hpp"

namespace kovarine::compiler {
namespace {

// ---- Graph IR texts ------------------------------------------------------------------------

std::string graph(double dt_ms, std::initializer_list<std::string> layers) {
  // An empty list leaves this empty and gives "layers":[], which the no-layers rows rely on. The
  // comma test looks at the joined text, not at a position, so it counts on layer texts not being
  // empty.
  std::string joined;
  for (const std::string& layer : layers) {
    if (!joined.empty()) joined += ",";
    joined += layer;
  }
  // Doubled braces print as single ones. A plain {} writes a double in the shortest form that
  // reads back to the same value, so 1.0 becomes 1 while 1.0 + 1e-13 keeps its difference. The
  // tolerance tests depend on that.
  return std::format(R"({{"dt_ms":{},"layers":[{}]}})", dt_ms, joined);
}

// `extra` is appended inside the layer object (", key: value" pairs).
std::string dense(std::uint64_t in, std::uint64_t out, std::string_view extra = "") {
  // The weights are the same three zero bytes whatever the sizes, so they don't match in × out.
  // The rows that expect "ok" show that neither validation nor lowering minds; the text is carried
  // to the artifact as it stands.
  return std::format(
      R"({{"type":"dense","in_features":{},"out_features":{},"weights_b64":"AAAA"{}}})", in, out,
      extra);
}

// The leading comma makes the result fit the `extra` argument of dense. The Base64 text goes in
// unchecked, so a row can pass a faulty one such as "AA!A".
std::string delays(std::string_view encoding, std::string_view b64) {
  return std::format(R"(,"delays":{{"encoding":"{}","delays_b64":"{}"}})", encoding, b64);
}

// The reset text is placed between the quotes without escaping. A caller can therefore write JSON
// escapes in it, and the reader decodes them: the raw text ze\"ro\n arrives as a mode with a quote
// and a line feed.
std::string lif(double tau_mem, std::string_view reset = "subtract", std::string_view extra = "") {
  return std::format(R"({{"type":"lif","tau_mem":{},"threshold":1.0,"reset":"{}"{}}})", tau_mem,
                     reset, extra);
}

// Only the output channels vary, because that is the one width the chain check takes from a
// convolution. The input channels stay at 1 and are not compared with the layer before.
std::string conv2d(std::uint64_t out_channels) {
  return std::format(
      R"({{"type":"conv2d","in_channels":1,"out_channels":{},"kernel_h":3,"kernel_w":3,)"
      R"("stride":[1,1],"padding":[0,0],"weights_b64":"AAAA"}})",
      out_channels);
}

// A flatten layer makes the width unknown to the chain check, so a dense layer after it may
// declare any input size.
const std::string kFlatten = R"({"type":"flatten","start_dim":1,"end_dim":-1})";

// ---- blobs -------------------------------------------------------------------------------

std::string b64(const std::vector<std::byte>& bytes) { return base64_encode(bytes); }

// The argument counts bytes, not delays: 12 gives six dense entries, and 13 gives six entries and
// one byte over. The vector constructor sets the bytes to zero.
std::string zero_bytes_b64(std::size_t n) { return b64(std::vector<std::byte>(n)); }

// Packs each delay as two bytes, low byte first, with no header. The position in the list is the
// connection number. A delay of 65534 becomes FE FF.
std::string dense_delays_b64(std::initializer_list<std::uint16_t> d) {
  std::vector<std::byte> out;
  for (std::uint16_t v : d) {
    out.push_back(static_cast<std::byte>(v & 0xFF));
    out.push_back(static_cast<std::byte>(v >> 8));
  }
  return b64(out);
}

// Packs six bytes a record: the synapse index in four bytes and then the delay in two, both low
// byte first. The record {1, 2} becomes 01 00 00 00 02 00.
std::string sparse_delays_b64(std::initializer_list<std::pair<std::uint32_t, std::uint16_t>> d) {
  std::vector<std::byte> out;
  for (auto [synapse, delay] : d) {
    // The cast to std::byte keeps the low eight bits of the shifted index, so no mask is needed.
    // 4000000000 is EE6B2800 in hexadecimal and comes out as 00 28 6B EE.
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::byte>(synapse >> shift));
    out.push_back(static_cast<std::byte>(delay & 0xFF));
    out.push_back(static_cast<std::byte>(delay >> 8));
  }
  return b64(out);
}

// ---- outcomes ----------------------------------------------------------------------------

// Every field of an error, so that a table row pins the variant and all of its values.
std::string fields(const CompileError& error) {
  // std::visit needs an overload for each alternative of the variant, so adding an error type
  // without one here stops the build rather than letting it pass unnoticed.
  struct Visitor {
    std::string operator()(const TauMemTooSmall& e) const {
      return std::format("E0101 layer={} tau_mem={} dt={}", e.layer, e.tau_mem, e.dt);
    }
    std::string operator()(const DelayNotRetimable& e) const {
      // The scaled count is printed with six decimals because binary products carry rounding
      // noise: 3 × 0.1 is 0.30000000000000004 and appears as 0.300000. The other numbers use the
      // shortest form, so a step of 1.0 shows as 1.
      return std::format(
          "E0102 layer={} connection={} delay_steps={} authored_dt={} target_dt={} "
          "scaled={:.6f}",
          e.layer, e.connection, e.delay_steps, e.authored_dt, e.target_dt, e.scaled_steps);
    }
    // No row expects this text or the next one. If either error turns up, the comparison fails and
    // the output names its code.
    std::string operator()(const DelayExceedsTargetMax&) const { return "E0103 (no path)"; }
    std::string operator()(const DelaysUnsupported&) const { return "E0104 (no path)"; }
    std::string operator()(const NoLayers&) const { return "E0105"; }
    std::string operator()(const DimensionMismatch& e) const {
      return std::format("E0106 layer={} declared_in={} producer={} produced_out={}", e.layer,
                         e.declared_in, e.producer, e.produced_out);
    }
    std::string operator()(const InvalidResetMode& e) const {
      // Quoting escapes control characters and quotes, so a mode with a line feed or a trailing
      // space can be told apart from a plain one in a one-line outcome.
      return std::format("E0107 mode={} layer={}", quoted(e.mode), e.layer);
    }
    std::string operator()(const IrParse& e) const { return "E0108 " + message(e); }
    std::string operator()(const DelayLengthMismatch& e) const {
      return std::format("E0109 layer={} expected={} actual={}", e.layer, e.expected, e.actual);
    }
  };
  return std::visit(Visitor{}, error);
}

// The time is passed to lower as an argument, which lets the artifact tests expect a fixed stamp
// and not depend on the clock.
constexpr std::string_view kCompiledAt = "2025-01-01T00:00:00Z";

// "ok" or the fields of the validation error. The text must parse.
std::string validation_of(const std::string& ir) {
  const auto model = capture(ir);
  // The prefix keeps a parse failure apart from a validation error. Both can carry E0108, so a
  // mistake in a test's own JSON would otherwise look like a bad delay text.
  if (!model) return "capture failed: " + fields(model.error());
  const auto valid = validate(*model);
  return valid ? "ok" : fields(valid.error());
}

// Capture and lower, skipping validation where a row needs lowering's own checks.
std::expected<CompileOutput, CompileError> lowered(const std::string& ir,
                                                   std::string_view target = "sim") {
  // A parse failure comes back as the same error type as a lowering failure and without a prefix.
  // Tests that need to know that a model is valid use lowering_error_of.
  const auto model = capture(ir);
  if (!model) return std::unexpected(model.error());
  return lower(*model, target, kCompiledAt);
}

// Runs the three stages in the order the tests expect of compile and labels the first two. A
// result without a prefix therefore shows that validation accepted the model and that lowering
// alone refused it.
std::string lowering_error_of(const std::string& ir, std::string_view target = "sim") {
  const auto model = capture(ir);
  if (!model) return "capture failed: " + fields(model.error());
  if (auto valid = validate(*model); !valid) return "validation failed: " + fields(valid.error());
  const auto out = lower(*model, target, kCompiledAt);
  return out ? "ok" : fields(out.error());
}

// The artifact read back as a generic value.
json::Value document(std::string_view artifact) {
  json::Reader r(artifact);
  json::Value doc;
  // The check is not fatal, so after a failed parse the caller still gets a value and its own
  // comparisons fail too. The fault message is printed with the first failure.
  EXPECT_TRUE(r.parse_value(doc) && r.finish()) << json::fault_message(r.fault());
  return doc;
}

// Returns a reference into `object`, so the caller has to keep the document alive while using it.
// A value that is not an object is treated like an object without the key.
const json::Value& member_of(const json::Value& object, std::string_view key) {
  static const json::Value kMissing{json::Value::Object{}};
  const json::Value* v = object.as_object() ? json::find_member(*object.as_object(), key) : nullptr;
  EXPECT_NE(v, nullptr) << "no member " << key;
  return v ? *v : kMissing;
}

// Layer record i of the artifact's "model", or nullopt when the document has no such layer.
std::optional<json::Value> layer_record(std::string_view artifact, std::size_t i) {
  // The document needs a name here: member_of returns references into it, and a temporary would be
  // gone before the array is read. The record is returned as a copy for the same reason.
  const json::Value doc = document(artifact);
  const json::Value::Array* layers = member_of(member_of(doc, "model"), "layers").as_array();
  // as_array gives null when "layers" is not an array, which includes the empty object that
  // member_of returns for an absent key. Testing it first keeps the size call valid.
  if (!layers || i >= layers->size()) return std::nullopt;
  return (*layers)[i];
}

// Canonical text of member `key` of layer i, "<absent>" when the record has no such key.
std::string layer_field(std::string_view artifact, std::size_t i, std::string_view key) {
  const auto record = layer_record(artifact, i);
  // A record that does not exist and a record without the key give different texts, so a test can
  // tell a dropped layer from a dropped field. A key that is present with null gives "null", a
  // third outcome.
  if (!record || !record->as_object()) return "<no layer>";
  const json::Value* v = json::find_member(*record->as_object(), key);
  return v ? json::canonical_json(*v) : "<absent>";
}

// Adds quotes but no escapes. That is enough for Base64, encoding names and the time stamp, which
// hold no character that JSON has to escape.
std::string quoted_json(std::string_view s) { return std::format("\"{}\"", s); }

// ---- validate ----------------------------------------------------------------------------

struct ValidationCase {
  // Used as part of the test name, so it may hold only letters, digits and underscores and must be
  // unique within its suite.
  std::string name;
  std::string ir;
  std::string outcome;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// the struct would be listed as raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validate : public testing::TestWithParam<ValidationCase> {};

// The row's outcome is compared as a whole, so the layer, the values and the choice among several
// faults are all pinned. The graph text is printed on failure.
TEST_P(Validate, ReportsTheFirstFault) {
  EXPECT_EQ(validation_of(GetParam().ir), GetParam().outcome) << GetParam().ir;
}

// Follows the width that one layer passes to the next. In producer_is_the_last_setter, layer 0
// sets 6, layer 1 accepts 6 and sets 5, and the two LIF layers leave it alone. Layer 4 then
// declares 6 against 5, and the error names layer 1 as producer. Flatten clears the width, and
// with no known width a dense layer is not compared.
INSTANTIATE_TEST_SUITE_P(
    ValidateStructure, Validate,
    testing::Values(
        // Nothing else is looked at when there are no layers, not even a nonsensical step.
        ValidationCase{"no_layers", graph(-1.0, {}), "E0105"},
        ValidationCase{"dense_chain", graph(1.0, {dense(784, 128), lif(20), dense(128, 10)}), "ok"},
        ValidationCase{"dense_chain_broken", graph(1.0, {dense(784, 128), lif(20), dense(100, 10)}),
                       "E0106 layer=2 declared_in=100 producer=0 produced_out=128"},
        ValidationCase{"producer_is_the_last_setter",
                       graph(1.0, {dense(4, 6), dense(6, 5), lif(20), lif(20), dense(6, 1)}),
                       "E0106 layer=4 declared_in=6 producer=1 produced_out=5"},
        ValidationCase{"flatten_clears_the_chain",
                       graph(1.0, {conv2d(8), lif(20), kFlatten, dense(1352, 10)}), "ok"},
        ValidationCase{"flatten_then_lif_keeps_it_clear",
                       graph(1.0, {dense(3, 4), kFlatten, lif(20), dense(99, 2)}), "ok"},
        ValidationCase{"conv_sets_the_chain", graph(1.0, {conv2d(8), lif(20), dense(1352, 10)}),
                       "E0106 layer=2 declared_in=1352 producer=0 produced_out=8"},
        ValidationCase{"conv_in_channels_not_compared", graph(1.0, {dense(3, 4), conv2d(2)}), "ok"},
        ValidationCase{"first_dense_not_compared", graph(1.0, {dense(5, 3), dense(3, 1)}), "ok"},
        ValidationCase{"lif_first_leaves_chain_unknown", graph(1.0, {lif(20), dense(7, 1)}), "ok"},
        ValidationCase{"flatten_first", graph(1.0, {kFlatten, dense(7, 1)}), "ok"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    ValidateLif, Validate,
    testing::Values(
        ValidationCase{"subtract", graph(1.0, {lif(20, "subtract")}), "ok"},
        ValidationCase{"zero", graph(1.0, {lif(20, "zero")}), "ok"},
        ValidationCase{"capitalised", graph(1.0, {dense(1, 1), lif(20, "Subtract")}),
                       "E0107 mode=\"Subtract\" layer=1"},
        ValidationCase{"trailing_space", graph(1.0, {lif(20, "subtract ")}),
                       "E0107 mode=\"subtract \" layer=0"},
        ValidationCase{"escaped_text_kept_as_decoded", graph(1.0, {lif(20, R"(ze\"ro\n)")}),
                       R"(E0107 mode="ze\"ro\n" layer=0)"},
        ValidationCase{"tau_equal_to_dt", graph(2.0, {lif(2.0)}), "E0101 layer=0 tau_mem=2 dt=2"},
        ValidationCase{"tau_just_above_dt", graph(2.0, {lif(std::nextafter(2.0, 3.0))}), "ok"},
        ValidationCase{"tau_below_dt", graph(0.5, {dense(2, 2), lif(0.25)}),
                       "E0101 layer=1 tau_mem=0.25 dt=0.5"},
        // The reset text is checked before the time constant.
        ValidationCase{"reset_before_tau", graph(1.0, {lif(0.5, "Zero")}),
                       "E0107 mode=\"Zero\" layer=0"}),
    [](const auto& info) { return info.param.name; });

// Each graph holds two faults, and the expected text shows which one ends validation. Layers are
// taken in order, so an early fault hides a later one of any kind.
INSTANTIATE_TEST_SUITE_P(
    ValidateOrder, Validate,
    testing::Values(ValidationCase{"bad_reset_before_mismatch",
                                   graph(1.0, {dense(4, 4), lif(20), lif(20, "Zero"), lif(20),
                                               lif(20), dense(5, 1)}),
                                   "E0107 mode=\"Zero\" layer=2"},
                    ValidationCase{"mismatch_before_bad_reset",
                                   graph(1.0, {dense(4, 4), dense(5, 1), lif(20, "Zero")}),
                                   "E0106 layer=1 declared_in=5 producer=0 produced_out=4"},
                    // Within a dense layer the width is checked before the delay data.
                    ValidationCase{"mismatch_before_delays",
                                   graph(1.0, {dense(4, 4), dense(5, 1, delays("dense", "!!!!"))}),
                                   "E0106 layer=1 declared_in=5 producer=0 produced_out=4"},
                    ValidationCase{"delays_before_later_tau",
                                   graph(1.0, {dense(1, 2, delays("dense", "")), lif(0.5)}),
                                   "E0109 layer=0 expected=2 actual=0"}),
    [](const auto& info) { return info.param.name; });

// A dense blob holds one entry for each connection, and the count is the decoded bytes halved and
// rounded down: for 2 × 3 connections, 12 or 13 bytes give 6 and pass, 10 give 5 and 14 give 7. A
// sparse blob has no required count here, but its Base64 must decode. In the last row 2^32 × 2^32
// would wrap to 0 in 64 bits, so the largest 64-bit value is expected instead.
INSTANTIATE_TEST_SUITE_P(
    ValidateDelays, Validate,
    testing::Values(
        ValidationCase{"dense_exact",
                       graph(1.0, {dense(2, 3, delays("dense", zero_bytes_b64(12)))}), "ok"},
        ValidationCase{"dense_one_entry_short",
                       graph(1.0, {lif(20), dense(2, 3, delays("dense", zero_bytes_b64(10)))}),
                       "E0109 layer=1 expected=6 actual=5"},
        ValidationCase{"dense_one_entry_over",
                       graph(1.0, {dense(2, 3, delays("dense", zero_bytes_b64(14)))}),
                       "E0109 layer=0 expected=6 actual=7"},
        // An odd trailing byte is not a whole entry.
        ValidationCase{"dense_odd_byte_rounds_down",
                       graph(1.0, {dense(2, 3, delays("dense", zero_bytes_b64(13)))}), "ok"},
        ValidationCase{"dense_empty_without_connections",
                       graph(1.0, {dense(0, 3, delays("dense", ""))}), "ok"},
        ValidationCase{"dense_empty_with_connections",
                       graph(1.0, {dense(1, 1, delays("dense", ""))}),
                       "E0109 layer=0 expected=1 actual=0"},
        ValidationCase{"encoding_written_as_index",
                       graph(1.0, {dense(2, 3, R"(,"delays":{"encoding":0,"delays_b64":"AAAA"})")}),
                       "E0109 layer=0 expected=6 actual=1"},
        ValidationCase{"sparse_any_length", graph(1.0, {dense(2, 3, delays("sparse", "AAAA"))}),
                       "ok"},
        ValidationCase{"sparse_empty", graph(1.0, {dense(2, 3, delays("sparse", ""))}), "ok"},
        ValidationCase{"invalid_symbol", graph(1.0, {dense(1, 2, delays("dense", "AA!A"))}),
                       "E0108 delay base64 decode failed: Invalid symbol 33, offset 2."},
        // Sparse texts are decoded too.
        ValidationCase{"sparse_invalid_symbol",
                       graph(1.0, {dense(1, 2, delays("sparse", "AAAA AAA"))}),
                       "E0108 delay base64 decode failed: Invalid symbol 32, offset 4."},
        ValidationCase{"missing_padding", graph(1.0, {dense(1, 1, delays("dense", "AAA"))}),
                       "E0108 delay base64 decode failed: Invalid padding"},
        // A product beyond 64 bits must not wrap to a count that an empty text matches.
        ValidationCase{"connection_count_beyond_64_bits",
                       graph(1.0, {dense(4294967296, 4294967296, delays("dense", ""))}),
                       "E0109 layer=0 expected=18446744073709551615 actual=0"}),
    [](const auto& info) { return info.param.name; });

// ---- lower: target -----------------------------------------------------------------------

struct TargetCase {
  // A view is enough because the rows pass string literals, which live as long as the program. The
  // row with "sim\0" gives the length 4 explicitly, since a conversion from the literal would stop
  // at the null character.
  std::string_view target;
  std::string shown;  // the target in its quoted form
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << quoted(c.target); }

class LowerTarget : public testing::TestWithParam<TargetCase> {};

// The graph is valid and would lower for "sim", so the target name is the only thing that can
// fail. Case, spaces, a line feed, a trailing null character and an empty name all count as
// different.
TEST_P(LowerTarget, OnlyTheExactNameIsKnown) {
  EXPECT_EQ(lowering_error_of(graph(1.0, {dense(2, 1), lif(20)}), GetParam().target),
            std::format("E0108 unknown target {}; supported: \"sim\"", GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(LowerUnknownTarget, LowerTarget,
                         testing::Values(TargetCase{"SIM", R"("SIM")"},
                                         TargetCase{" sim", R"(" sim")"},
                                         TargetCase{"sim\n", R"("sim\n")"},
                                         TargetCase{std::string_view("sim\0", 4), R"("sim\0")"},
                                         TargetCase{"", R"("")"},
                                         TargetCase{"si\"m", R"("si\"m")"}));

// An authored step of 0.5 lets tau_mem 0.8 through validation. That makes the target the first
// possible fault, with the 1.0 ms check still to come.
TEST(LowerTarget, TargetIsCheckedBeforeAnyLayer) {
  // The layer would fail lowering (tau_mem not above 1.0 ms), but the target comes first.
  EXPECT_EQ(lowering_error_of(graph(0.5, {lif(0.8)}), "gpu"),
            R"(E0108 unknown target "gpu"; supported: "sim")");
}

TEST(LowerTarget, ArtifactNamesTheTargetAndTheAuthoredStep) {
  const auto out = lowered(graph(0.25, {dense(2, 1), lif(20)}));
  ASSERT_TRUE(out) << fields(out.error());
  const json::Value doc = document(out->artifact);
  EXPECT_EQ(json::canonical_json(member_of(doc, "target")), "\"sim\"");
  // The metadata keeps the step the model was written with, 0.25, even though the layers are
  // lowered at 1.0 ms.
  EXPECT_EQ(json::canonical_json(member_of(member_of(doc, "metadata"), "dt_ms")), "0.25");
  EXPECT_EQ(json::canonical_json(member_of(member_of(doc, "metadata"), "compiled_at")),
            quoted_json(kCompiledAt));
}

// ---- compile: stage order ----------------------------------------------------------------

struct PipelineCase {
  // Names the test, as in ValidationCase. Most rows carry two faults in different stages, and the
  // expected text belongs to the earlier one.
  std::string name;
  std::string ir;
  std::string target;
  std::string outcome;  // starts with the expected fields
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class CompilePipeline : public testing::TestWithParam<PipelineCase> {};

TEST_P(CompilePipeline, FirstFailingStageIsReported) {
  const auto out = compile(GetParam().ir, GetParam().target);
  ASSERT_FALSE(out) << "compiled";
  EXPECT_EQ(fields(out.error()), GetParam().outcome);
}

// Together the rows fix the order of the stages: a parse fault or a validation fault is reported
// even with the target "gpu", and the unknown target appears once the graph is valid. In the last
// row tau_mem 0.8 passes against the authored 0.5 and then fails in lowering against 1.0.
INSTANTIATE_TEST_SUITE_P(
    CompileOrder, CompilePipeline,
    testing::Values(PipelineCase{"parse_fault_beats_target", "{", "gpu",
                                 "E0108 EOF while parsing an object at line 1 column 1"},
                    PipelineCase{"trailing_characters", graph(1.0, {lif(20)}) + "\nx", "sim",
                                 "E0108 trailing characters at line 2 column 1"},
                    PipelineCase{"no_layers_beats_target", graph(1.0, {}), "gpu", "E0105"},
                    PipelineCase{"validation_beats_target", graph(1.0, {dense(2, 3), dense(4, 1)}),
                                 "gpu", "E0106 layer=1 declared_in=4 producer=0 produced_out=3"},
                    PipelineCase{"target_after_validation", graph(1.0, {dense(2, 3)}), "gpu",
                                 R"(E0108 unknown target "gpu"; supported: "sim")"},
                    PipelineCase{"lowering_after_validation", graph(0.5, {dense(2, 3), lif(0.8)}),
                                 "sim", "E0101 layer=1 tau_mem=0.8 dt=1"}),
    [](const auto& info) { return info.param.name; });

// The four characters are the ones JSON allows as white space, in contrast to the trailing "x"
// that is refused above. The step is already 1.0, so no advisory is expected.
TEST(CompilePipeline, TrailingWhiteSpaceCompiles) {
  const auto out = compile(graph(1.0, {dense(2, 1), lif(20)}) + " \t\r\n", "sim");
  ASSERT_TRUE(out) << fields(out.error());
  EXPECT_FALSE(out->advisory);
}

// The same text passes validation, where 0.8 is compared with the authored 0.5, and fails in
// compile, where it is compared with 1.0. The message has to show the target step, because that is
// the value the user must exceed.
TEST(CompilePipeline, TauMemIsRecheckedAtTheTargetStep) {
  const std::string ir = graph(0.5, {lif(0.8)});
  EXPECT_EQ(validation_of(ir), "ok");
  const auto out = compile(ir, "sim");
  ASSERT_FALSE(out);
  const std::string text = display(out.error());
  EXPECT_TRUE(
      text.starts_with("E0101: LIF tau_mem too small for effective dt in layer 0\n"
                       "Why: tau_mem=0.8000 ms is \u2264 dt=1.0000 ms;"))
      << text;
}

// ---- lower: advisory and unchanged delays --------------------------------------------------

TEST(LowerAdvisory, QuarterMillisecondText) {
  // A step other than 1.0 ms is enough to produce the advisory; the graph has no delays and no LIF
  // layer that would change.
  const auto out = lowered(graph(0.25, {dense(1, 1)}));
  ASSERT_TRUE(out) << fields(out.error());
  EXPECT_EQ(out->advisory,
            "RETIMING ADVISORY: authored dt=0.2500 ms \u2192 target dt=1.0000 ms. alpha and "
            "delay_steps have been re-derived at the target dt. This changes the training regime; "
            "the model SHOULD be re-evaluated at target dt=1.0000 ms and MUST NOT be assumed "
            "equivalent to the trained checkpoint. Any accuracy figure is an estimate only.");
  // The advisory is returned beside the artifact and must not leak into it.
  EXPECT_EQ(out->artifact.find("ADVISORY"), std::string::npos);
}

struct SameStepCase {
  double dt;
  bool advisory;
};

void PrintTo(const SameStepCase& c, std::ostream* os) { *os << std::format("dt={}", c.dt); }

class LowerSameStep : public testing::TestWithParam<SameStepCase> {};

// Within 1e-12 ms of the target step nothing is retimed: even blobs that would not survive
// decoding (an odd dense byte count, a sparse count that is not a multiple of 6) are copied.
TEST_P(LowerSameStep, CopiesDelayTextsUnchanged) {
  // Seven bytes hold three whole delays and one byte over, and "AAAA" decodes to three bytes, half
  // a sparse record. Retiming either would fail, so an exact copy in the artifact proves that the
  // delays were not retimed.
  const std::string odd_dense = zero_bytes_b64(7);
  const std::string short_sparse = "AAAA";
  const auto out =
      lowered(graph(GetParam().dt, {dense(1, 3, delays("dense", odd_dense)),
                                    dense(3, 2, delays("sparse", short_sparse)), lif(20)}));
  ASSERT_TRUE(out) << fields(out.error());
  EXPECT_EQ(out->advisory.has_value(), GetParam().advisory);
  EXPECT_EQ(layer_field(out->artifact, 0, "delays_b64"), quoted_json(odd_dense));
  EXPECT_EQ(layer_field(out->artifact, 0, "delays_encoding"), "\"dense\"");
  EXPECT_EQ(layer_field(out->artifact, 1, "delays_b64"), quoted_json(short_sparse));
  EXPECT_EQ(layer_field(out->artifact, 1, "delays_encoding"), "\"sparse\"");
  // This is exp(-1/20) rounded to binary32 and written out as a double. It is the same for all the
  // rows, since the authored step takes no part in it.
  EXPECT_EQ(layer_field(out->artifact, 2, "alpha"), "0.951229453086853");
}

// The steps differ from 1.0 by 1e-13, a tenth of the tolerance, on either side. They reach the
// parser unrounded because graph prints a double in full.
INSTANTIATE_TEST_SUITE_P(LowerWithinTolerance, LowerSameStep,
                         testing::Values(SameStepCase{1.0, false}, SameStepCase{1.0 + 1e-13, false},
                                         SameStepCase{1.0 - 1e-13, false}));

// Twice the tolerance is enough to start retiming. The same seven-byte blob that was copied before
// is now decoded and refused for its odd length.
TEST(LowerSameStep, JustBeyondToleranceRetimes) {
  const std::string odd_dense = zero_bytes_b64(7);
  const auto out = lowered(graph(1.0 + 2e-12, {dense(1, 3, delays("dense", odd_dense))}));
  ASSERT_FALSE(out);
  EXPECT_EQ(fields(out.error()), "E0108 layer 0: delay byte count not divisible by 2");
}

// ---- lower: retiming ---------------------------------------------------------------------

struct RetimeCase {
  // One struct serves successes and failures: `out` holds either a Base64 text or error fields,
  // and the test tells them apart by how the text begins.
  std::string name;
  double dt;
  std::string encoding;
  std::string in;   // Base64 delay text of layer 1
  std::string out;  // expected artifact text, or the error fields
};

void PrintTo(const RetimeCase& c, std::ostream* os) { *os << c.name; }

class LowerRetime : public testing::TestWithParam<RetimeCase> {};

// The delayed layer sits at position 1 so that the layer index in messages is not 0 by chance.
TEST_P(LowerRetime, ReencodesInTheSameEncoding) {
  const RetimeCase& c = GetParam();
  const auto out =
      lowered(graph(c.dt, {dense(1, 2), dense(2, 2, delays(c.encoding, c.in)), lif(20)}));
  // Error fields begin with a code such as E0102. A new row whose expected Base64 text happened to
  // start with "E01" would be taken for a failure.
  if (c.out.starts_with("E01")) {
    ASSERT_FALSE(out) << out->artifact;
    EXPECT_EQ(fields(out.error()), c.out);
    return;
  }
  ASSERT_TRUE(out) << fields(out.error());
  // The rows all use a step away from 1.0, so each successful one must come with an advisory.
  EXPECT_TRUE(out->advisory);
  EXPECT_EQ(layer_field(out->artifact, 1, "delays_b64"), quoted_json(c.out));
  EXPECT_EQ(layer_field(out->artifact, 1, "delays_encoding"), quoted_json(c.encoding));
}

// A new delay is the old one times the authored step over 1.0 ms. It has to be whole within 1e-9
// and is then limited to 0 to 65535. At 0.5, 4 becomes 2 and 3 gives 1.5, an error naming
// connection 2. At 2.0, 32767 becomes 65534 and fits, while 32768 would be 65536 and is held at
// 65535. Limiting is silent; only a fraction is an error.
INSTANTIATE_TEST_SUITE_P(
    LowerRetimeDense, LowerRetime,
    testing::Values(
        RetimeCase{"halved", 0.5, "dense", dense_delays_b64({4, 0, 10, 65534}),
                   dense_delays_b64({2, 0, 5, 32767})},
        RetimeCase{"not_whole", 0.5, "dense", dense_delays_b64({4, 4, 3, 4}),
                   "E0102 layer=1 connection=2 delay_steps=3 authored_dt=0.5 target_dt=1 "
                   "scaled=1.500000"},
        RetimeCase{"one_and_a_half", 1.5, "dense", dense_delays_b64({2, 3, 0, 0}),
                   "E0102 layer=1 connection=1 delay_steps=3 authored_dt=1.5 target_dt=1 "
                   "scaled=4.500000"},
        RetimeCase{"doubled_saturates", 2.0, "dense", dense_delays_b64({40000, 32767, 32768, 1}),
                   dense_delays_b64({65535, 65534, 65535, 2})},
        // 0.1 × 3 = 0.30000000000000004 in binary64: not whole within 1e-9.
        RetimeCase{"tenth", 0.1, "dense", dense_delays_b64({10, 20, 0, 3}),
                   "E0102 layer=1 connection=3 delay_steps=3 authored_dt=0.1 target_dt=1 "
                   "scaled=0.300000"},
        // A negative authored step gives negative counts, which saturate at 0.
        RetimeCase{"negative_step_saturates_to_zero", -1.0, "dense",
                   dense_delays_b64({4, 0, 1, 65535}), dense_delays_b64({0, 0, 0, 0})},
        // 0.7 × 90 = 62.99999999999999 and 1.1 × 50 = 55.00000000000001: whole within 1e-9.
        RetimeCase{"near_whole_rounds", 0.7, "dense", dense_delays_b64({90, 10, 0, 20}),
                   dense_delays_b64({63, 7, 0, 14})},
        RetimeCase{"near_whole_rounds_down", 1.1, "dense", dense_delays_b64({50, 10, 0, 0}),
                   dense_delays_b64({55, 11, 0, 0})}),
    [](const auto& info) { return info.param.name; });

// Records are rescaled one by one and only the delay changes, so 20000 × 4 = 80000 is held at
// 65535 and its index stays 1. In the last row the faulty record is second in the list, but the
// error names synapse 99.
INSTANTIATE_TEST_SUITE_P(
    LowerRetimeSparse, LowerRetime,
    testing::Values(
        // Order, duplicates and synapse indices (even beyond the layer) are kept.
        RetimeCase{"keeps_records", 0.5, "sparse",
                   sparse_delays_b64({{7, 4}, {2, 6}, {7, 4}, {0, 0}, {4000000000u, 8}}),
                   sparse_delays_b64({{7, 2}, {2, 3}, {7, 2}, {0, 0}, {4000000000u, 4}})},
        RetimeCase{"empty", 0.5, "sparse", "", ""},
        RetimeCase{"saturates", 4.0, "sparse", sparse_delays_b64({{1, 20000}}),
                   sparse_delays_b64({{1, 65535}})},
        // The connection of a sparse record is its synapse index, not its position.
        RetimeCase{"not_whole_names_synapse", 0.5, "sparse", sparse_delays_b64({{1, 2}, {99, 3}}),
                   "E0102 layer=1 connection=99 delay_steps=3 authored_dt=0.5 target_dt=1 "
                   "scaled=1.500000"}),
    [](const auto& info) { return info.param.name; });

// Nine bytes are four delays and one byte over for a layer with four connections; eight bytes are
// one sparse record and two bytes over. Each encoding has its own message.
INSTANTIATE_TEST_SUITE_P(
    LowerRetimeByteCounts, LowerRetime,
    testing::Values(RetimeCase{"dense_odd", 0.5, "dense", zero_bytes_b64(9),
                               "E0108 layer 1: delay byte count not divisible by 2"},
                    RetimeCase{"sparse_partial_record", 0.5, "sparse", zero_bytes_b64(8),
                               "E0108 layer 1: sparse delay byte count not divisible by 6"}),
    [](const auto& info) { return info.param.name; });

TEST(LowerRetime, OddDenseBlobForThreeConnections) {
  // Validation accepts the three whole entries; retiming then needs every byte.
  const std::string ir =
      graph(0.5, {dense(1, 1), lif(20), dense(1, 3, delays("dense", zero_bytes_b64(7)))});
  // Seven bytes halve to 3, which matches 1 × 3 connections, so the result carries no "validation
  // failed" prefix and the refusal comes from lowering.
  EXPECT_EQ(lowering_error_of(ir), "E0108 layer 2: delay byte count not divisible by 2");
}

TEST(LowerRetime, BadBase64IsReportedWithTheLayer) {
  // Validation would reject this text first; lowering has its own message for it.
  const auto out = lowered(graph(0.5, {lif(20), dense(1, 2, delays("dense", "AA!A"))}));
  ASSERT_FALSE(out);
  // Here the text names the layer, while validation words the same fault as "delay base64 decode
  // failed" with no layer.
  EXPECT_EQ(fields(out.error()),
            "E0108 layer 1: base64 decode failed: Invalid symbol 33, offset 2.");
}

// Both layers are faulty at the target step: 3 × 0.5 is 1.5, and tau_mem 0.8 is not above 1.0.
// Only layer 0 is reported, so lowering stops at the first failure and gives no partial artifact.
TEST(LowerRetime, FirstFailingLayerEndsTheCall) {
  const auto out =
      lowered(graph(0.5, {dense(1, 1, delays("dense", dense_delays_b64({3}))), lif(0.8)}));
  ASSERT_FALSE(out);
  EXPECT_EQ(fields(out.error()),
            "E0102 layer=0 connection=0 delay_steps=3 authored_dt=0.5 target_dt=1 "
            "scaled=1.500000");
}

// ---- lower: layer records ----------------------------------------------------------------

struct RecordCase {
  // Names the test, so it follows the same limits as the other case names.
  std::string name;
  std::string layer;      // one Graph IR layer, lowered alone at dt 1.0
  std::string key;        // "" for the whole record
  std::string canonical;  // expected canonical text
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class LowerRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(LowerRecord, CarriesTheFieldsAsWritten) {
  const RecordCase& c = GetParam();
  // At 1.0 ms the delay texts are copied, which lets a row expect the same Base64 text that it put
  // in.
  const auto out = lowered(graph(1.0, {c.layer}));
  ASSERT_TRUE(out) << fields(out.error());
  if (c.key.empty()) {
    const auto record = layer_record(out->artifact, 0);
    ASSERT_TRUE(record);
    // Canonical text lists the keys in sorted order, so a whole-record row does not depend on the
    // order in which lowering writes them. It also fails on an extra key, which a single-field row
    // cannot notice.
    EXPECT_EQ(json::canonical_json(*record), c.canonical);
  } else {
    EXPECT_EQ(layer_field(out->artifact, 0, c.key), c.canonical);
  }
}

// Unlike lif, this leaves all the fields to the caller, so a row can set the threshold or add a
// field of its own.
std::string lif_with(std::string_view fields_json) {
  return std::format(R"({{"type":"lif",{}}})", fields_json);
}

// Both factors are exp(-1.0 / tau), narrowed to binary32: tau 20 gives 0.9512 and tau 5 gives
// 0.8187. The "whole" row supplies an alpha of 0.5 and still gets the computed one. A tau_syn of 0
// gives exp(-infinity), which is 0.0. A value too large for binary32, such as a threshold of 1e39,
// is written as null because JSON has no infinity.
INSTANTIATE_TEST_SUITE_P(
    LowerRecordLif, LowerRecord,
    testing::Values(
        RecordCase{"whole", lif_with(R"("tau_mem":20,"threshold":1,"reset":"zero","alpha":0.5)"),
                   "",
                   R"({"alpha":0.951229453086853,"alpha_syn":null,"reset":"zero",)"
                   R"("threshold":1.0,"type":"lif"})"},
        RecordCase{"tau_syn_5", lif(20, "subtract", R"(,"tau_syn":5.0)"), "alpha_syn",
                   "0.8187307715415955"},
        RecordCase{"tau_syn_null", lif(20, "subtract", R"(,"tau_syn":null)"), "alpha_syn", "null"},
        RecordCase{"tau_syn_zero", lif(20, "subtract", R"(,"tau_syn":0)"), "alpha_syn", "0.0"},
        // exp(1) as binary32: a factor above 1 is written while it fits.
        RecordCase{"tau_syn_minus_one", lif(20, "subtract", R"(,"tau_syn":-1)"), "alpha_syn",
                   "2.7182817459106445"},
        // exp(100) is beyond the binary32 range.
        RecordCase{"tau_syn_overflows", lif(20, "subtract", R"(,"tau_syn":-0.01)"), "alpha_syn",
                   "null"},
        RecordCase{"threshold_f32", lif_with(R"("tau_mem":20,"threshold":0.3,"reset":"zero")"),
                   "threshold", "0.30000001192092896"},
        RecordCase{"threshold_beyond_f32",
                   lif_with(R"("tau_mem":20,"threshold":1e39,"reset":"zero")"), "threshold",
                   "null"},
        RecordCase{"threshold_negative_zero",
                   lif_with(R"("tau_mem":20,"threshold":-0.0,"reset":"zero")"), "threshold",
                   "-0.0"},
        RecordCase{"alpha_tau_2", lif(2.0), "alpha", "0.6065306663513184"}),
    [](const auto& info) { return info.param.name; });

// An absent bias is written as null, whereas absent delays leave out both of their keys. Stride
// and padding use unequal pairs, so a swap would show. The flatten rows cover -1 and both ends of
// the signed 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    LowerRecordOthers, LowerRecord,
    testing::Values(
        RecordCase{"dense_without_bias_or_delays", dense(2, 1), "",
                   R"({"bias_b64":null,"in_features":2,"out_features":1,"type":"dense",)"
                   R"("weights_b64":"AAAA"})"},
        RecordCase{"dense_with_bias_and_delays",
                   dense(1, 2, R"(,"bias_b64":"AACAPw==")" + delays("sparse", "AQAAAAIA")), "",
                   R"({"bias_b64":"AACAPw==","delays_b64":"AQAAAAIA","delays_encoding":"sparse",)"
                   R"("in_features":1,"out_features":2,"type":"dense","weights_b64":"AAAA"})"},
        RecordCase{"conv2d_pairs_in_order",
                   R"({"type":"conv2d","in_channels":3,"out_channels":8,"kernel_h":5,"kernel_w":2,)"
                   R"("stride":[2,1],"padding":[0,4],"weights_b64":"AAAA","bias_b64":"AAAA"})",
                   "",
                   R"({"bias_b64":"AAAA","in_channels":3,"kernel_h":5,"kernel_w":2,)"
                   R"("out_channels":8,"padding":[0,4],"stride":[2,1],"type":"conv2d",)"
                   R"("weights_b64":"AAAA"})"},
        RecordCase{"conv2d_without_bias", conv2d(4), "bias_b64", "null"},
        RecordCase{"flatten_signed", kFlatten, "",
                   R"({"end_dim":-1,"start_dim":1,"type":"flatten"})"},
        RecordCase{"flatten_extremes",
                   R"({"type":"flatten","start_dim":-2147483648,"end_dim":2147483647})", "",
                   R"({"end_dim":2147483647,"start_dim":-2147483648,"type":"flatten"})"}),
    [](const auto& info) { return info.param.name; });

// Using the authored 0.5 would give exp(-0.5/20), about 0.975. The expected 0.9512 and 0.8187 are
// the values for 1.0 ms, the same as in the rows above.
TEST(LowerRecord, AlphasUseTheTargetStepWhateverTheAuthoredOne) {
  const auto out = lowered(graph(0.5, {lif(20, "subtract", R"(,"tau_syn":5)")}));
  ASSERT_TRUE(out) << fields(out.error());
  EXPECT_EQ(layer_field(out->artifact, 0, "alpha"), "0.951229453086853");
  EXPECT_EQ(layer_field(out->artifact, 0, "alpha_syn"), "0.8187307715415955");
}

// The lowering writes only a reset it knows, even for a model that skipped validation.
TEST(LowerRecord, UnvalidatedResetIsRefused) {
  const auto out = lowered(graph(1.0, {lif(20, "Zero")}));
  ASSERT_FALSE(out);
  // get_if checks the variant itself, and its pointer refers into `out`, which stays alive to the
  // end of the test. The assertion has to come before the mode is read, since a different error
  // gives null.
  const auto* refused = std::get_if<InvalidResetMode>(&out.error());
  ASSERT_NE(refused, nullptr) << fields(out.error());
  EXPECT_EQ(refused->mode, "Zero");
}

TEST(LowerRecord, LayersKeepTheirOrder) {
  const auto out = lowered(graph(1.0, {conv2d(2), lif(20), kFlatten, dense(8, 3)}));
  ASSERT_TRUE(out) << fields(out.error());
  std::string types;
  // The loop goes one past the four layers on purpose: the fifth lookup must yield "<no layer>",
  // which shows that no record was added at the end.
  for (std::size_t i = 0; i < 5; ++i) types += layer_field(out->artifact, i, "type") + " ";
  EXPECT_EQ(types, R"("conv2d" "lif" "flatten" "dense" <no layer> )");
}

}  // namespace
}  // namespace kovarine::compiler
