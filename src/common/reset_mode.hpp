// The LIF reset rule, converted from its text by an exact, case-sensitive match.
#pragma once

#include <optional>
#include <string_view>

namespace kovarine {

enum class ResetMode { Subtract, Zero };

// The text a mode is written as.
inline std::string_view reset_mode_text(ResetMode mode) {
  return mode == ResetMode::Zero ? "zero" : "subtract";
}

// "subtract" or "zero", exactly; any other text has no mode.
inline std::optional<ResetMode> reset_mode_from_text(std::string_view text) {
  if (text == "subtract") return ResetMode::Subtract;
  if (text == "zero") return ResetMode::Zero;
  return std::nullopt;
}

}  // namespace kovarine
