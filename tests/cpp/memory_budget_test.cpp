#include "sim/memory_budget.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "sim/evaluate.hpp"

namespace kovarine::sim {
namespace {

DenseLayer dense(std::uint64_t in, std::uint64_t out) {
  return DenseLayer{Floats(in * out), std::nullopt, in, out};
}

LifLayer lif(bool synaptic) {
  return LifLayer{.alpha_syn = synaptic ? std::optional<float>(0.5f) : std::nullopt};
}

// 3 inputs -> dense 4 -> LIF with a synaptic current -> dense 2 -> LIF.
Network two_layers() {
  return Network(ResolvedModel{{dense(3, 4), lif(true), dense(4, 2), lif(false)}}, kernels(),
                 Preparation::Later);
}

TEST(MemoryBudget, ASampleHoldsItsStatesBlocksAndScratch) {
  // LIF states 2 x 4 + 1 x 2 floats; each layer's outputs (4, 4, 2, 2) for a block of steps;
  // the scan's positions for the widest dense input (4) with its slack (16), per step of the
  // block.
  EXPECT_EQ(sample_footprint(two_layers(), 3, 1).bytes, (8 + 2) * 4 + 12 * 4 + (4 + 16) * 4);
  // A block is at most kBlockSteps steps, however long the sample.
  for (const std::uint64_t steps : {std::uint64_t{kBlockSteps}, std::uint64_t{1000}}) {
    EXPECT_EQ(sample_footprint(two_layers(), 3, steps).bytes,
              (8 + 2) * 4 + kBlockSteps * (12 + 4 + 16) * 4);
  }
  const SampleFootprint footprint = sample_footprint(two_layers(), 3, 1);
  EXPECT_EQ(footprint.layer, 1u);  // the synaptic LIF layer: two states and its outputs
  EXPECT_EQ(two_layers().shapes(3).back().width, 2u);
  EXPECT_EQ(Network(ResolvedModel{{FlattenLayer{}}}).shapes(7).back().width, 7u);
}

TEST(MemoryBudget, DeclaredWidthsSaturateInsteadOfWrapping) {
  const Network wide(ResolvedModel{{dense(0, std::uint64_t{1} << 62), lif(true)}}, kernels(),
                     Preparation::Later);
  const SampleFootprint footprint = sample_footprint(wide, 0, 100);
  EXPECT_EQ(footprint.bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(check_memory(wide, footprint, 2, 0, std::uint64_t{1} << 40));
  // Against this machine's memory too: no machine has 2^64 bytes to give.
  EXPECT_FALSE(check_memory(wide, footprint, 2, 0));
}

// A control group's files laid out under a folder of the test's own.
class ControlGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("kovarine-cgroup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::optional<std::uint64_t> room() {
    return cgroup_room((root_ / "self-cgroup").string(), (root_ / "fs").string());
  }
  std::filesystem::path root_;
};

TEST_F(ControlGroup, VersionTwoLimitLessUsage) {
  write("self-cgroup", "0::/user.slice/job\n");
  write("fs/user.slice/job/memory.max", "1000\n");
  write("fs/user.slice/job/memory.current", "300\n");
  EXPECT_EQ(room(), 700u);
  write("fs/user.slice/job/memory.max", "max\n");  // no limit
  EXPECT_EQ(room(), std::nullopt);
}

TEST_F(ControlGroup, VersionOneMemoryControllerAmongOthers) {
  write("self-cgroup", "5:cpu,cpuacct:/job\n4:memory:/docker/abc\n1:name=systemd:/job\n");
  write("fs/memory/docker/abc/memory.limit_in_bytes", "2048\n");
  write("fs/memory/docker/abc/memory.usage_in_bytes", "4096\n");
  EXPECT_EQ(room(), 0u);  // over its limit already
  write("self-cgroup", "7:pids:/job\n4:blkio,memory:/docker/abc\n");
  write("fs/memory/docker/abc/memory.usage_in_bytes", "48\n");
  EXPECT_EQ(room(), 2000u);
}

TEST_F(ControlGroup, NoLimitWithoutItsFiles) {
  write("self-cgroup", "3:cpu:/job\n");
  EXPECT_EQ(room(), std::nullopt);
  EXPECT_EQ(cgroup_room((root_ / "missing").string(), root_.string()), std::nullopt);
}

TEST(MemoryBudget, SmallRunsGoWithoutAskingTheSystem) {
  // Below kUncheckedNeed the machine's figures are not read: a run that they would refuse goes.
  const SampleFootprint small{.bytes = kUncheckedNeed / 4 - 1, .layer = 1};
  EXPECT_FALSE(check_memory(two_layers(), small, 4, 3, 0));
  EXPECT_TRUE(check_memory(two_layers(), small, 4, 3));
}

struct Case {
  std::uint64_t workers;
  std::uint64_t kept;
  std::optional<std::uint64_t> available;
  bool fits;
  std::size_t layer;  // named when it does not fit
};

class MemoryCheck : public testing::TestWithParam<Case> {};

TEST_P(MemoryCheck, RefusesWhatDoesNotFitAndNamesTheLayer) {
  const Network model = two_layers();
  const SampleFootprint footprint = sample_footprint(model, 3, 1);
  const Case& c = GetParam();
  const auto checked = check_memory(model, footprint, c.workers, c.kept, c.available);
  ASSERT_EQ(checked.has_value(), c.fits);
  if (c.fits) return;
  const MemoryShortfall& s = checked.error();
  EXPECT_EQ(s.needed, footprint.bytes * c.workers + c.kept);
  EXPECT_EQ(s.layer, c.layer);
  EXPECT_EQ(s.kind, "lif");
  EXPECT_NE(message(s).find("is available"), std::string::npos) << message(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryCheck,
    testing::Values(Case{2, 100, 2 * 168 + 100, true, 0},         // exactly enough
                    Case{2, 100, 2 * 168 + 99, false, 1},         // the states are the larger part
                    Case{1, 10'000, 5'000, false, 3},             // what it returns: the last layer
                    Case{64, 1u << 30, std::nullopt, true, 0}));  // nothing known: no refusal

}  // namespace
}  // namespace kovarine::sim
