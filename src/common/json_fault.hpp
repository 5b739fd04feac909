// A JSON reading fault as a value: what went wrong and how many bytes of the text had been
// consumed when it was found. The text, with its line and column, is worked out only where the
// fault leaves the reader, from the document it was found in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovarine::json {

enum class FaultCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  KeyMustBeAString,
  ControlCharacterWhileParsingString,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingCharacters,
  TrailingComma,
  RecursionLimitExceeded,
  // A record's fault ("missing field `x`", "invalid type: ..."): its text is the message.
  Message,
};

struct Fault {
  FaultCode code = FaultCode::Message;
  std::string message;  // FaultCode::Message only
  std::size_t offset = 0;
};

// The fault's text without its position.
std::string_view fault_code_text(FaultCode code);
std::string_view fault_message(const Fault& fault);

// Where an offset lies in a document: the line is 1-based, the column counts the bytes after the
// last line feed before the offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::size_t offset, std::string_view document);

// "{message} at line L column C".
std::string fault_text(const Fault& fault, Position position);
std::string fault_text(const Fault& fault, std::string_view document);

}  // namespace kovarine::json
