#include "sim/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kovarine::sim {
namespace {

// A listed batch of one sample, its rows' events given row by row.
struct ListedCase {
  std::string name;
  std::vector<std::vector<std::uint32_t>> rows;
  std::optional<std::vector<float>> values;  // one per event, in row order; none: 1.0 each
  bool spikes;
  friend void PrintTo(const ListedCase& c, std::ostream* os) { *os << c.name; }
};

class ListedSpikes : public testing::TestWithParam<ListedCase> {};

TEST_P(ListedSpikes, RowsAreTheirPositionsOnlyWhereEachRisesAndEveryValueIsOne) {
  const ListedCase& c = GetParam();
  std::vector<std::int64_t> starts{0};
  std::vector<std::uint32_t> index;
  for (const auto& row : c.rows) {
    index.insert(index.end(), row.begin(), row.end());
    starts.push_back(static_cast<std::int64_t>(index.size()));
  }
  const float* const values = c.values ? c.values->data() : nullptr;
  const EventsSurvey survey = survey_events(index.data(), values, index.size());
  EXPECT_EQ(survey.top, index.empty() ? 0 : std::ranges::max(index));
  const SpikeBatch batch =
      SpikeBatch::listing(starts.data(), index.data(), values, 1, c.rows.size(), 8, survey);
  EXPECT_EQ(batch.listed_spikes(), c.spikes);
  for (std::size_t t = 0; t < c.rows.size(); ++t) {
    const auto positions = batch.positions(0, t);
    EXPECT_EQ(std::vector<std::uint32_t>(positions.begin(), positions.end()), c.rows[t]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, ListedSpikes,
    testing::Values(
        ListedCase{"no_rows", {}, std::nullopt, true},
        ListedCase{"no_events", {{}, {}, {}}, std::nullopt, true},
        // A row may start below where the one before it ended, empty rows between them.
        ListedCase{"rows_falling_between", {{2, 7}, {}, {}, {0, 7}, {7}, {1}}, std::nullopt, true},
        ListedCase{"every_position", {{0, 1, 2, 3, 4, 5, 6, 7}}, std::nullopt, true},
        ListedCase{"values_of_one", {{1, 3}, {0}}, std::vector<float>{1, 1, 1}, true},
        ListedCase{"repeated_position", {{1}, {3, 3}}, std::nullopt, false},
        ListedCase{"unsorted_in_the_last_row", {{1, 2}, {4, 0}}, std::nullopt, false},
        ListedCase{"unsorted_after_an_empty_row", {{}, {5, 4}, {}}, std::nullopt, false},
        ListedCase{"a_value_of_two", {{1, 3}, {0}}, std::vector<float>{1, 1, 2}, false},
        ListedCase{"a_value_of_nan", {{1}}, std::vector<float>{std::nanf("")}, false},
        ListedCase{"a_value_of_zero", {{1, 3}}, std::vector<float>{0, 1}, false}),
    [](const testing::TestParamInfo<ListedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kovarine::sim
