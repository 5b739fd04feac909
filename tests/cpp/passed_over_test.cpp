#include "sim/passed_over.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_reader.hpp"

namespace kovarine::sim {
namespace {

struct DelayCase {
  std::string name;
  std::string members;  // the delay fields of a dense record
  bool stored;
};

class StoredDelays : public testing::TestWithParam<DelayCase> {};

TEST_P(StoredDelays, CountDelaysOtherThanZeroAndAnyItCannotRead) {
  const std::string text = R"({"type":"dense")" + GetParam().members + "}";
  json::Reader reader(text);
  json::Value record;
  ASSERT_TRUE(reader.parse_value(record) && reader.finish()) << text;
  EXPECT_EQ(stores_delays(*record.as_object()), GetParam().stored);
}

// Dense delays are 16-bit steps; sparse ones a 32-bit synapse index and 16-bit steps each.
const DelayCase kDelayCases[] = {
    {"None", "", false},
    {"NullBlob", R"(,"delays_encoding":"dense","delays_b64":null)", false},
    {"DenseZeros", R"(,"delays_encoding":"dense","delays_b64":"AAAAAA==")", false},
    {"Dense", R"(,"delays_encoding":"dense","delays_b64":"BAACAA==")", true},
    {"DenseNumbered", R"(,"delays_encoding":0,"delays_b64":"BAACAA==")", true},
    {"DenseOddLength", R"(,"delays_encoding":"dense","delays_b64":"AAAA")", true},
    {"SparseZero", R"(,"delays_encoding":"sparse","delays_b64":"AwAAAAAA")", false},
    {"SparseZeroNumbered", R"(,"delays_encoding":1,"delays_b64":"AwAAAAAA")", false},
    {"Sparse", R"(,"delays_encoding":"sparse","delays_b64":"AwAAAAEA")", true},
    {"SparseShort", R"(,"delays_encoding":"sparse","delays_b64":"AwAAAA==")", true},
    {"LastOfRepeatedKey",
     R"(,"delays_encoding":"dense","delays_b64":"BAACAA==","delays_b64":"AAAAAA==")", false},
    {"NoEncoding", R"(,"delays_b64":"AAAAAA==")", true},
    {"UnknownEncoding", R"(,"delays_encoding":"packed","delays_b64":"AAAAAA==")", true},
    {"BlobNotText", R"(,"delays_encoding":"dense","delays_b64":[0])", true},
    {"BlobNotBase64", R"(,"delays_encoding":"dense","delays_b64":"no*base64")", true},
};

INSTANTIATE_TEST_SUITE_P(Table, StoredDelays, testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return info.param.name; });

TEST(PassedOver, ListsConvolutionsAndDenseLayersWithStoredDelays) {
  DenseLayer delayed;
  delayed.stored_delays = true;
  const ResolvedModel model{{Conv2dLayer{}, DenseLayer{}, LifLayer{}, delayed, FlattenLayer{}}};
  const std::vector<PassedOver> layers = passed_over(model);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].position, 0u);
  EXPECT_EQ(layers[0].kind, LayerKind::Conv2d);
  EXPECT_EQ(layers[1].position, 3u);
  EXPECT_EQ(layers[1].kind, LayerKind::Dense);
}

}  // namespace
}  // namespace kovarine::sim
