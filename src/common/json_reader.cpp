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
#include "common/quoted.hpp"

namespace kovarine::json {
namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The one-letter escapes and the characters they stand for.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscapeValues = "\"\\/\b\f\n\r\t";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    for (; i < lit.size(); ++i)
      e = std::min<std::int64_t>(e * 10 + (lit[i] - '0'), 1'000'000'000'000);
    exponent10 += negative ? -e : e;
  }
  return exponent10 >= 0;
}

}  // namespace

std::string Reader::positioned(std::string_view message, std::size_t consumed) const {
  const std::string_view head = text_.substr(0, consumed);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(head, '\n'));
  const std::size_t last_lf = head.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? consumed : consumed - last_lf - 1;
  return std::format("{} at line {} column {}", message, line, column);
}

bool Reader::fail_at(std::string_view message, std::size_t consumed) {
  if (fault_.empty()) fault_ = positioned(message, consumed);
  return false;
}

bool Reader::defer_or_fail(std::string_view message, std::size_t consumed,
                           std::optional<std::string>& deferred) {
  if (!deferring_) return fail_at(message, consumed);
  if (!deferred) deferred = positioned(message, consumed);
  return true;
}

int Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::enter() {
  if (++depth_ >= kNestingLimit) return fail_next("recursion limit exceeded");
  ++pos_;
  return true;
}

bool Reader::finish() {
  if (peek() != -1) return fail_next("trailing characters");
  return true;
}

bool Reader::parse_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_cursor("expected ident");
  }
  return true;
}

bool Reader::parse_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_next("EOF while parsing a value");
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
      std::optional<std::string> deferred;
      if (!read_string(s, deferred)) return false;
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
        std::optional<std::string> deferred;
        if (!scan_number(&n, deferred)) return false;
        if (deferred) {
          out.data = Unreadable{std::move(*deferred)};
        } else {
          out.data = n;
        }
        return true;
      }
      return fail_next("expected value");
  }
}

bool Reader::parse_value_deferring(Value& out) {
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
  if (c == -1) return fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (c != ',') return fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
  ++pos_;
  c = peek();
  if (c == close) return fail_next("trailing comma");
  if (c == -1) return fail_next("EOF while parsing a value");
  return true;
}

bool Reader::expect_colon() {
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing an object");
  if (c != ':') return fail_next("expected `:`");
  ++pos_;
  return true;
}

bool Reader::parse_array(Value& out) {
  if (!enter()) return false;
  Value::Array items;
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing a list");
  bool closed = c == ']';
  while (!closed) {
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
  if (c == -1) return fail_next("EOF while parsing an object");
  bool closed = c == '}';
  while (!closed) {
    if (peek() != '"') return fail_next("key must be a string");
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
  std::optional<std::string> ignored;
  return read_string(out, ignored);
}

bool Reader::read_string(String& out, std::optional<std::string>& deferred) {
  // Most strings have no escape: they are viewed in place.
  const std::size_t start = pos_ + 1;
  const std::size_t end = plain_run_end(text_, start);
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

bool Reader::parse_string_crc32(std::uint32_t& crc) {
  std::optional<std::string> ignored;
  crc = 0;
  return scan_string([&](std::string_view piece) { crc = crc32_extend(crc, piece); }, ignored);
}

template <class Sink>
bool Reader::scan_string(Sink&& sink, std::optional<std::string>& deferred) {
  ++pos_;
  std::string escaped;
  while (true) {
    const std::size_t end = plain_run_end(text_, pos_);
    if (end > pos_) sink(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_cursor(kControlInString);
    escaped.clear();
    if (!parse_escape(escaped, deferred)) return false;
    sink(std::string_view(escaped));
  }
}

bool Reader::read_hex4(unsigned& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_cursor("EOF while parsing a string");
  }
  out = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_++]);
    valid = valid && h >= 0;
    out = out * 16 + static_cast<unsigned>(std::max(h, 0));
  }
  return valid || fail_cursor("invalid escape");
}

bool Reader::parse_escape(std::string& out, std::optional<std::string>& deferred) {
  if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
  const char letter = text_[pos_++];
  if (const auto k = kEscapeLetters.find(letter); k != std::string_view::npos) {
    out.push_back(kEscapeValues[k]);
    return true;
  }
  if (letter != 'u') return fail_cursor("invalid escape");
  unsigned unit = 0;
  if (!read_hex4(unit)) return false;
  // Under deferral a surrogate fault is recorded and the text read on as the grammar goes; the
  // decoded text is then never used.
  while (true) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!defer_or_fail("lone leading surrogate in hex escape", pos_, deferred)) return false;
      append_utf8(out, unit);
      return true;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
    if (text_[pos_] != '\\') {
      if (!defer_or_fail("unexpected end of hex escape", pos_ + 1, deferred)) return false;
      append_utf8(out, unit);
      return true;
    }
    ++pos_;
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
    if (text_[pos_] != 'u') {
      if (!defer_or_fail("unexpected end of hex escape", pos_ + 1, deferred)) return false;
      append_utf8(out, unit);
      return parse_escape(out, deferred);  // the escape after the backslash, not a \u one
    }
    ++pos_;
    unsigned low = 0;
    if (!read_hex4(low)) return false;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      append_utf8(out, 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00)));
      return true;
    }
    if (!defer_or_fail("lone leading surrogate in hex escape", pos_, deferred)) return false;
    append_utf8(out, unit);
    unit = low;  // which may lead a pair of its own
  }
}

