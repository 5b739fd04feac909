/*
 * Pins the exact text that `display` produces for simulator errors, codes E0001 to E0010. A table
 * pairs error values with the complete message expected for them, and one loop renders each value
 * and compares the strings. The headline, Why and Fix lines are spelled out literally, while the
 * Docs line is built by a helper from the shared base URL. Any change of wording, quoting or line
 * breaks in a message therefore needs the matching table entry changed too.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/error.hpp"

namespace kovarine::sim {
namespace {

// The newline comes first because the Fix text it is appended to has none, and nothing follows the
// code, so a message must end without a newline. Starting from a `std::string` makes each `+` a
// string concatenation.
std::string docs(std::string_view code) {
  return std::string("\nDocs: ") + KOVARINE_DOCS_BASE + "/errors/" + std::string(code);
}

TEST(SimErrorDisplay, RendersEveryCodeAsFourLines) {
  // Initializers are positional, so field order matters: `{3, 784, 128, 2}` must print layer 3
  // expecting 784 features but receiving 128 from layer 2. E0005 has two rows because its
  // headline, Why and Fix depend on the nested reason. In E0007, 10 bytes hold two whole 4-byte
  // floats, and that 2 is supplied by the row. The escaped bytes in E0004 are a UTF-8 em dash.
  const std::pair<SimError, std::string> cases[] = {
      {ArtifactNotFound{"models/a b.kvr"},
       "E0001: artifact file not found: models/a b.kvr\n"
       "Why: the path does not exist or is not readable.\n"
       "Fix: check the path with `ls models/a b.kvr` and verify file permissions." +
           docs("E0001")},
      {UnsupportedFormatVersion{"m1", "m2-draft", "0.2.0"},
       "E0002: unsupported artifact format version: \"m1\"\n"
       "Why: this build of kovarine-sim understands only \"m2-draft\".\n"
       "Fix: rebuild the artifact with `kvr.compile()` from kovarine >= 0.2.0." +
           docs("E0002")},
      {UnknownLayerType{"pool"},
       "E0003: unknown layer type: \"pool\"\n"
       "Why: the artifact was compiled with a newer kovarine that supports layer types this "
       "simulator does not know.\n"
       "Fix: upgrade kovarine-sim, or recompile the model with a compatible version." +
           docs("E0003")},
      {LayerDimensionMismatch{3, 784, 128, 2},
       "E0004: layer dimension mismatch at layer 3\n"
       "Why: layer 3 expects 784 input features but receives 128 from layer 2.\n"
       "Fix: recompile the model \xE2\x80\x94 the artifact may be corrupt." +
           docs("E0004")},
      {InvalidLifParameter{1, InvalidLifParameter::AlphaOutOfRange{1.5f}},
       "E0005: invalid LIF parameter in layer 1: alpha=1.5 is outside (0, 1]\n"
       "Why: alpha = exp(-dt/tau_mem); tau_mem must be > dt (1 ms)\n"
       "Fix: recompile from a model with tau_mem > 1.0 ms" +
           docs("E0005")},
      {InvalidLifParameter{2, InvalidLifParameter::UnknownReset{"Zero"}},
       "E0005: invalid LIF parameter in layer 2: unknown reset mode \"Zero\"\n"
       "Why: only \"subtract\" and \"zero\" are supported\n"
       "Fix: recompile from a model that uses reset=\"subtract\" or reset=\"zero\"" +
           docs("E0005")},
      {Base64Decode{0, "bias", "Invalid padding"},
       "E0006: base64 decode error in layer 0 (bias): Invalid padding\n"
       "Why: the artifact's weight data is corrupt or was truncated.\n"
       "Fix: recompile the model from scratch with `kvr.compile()`." +
           docs("E0006")},
      {WeightShapeMismatch{0, 6, 10, 2},
       "E0007: weight shape mismatch in layer 0: declared 6 f32 values but decoded 10 bytes (2 "
       "f32 values).\n"
       "Why: the artifact's weight data is corrupt.\n"
       "Fix: recompile the model from scratch." +
           docs("E0007")},
      {ArtifactParse{"EOF while parsing a value at line 1 column 0"},
       "E0008: artifact JSON parse error: EOF while parsing a value at line 1 column 0\n"
       "Why: the file is not valid kovarine artifact JSON.\n"
       "Fix: verify the file was produced by `kvr.compile()` and was not corrupted in transfer." +
           docs("E0008")},
      {CrcMismatch{},
       "E0009: artifact integrity check failed (CRC32 mismatch)\n"
       "Why: the artifact file was corrupted after it was compiled.\n"
       "Fix: recompile or re-download the artifact." +
           docs("E0009")},
      {InputDimensionMismatch{784, 783},
       "E0010: input dimension mismatch: model expects 784 input neurons, got 783.\n"
       "Why: the input spike train does not match the model's first layer.\n"
       "Fix: verify your encoder output shape matches the model architecture." +
           docs("E0010")},
  };
  // `EXPECT_EQ` is non-fatal, so one mismatch doesn't hide later ones; the code opening each
  // printed string identifies the failing row.
  for (const auto& [error, text] : cases) EXPECT_EQ(display(error), text);
}

}  // namespace
}  // namespace kovarine::sim
