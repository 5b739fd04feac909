#include "sim/driver.hpp"

#include <chrono>
#include <format>
#include <optional>
#include <thread>

#include "sim/engine.hpp"

namespace kovarine::sim {
namespace {

std::expected<void, SimError> check_widths(const Network& network, const SpikeBatch& batch) {
  const auto width = network.input_width();
  if (!width) return {};
  if (batch.uniform()) {
    // Every row is as wide as the first: one comparison answers for all of them.
    const bool any_row = batch.sample_count() > 0 && batch.row_count(0) > 0;
    if (any_row && batch.row_width(0, 0) != *width) {
      return std::unexpected(InputDimensionMismatch{*width, batch.row_width(0, 0)});
    }
    return {};
  }
  for (std::size_t s = 0; s < batch.sample_count(); ++s) {
    for (std::size_t t = 0; t < batch.row_count(s); ++t) {
      const std::size_t got = batch.row_width(s, t);
      if (got != *width) return std::unexpected(InputDimensionMismatch{*width, got});
    }
  }
  return {};
}

std::uint64_t default_workers() {
  // Asking the system costs microseconds, and a model simulated many times asks on every call.
  static const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::expected<void, RunFailure> check_run(const Network& network, const SpikeBatch& batch) {
  if (auto checked = check_widths(network, batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto why = network.beyond_limits()) return std::unexpected(SimulatorLimit{std::move(*why)});
  return {};
}

std::expected<std::uint64_t, SimulatorLimit> worker_count(std::uint64_t threads,
                                                          std::uint64_t cap) {
  std::uint64_t workers = threads > 0 ? threads : default_workers();
  if (cap > 0 && workers > cap) workers = cap;
  if (workers > kMaxWorkers) {
    return std::unexpected(SimulatorLimit{
        std::format("cannot start a pool of {} worker threads: at most {} are supported", workers,
                    kMaxWorkers)});
  }
  return workers;
}

std::expected<SimOutput, RunFailure> run(const ResolvedModel& model, const SpikeBatch& batch,
                                         std::uint64_t threads) {
  Engine engine{Network(model)};
  auto started = engine.start(batch, {.threads = threads, .run_sim_contract = true}, Recording{});
  if (!started) return std::unexpected(std::move(started.error()));
  Run& run = **started;
  while (!run.wait_for(std::chrono::milliseconds(100))) {
  }
  SimOutput output;
  output.stats = run.stats();
  output.spikes = run.take_outputs();
  return output;
}

}  // namespace kovarine::sim
