/*
 * Runs JSON texts through read_graph and checks either the fault, down to its line and column, or
 * the fields of the model that comes back. One parameterized test body serves three tables: faults
 * of a layer record, faults of the delays record nested in it, and input that is tolerated or
 * rejected while scanning. The plain tests after them look at converted values, above all numbers
 * in unusual spellings. Expected columns refer to the exact text, so an edit ahead of a fault
 * moves its column.
 */
#include <gtest/gtest.h>

#include <string>

#include "ir/graph.hpp"

namespace kovarine::ir {
namespace {

struct Case {
  std::string text;
  std::string fault;  // "" when the text reads
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case. The cut only shortens that listing; a failing check still streams the
// whole text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text.substr(0, 80); }

class GraphIrFaults : public testing::TestWithParam<Case> {};

// The wording is checked along with the position, and it depends on how a number is held.
// 2147483648 is an integer one past the i32 range, so it is an invalid value; 18446744073709551616
// (2^64) fits no integer kind, becomes floating point and is an invalid type.
TEST_P(GraphIrFaults, ReportsTextAndPosition) {
  const auto model = read_graph(GetParam().text);
  // Both outcomes become one string, so a text that reads although a fault is expected fails too,
  // with "" on the left. error() is evaluated only when there is no model.
  EXPECT_EQ(model ? "" : json::fault_text(model.error(), GetParam().text), GetParam().fault)
      << GetParam().text;
}

// A dense layer left open, without its closing brace, so that each row can append a delays member.
// It fills columns 22 to 86 of the finished text, which puts the delays value at column 97;
// changing its length shifts the columns expected below.
const std::string kDense = R"({"type":"dense","in_features":4,"out_features":2,"weights_b64":"")";

// The column shows when a fault is raised. A bad tag is reported as soon as it is read: `"Dense"`
// ends at column 36. A bad field waits for the layer's closing brace: `4.0` stands at columns 52
// to 54 but is reported at 89, whatever follows the brace. Duplicates split the same way, a second
// `type` at its key and a second `reset` at the brace.
INSTANTIATE_TEST_SUITE_P(
    Layers, GraphIrFaults,
    testing::Values(
        Case{R"({"dt_ms":1,"layers":[{"type":"Dense"}]})",
             "unknown variant `Dense`, expected one of `dense`, `lif`, `conv2d`, `flatten` at line "
             "1 column 36"},
        Case{R"({"dt_ms":1,"layers":[{"type":5}]})",
             "invalid type: integer `5`, expected variant identifier at line 1 column 30"},
        Case{R"({"dt_ms":1,"layers":[{"in_features":1}]})",
             "missing field `type` at line 1 column 38"},
        Case{R"({"dt_ms":1,"layers":[[]]})", "missing field `type` at line 1 column 23"},
        Case{R"({"dt_ms":1,"layers":[5]})",
             "invalid type: integer `5`, expected internally tagged enum GraphLayer at line 1 "
             "column 22"},
        Case{R"({"dt_ms":1,"layers":[{"type":"flatten","type":"lif"}]})",
             "duplicate field `type` at line 1 column 45"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":4.0,"out_features":1,"weights_b64":""}  ]})",
            "invalid type: floating point `4.0`, expected usize at line 1 column 89"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":4.0,"out_features":1,"weights_b64":""} , {"type":"flatten","start_dim":0,"end_dim":0}]})",
            "invalid type: floating point `4.0`, expected usize at line 1 column 89"},
        Case{R"({"dt_ms":1,"layers":[["dense",4,2]]})",
             "invalid length 2, expected struct GraphDense with 5 elements at line 1 column 34"},
        Case{R"({"dt_ms":1,"layers":[["dense",4,2,"",null,null,7]]})",
             "invalid length 6, expected 5 elements in sequence at line 1 column 49"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"lif","tau_mem":20,"threshold":1,"reset":"zero","reset":"zero"}]})",
            "duplicate field `reset` at line 1 column 92"},
        Case{R"({"dt_ms":1,"layers":[{"type":"lif","tau_mem":20,"reset":"zero"}]})",
             "missing field `threshold` at line 1 column 63"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":-1,"out_features":1,"weights_b64":""}]})",
            "invalid value: integer `-1`, expected usize at line 1 column 88"},
        Case{R"({"dt_ms":1,"layers":[{"type":"flatten","start_dim":2147483648,"end_dim":0}]})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 74"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"flatten","start_dim":18446744073709551616,"end_dim":0}]})",
            "invalid type: floating point `1.8446744073709552e+19`, expected i32 at line 1 column "
            "84"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"conv2d","in_channels":1,"out_channels":1,"kernel_h":1,"kernel_w":1,"stride":[1],"padding":[0,0],"weights_b64":""}]})",
            "invalid length 1, expected an array of length 2 at line 1 column 143"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"conv2d","in_channels":1,"out_channels":1,"kernel_h":1,"kernel_w":1,"stride":[1,1,1],"padding":[0,0],"weights_b64":""}]})",
            "invalid length 3, expected 2 elements in sequence at line 1 column 147"},
        Case{R"({"dt_ms":1,"layers":[{"type":"lif","tau_mem":20,"threshold":1,"reset":null}]})",
             "invalid type: null, expected a string at line 1 column 75"}));