bool Reader::parse_number(Number& out) {
  std::optional<std::string> deferred;
  return scan_number(&out, deferred);
}

bool Reader::scan_number(Number* out, std::optional<std::string>& deferred) {
  // Skipping reports the text ending inside a number as "invalid number", reading as the end of
  // a value; every other fault is the same either way.
  const std::string_view at_end = out != nullptr ? "EOF while parsing a value" : "invalid number";
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return fail_cursor(at_end);
  const char first = text_[pos_++];
  std::uint64_t magnitude = 0;
  bool is_float = false;  // a fraction, an exponent, or an integer beyond 64 bits
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_next("invalid number");
  } else if (is_digit(first)) {
    magnitude = static_cast<std::uint64_t>(first - '0');
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return fail_cursor("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return fail_next(pos_ == text_.size() ? at_end : "invalid number");
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail_cursor(at_end);
    if (!is_digit(text_[pos_++])) return fail_cursor("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (out == nullptr) return true;
  return number_from_literal(start, negative, is_float, magnitude, *out, deferred);
}

bool Reader::number_from_literal(std::size_t start, bool negative, bool is_float,
                                 std::uint64_t magnitude, Number& out,
                                 std::optional<std::string>& deferred) {
  constexpr std::uint64_t kMinNegMagnitude = std::uint64_t{1} << 63;
  if (!is_float && !negative) {
    out = {.kind = Number::Kind::PosInt, .pos_int = magnitude};
    return true;
  }
  if (!is_float && magnitude <= kMinNegMagnitude) {
    // "-0" is the integer 0; -2^63 is the smallest integer that stays one.
    out = {.kind = Number::Kind::NegInt, .neg_int = static_cast<std::int64_t>(0 - magnitude)};
    return true;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (literal_is_large(literal)) return defer_or_fail("number out of range", pos_, deferred);
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
    return fail_cursor("invalid number");
  }
  out = {.kind = Number::Kind::Float, .value = value};
  return true;
}

bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case -1:
      return fail_next("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!parse_literal("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_literal("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_literal("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      String s;
      if (!parse_string(s)) return false;
      found = "string " + quoted(s.str());
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return fail_next("expected value");
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
    }
  }
  return fail_cursor(std::format("invalid type: {}, expected {}", found, expected));
}

// ---- values that nothing reads -----------------------------------------------------------

bool Reader::skip_value() {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_next("EOF while parsing a value");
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
    case '{':
      return skip_container(static_cast<char>(c));
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        std::optional<std::string> deferred;
        return scan_number(nullptr, deferred);
      }
      return fail_next("expected value");
  }
}

bool Reader::skip_string() {
  ++pos_;
  while (true) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // A control character is reported before it, unlike in a string that is read.
    if (c != '\\') return fail_cursor(kControlInString);
    ++pos_;
    if (pos_ == text_.size()) return fail_cursor("EOF while parsing a string");
    const char letter = text_[pos_++];
    if (letter == 'u') {
      unsigned ignored = 0;
      if (!read_hex4(ignored)) return false;
    } else if (kEscapeLetters.find(letter) == std::string_view::npos) {
      return fail_cursor("invalid escape");
    }
  }
}

bool Reader::skip_container(char open) {
  const bool is_list = open == '[';
  const char close = is_list ? ']' : '}';
  const std::string_view eof = is_list ? "EOF while parsing a list" : "EOF while parsing an object";
  if (!enter()) return false;
  int c = peek();
  if (c == -1) return fail_next(eof);
  if (c != close) {
    while (true) {
      if (!is_list) {
        c = peek();
        if (c == -1) return fail_next(eof);
        if (c != '"') return fail_next("key must be a string");
        if (!skip_string() || !expect_colon()) return false;
      }
      if (!skip_value()) return false;
      c = peek();
      if (c == close) break;
      if (c == -1) return fail_next(eof);
      if (c != ',') return fail_next(is_list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
    }
  }
  ++pos_;
  leave();
  return true;
}

}  // namespace kovarine::json
