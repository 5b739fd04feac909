#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace kovarine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumberFormat, F32PlainIsShortestAndPositional) {
  const std::pair<float, std::string_view> cases[] = {
      {1.5f, "1.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-2.5f, "-2.5"},
      {100.0f, "100"},
      {16777218.0f, "16777218"},
      {1e10f, "10000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1e-5f, "0.00001"},
      {1e-7f, "0.0000001"},
      {1.0000001f, "1.0000001"},
      {123456.79f, "123456.79"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_f32_plain(value), text) << text;
  }
}

TEST(NumberFormat, F64FloatFormSwitchesToExponentOutsideItsRange) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {4.0, "4.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123.45, "123.45"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {-0.00001, "-0.00001"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {1.2e-100, "1.2e-100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Binary32 values carried as binary64 keep all their binary digits.
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {static_cast<double>(static_cast<float>(std::exp(-1.0 / 20.0))), "0.951229453086853"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_f64_float_form(value), text) << text;
  }
}

TEST(NumberFormat, AppendF64FloatFormKeepsWhatIsThere) {
  std::string out = "[";
  append_f64_float_form(out, 1.5);
  out += ',';
  append_f64_float_form(out, 1e-7);
  EXPECT_EQ(out, "[1.5,1e-7");
}

TEST(NumberFormat, FixedRoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double value;
    int decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {2.675, 2, "2.67"},  // just below 2.675 in binary
      {1.005, 2, "1.00"},
      {1.0 / 3.0, 4, "0.3333"},
      {123.456789, 4, "123.4568"},
      {-1.25, 1, "-1.2"},
      {-0.0, 2, "-0.00"},
      {-0.001, 2, "-0.00"},
      {0.1, 20, "0.10000000000000000555"},
      {1e21, 1, "1000000000000000000000.0"},
      {5e-324, 3, "0.000"},
      {kNaN, 4, "NaN"},
      {-kNaN, 4, "NaN"},
      {kInf, 4, "inf"},
      {-kInf, 2, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.text;
  }
}

template <typename Float>
Float parse(const std::string& text) {
  Float value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

void expect_f32_reads_back(float value) {
  if (!std::isfinite(value)) return;
  const std::string text = format_f32_plain(value);
  EXPECT_EQ(text.find('e'), std::string::npos) << text;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(parse<float>(text)), std::bit_cast<std::uint32_t>(value))
      << text;
}

void expect_f64_reads_back(double value) {
  if (!std::isfinite(value)) return;
  const std::string text = format_f64_float_form(value);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(parse<double>(text)), std::bit_cast<std::uint64_t>(value))
      << text;
}

// Random bit patterns reach every exponent, subnormals included; scaled uniform values fill the
// decades around the switch between positional and exponent form. Every output must read back
// to the very same bits.
TEST(NumberFormat, ShortestFormsReadBackToTheSameBits) {
  std::mt19937_64 gen(20240521);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-9, 19);
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t bits = gen();
    expect_f32_reads_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32)));
    expect_f64_reads_back(std::bit_cast<double>(bits));
    const double scaled = unit(gen) * std::pow(10.0, decade(gen));
    expect_f32_reads_back(static_cast<float>(scaled));
    expect_f64_reads_back(scaled);
  }
}

}  // namespace
}  // namespace kovarine
