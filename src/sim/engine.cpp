#include "sim/engine.hpp"

#include <utility>
#include <variant>

namespace kovarine::sim {

Engine::Engine(ResolvedModel model) : model_(std::move(model)), network_(model_) {
  for (const ResolvedLayer& layer : model_.layers) {
    if (const auto* dense = std::get_if<DenseLayer>(&layer)) {
      step_cost_ += dense->in_features * dense->out_features + dense->out_features;
    }
  }
}

Engine::~Engine() = default;

std::vector<LayerShape> Engine::shapes(std::uint64_t features) const {
  std::vector<LayerShape> shapes;
  shapes.reserve(model_.layers.size() + 1);
  LayerShape current{features, false};
  for (const ResolvedLayer& layer : model_.layers) {
    if (const auto* dense = std::get_if<DenseLayer>(&layer)) {
      current = {dense->out_features, false};
    } else if (std::holds_alternative<LifLayer>(layer)) {
      current.spikes = true;  // one spike per input value
    }  // flatten and conv2d hand on what they receive
    shapes.push_back(current);
  }
  shapes.push_back(current);
  return shapes;
}

std::expected<std::shared_ptr<WorkerPool>, InternalFault> Engine::pool(std::size_t workers) {
  const std::scoped_lock lock(pool_mutex_);
  // The pool only grows: a run that wants fewer workers than it has uses only as many.
  if (pool_ && pool_->size() >= workers) return pool_;
  auto started = WorkerPool::start(workers);
  if (!started) return std::unexpected(InternalFault{std::move(started.error())});
  // A run still using the previous pool keeps it alive until it finishes.
  pool_ = std::move(*started);
  return pool_;
}

std::expected<std::unique_ptr<Run>, RunFailure> Engine::start(const SpikeBatch& batch,
                                                              std::uint64_t threads,
                                                              const Recording& recording) {
  const std::size_t samples = batch.sample_count();
  if (auto checked = check_run(model_, batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::unique_ptr<Run> run(new Run(samples, recording));
  run->start_ = std::chrono::steady_clock::now();
  if (samples == 0) {
    run->done_ = true;
    return run;
  }
  const auto workers = worker_count(threads, samples);
  if (!workers) return std::unexpected(workers.error());
  if (work(batch) <= kInlineWork) {
    // Waking a pool worker costs more than a small batch takes to evaluate: the calling thread
    // does it, done before anyone would wait for it or cancel it.
    for (std::size_t s = 0; s < samples; ++s)
      run->record(s, evaluate_sample(network_, batch, s, &run->recording_));
    run->wall_secs_ = seconds_since(run->start_);
    run->done_ = true;
    return run;
  }
  auto executor = pool(static_cast<std::size_t>(*workers));
  if (!executor) return std::unexpected(executor.error());
  run->pool_ = std::move(*executor);
  Run* const state = run.get();
  const std::size_t width = *workers;
  state->job_ = state->pool_->submit(samples, width, [this, state, &batch, width](std::size_t s) {
    state->record(s, evaluate_sample(network_, batch, s, &state->recording_, width));
  });
  return run;
}

std::uint64_t Engine::work(const SpikeBatch& batch) const {
  std::uint64_t rows = 0;
  for (std::size_t s = 0; s < batch.sample_count(); ++s) rows += batch.row_count(s);
  return rows * step_cost_;
}

void Run::record(std::size_t sample, SampleResult result) {
  stats_[sample] = result.stats;
  if (sample == 0 && !recording_.output) first_output_ = std::move(result.output);
  finished_.fetch_add(1, std::memory_order_relaxed);
}

Run::Run(std::size_t samples, const Recording& recording) : recording_(recording), stats_(samples) {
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
  for (const SimStats& sample : stats_) {
    total.total_spikes += sample.total_spikes;
    total.synaptic_ops += sample.synaptic_ops;
  }
  total.wall_secs = wall_secs_;
  return total;
}

}  // namespace kovarine::sim
