/*
 * Pins the exact text that display gives for the compile errors E0101 to E0109. A table pairs an
 * error value with the full message expected for it, and one loop compares the two. A message has
 * four lines: the code with its summary and place, then Why, Fix and Docs. The helper docs
 * supplies the last line and starts it with a line break, so the Fix text of a row carries none. A
 * change to the wording, number format or punctuation of a message has to be made in the table as
 * well.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "compiler/error.hpp"

namespace kovarine::compiler {
namespace {

std::string docs(std::string_view code) {
  // The first literal is made a std::string so that each + after it appends to a string; two
  // character arrays or pointers cannot be added. For "E0101" the result ends in "/errors/E0101".
  return std::string("\nDocs: ") + KOVARINE_DOCS_BASE + "/errors/" + std::string(code);
}

TEST(CompileErrorDisplay, RendersEveryCodeAsFourLines) {
  // The first row has 1.0 for both times and so cannot show which one the Fix line prints; the
  // second, with 0.5 and 2.25, can. The connection 4000000000 fits 32 unsigned bits but not 32
  // signed ones, so narrowing it to a signed int would change the printed number.
  const std::pair<CompileError, std::string> cases[] = {
      // The Fix line repeats dt, not tau_mem.
      {TauMemTooSmall{3, 1.0, 1.0},
       "E0101: LIF tau_mem too small for effective dt in layer 3\n"
       "Why: tau_mem=1.0000 ms is \u2264 dt=1.0000 ms; the membrane would lose all history within "
       "one step (ADR-0005 guard, ADR-0008).\n"
       "Fix: set tau_mem > 1.0000 ms when constructing the LIF layer." +
           docs("E0101")},
      {TauMemTooSmall{0, 0.5, 2.25},
       "E0101: LIF tau_mem too small for effective dt in layer 0\n"
       "Why: tau_mem=0.5000 ms is \u2264 dt=2.2500 ms; the membrane would lose all history within "
       "one step (ADR-0005 guard, ADR-0008).\n"
       "Fix: set tau_mem > 2.2500 ms when constructing the LIF layer." +
           docs("E0101")},
      {DelayNotRetimable{1, 7, 3, 1.5, 1.0, 4.5},
       "E0102: synaptic delay cannot be retimed in layer 1 connection 7\n"
       "Why: delay_steps=3 \u00d7 (authored_dt=1.5000 ms / target_dt=1.0000 ms) = 4.500000 is not "
       "an integer; sub-step delay precision is not available.\n"
       "Fix: use a delay that is an integer multiple of target_dt / authored_dt, or author the "
       "model at target_dt directly." +
           docs("E0102")},
      // The Fix line repeats max_steps.
      {DelayExceedsTargetMax{2, 4000000000, 300, 255},
       "E0103: synaptic delay exceeds target maximum in layer 2 connection 4000000000\n"
       "Why: delay_steps=300 > native_delay_max_steps=255 for this target, and delay_fallback is "
       "\"reject\".\n"
       "Fix: reduce the delay to \u2264 255 steps, or use a target that supports longer delays or "
       "emulation." +
           docs("E0103")},
      {DelaysUnsupported{4},
       "E0104: target has no native delay support and emulation is disabled in layer 4\n"
       "Why: this target's capability descriptor declares native_delay_max_steps=0 and "
       "delay_fallback=\"reject\".\n"
       "Fix: use the \"sim\" target (which emulates delays via ring buffers), or remove delays "
       "from the model." +
           docs("E0104")},
      {NoLayers{},
       "E0105: model has no layers\n"
       "Why: an empty Sequential cannot be compiled or simulated.\n"
       "Fix: add at least one layer to the model before calling kvr.compile()." +
           docs("E0105")},
      // Line 2 repeats the layer before the remaining three fields.
      {DimensionMismatch{5, 784, 2, 128},
       "E0106: layer dimension mismatch at layer 5\n"
       "Why: layer 5 declares 784 input features but layer 2 produces 128 output features.\n"
       "Fix: recheck the architecture \u2014 input/output sizes must chain correctly." +
           docs("E0106")},
      {InvalidResetMode{"Zero", 2},
       "E0107: invalid LIF reset mode \"Zero\" in layer 2\n"
       "Why: reset must be \"subtract\" or \"zero\" (Playbook \u00a728 canonical vocab).\n"
       "Fix: change reset to \"subtract\" or \"zero\" when constructing the LIF layer." +
           docs("E0107")},
      {InvalidResetMode{"a\"b\\", 0},
       "E0107: invalid LIF reset mode \"a\\\"b\\\\\" in layer 0\n"
       "Why: reset must be \"subtract\" or \"zero\" (Playbook \u00a728 canonical vocab).\n"
       "Fix: change reset to \"subtract\" or \"zero\" when constructing the LIF layer." +
           docs("E0107")},
      // The message is inserted as held: the quotes here belong to the unknown-target text.
      {IrParse{IrParse::UnknownTarget{"gpu"}},
       "E0108: Graph IR JSON parse error: unknown target \"gpu\"; supported: \"sim\"\n"
       "Why: the input is not valid Graph IR JSON (produced by kvr.compile's Python extraction "
       "pass).\n"
       "Fix: verify the Graph IR was produced by a current version of the kovarine Python SDK." +
           docs("E0108")},
      {DelayLengthMismatch{1, 6, 3},
       "E0109: delay array length mismatch in layer 1\n"
       "Why: a dense delay array must have exactly in_features \u00d7 out_features = 6 entries, "
       "but it has 3 entries.\n"
       "Fix: recompile the model \u2014 the Graph IR delay data may be corrupt." +
           docs("E0109")},
  };
  // EXPECT_EQ does not end the test, so one run reports each row that differs. Both full texts are
  // printed on a mismatch and their first line holds the code, which is why the rows need no name.
  for (const auto& [error, text] : cases) EXPECT_EQ(display(error), text);
}

}  // namespace
}  // namespace kovarine::compiler
