// A loaded model that runs many batches: its prepared network, and a pool of workers kept from
// one run to the next. Runs may overlap (from several threads); each has a state of its own and
// can be waited for in slices and cancelled. Both modules run through it: the model API keeps
// one engine per model, run_sim makes one per call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/worker_pool.hpp"
#include "sim/batch.hpp"
#include "sim/driver.hpp"
#include "sim/evaluate.hpp"
#include "sim/network.hpp"
#include "sim/output.hpp"
#include "sim/recording.hpp"

namespace kovarine::sim {

// How a run goes.
struct RunOptions {
  std::uint64_t threads = 0;  // workers; 0: one per logical CPU
  // run_sim's contract: every sample is evaluated, on a pool of exactly `threads` workers (not
  // capped at the batch size, never the calling thread), and every sample's output rows are
  // kept.
  bool run_sim_contract = false;
};

class Run;

class Engine {
 public:
  // `network` is prepared.
  explicit Engine(Network network);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Network& network() const { return network_; }

  // Checks `batch` (E0010 and the simulator's limits) and starts evaluating it: on the calling
  // thread when it takes about a millisecond or less, else on min(workers, samples) workers of
  // the pool. `batch` and `recording` must stay alive and untouched until the run has finished.
  // With `kept` (one per sample), each sample goes on from the state it holds and leaves its
  // state there (see evaluate_sample); the states must stay alive until the run has finished.
  std::expected<std::unique_ptr<Run>, RunFailure> start(const SpikeBatch& batch,
                                                        const RunOptions& options,
                                                        const Recording& recording,
                                                        std::span<SampleState> kept = {});

  // An upper bound of the operations `batch` takes: per row, every layer's step cost and the
  // output's values; 0 when no sample has a step or every vector is empty.
  std::uint64_t work(const SpikeBatch& batch) const;

 private:
  std::expected<std::shared_ptr<WorkerPool>, InternalFault> pool(std::size_t workers);
  // Starts a run whose samples go in groups of `group` (a session's few steps per sample).
  std::expected<std::unique_ptr<Run>, RunFailure> start_groups(
      const SpikeBatch& batch, const RunOptions& options, std::uint64_t work, std::size_t group,
      std::unique_ptr<Run> run, std::span<SampleState> kept);

  // Batches up to this much work are evaluated on the calling thread (about a millisecond).
  static constexpr std::uint64_t kInlineWork = std::uint64_t{1} << 20;
  // A session's call up to this much work (tens of milliseconds on one thread at most) has the
  // calling thread evaluate beside the workers.
  static constexpr std::uint64_t kHelpedWork = kInlineWork * 32;

  Network network_;
  ScratchShelf shelf_;  // for every run's samples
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
  // Asks the workers to stop at their next layer.
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }

  // After wait_for returned true: the counts of every sample, summed, and the wall time. A
  // worker's exception comes back from here.
  SimStats stats();
  // After wait_for returned true: the first sample's output rows when the output was kept as
  // rows, or every sample's under run_sim's contract.
  std::vector<SampleOutput> take_outputs() { return std::move(outputs_); }

 private:
  friend class Engine;
  Run(std::size_t samples, const Recording& recording, bool keep_every_output);
  // Keeps what the evaluation of `sample` returned.
  void record(std::size_t sample, SampleResult result);
  // Keeps the counts of a group of `samples` evaluated together (their output went to the
  // recording).
  void record_group(std::size_t samples, const SimStats& stats);

  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<WorkerPool::Job> job_;  // none when the run was evaluated inline
  Recording recording_;
  std::size_t samples_ = 0;
  bool keep_every_output_ = false;
  // The samples' counts, summed as they finish (integers: the order does not matter).
  std::atomic<std::uint64_t> total_spikes_{0};
  std::atomic<std::uint64_t> synaptic_ops_{0};
  std::vector<SampleOutput> outputs_;
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> cancel_{false};
  std::chrono::steady_clock::time_point start_;
  double wall_secs_ = 0.0;
  bool done_ = false;
};

}  // namespace kovarine::sim
