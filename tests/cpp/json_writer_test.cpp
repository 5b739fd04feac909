#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json_reader.hpp"

namespace kovarine::json {
namespace {

// Test values are read from JSON text, which must outlive them (strings are views into it).
Value parse(std::string_view text) {
  Reader r(text);
  Value v;
  EXPECT_TRUE(r.parse_value(v) && r.finish()) << fault_message(r.fault());
  return v;
}

std::string escaped(std::string_view text) {
  std::string out = "prefix:";  // appending must keep what is there
  append_string(out, text);
  return out.substr(7);
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"AACAPwAAAEA=", R"("AACAPwAAAEA=")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x0b\x0e\x1a\x1f"sv, R"("\u0000\u0001\u000b\u000e\u001a\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"x\"\ny\\z\x02", R"("x\"\ny\\z\u0002")"},  // escapes between plain runs
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(escaped(text), json) << json;
}

TEST(JsonWriter, StringsReadBackUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xF0\x9F\x98\x80 end";
  const std::string json = escaped(all);
  Reader r(json);
  String s;
  ASSERT_TRUE(r.parse_string(s) && r.finish()) << fault_message(r.fault());
  EXPECT_EQ(s.str(), all);
}

// Scalars have one form, shared by both layouts.
TEST(JsonWriter, WritesScalarsAlikeInBothLayouts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "0"},  // an integer zero has no sign
      {"18446744073709551615", "18446744073709551615"},
      {"-1", "-1"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.0", "1.0"},
      {"2e0", "2.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"1e16", "1e+16"},
      {"0.00000015", "1.5e-7"},
      {"0.951229453086853", "0.951229453086853"},
      {R"("a\"b")", R"("a\"b")"},
  };
  for (const auto& [text, json] : cases) {
    const Value v = parse(text);
    EXPECT_EQ(canonical_json(v), json) << text;
    std::string indented;
    append_indented(indented, v, 4);
    EXPECT_EQ(indented, json) << text;
  }
}

// A value holding a deferred reading fault is no JSON; writing it must neither fail nor crash.
TEST(JsonWriter, UnreadableValueContributesNothing) {
  const Value v{Value::Array{Value{Unreadable{{FaultCode::NumberOutOfRange, {}, 5}}}}};
  EXPECT_EQ(canonical_json(v), "[]");
  std::string indented;
  append_indented(indented, v);
  EXPECT_EQ(indented, "[\n  \n]");
}

TEST(JsonWriter, CanonicalSortsKeysByBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"weights_b64":0,"type":0,"out_features":0,"in_features":0,"delays_encoding":0,)"
       R"("delays_b64":0,"bias_b64":0})",
       R"({"bias_b64":0,"delays_b64":0,"delays_encoding":0,"in_features":0,"out_features":0,)"
       R"("type":0,"weights_b64":0})"},
      // Unsigned bytes: upper case before lower case, non-ASCII after everything ASCII.
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      // A repeated key keeps every member, in the order held.
      {R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":2,"a":4,"b":1,"b":3})"},
      // Nested objects are sorted too, arrays keep their order, no white space anywhere.
      {R"( { "z" : [ 3 , { "y" : { } , "x" : [ ] } , 1 ] , "a" : "s p" } )",
       R"({"a":"s p","z":[3,{"x":[],"y":{}},1]})"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(canonical_json(parse(text)), json) << text;
}

TEST(JsonWriter, CanonicalTextIsStableUnderReading) {
  const std::string once =
      canonical_json(parse(R"({"b":[1.5,-2,{"d":null,"c":true}],"a":"\u0001\"","c":1e-7})"));
  EXPECT_EQ(once, R"({"a":"\u0001\"","b":[1.5,-2,{"c":true,"d":null}],"c":1e-7})");
  EXPECT_EQ(canonical_json(parse(once)), once);
}

TEST(JsonWriter, IndentedNestsByTwoSpacesInTheOrderHeld) {
  struct Case {
    std::string_view text;
    int indent;
    std::string_view json;
  };
  const Case cases[] = {
      {"{}", 0, "{}"},
      {"[]", 0, "[]"},
      {"{}", 6, "{}"},
      {R"({"b":1,"a":[]})", 0, "{\n  \"b\": 1,\n  \"a\": []\n}"},
      {R"([{"k":{}},[1,[2]],"s"])", 0,
       "[\n"
       "  {\n"
       "    \"k\": {}\n"
       "  },\n"
       "  [\n"
       "    1,\n"
       "    [\n"
       "      2\n"
       "    ]\n"
       "  ],\n"
       "  \"s\"\n"
       "]"},
      // A starting indentation shifts every inner line and the closing bracket, not the first.
      {R"({"x":[true]})", 4, "{\n      \"x\": [\n        true\n      ]\n    }"},
  };
  for (const Case& c : cases) {
    std::string out = "key: ";
    append_indented(out, parse(c.text), c.indent);
    EXPECT_EQ(out, "key: " + std::string(c.json)) << c.text;
  }
}

}  // namespace
}  // namespace kovarine::json
