/*
 * Parses JSON text by recursive descent over a single cursor, pos_, which moves forward only. The
 * value functions look at the next byte with peek, hand over to the routine for that kind of
 * value, and return false as soon as a fault is recorded. Strings go through scan_string and
 * parse_escape, numbers through scan_number and then number_from_literal. The skipping functions
 * share the number scanner, the hex reader and the nesting count but build no values. While
 * deferring_ is set, surrogate and range faults are handed back beside the value instead of ending
 * the read.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <format>
#include <limits>
#include <system_error>

#include "common/crc32.hpp"
#include "common/json_scan.hpp"

namespace kovarine::json {
namespace {

// The one-letter escapes and the characters they stand for.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
// Matched to kEscapeLetters by index, so both must keep one order: 'n' is at 5 there and the line
// feed is at 5 here.
constexpr std::string_view kEscapeValues = "\"\\/\b\f\n\r\t";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates are not refused here: under deferral parse_escape passes them in and gets three
// bytes. An ordinary example is 0x20AC, which becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a well-formed number literal that std::from_chars found out of range is at least 1 in
// magnitude (an overflow) rather than below the smallest subnormal (an underflow to zero).
bool literal_is_large(std::string_view lit) {
  std::size_t i = lit.starts_with('-') ? 1 : 0;
  std::int64_t exponent10 = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  std::size_t int_digits_after_first = 0;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (found) {
      ++int_digits_after_first;
    } else if (lit[i] != '0') {
      found = true;
    }
  }
  if (found) {
    // Each integer digit after the first non-zero one raises the exponent by one: 1234 gives 3.
    exponent10 = static_cast<std::int64_t>(int_digits_after_first);
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (found) continue;
      if (lit[i] == '0') {
        ++zeros;
      } else {
        found = true;
        // The first non-zero digit sits one place beyond the zeros counted: 0.005 has two of them
        // and gives -3.
        exponent10 = -zeros - 1;
      }
    }
  }
  if (!found) return false;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = false;
    if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
    std::int64_t e = 0;
    // The cap keeps a very long exponent from overflowing: e stays at or below 10^12, so e * 10
    // plus a digit fits easily in 64 bits. For 0.005e400 the sum is -3 + 400 = 397, hence large;
    // for 5e-400 it is -400, hence small.
    for (; i < lit.size(); ++i)
      e = std::min<std::int64_t>(e * 10 + (lit[i] - '0'), 1'000'000'000'000);
    exponent10 += negative ? -e : e;
  }
  return exponent10 >= 0;
}

}  // namespace

// The true returned under deferral means "carry on", not "no fault"; callers must then look at
// `deferred`. Just the first such fault is kept, as a failing read would have reported.
bool Reader::defer_or_fail(FaultCode code, std::size_t consumed, std::optional<Fault>& deferred) {
  if (!deferring_) return fail({code, {}, consumed});
  if (!deferred) deferred = Fault{code, {}, consumed};
  return true;
}

int Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Going through unsigned char keeps a byte such as 0xFF from turning into -1 and passing for
    // the end of the text.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::enter() {
  // The limit is tested before the bracket is consumed, so next_offset counts it once. Depth 127
  // passes and 128 fails. A failed read leaves depth_ raised, as leave is reached on success
  // alone.
  if (++depth_ >= kNestingLimit) return fail_next(FaultCode::RecursionLimitExceeded);
  ++pos_;
  return true;
}

bool Reader::finish() {
  if (peek() != -1) return fail_next(FaultCode::TrailingCharacters);
  return true;
}

// The caller has consumed the first letter. A wrong byte is consumed before the fault, so "nulx"
// reports offset 4. What follows the word is left to the caller: in "nullx" the x is met by
// next_item or finish.
bool Reader::parse_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingValue);
    if (text_[pos_++] != expected) return fail_cursor(FaultCode::ExpectedIdent);
  }
  return true;
}

bool Reader::parse_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_next(FaultCode::EofWhileParsingValue);
    case 'n':
      ++pos_;
      out.data = std::monostate{};
      return parse_literal("ull");
    case 't':
      ++pos_;
      out.data = true;
      return parse_literal("rue");
    case 'f':
      ++pos_;
      out.data = false;
      return parse_literal("alse");
    case '"': {
      String s;
      std::optional<Fault> deferred;
      if (!read_string(s, deferred)) return false;
      // The string was read to its closing quote despite the fault, so the cursor is in place for
      // the next item and just this value is marked unreadable.
      if (deferred) {
        out.data = Unreadable{std::move(*deferred)};
      } else {
        out.data = std::move(s);
      }
      return true;
    }
    case '[':
      return parse_array(out);
    case '{':
      return parse_object(out);
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        std::optional<Fault> deferred;
        if (!scan_number(&n, deferred)) return false;
        if (deferred) {
          out.data = Unreadable{std::move(*deferred)};
        } else {
          out.data = n;
        }
        return true;
      }
      return fail_next(FaultCode::ExpectedValue);
  }
}

bool Reader::parse_value_deferring(Value& out) {
  // The earlier setting is put back on success and failure alike, so nested calls do not switch
  // deferral off for an outer one.
  const bool outer = deferring_;
  deferring_ = true;
  const bool ok = parse_value(out);
  deferring_ = outer;
  return ok;
}

bool Reader::next_item(char close, bool& closed) {
  const bool list = close == ']';
  int c = peek();
  closed = c == close;
  if (closed) return true;
  if (c == -1)
    return fail_next(list ? FaultCode::EofWhileParsingList : FaultCode::EofWhileParsingObject);
  if (c != ',')
    return fail_next(list ? FaultCode::ExpectedListCommaOrEnd
                          : FaultCode::ExpectedObjectCommaOrEnd);
  // Past the comma the next item is looked for at once, which is how "[1,]" becomes a trailing
  // comma. On a true return with `closed` unset, the cursor is on the first byte of that item.
  ++pos_;
  c = peek();
  if (c == close) return fail_next(FaultCode::TrailingComma);
  if (c == -1) return fail_next(FaultCode::EofWhileParsingValue);
  return true;
}

bool Reader::expect_colon() {
  const int c = peek();
  if (c == -1) return fail_next(FaultCode::EofWhileParsingObject);
  if (c != ':') return fail_next(FaultCode::ExpectedColon);
  ++pos_;
  return true;
}

bool Reader::parse_array(Value& out) {
  if (!enter()) return false;
  Value::Array items;
  const int c = peek();
  if (c == -1) return fail_next(FaultCode::EofWhileParsingList);
  bool closed = c == ']';
  while (!closed) {
    // The value is built in place inside `items`; `out` is assigned after the closing bracket, so
    // a failed read leaves it as it was.
    if (!parse_value(items.emplace_back()) || !next_item(']', closed)) return false;
  }
  ++pos_;
  leave();
  out.data = std::move(items);
  return true;
}

bool Reader::parse_object(Value& out) {
  if (!enter()) return false;
  Value::Object members;
  int c = peek();
  if (c == -1) return fail_next(FaultCode::EofWhileParsingObject);
  bool closed = c == '}';
  while (!closed) {
    if (peek() != '"') return fail_next(FaultCode::KeyMustBeAString);
    // Repeated keys are not looked for: each becomes a member of its own, in text order. The
    // reference stays good because nested values are added to their own containers, not to this
    // one.
    Member& member = members.emplace_back();
    if (!parse_string(member.key) || !expect_colon()) return false;
    if (!parse_value(member.value) || !next_item('}', closed)) return false;
  }
  ++pos_;
  leave();
  out.data = std::move(members);
  return true;
}

bool Reader::parse_string(String& out) {
  // Keys and record fields: a surrogate fault under deferral only garbles the text, which no
  // defined key can match.
  std::optional<Fault> ignored;
  return read_string(out, ignored);
}

bool Reader::read_string(String& out, std::optional<Fault>& deferred) {
  // Most strings have no escape: they are viewed in place.
  const std::size_t start = pos_ + 1;
  const std::size_t end = plain_run_end(text_, start);
  // If the run stops at anything but a quote, pos_ has not moved yet, so scan_string below starts
  // again from the opening quote.
  if (end < text_.size() && text_[end] == '"') {
    out = String::view_of(text_.substr(start, end - start));
    pos_ = end + 1;
    return true;
  }
  std::string decoded;
  if (!scan_string([&](std::string_view piece) { decoded.append(piece); }, deferred)) return false;
  out = String::owning(std::move(decoded));
  return true;
}

// The checksum is carried from piece to piece, so the way the text is split does not matter. After
// a failure `crc` covers just the pieces before the fault and must not be used.
bool Reader::parse_string_crc32(std::uint32_t& crc) {
  std::optional<Fault> ignored;
  crc = 0;
  return scan_string([&](std::string_view piece) { crc = crc32_extend(crc, piece); }, ignored);
}

template <class Sink>
bool Reader::scan_string(Sink&& sink, std::optional<Fault>& deferred) {
  // Steps over the opening quote without testing it; the caller must have seen it. The sink
  // receives pieces before the rest of the string is checked, so its result counts only if this
  // returns true. The view of `escaped` is good just for the duration of the call, since the
  // buffer is reused.
  ++pos_;
  std::string escaped;
  while (true) {
    const std::size_t end = plain_run_end(text_, pos_);
    if (end > pos_) sink(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
    const char c = text_[pos_++];
    if (c == '"') return true;
    // The offending byte has been consumed by now, so the offset includes it.
    if (c != '\\') return fail_cursor(FaultCode::ControlCharacterWhileParsingString);
    escaped.clear();
    if (!parse_escape(escaped, deferred)) return false;
    sink(std::string_view(escaped));
  }
}

bool Reader::read_hex4(unsigned& out) {
  // pos_ is never past the end, so the subtraction cannot wrap. With fewer than four bytes left
  // the fault is the end of the text, even if one of them is not a hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_cursor(FaultCode::EofWhileParsingString);
  }
  out = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_++]);
    // A bad digit does not stop the loop: all four bytes are consumed first, so the offset is the
    // same whichever one is wrong.
    valid = valid && h >= 0;
    out = out * 16 + static_cast<unsigned>(std::max(h, 0));
  }
  return valid || fail_cursor(FaultCode::InvalidEscape);
}

bool Reader::parse_escape(std::string& out, std::optional<Fault>& deferred) {
  if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
  const char letter = text_[pos_++];
  if (const auto k = kEscapeLetters.find(letter); k != std::string_view::npos) {
    out.push_back(kEscapeValues[k]);
    return true;
  }
  if (letter != 'u') return fail_cursor(FaultCode::InvalidEscape);
  unsigned unit = 0;
  if (!read_hex4(unit)) return false;
  // Under deferral a surrogate fault is recorded and the text read on as the grammar goes; the
  // decoded text is then never used.
  while (true) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!defer_or_fail(FaultCode::LoneLeadingSurrogateInHexEscape, pos_, deferred)) return false;
      append_utf8(out, unit);
      return true;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
    // The byte is counted in the offset but not consumed. Under deferral scan_string goes on from
    // it, and it may well be the closing quote.
    if (text_[pos_] != '\\') {
      if (!defer_or_fail(FaultCode::UnexpectedEndOfHexEscape, pos_ + 1, deferred)) return false;
      append_utf8(out, unit);
      return true;
    }
    ++pos_;
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
    if (text_[pos_] != 'u') {
      if (!defer_or_fail(FaultCode::UnexpectedEndOfHexEscape, pos_ + 1, deferred)) return false;
      append_utf8(out, unit);
      // The letter is known not to be 'u', so this call either decodes a one-letter escape or
      // fails, and goes no deeper.
      return parse_escape(out, deferred);  // the escape after the backslash, not a \u one
    }
    ++pos_;
    unsigned low = 0;
    if (!read_hex4(low)) return false;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      append_utf8(out, 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00)));
      return true;
    }
    if (!defer_or_fail(FaultCode::LoneLeadingSurrogateInHexEscape, pos_, deferred)) return false;
    append_utf8(out, unit);
    unit = low;  // which may lead a pair of its own
  }
}

bool Reader::parse_number(Number& out) {
  std::optional<Fault> deferred;
  return scan_number(&out, deferred);
}

bool Reader::scan_number(Number* out, std::optional<Fault>& deferred) {
  // Skipping reports the text ending inside a number as FaultCode::InvalidNumber, reading as the
  // end of a value; every other fault is the same either way.
  const FaultCode at_end =
      out != nullptr ? FaultCode::EofWhileParsingValue : FaultCode::InvalidNumber;
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return fail_cursor(at_end);
  const char first = text_[pos_++];
  std::uint64_t magnitude = 0;
  bool is_float = false;  // a fraction, an exponent, or an integer beyond 64 bits
  if (first == '0') {
    // A leading zero must stand alone: "01" fails with the second digit counted in the offset.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_next(FaultCode::InvalidNumber);
  } else if (is_digit(first)) {
    magnitude = static_cast<std::uint64_t>(first - '0');
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether the next step would pass 2^64 - 1 before taking it. 18446744073709551615
      // still fits; with a final 6 the limit drops to 1844674407370955160, the prefix exceeds it
      // and the literal becomes a float. After that `magnitude` may wrap, which is harmless
      // because it is no longer used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return fail_cursor(FaultCode::InvalidNumber);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return fail_next(pos_ == text_.size() ? at_end : FaultCode::InvalidNumber);
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail_cursor(at_end);
    if (!is_digit(text_[pos_++])) return fail_cursor(FaultCode::InvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  // A skipped number ends here, before conversion, which is why 1e999 passes when skipped but is
  // out of range when read.
  if (out == nullptr) return true;
  return number_from_literal(start, negative, is_float, magnitude, *out, deferred);
}

bool Reader::number_from_literal(std::size_t start, bool negative, bool is_float,
                                 std::uint64_t magnitude, Number& out,
                                 std::optional<Fault>& deferred) {
  constexpr std::uint64_t kMinNegMagnitude = std::uint64_t{1} << 63;
  if (!is_float && !negative) {
    out = {.kind = Number::Kind::PosInt, .pos_int = magnitude};
    return true;
  }
  // The subtraction is done unsigned, where it wraps by definition: 2^63 gives the bits of the
  // smallest int64, while negating that value as signed would overflow. A magnitude of 2^63 + 1
  // falls through to the float path.
  if (!is_float && magnitude <= kMinNegMagnitude) {
    // "-0" is the integer 0; -2^63 is the smallest integer that stays one.
    out = {.kind = Number::Kind::NegInt, .neg_int = static_cast<std::int64_t>(0 - magnitude)};
    return true;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves `value` unchanged,
    // so the literal itself has to tell them apart. 1e400 is a fault; -1e-400 becomes -0.0,
    // keeping its sign.
    if (literal_is_large(literal))
      return defer_or_fail(FaultCode::NumberOutOfRange, pos_, deferred);
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
    return fail_cursor(FaultCode::InvalidNumber);
  }
  out = {.kind = Number::Kind::Float, .value = value};
  return true;
}

bool Reader::fail_invalid_type(std::string_view expected) {
  // An array or object is described from its opening bracket, without reading it.
  Value found;
  switch (peek()) {
    case '[':
      found.data = Value::Array{};
      break;
    case '{':
      found.data = Value::Object{};
      break;
    default:
      // A malformed scalar reports its own syntax fault instead of the type fault. The cursor ends
      // past a good one, so a four-letter string at the start of the text gives offset 6.
      if (!parse_value(found)) return false;
  }
  return fail_cursor(std::format("invalid type: {}, expected {}", describe(found), expected));
}

// ---- values that nothing reads -----------------------------------------------------------

bool Reader::skip_value() {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_next(FaultCode::EofWhileParsingValue);
    case 'n':
      ++pos_;
      return parse_literal("ull");
    case 't':
      ++pos_;
      return parse_literal("rue");
    case 'f':
      ++pos_;
      return parse_literal("alse");
    case '"':
      return skip_string();
    case '[':
    // Nested containers recurse through skip_container, whose call to enter bounds the depth just
    // as it does for values that are built.
    case '{':
      return skip_container(static_cast<char>(c));
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        std::optional<Fault> deferred;
        return scan_number(nullptr, deferred);
      }
      return fail_next(FaultCode::ExpectedValue);
  }
}

bool Reader::skip_string() {
  ++pos_;
  while (true) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // A control character is reported before it, unlike in a string that is read.
    if (c != '\\') return fail_cursor(FaultCode::ControlCharacterWhileParsingString);
    ++pos_;
    if (pos_ == text_.size()) return fail_cursor(FaultCode::EofWhileParsingString);
    const char letter = text_[pos_++];
    if (letter == 'u') {
      unsigned ignored = 0;
      // The four digits must be hex, but the unit is dropped, so a lone surrogate passes here.
      if (!read_hex4(ignored)) return false;
    } else if (kEscapeLetters.find(letter) == std::string_view::npos) {
      return fail_cursor(FaultCode::InvalidEscape);
    }
  }
}

bool Reader::skip_container(char open) {
  const bool is_list = open == '[';
  const char close = is_list ? ']' : '}';
  const FaultCode eof = is_list ? FaultCode::EofWhileParsingList : FaultCode::EofWhileParsingObject;
  if (!enter()) return false;
  int c = peek();
  if (c == -1) return fail_next(eof);
  if (c != close) {
    // next_item would give other faults here. After a comma the loop goes straight to the next key
    // or value, so "[1,]" reports an expected value and an object ending in ",}" reports that a
    // key must be a string, not a trailing comma.
    while (true) {
      if (!is_list) {
        c = peek();
        if (c == -1) return fail_next(eof);
        if (c != '"') return fail_next(FaultCode::KeyMustBeAString);
        if (!skip_string() || !expect_colon()) return false;
      }
      if (!skip_value()) return false;
      c = peek();
      if (c == close) break;
      if (c == -1) return fail_next(eof);
      if (c != ',')
        return fail_next(is_list ? FaultCode::ExpectedListCommaOrEnd
                                 : FaultCode::ExpectedObjectCommaOrEnd);
      ++pos_;
    }
  }
  ++pos_;
  leave();
  return true;
}

}  // namespace kovarine::json
