// The simulation driver: checks a batch against the model and evaluates every sample on a fresh
// work-stealing pool, collecting the results in batch order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/internal_fault.hpp"
#include "sim/batch.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"
#include "sim/network.hpp"
#include "sim/output.hpp"

namespace kovarine::sim {

// The most workers a pool may have; larger counts are refused before any thread starts.
inline constexpr std::uint64_t kMaxWorkers = 16382;

// A run beyond what the simulator supports (more workers or wider layers than it can have):
// run_sim reports it as the internal fault, the model API as an error of the caller's input.
struct SimulatorLimit {
  std::string message;
};

using RunFailure = std::variant<SimError, InternalFault, SimulatorLimit>;

// run_sim's run: `threads` = 0 selects the default worker count (the number of logical CPUs).
std::expected<SimOutput, RunFailure> run(const ResolvedModel& model, const SpikeBatch& batch,
                                         std::uint64_t threads);

// What a run checks before it starts anything: every input row as wide as the model's first
// layer that fixes a width (E0010), and no layer beyond what the simulator supports.
std::expected<void, RunFailure> check_run(const Network& network, const SpikeBatch& batch);

// The worker count for `threads` (0: one per logical CPU), at most `cap` (0: no cap); refused
// above kMaxWorkers.
std::expected<std::uint64_t, SimulatorLimit> worker_count(std::uint64_t threads,
                                                          std::uint64_t cap = 0);

// Seconds from `start` to now, as the run's wall time.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace kovarine::sim
