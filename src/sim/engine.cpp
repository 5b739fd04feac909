#include "sim/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/saturating.hpp"

namespace kovarine::sim {

Engine::Engine(Network network) : network_(std::move(network)) {}

Engine::~Engine() = default;

std::expected<std::shared_ptr<WorkerPool>, InternalFault> Engine::pool(std::size_t workers) {
  const std::scoped_lock lock(pool_mutex_);
  if (pool_ && pool_process_ != ::getpid()) {
    // Forked since the pool started: its threads stayed behind in the parent, and joining them
    // would wait for ever. The pool object is set aside, never to be destroyed.
    static auto* const left_behind = new std::vector<std::shared_ptr<WorkerPool>>;
    left_behind->push_back(std::move(pool_));
  }
  // The pool only grows: a run that wants fewer workers than it has uses only as many.
  if (pool_ && pool_->size() >= workers) return pool_;
  auto started = WorkerPool::start(workers);
  if (!started) return std::unexpected(InternalFault{std::move(started.error())});
  // A run still using the previous pool keeps it alive until it finishes.
  pool_ = std::move(*started);
  pool_process_ = ::getpid();
  return pool_;
}

std::expected<std::unique_ptr<Run>, RunFailure> Engine::start(const SpikeBatch& batch,
                                                              const RunOptions& options,
                                                              const Recording& recording,
                                                              std::span<SampleState> kept) {
  const std::size_t samples = batch.sample_count();
  const bool run_sim = options.run_sim_contract;
  std::unique_ptr<Run> run(new Run(samples, recording, run_sim));
  if (run_sim && samples == 0) {
    run->done_ = true;  // nothing checked, no clock read, no pool
    return run;
  }
  if (auto checked = check_run(network_, batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  run->start_ = std::chrono::steady_clock::now();
  const std::uint64_t work = this->work(batch);
  const auto state_of = [kept](std::size_t s) { return kept.empty() ? nullptr : &kept[s]; };
  if (work == 0 && !run_sim) {
    // No sample has a step, or every vector of every step is empty: nothing to compute, and
    // nothing to write, however many rows there are.
    run->done_ = true;
    return run;
  }
  const auto workers = worker_count(options.threads, run_sim ? 0 : samples);
  if (!workers) return std::unexpected(workers.error());
  // A session's few steps per sample go in groups of samples (see group_samples), and so do the
  // samples of a network of large weights (see group_large_weights).
  const bool groupable = !run_sim && recording.output && batch.uniform() && samples > 0;
  const std::size_t group =
      !groupable      ? 1
      : !kept.empty() ? group_samples(batch.row_count(0))
                      : group_large_weights(network_.most_block_steps(), samples, *workers);
  if (group > 1) return start_groups(batch, options, work, group, std::move(run), kept);
  if (work <= kInlineWork && !run_sim) {
    // Waking a pool worker costs more than a small batch takes to evaluate: the calling thread
    // does it, done before anyone would wait for it or cancel it.
    for (std::size_t s = 0; s < samples; ++s)
      run->record(s,
                  evaluate_sample(network_, batch, s, &run->recording_, 1, &shelf_, state_of(s)));
    run->wall_secs_ = seconds_since(run->start_);
    run->done_ = true;
    return run;
  }
  auto executor = pool(static_cast<std::size_t>(*workers));
  if (!executor) return std::unexpected(executor.error());
  run->pool_ = std::move(*executor);
  Run* const state = run.get();
  const std::size_t width = *workers;
  state->job_ =
      state->pool_->submit(samples, width, [this, state, &batch, width, state_of](std::size_t s) {
        state->record(s, evaluate_sample(network_, batch, s, &state->recording_, width, &shelf_,
                                         state_of(s)));
      });
  return run;
}

std::expected<std::unique_ptr<Run>, RunFailure> Engine::start_groups(
    const SpikeBatch& batch, const RunOptions& options, std::uint64_t work, std::size_t group,
    std::unique_ptr<Run> run, std::span<SampleState> kept) {
  const std::size_t samples = batch.sample_count();
  const std::size_t groups = (samples + group - 1) / group;
  const auto evaluate = [this, &batch, group, samples, kept](Run& state, std::size_t g) {
    const std::size_t first = g * group;
    const std::size_t count = std::min(group, samples - first);
    state.record_group(
        count, evaluate_samples(network_, batch, first, count, state.recording_, kept, &shelf_));
  };
  const auto workers = worker_count(options.threads, groups);
  if (!workers) return std::unexpected(workers.error());
  // A call this small ends well within the time a signal may wait anyway: the calling thread
  // takes groups too, rather than sleeping until a woken worker is done. Two wake-ups per call
  // (the worker's, then the caller's) cost more than one step of W1 takes on a loaded machine.
  const bool caller_helps = work <= kHelpedWork;
  if (work <= kInlineWork || (caller_helps && *workers == 1)) {
    for (std::size_t g = 0; g < groups; ++g) evaluate(*run, g);
    run->wall_secs_ = seconds_since(run->start_);
    run->done_ = true;
    return run;
  }
  const std::size_t width = caller_helps ? *workers - 1 : *workers;
  auto executor = pool(width);
  if (!executor) return std::unexpected(executor.error());
  run->pool_ = std::move(*executor);
  Run* const state = run.get();
  state->job_ = state->pool_->submit(groups, width,
                                     [state, evaluate](std::size_t g) { evaluate(*state, g); });
  if (caller_helps) state->job_->help();
  return run;
}

std::uint64_t Engine::work(const SpikeBatch& batch) const {
  std::uint64_t rows = 0;
  if (batch.uniform()) {
    rows = saturating_mul(batch.sample_count(), batch.sample_count() > 0 ? batch.row_count(0) : 0);
  } else {
    for (std::size_t s = 0; s < batch.sample_count(); ++s) rows += batch.row_count(s);
  }
  if (rows == 0) return 0;
  const bool any_row = batch.sample_count() > 0 && batch.row_count(0) > 0;
  const std::uint64_t features = any_row ? batch.row_width(0, 0) : 0;
  const std::vector<LayerShape> shapes = network_.shapes(features);
  std::uint64_t per_row = shapes.back().width;  // the output, written out
  LayerShape input{features, false};
  for (std::size_t p = 0; p < network_.size(); ++p) {
    per_row = saturating_add(per_row, network_.unit(p).step_cost(input));
    input = shapes[p];
  }
  return saturating_mul(rows, per_row);
}

void Run::record(std::size_t sample, SampleResult result) {
  total_spikes_.fetch_add(result.stats.total_spikes, std::memory_order_relaxed);
  synaptic_ops_.fetch_add(result.stats.synaptic_ops, std::memory_order_relaxed);
  if (keep_every_output_) {
    outputs_[sample] = std::move(result.output);
  } else if (sample == 0 && !recording_.output) {
    outputs_.front() = std::move(result.output);
  }
  finished_.fetch_add(1, std::memory_order_relaxed);
}

void Run::record_group(std::size_t samples, const SimStats& stats) {
  total_spikes_.fetch_add(stats.total_spikes, std::memory_order_relaxed);
  synaptic_ops_.fetch_add(stats.synaptic_ops, std::memory_order_relaxed);
  finished_.fetch_add(samples, std::memory_order_relaxed);
}

Run::Run(std::size_t samples, const Recording& recording, bool keep_every_output)
    : recording_(recording),
      samples_(samples),
      keep_every_output_(keep_every_output),
      outputs_(keep_every_output                  ? samples
               : !recording.output && samples > 0 ? 1
                                                  : 0) {
  recording_.cancel = &cancel_;
}

Run::~Run() {
  if (!done_ && job_) {
    cancel();
    job_->wait();
  }
}

bool Run::wait_for(std::chrono::milliseconds timeout) {
  if (!done_ && job_->wait_for(timeout)) {
    wall_secs_ = seconds_since(start_);
    done_ = true;
  }
  return done_;
}

SimStats Run::stats() {
  if (job_) job_->rethrow();  // a worker's exception comes back here
  SimStats total;
  total.total_spikes = total_spikes_.load(std::memory_order_relaxed);
  total.synaptic_ops = synaptic_ops_.load(std::memory_order_relaxed);
  total.wall_secs = wall_secs_;
  return total;
}

}  // namespace kovarine::sim