// Faults inside delays surface at the brace of the enclosing layer: with `csr` the delays object
// closes at column 130 and the report says 131. An encoding may be a name or an index below 2, so
// 2 and -1 are invalid values while `true` is an invalid type. Lengths of the array form leave out
// the tag, which is why `["sparse"]` counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Delays, GraphIrFaults,
    testing::Values(
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense +
                 R"(,"delays":{"encoding":"csr","delays_b64":""}}]})",
             "unknown variant `csr`, expected `dense` or `sparse` at line 1 column 131"},
        Case{
            "{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":{"encoding":2,"delays_b64":""}}]})",
            "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 127"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense +
                 R"(,"delays":{"encoding":-1,"delays_b64":""}}]})",
             "invalid value: integer `-1`, expected variant index 0 <= i < 2 at line 1 column 128"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense +
                 R"(,"delays":{"encoding":true,"delays_b64":""}}]})",
             "invalid type: boolean `true`, expected variant identifier at line 1 column 130"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":{"delays_b64":""}}]})",
             "missing field `encoding` at line 1 column 114"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":{"encoding":"dense"}}]})",
             "missing field `delays_b64` at line 1 column 117"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":"AAAA"}]})",
             "invalid type: string \"AAAA\", expected internally tagged enum Delays at line 1 "
             "column 103"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":["sparse"]}]})",
             "invalid length 0, expected struct variant Delays::Sparse with 1 element at line 1 "
             "column 107"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":["dense","",""]}]})",
             "invalid length 2, expected 1 element in sequence at line 1 column 112"},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense +
                 R"(,"delays":{"encoding":1,"delays_b64":"","x":[1e400]}}]})",
             ""},
        Case{"{\"dt_ms\":1,\"layers\":[" + kDense + R"(,"delays":null}]})", ""}));

// Reading is no range check: a dt_ms of -1 passes. Members may come in any order, even with `type`
// last. Unknown members must still be well formed, so `[1,]` fails, but 1e400 or a lone surrogate
// in them is ignored. The same 1e400 in `threshold` is a fault at column 39, where the number
// ends, although the `type` that makes it a known field comes later.
INSTANTIATE_TEST_SUITE_P(
    Tolerance, GraphIrFaults,
    testing::Values(
        Case{R"({"dt_ms": 1.0, "layers": []})", ""},
        Case{R"({"layers":[], "dt_ms":-1, "x":{"y":[1e400,"\ud800"]}})", ""},
        Case{R"({"dt_ms":1,"layers":[["dense",4,2,"AAAA",null,null]]})", ""},
        Case{
            R"({"dt_ms":1,"layers":[{"start_dim":-1,"alpha":0.5,"name":"f","end_dim":0,"type":"flatten"}]})",
            ""},
        Case{R"({"dt_ms":1,"layers":[{"type":"flatten","start_dim":0,"end_dim":0,"x":[1,]}]})",
             "trailing comma at line 1 column 73"},
        Case{
            "{\"dt_ms\":1,\"layers\":[{\"type\":\"flatten\",\"start_dim\":0,\"end_dim\":0,\"x\":"
            "\"a\x01"
            "b\"}]}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 72"},
        Case{R"({"dt_ms":1,"layers":[{"type":"flatten","start_dim":0,"end_dim":0,"x":1e400}]})",
             ""},
        Case{R"({"dt_ms":1,"layers":[{"x":"\ud800","type":"flatten","start_dim":0,"end_dim":0}]})",
             ""},
        // In a field the record reads, the fault is raised where reading met it.
        Case{
            R"({"dt_ms":1,"layers":[{"threshold":1e400,"type":"lif","tau_mem":2,"reset":"zero"}]})",
            "number out of range at line 1 column 39"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":4,"out_features":2,"weights_b64":"\ud800"}]})",
            "unexpected end of hex escape at line 1 column 92"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":4,"out_features":2,"weights_b64":"","delays":{"encoding":"\udc00","delays_b64":""}}]})",
            "lone leading surrogate in hex escape at line 1 column 115"},
        Case{
            R"({"dt_ms":1,"layers":[{"type":"dense","in_features":4,"out_features":2,"weights_b64":"","bias_b64":"x"]})",
            "expected `,` or `}` at line 1 column 102"}));

