// CompileError: the diagnostics of the compiler, E0101 to E0109.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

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
  std::string message;
};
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
