#include "sim/engine.hpp"

#include <taskflow/taskflow.hpp>
#include <utility>
#include <variant>

namespace kovarine::sim {

struct Run::Flow {
  tf::Taskflow taskflow;
  tf::Future<void> future;
};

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

std::expected<std::shared_ptr<tf::Executor>, InternalFault> Engine::pool(std::size_t workers) {
  const std::scoped_lock lock(pool_mutex_);
  // The pool only grows: a run that wants fewer workers than it has uses only as many.
  if (pool_ && pool_->num_workers() >= workers) return pool_;
  if (auto probed = probe_threads(workers); !probed) return std::unexpected(probed.error());
  // A run still using the previous pool keeps it alive until it finishes.
  pool_ = std::make_shared<tf::Executor>(workers);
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
  // One task per worker wanted, each taking the next sample until none is left: at most that
  // many workers evaluate, however large the pool, and a slow sample holds up no other.
  Run* const state = run.get();
  for (std::uint64_t w = 0; w < *workers; ++w) {
    state->flow_->taskflow.emplace([this, state, &batch, samples] {
      for (std::size_t s = state->next_.fetch_add(1); s < samples; s = state->next_.fetch_add(1)) {
        state->record(s, evaluate_sample(network_, batch, s, &state->recording_));
      }
    });
  }
  state->flow_->future = state->pool_->run(state->flow_->taskflow);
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

Run::Run(std::size_t samples, const Recording& recording)
    : flow_(std::make_unique<Flow>()), recording_(recording), stats_(samples) {
  recording_.cancel = &cancel_;
}

Run::~Run() {
  if (!done_ && flow_->future.valid()) {
    cancel();
    flow_->future.wait();
  }
}

bool Run::wait_for(std::chrono::milliseconds timeout) {
  if (!done_ && flow_->future.wait_for(timeout) == std::future_status::ready) {
    wall_secs_ = seconds_since(start_);
    done_ = true;
  }
  return done_;
}

SimStats Run::stats() {
  if (flow_->future.valid()) flow_->future.get();  // a worker's exception comes back here
  SimStats total;
  for (const SimStats& sample : stats_) {
    total.total_spikes += sample.total_spikes;
    total.synaptic_ops += sample.synaptic_ops;
  }
  total.wall_secs = wall_secs_;
  return total;
}

}  // namespace kovarine::sim
