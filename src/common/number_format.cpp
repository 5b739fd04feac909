#include "common/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <format>
#include <string_view>

namespace kovarine {
namespace {

// A finite value as d1.d2...dn x 10^exponent with the shortest digits that read back as the same
// binary value (the closest of them when several are that short).
struct ShortestDecimal {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exponent = 0;

  std::string_view view() const { return {digits, static_cast<std::size_t>(count)}; }
};

template <typename Float>
ShortestDecimal shortest_decimal(Float value) {
  // The scientific form of to_chars carries the shortest round-trip digits; only their layout
  // differs from what is wanted, so take them apart here: "[-]d[.ddd]e(+|-)dd".
  char text[48];
  const char* const end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  ShortestDecimal d;
  const char* p = text;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, end, d.exponent);
  return d;
}

// Positional layout of a decimal whose exponent puts the point inside, before or after its
// digits; an integral value gets `integral_suffix` (".0" or nothing).
void append_positional(std::string& out, const ShortestDecimal& d,
                       std::string_view integral_suffix) {
  const std::string_view digits = d.view();
  const int n = d.count;
  const int e = d.exponent;
  if (e >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out += integral_suffix;
  } else if (e >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(e + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(e + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  }
}

// Infinities and NaN read the same in every rendering; NaN drops its sign bit.
bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string format_f32_plain(float value) {
  std::string out;
  if (append_non_finite(out, value)) return out;
  const ShortestDecimal d = shortest_decimal(value);
  if (d.negative) out += '-';
  append_positional(out, d, "");
  return out;
}

void append_f64_float_form(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  // Zero comes out of to_chars as "0e+00", which lays out as "0.0" with no special case.
  const ShortestDecimal d = shortest_decimal(value);
  if (d.negative) out += '-';
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_positional(out, d, ".0");
    return;
  }
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out += d.view().substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  char exponent[8];
  out.append(exponent, std::to_chars(exponent, exponent + sizeof exponent,
                                     d.exponent < 0 ? -d.exponent : d.exponent)
                           .ptr);
}

std::string format_f64_float_form(double value) {
  std::string out;
  append_f64_float_form(out, value);
  return out;
}

std::string format_fixed(double value, int decimals) {
  // std::format spells NaN "nan" or "-nan"; every NaN the system prints reads "NaN".
  if (std::isnan(value)) return "NaN";
  // A negative precision has no meaning here; std::format would throw on it.
  return std::format("{:.{}f}", value, std::max(decimals, 0));
}

}  // namespace kovarine