TEST(GraphIr, ReadsFieldsAndNumberMappings) {
  const auto model = read_graph(R"({"dt_ms": 0.5, "layers": [
    {"type": "dense", "in_features": 4, "out_features": 2, "weights_b64": "AAAA", "bias_b64": null,
     "delays": {"delays_b64": "AQA=", "encoding": 1}},
    {"reset": "zero", "type": "lif", "tau_mem": 20, "threshold": 0.1, "tau_syn": null},
    ["lif", 10, 5, 16777217, "subtract"],
    {"type": "conv2d", "in_channels": 1, "out_channels": 8, "kernel_h": 3, "kernel_w": 3,
     "stride": [2, 1], "padding": [0, 1], "weights_b64": "", "bias_b64": "AAAA"},
    ["flatten", -1, -0]]})");
  ASSERT_TRUE(model) << json::fault_message(model.error());
  EXPECT_EQ(model->dt_ms, 0.5);
  ASSERT_EQ(model->layers.size(), 5u);
  // std::get throws if the layer holds another alternative, so these lines also check that layers
  // keep their kind and order.
  const auto& dense = std::get<GraphDense>(model->layers[0]);
  EXPECT_EQ(dense.in_features, 4u);
  EXPECT_EQ(dense.weights_b64.str(), "AAAA");
  EXPECT_FALSE(dense.bias_b64);
  ASSERT_TRUE(dense.delays);
  EXPECT_EQ(dense.delays->encoding, Delays::Encoding::Sparse);
  EXPECT_EQ(dense.delays->delays_b64.str(), "AQA=");
  const auto& lif = std::get<GraphLif>(model->layers[1]);
  EXPECT_EQ(lif.threshold, static_cast<float>(0.1));  // via the nearest binary64
  EXPECT_FALSE(lif.tau_syn);
  EXPECT_EQ(lif.reset.str(), "zero");
  const auto& positional = std::get<GraphLif>(model->layers[2]);
  EXPECT_EQ(positional.tau_syn, 5.0);
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 2^24. A
  // detour through binary64 would give the same result here; the 2^60 test below is the one that
  // tells the two routes apart.
  EXPECT_EQ(positional.threshold, 16777216.0f);  // an integer converted directly
  const auto& conv = std::get<GraphConv2d>(model->layers[3]);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // pair.
  EXPECT_EQ(conv.stride, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(conv.bias_b64->str(), "AAAA");
  const auto& flatten = std::get<GraphFlatten>(model->layers[4]);
  EXPECT_EQ(flatten.start_dim, -1);
  EXPECT_EQ(flatten.end_dim, 0);
}

// An index of -0 has to select the same variant as 0, although it is spelled with the minus sign
// that makes -1 an invalid index in the Delays table.
TEST(GraphIr, MinusZeroIsTheIntegerZeroAsADelayEncoding) {
  const auto model = read_graph(R"({"dt_ms": 1, "layers": [
    {"type": "dense", "in_features": 1, "out_features": 1, "weights_b64": "AAAAAA==",
     "delays": {"encoding": -0, "delays_b64": "AQA="}}]})");
  ASSERT_TRUE(model) << json::fault_message(model.error());
  EXPECT_EQ(std::get<GraphDense>(model->layers[0]).delays->encoding, Delays::Encoding::Dense);
}

TEST(GraphIr, ThresholdIntegersConvertDirectlyToBinary32) {
  // 2^60 + 2^36 + 1: directly, just above the midpoint of 2^60 and 2^60 + 2^37, it rounds up;
  // through binary64 it would land on the midpoint and round to even, 2^60.
  const auto model =
      read_graph(R"({"dt_ms": 1, "layers": [["lif", 10, null, 1152921573326323713, "zero"]]})");
  ASSERT_TRUE(model) << json::fault_message(model.error());
  // The literal is 2^60 + 2^37, the next float above 2^60. Doubles of this size are 256 apart, so
  // the final + 1 that breaks the tie would be lost on the way through one.
  EXPECT_EQ(std::get<GraphLif>(model->layers[0]).threshold, 0x1.000002p60f);
}

}  // namespace
}  // namespace kovarine::ir
