/*
 * Checks the JSON reader at two levels: parse_value, which builds a generic value, and the record
 * and sequence helpers, which read straight into typed fields. Two small functions turn a whole
 * read into one string, empty on success, and the fault tables compare it with the exact message
 * and position. Separate tests inspect the values built, mainly numbers at the edges of their
 * types. The same malformed text can give different messages in a generic value and in a skipped
 * one, so each has its own table.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "common/json_record.hpp"

namespace kovarine::json {
namespace {

// The outcome of reading `text` as one generic value: "" when it reads, else the fault text.
std::string read_generic(std::string_view text) {
  Reader r(text);
  Value v;
  // finish() runs only after a complete value and is what rejects leftovers, as in `{"a":1}}`,
  // where the second brace at column 8 is the fault. Either step leaves its fault in the reader.
  if (r.parse_value(v) && r.finish()) return "";
  return fault_text(r.fault(), text);
}

// A record of two fields read the way the Graph IR root is: dt_ms (f64) and layers (a sequence
// whose elements are read as generic values).
std::string read_graph_root(std::string_view text) {
  // The order matters: the callback below gets the index of the matched name, so 0 must stay
  // dt_ms. The names and their number also show up in messages, such as "struct GraphModel with 2
  // elements".
  constexpr std::array<std::string_view, 2> kFields = {"dt_ms", "layers"};
  Reader r(text);
  double dt = 0;
  const bool ok = read_record(r, {"GraphModel", kFields}, [&](std::size_t i) {
    if (i == 0) return read_f64(r, dt);
    // The inner callback has to consume exactly one element per call and pass on failure, so that
    // a fault within a layer ends the whole read.
    return read_sequence(r, [&] {
      Value layer;
      return r.parse_value(layer);
    });
  });
  if (ok && r.finish()) return "";
  return fault_text(r.fault(), text);
}

struct Case {
  std::string text;
  std::string fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.text.substr(0, 60); }

// Brackets only, with nothing in the innermost pair, so the column of an opening bracket equals
// its depth.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class GenericValueFaults : public testing::TestWithParam<Case> {};

TEST_P(GenericValueFaults, ReportsTextAndPosition) {
  EXPECT_EQ(read_generic(GetParam().text), GetParam().fault) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, GenericValueFaults,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"  \n  ", "EOF while parsing a value at line 2 column 2"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"[1,2", "EOF while parsing a list at line 1 column 4"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"tru", "EOF while parsing a value at line 1 column 3"},
        Case{"trux", "expected ident at line 1 column 4"},
        Case{"[nan]", "expected ident at line 1 column 3"},
        Case{"[+1]", "expected value at line 1 column 2"},
        Case{"[01]", "invalid number at line 1 column 3"},
        Case{"[1.]", "invalid number at line 1 column 4"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"-", "EOF while parsing a value at line 1 column 1"},
        Case{"-a", "invalid number at line 1 column 2"},
        Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"1e+x", "invalid number at line 1 column 4"},
        Case{"[1e400]", "number out of range at line 1 column 6"},
        Case{"-1e400", "number out of range at line 1 column 6"},
        Case{"\"a\\x\"", "invalid escape at line 1 column 4"},
        Case{"\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
        Case{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"\"abc\\", "EOF while parsing a string at line 1 column 5"},
        Case{"[\"\\uD800\"]", "unexpected end of hex escape at line 1 column 9"},
        Case{"[\"\\uD800\\n\"]", "unexpected end of hex escape at line 1 column 10"},
        Case{"[\"\\uD800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 14"},
        Case{"[\"\\uDC00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
        Case{"[\"a\n\"]",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{"{\"a\":1 ,}", "trailing comma at line 1 column 9"},
        Case{"[\"\xC3\xA9\" x]", "expected `,` or `]` at line 1 column 7"},
        Case{"{\"a\":1 x}", "expected `,` or `}` at line 1 column 8"},
        Case{"{\"a\":1}}", "trailing characters at line 1 column 8"},
        Case{"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        Case{"[]\r\n\t x", "trailing characters at line 2 column 3"},
        Case{nested(128), "recursion limit exceeded at line 1 column 128"}));

// 127 levels is the deepest nesting that reads; the table above shows the 128th bracket failing.
TEST(GenericValue, AcceptsDeepestNestingAndEveryKind) {
  EXPECT_EQ(read_generic(nested(127)), "");
  EXPECT_EQ(read_generic(" {\"a\":[null,true,false,-0,1.5e3,\"\\u00e9\\ud83d\\ude00\"]} \n"), "");
}

TEST(GenericValue, BuildsNumbersStringsAndRepeatedKeys) {
  Reader r(
      R"({"k":1,"big":18446744073709551615,"over":18446744073709551616,"neg":-9223372036854775808,
"below":-9223372036854775809,"f":4.0,"tiny":1e-400,"esc":"a\"\u00e9\ud83d\ude00","k":2})");
  Value v;
  ASSERT_TRUE(r.parse_value(v)) << fault_message(r.fault());
  const auto& o = *v.as_object();
  // Nine members for eight distinct keys: both entries of `k` are kept, and it is the lookup that
  // prefers the later one.
  EXPECT_EQ(o.size(), 9u);
  EXPECT_EQ(find_member(o, "k")->as_number()->pos_int, 2u);  // the last value of a repeated key
  EXPECT_EQ(find_member(o, "big")->as_number()->pos_int, 18446744073709551615u);
  EXPECT_EQ(describe(*find_member(o, "over")), "floating point `1.8446744073709552e+19`");
  EXPECT_EQ(describe(*find_member(o, "neg")), "integer `-9223372036854775808`");
  // One below the smallest 64-bit signed integer, so it falls back to floating point, just as 2^64
  // does at the upper end.
  EXPECT_EQ(find_member(o, "below")->as_number()->kind, Number::Kind::Float);
  EXPECT_EQ(describe(*find_member(o, "f")), "floating point `4.0`");
  // Underflow is no fault: 1e-400 becomes zero, whereas 1e400 is out of range.
  const double tiny = find_member(o, "tiny")->as_number()->value;
  EXPECT_EQ(tiny, 0.0);
  EXPECT_EQ(find_member(o, "esc")->as_string()->str(), "a\"\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(GenericValue, ReadsNumbersCorrectlyRounded) {
  // The compiler's own literals serve as the reference. They include the smallest subnormal, a
  // value just below the normal range and the largest finite double, where careless rounding shows
  // first.
  for (const auto& [text, expected] : {std::pair{"0.1", 0.1},
                                       {"5e-324", 5e-324},
                                       {"2.2250738585072011e-308", 2.2250738585072011e-308},
                                       {"1.7976931348623157e308", 1.7976931348623157e308},
                                       {"-0.0", -0.0},
                                       {"123456789.125", 123456789.125}}) {
    Reader r(text);
    Value v;
    ASSERT_TRUE(r.parse_value(v)) << text;
    const double got = v.as_number()->value;
    EXPECT_EQ(got, expected) << text;
    // -0.0 compares equal to 0.0, so only the sign bit can show that the minus sign survived.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
  }
  Reader neg_zero("-0");
  Value v;
  ASSERT_TRUE(neg_zero.parse_value(v));
  // An integer -0 is held as a negative integer, which lets the conversion to double give -0.0
  // back.
  EXPECT_EQ(v.as_number()->kind, Number::Kind::NegInt);
  EXPECT_TRUE(std::signbit(number_to_f64(*v.as_number())));
}

class RecordFaults : public testing::TestWithParam<Case> {};

TEST_P(RecordFaults, ReportsTextAndPosition) {
  EXPECT_EQ(read_graph_root(GetParam().text), GetParam().fault) << GetParam().text;
}

// A scalar of the wrong type is reported at its last byte, `"a"` at column 12, but an array or
// object just before its opening bracket: ` [1]` opens at column 11 and the fault says 10. A
// duplicate key is noticed after the white space ahead of the colon, hence column 18 without
// spaces and 20 with two. A missing field is known only at the closing brace. An array may stand
// for the record, with exactly one element per field.
INSTANTIATE_TEST_SUITE_P(
    TypedRecord, RecordFaults,
    testing::Values(
        Case{R"({"dt_ms":1,"layers":[]})", ""}, Case{R"([1,[]])", ""},
        Case{R"({"dt_ms":1})", "missing field `layers` at line 1 column 11"},
        Case{R"({"layers":[]})", "missing field `dt_ms` at line 1 column 13"},
        Case{R"({"dt_ms":"a","layers":[]})",
             "invalid type: string \"a\", expected f64 at line 1 column 12"},
        Case{R"({"dt_ms":null,"layers":[]})",
             "invalid type: null, expected f64 at line 1 column 13"},
        Case{R"({"dt_ms": [1],"layers":[]})",
             "invalid type: sequence, expected f64 at line 1 column 10"},
        Case{R"({"dt_ms":1,"dt_ms":2,"layers":[]})", "duplicate field `dt_ms` at line 1 column 18"},
        Case{R"({"dt_ms":1,"dt_ms"  :2,"layers":[]})",
             "duplicate field `dt_ms` at line 1 column 20"},
        Case{R"({"dt_ms":1,"layers":{}})",
             "invalid type: map, expected a sequence at line 1 column 20"},
        Case{R"({"dt_ms":1,"layers":5})",
             "invalid type: integer `5`, expected a sequence at line 1 column 21"},
        Case{" 5", "invalid type: integer `5`, expected struct GraphModel at line 1 column 2"},
        Case{"\"x\"", "invalid type: string \"x\", expected struct GraphModel at line 1 column 3"},
        Case{"[1]",
             "invalid length 1, expected struct GraphModel with 2 elements at line 1 column 3"},
        Case{"[]",
             "invalid length 0, expected struct GraphModel with 2 elements at line 1 column 2"},
        Case{"[1,[],3]", "trailing characters at line 1 column 7"},
        Case{"[1,[],]", "trailing comma at line 1 column 7"},
        Case{"[1,[]", "EOF while parsing a list at line 1 column 5"},
        Case{"[1 []]", "expected `,` or `]` at line 1 column 4"},
        Case{R"({"dt_ms":1,"layers":[],})", "trailing comma at line 1 column 24"},
        Case{R"({"dt_ms":1,"layers":[]} x)", "trailing characters at line 1 column 25"},
        Case{"", "EOF while parsing a value at line 1 column 0"}));

INSTANTIATE_TEST_SUITE_P(
    SkippedValues, RecordFaults,
    testing::Values(
        Case{R"({"x":"\ud800","dt_ms":1,"layers":[]})", ""},
        Case{R"({"x":1e400,"dt_ms":1,"layers":[]})", ""},
        Case{R"({"x":{"a":[1,{"b":null}]},"dt_ms":1,"layers":[]})", ""},
        Case{R"({"x":[1,],"dt_ms":1,"layers":[]})", "expected value at line 1 column 9"},
        Case{R"({"x":{"a":1,},"dt_ms":1,"layers":[]})", "key must be a string at line 1 column 13"},
        Case{R"({"x":"\uZZZZ","dt_ms":1,"layers":[]})", "invalid escape at line 1 column 12"},
        Case{"{\"x\":\"a\x01b\",\"dt_ms\":1,\"layers\":[]}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        Case{R"({"x":-,"dt_ms":1,"layers":[]})", "invalid number at line 1 column 7"},
        Case{R"({"x":1.e5,"dt_ms":1,"layers":[]})", "invalid number at line 1 column 8"},
        Case{R"({"x":[1 2],"dt_ms":1,"layers":[]})", "expected `,` or `]` at line 1 column 9"},
        Case{R"({"x":)", "EOF while parsing a value at line 1 column 5"},
        Case{R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        Case{"{\"x\":" + nested(127) + R"(,"dt_ms":1,"layers":[]})",
             "recursion limit exceeded at line 1 column 132"}));

}  // namespace
}  // namespace kovarine::json
