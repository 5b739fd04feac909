// Decimal renderings of binary floating-point values shared by diagnostics, the canonical
// writer and the transcript. All are exact: shortest round-trip digits, or correctly rounded
// fixed-point with ties to even.
#pragma once

#include <string>

namespace kovarine {

// Shortest decimal that reads back as the same binary32, positional (never an exponent), no
// fraction when integral: 1.5 -> "1.5", 0 -> "0", -0.0 -> "-0", 1e10 -> "10000000000",
// infinity -> "inf" / "-inf", NaN -> "NaN".
std::string format_f32_plain(float value);

// The float form of the canonical writer for a binary64: shortest round-trip digits d1..dn with
// decimal exponent e; positional when -5 <= e <= 15 ("4.0", "1000000000000000.0", "0.00001",
// "123.45", "-0.0"), else exponent form ("1e+16", "1.5e-7", "1.8446744073709552e+19").
// Non-finite values never reach a writer; they are rendered "inf", "-inf" and "NaN".
std::string format_f64_float_form(double value);
void append_f64_float_form(std::string& out, double value);

// Fixed-point with `decimals` digits after the point, correctly rounded from the exact binary
// value with ties to even ("{:.4}").
std::string format_fixed(double value, int decimals);

}  // namespace kovarine
