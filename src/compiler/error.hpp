// CompileError: the diagnostics of the compiler, E0101 to E0109.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/json_fault.hpp"

namespace kovarine::compiler {

struct TauMemTooSmall {  // E0101
  std::uint64_t layer;
  double tau_mem;  // ms
  double dt;       // ms
};
struct DelayNotRetimable {  // E0102
  std::uint64_t layer;
  std::uint32_t connection;
  std::uint16_t delay_steps;
  double authored_dt;
  double target_dt;
  double scaled_steps;
};
struct DelayExceedsTargetMax {  // E0103: no target of this build creates it
  std::uint64_t layer;
  std::uint32_t connection;
  std::uint16_t delay_steps;
  std::uint16_t max_steps;
};
struct DelaysUnsupported {  // E0104: no target of this build creates it
  std::uint64_t layer;
};
struct NoLayers {};         // E0105
struct DimensionMismatch {  // E0106
  std::uint64_t layer;
  std::uint64_t declared_in;
  std::uint64_t producer;
  std::uint64_t produced_out;
};
struct InvalidResetMode {  // E0107
  std::string mode;        // as written in the Graph IR
  std::uint64_t layer;
};
struct IrParse {  // E0108, also the carrier of every compile failure without a code of its own
  // The Graph IR reader's fault, and where it lies in the text.
  struct Unreadable {
    json::Fault fault;
    json::Position position;
  };
  // A dense delay text that validation could not decode (the codec's message).
  struct DelayText {
    std::string codec;
  };
  // A delay text that retiming could not decode (the codec's message).
  struct RetimedDelayText {
    std::uint64_t layer;
    std::string codec;
  };
  // A delay byte count that does not fit its encoding (2 bytes a dense delay, 6 a sparse one).
  struct DelayByteCount {
    std::uint64_t layer;
    bool sparse;
  };
  // A target other than "sim", as given.
  struct UnknownTarget {
    std::string target;
  };
  std::variant<Unreadable, DelayText, RetimedDelayText, DelayByteCount, UnknownTarget> fault;
};

// The first line's detail of an IrParse ("unknown target \"gpu\"; supported: \"sim\"").
std::string message(const IrParse& error);
struct DelayLengthMismatch {  // E0109
  std::uint64_t layer;
  std::uint64_t expected;
  std::uint64_t actual;
};

using CompileError =
    std::variant<TauMemTooSmall, DelayNotRetimable, DelayExceedsTargetMax, DelaysUnsupported,
                 NoLayers, DimensionMismatch, InvalidResetMode, IrParse, DelayLengthMismatch>;

// The four-line diagnostic text.
std::string display(const CompileError& error);

}  // namespace kovarine::compiler
