// A loaded model that runs many batches: its prepared network, and a pool of workers kept from
// one run to the next. Runs may overlap (from several threads); each has a state of its own and
// can be waited for in slices and cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "common/worker_pool.hpp"
#include "sim/batch.hpp"
#include "sim/driver.hpp"
#include "sim/evaluate.hpp"
#include "sim/model.hpp"
#include "sim/output.hpp"
#include "sim/recording.hpp"

namespace kovarine::sim {

// The vector a layer hands on at each step, for input rows of a given width.
struct LayerShape {
  std::uint64_t width = 0;
  bool spikes = false;  // every value is 0.0 or 1.0 (a LIF layer's, passed on unchanged or not)
};

class Run;

class Engine {
 public:
  explicit Engine(ResolvedModel model);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ResolvedModel& model() const { return model_; }

  // Per layer position, the vector it hands on; then one more entry, the model's output (the
  // input itself when the model has no layers).
  std::vector<LayerShape> shapes(std::uint64_t features) const;

  // Checks `batch` (E0010 and the supported widths) and starts evaluating it on
  // min(threads or one per CPU, samples) workers. `batch` and `recording` must stay alive and
  // untouched until the run has finished.
  std::expected<std::unique_ptr<Run>, RunFailure> start(const SpikeBatch& batch,
                                                        std::uint64_t threads,
                                                        const Recording& recording);

 private:
  std::expected<std::shared_ptr<WorkerPool>, InternalFault> pool(std::size_t workers);
  // An upper bound of the operations `batch` takes: per row, every dense layer's weights and
  // outputs, every LIF layer's neurons and the output's values; 0 when every vector is empty.
  std::uint64_t work(const SpikeBatch& batch) const;

  // Batches up to this much work are evaluated on the calling thread (about a millisecond).
  static constexpr std::uint64_t kInlineWork = std::uint64_t{1} << 20;

  ResolvedModel model_;
  Network network_;
  std::mutex pool_mutex_;
  std::shared_ptr<WorkerPool> pool_;
  int pool_process_ =
      0;  // the process that started `pool_`: a forked child has none of its threads
};

// One batch being evaluated. Destroying it cancels the run and waits for its workers.
class Run {
 public:
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Waits at most `timeout`; true once every sample is done (or abandoned after `cancel`).
  bool wait_for(std::chrono::milliseconds timeout);
  // Samples finished so far.
  std::size_t finished() const { return finished_.load(std::memory_order_relaxed); }
  std::size_t total() const { return samples_; }
  // Asks the workers to stop at their next step.
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }

  // After wait_for returned true: the counts of every sample, summed, and the wall time; the
  // first sample's output rows when the output was kept as rows. A worker's exception comes
  // back from here.
  SimStats stats();
  SampleOutput take_first_output() { return std::move(first_output_); }

 private:
  friend class Engine;
  Run(std::size_t samples, const Recording& recording);
  // Keeps what the evaluation of `sample` returned.
  void record(std::size_t sample, SampleResult result);

  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<WorkerPool::Job> job_;  // none when the run was evaluated inline
  Recording recording_;
  std::size_t samples_ = 0;
  // The samples' counts, summed as they finish (integers: the order does not matter).
  std::atomic<std::uint64_t> total_spikes_{0};
  std::atomic<std::uint64_t> synaptic_ops_{0};
  SampleOutput first_output_;
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> cancel_{false};
  std::chrono::steady_clock::time_point start_;
  double wall_secs_ = 0.0;
  bool done_ = false;
};

}  // namespace kovarine::sim
