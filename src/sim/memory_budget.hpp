// What a run will need in memory, worked out before anything is spent, and what the process can
// still have: a run that cannot fit is refused with the figures instead of being ended by the
// system's out-of-memory killer part way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sim/network.hpp"

namespace kovarine::sim {

// What one sample of `steps` steps being evaluated holds at once: each layer's state and output
// vectors for a block of steps (as its unit counts them) and the largest scratch a layer needs;
// and the layer with the largest share.
struct SampleFootprint {
  std::uint64_t bytes = 0;
  std::size_t layer = 0;
  std::uint64_t layer_bytes = 0;
};
SampleFootprint sample_footprint(const Network& network, std::uint64_t input_width,
                                 std::uint64_t steps);

// Refuses, with a text that gives the figures, to prepare a network whose prepared weights
// would not fit in the memory the process can still have.
std::expected<void, std::string> check_prepared_memory(const Network& network);

struct MemoryShortfall {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  SampleFootprint sample;
  std::uint64_t workers = 0;
  std::uint64_t kept = 0;  // what the run hands back (outputs, recordings)
  // The layer responsible: the one with the largest share of a sample's state, or the last one
  // when what the run hands back is the larger part.
  std::size_t layer = 0;
  std::string_view kind;
};
std::string message(const MemoryShortfall& shortfall);

// The room left under the memory limit of the control group named in `membership_file` (as
// /proc/self/cgroup), cgroup v2 or v1, whose hierarchy is mounted at `hierarchy` (as
// /sys/fs/cgroup); none when no limit can be read.
std::optional<std::uint64_t> cgroup_room(const std::string& membership_file,
                                         const std::string& hierarchy);

// The bytes the process may still take: the least of the system's available memory (with free
// swap), the room left under its control group's limit and under its address-space limit
// (RLIMIT_AS); none when nothing can be read.
std::optional<std::uint64_t> available_memory();

// Refuses a run of `network` with `workers` samples in flight, each of `sample`, that keeps `kept`
// bytes, when it needs more than `available`.
std::expected<void, MemoryShortfall> check_memory(const Network& network,
                                                  const SampleFootprint& sample,
                                                  std::uint64_t workers, std::uint64_t kept,
                                                  std::optional<std::uint64_t> available);

// Runs that need less than this go without asking the system: reading its figures (/proc and
// the control group's files) takes about 15 µs, longer than a small run itself.
inline constexpr std::uint64_t kUncheckedNeed = std::uint64_t{64} << 20;

// The same against available_memory(), asked only when the run needs kUncheckedNeed or more.
std::expected<void, MemoryShortfall> check_memory(const Network& network,
                                                  const SampleFootprint& sample,
                                                  std::uint64_t workers, std::uint64_t kept);

}  // namespace kovarine::sim
