/*
 * Turns a fault into readable text. The offset becomes a line and column by scanning the document
 * up to it, the wording comes from the table or the fault's own message, and fault_text joins the
 * two. The document passed in must be the one the offset was counted in.
 */
#include "common/json_fault.hpp"

#include <algorithm>
#include <array>
#include <format>

namespace kovarine::json {
namespace {

// Indexed by the numeric value of FaultCode, so the texts must keep the order of the enumerators
// before Message; one left out at the end would read as an empty view.
constexpr std::array<std::string_view, static_cast<std::size_t>(FaultCode::Message)> kTexts = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "key must be a string",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid escape",
    "invalid number",
    "number out of range",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing characters",
    "trailing comma",
    "recursion limit exceeded",
};

}  // namespace

std::string_view fault_code_text(FaultCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kTexts.size() ? kTexts[index] : std::string_view();
}

std::string_view fault_message(const Fault& fault) {
  return fault.code == FaultCode::Message ? std::string_view(fault.message)
                                          : fault_code_text(fault.code);
}

Position position_of(std::size_t offset, std::string_view document) {
  const std::string_view head = document.substr(0, std::min(offset, document.size()));
  const std::size_t last_lf = head.rfind('\n');
  return {.line = 1 + static_cast<std::size_t>(std::ranges::count(head, '\n')),
          .column = last_lf == std::string_view::npos ? head.size() : head.size() - last_lf - 1};
}

std::string fault_text(const Fault& fault, Position position) {
  return std::format("{} at line {} column {}", fault_message(fault), position.line,
                     position.column);
}

std::string fault_text(const Fault& fault, std::string_view document) {
  return fault_text(fault, position_of(fault.offset, document));
}

}  // namespace kovarine::json
