// The JSON text reader shared by the artifact loader and the Graph IR capture. It walks the
// UTF-8 bytes once, left to right, and keeps the first fault as a value (json_fault.hpp).
//
// Two grammars share the cursor: `parse_value` builds a value and checks everything (surrogate
// pairing, number range); `skip_value` only checks the syntax of a value that no record reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fault.hpp"
#include "common/json_value.hpp"

namespace kovarine::json {

// Opening the 128th nested array or object (the outermost counts as 1) is a fault.
inline constexpr int kNestingLimit = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The first fault; set once, by the fail calls.
  const Fault& fault() const { return fault_; }
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

  // Each records a fault (unless one is recorded already) and returns false, so that readers can
  // `return r.fail...(...)`. A fault's offset is the number of bytes consumed when it was found:
  // the cursor, or the byte after it (`fail_next`).
  bool fail(Fault fault) {
    if (!failed_) {
      fault_ = std::move(fault);
      failed_ = true;
    }
    return false;
  }
  bool fail_cursor(FaultCode code) { return fail({code, {}, pos_}); }
  bool fail_next(FaultCode code) { return fail({code, {}, next_offset()}); }
  // A record's fault, at the cursor.
  bool fail_cursor(std::string message) {
    return fail({FaultCode::Message, std::move(message), pos_});
  }

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte, or
  // -1 at the end of the text. The byte is not consumed.
  int peek();
  void advance() { ++pos_; }

  // After an element (close = ']') or a member (close = '}'): consumes the separator before the
  // next one, or sets `closed` at the closing bracket, which it leaves for the caller.
  bool next_item(char close, bool& closed);

  // After a key: white space, then the ':' (consumed).
  bool expect_colon();

  // With the cursor on '[' or '{': counts one nesting level and consumes the bracket.
  bool enter();
  void leave() { --depth_; }

  // A whole value, fully checked and built.
  bool parse_value(Value& out);
  // The same, except that a string with a lone surrogate escape or a number out of range does
  // not end the read: it becomes an Unreadable value holding the fault it would have raised,
  // for a record that may or may not examine it.
  bool parse_value_deferring(Value& out);
  // A value that nothing reads: its syntax is checked, not its surrogates or number range.
  bool skip_value();
  // With the cursor on '"': a string, fully checked.
  bool parse_string(String& out);
  // With the cursor on '"': a string, fully checked, of which only the CRC-32 of its decoded
  // UTF-8 bytes is kept (a large text is never copied).
  bool parse_string_crc32(std::uint32_t& crc);
  // With the cursor on '-' or a digit: a number, fully checked.
  bool parse_number(Number& out);
  // After the root value: only white space may follow.
  bool finish();

  // The fault for a value of the wrong kind at the cursor: "invalid type: DESC, expected EXP".
  // A scalar is read whole first (the fault points past it); an array or object is not.
  bool fail_invalid_type(std::string_view expected);

 private:
  bool parse_literal(std::string_view rest);
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  bool parse_escape(std::string& out, std::optional<Fault>& deferred);
  bool defer_or_fail(FaultCode code, std::size_t consumed, std::optional<Fault>& deferred);
  bool read_hex4(unsigned& out);
  bool skip_string();
  bool skip_container(char open);
  bool read_string(String& out, std::optional<Fault>& deferred);
  // The string at the cursor, handed to `sink` piece by piece (plain runs and decoded escapes).
  template <class Sink>
  bool scan_string(Sink&& sink, std::optional<Fault>& deferred);
  // The number at the cursor, its value kept in `out`, or only skipped when `out` is null.
  bool scan_number(Number* out, std::optional<Fault>& deferred);
  bool number_from_literal(std::size_t start, bool negative, bool is_float, std::uint64_t magnitude,
                           Number& out, std::optional<Fault>& deferred);

  std::size_t next_offset() const { return pos_ < text_.size() ? pos_ + 1 : pos_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool deferring_ = false;
  bool failed_ = false;
  Fault fault_;
};

// "EXP" descriptions that several readers share.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectI32 = "i32";
inline constexpr std::string_view kExpectF32 = "f32";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectPair = "an array of length 2";

}  // namespace kovarine::json
