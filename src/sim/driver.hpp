// The simulation driver: checks a batch against the model and evaluates every sample on a fresh
// work-stealing pool, collecting the results in batch order.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "common/internal_fault.hpp"
#include "sim/batch.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"
#include "sim/output.hpp"

namespace kovarine::sim {

// The most workers a pool may have; larger counts are refused before any thread starts.
inline constexpr std::uint64_t kMaxWorkers = 16382;

using RunFailure = std::variant<SimError, InternalFault>;

// `threads` = 0 selects the default worker count (the number of logical CPUs).
std::expected<SimOutput, RunFailure> run(const ResolvedModel& model, const SpikeBatch& batch,
                                         std::uint64_t threads);

}  // namespace kovarine::sim
