#include "sim/driver.hpp"

#include <chrono>
#include <format>
#include <optional>
#include <thread>

#include "common/worker_pool.hpp"
#include "sim/evaluate.hpp"

namespace kovarine::sim {
namespace {

// The input width the first dense or conv2d layer expects; none when the model has neither.
std::optional<std::uint64_t> expected_width(const ResolvedModel& model) {
  for (const ResolvedLayer& layer : model.layers) {
    if (const auto* dense = std::get_if<DenseLayer>(&layer)) return dense->in_features;
    if (const auto* conv = std::get_if<Conv2dLayer>(&layer)) return conv->in_channels;
  }
  return std::nullopt;
}

std::expected<void, SimError> check_widths(const ResolvedModel& model, const SpikeBatch& batch) {
  const auto width = expected_width(model);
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

// A dense layer whose weights decoded to nothing (in_features 0) may still declare any number
// of outputs; every step would allocate them. Such widths are refused before anything runs.
constexpr std::uint64_t kMaxWidth = std::uint64_t{1} << 28;  // 1 GiB of binary32 per vector

std::expected<void, SimulatorLimit> check_layer_widths(const ResolvedModel& model) {
  for (std::size_t p = 0; p < model.layers.size(); ++p) {
    const auto* dense = std::get_if<DenseLayer>(&model.layers[p]);
    if (dense != nullptr && dense->out_features > kMaxWidth) {
      return std::unexpected(SimulatorLimit{
          std::format("cannot simulate layer {}: {} outputs per step, at most {} are supported", p,
                      dense->out_features, kMaxWidth)});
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

std::expected<void, RunFailure> check_run(const ResolvedModel& model, const SpikeBatch& batch) {
  if (auto checked = check_widths(model, batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto sized = check_layer_widths(model); !sized) return std::unexpected(sized.error());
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
  SimOutput output;
  const std::size_t samples = batch.sample_count();
  if (samples == 0) return output;
  if (auto checked = check_run(model, batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto workers = worker_count(threads);
  if (!workers) return std::unexpected(workers.error());
  const Network network(model);

  const auto start = std::chrono::steady_clock::now();
  auto pool = WorkerPool::start(static_cast<std::size_t>(*workers));
  if (!pool) return std::unexpected(InternalFault{std::move(pool.error())});

  std::vector<SampleResult> results(samples);
  const auto width = static_cast<std::size_t>(*workers);
  const auto job = (*pool)->submit(samples, width, [&](std::size_t s) {
    results[s] = evaluate_sample(network, batch, s, nullptr, width);
  });
  job->rethrow();  // a worker's exception comes back here

  output.spikes.reserve(samples);
  for (SampleResult& result : results) {
    output.spikes.push_back(std::move(result.output));
    output.stats.total_spikes += result.stats.total_spikes;
    output.stats.synaptic_ops += result.stats.synaptic_ops;
  }
  output.stats.wall_secs = seconds_since(start);
  pool->reset();
  return output;
}

}  // namespace kovarine::sim
