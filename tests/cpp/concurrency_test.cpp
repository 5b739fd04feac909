// The parallel simulator and the call paths that may run side by side: results are independent
// of the pool size and of other calls running at the same time. Built on its own as
// core_concurrency_tests for the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <format>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/worker_pool.hpp"
#include "compiler/compile.hpp"
#include "sim/driver.hpp"
#include "sim/evaluate.hpp"
#include "sim/model.hpp"

namespace kovarine {
namespace {

// Encodes the object bytes of the floats as they lie in memory, so the text follows the host's
// byte order.
std::string blob(std::span<const float> values) { return base64_encode(std::as_bytes(values)); }

// Takes the generator by reference: successive calls continue one sequence, so w1, w2 and b2 get
// different values from a single seed.
std::vector<float> random_floats(std::size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> value(-0.6f, 1.0f);
  std::vector<float> out(n);
  for (float& v : out) v = value(gen);
  return out;
}

// Dense 6 -> 5, LIF with a synaptic current, dense 5 -> 3 with bias, LIF resetting to zero.
std::string graph_ir() {
  // The fixed seed makes each call return the same text, which is what lets models compiled
  // separately be compared. The sizes follow the layers: 6 * 5 = 30 weights, 5 * 3 = 15 weights, 3
  // biases.
  std::mt19937 gen(11);
  const auto w1 = random_floats(30, gen);
  const auto w2 = random_floats(15, gen);
  const auto b2 = random_floats(3, gen);
  // Doubled braces are literal braces to std::format; the three single pairs take the blobs in
  // argument order.
  return std::format(
      R"({{"dt_ms":0.5,"layers":[)"
      R"({{"type":"dense","in_features":6,"out_features":5,"weights_b64":"{}"}},)"
      R"({{"type":"lif","tau_mem":8.0,"tau_syn":3.0,"threshold":0.7,"reset":"subtract"}},)"
      R"({{"type":"dense","in_features":5,"out_features":3,"weights_b64":"{}","bias_b64":"{}"}},)"
      R"({{"type":"lif","tau_mem":20.0,"threshold":0.4,"reset":"zero"}}]}})",
      blob(w1), blob(w2), blob(b2));
}

// A sample has 0 to 9 rows, so empty samples can occur. Each row has 6 values to match in_features
// of the first dense layer in graph_ir.
sim::SpikeBatch random_batch(std::size_t samples, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> steps(0, 9);
  std::bernoulli_distribution spike(0.4);
  sim::SpikeBatch batch;
  for (std::size_t s = 0; s < samples; ++s) {
    for (int t = steps(gen); t > 0; --t) {
      for (int k = 0; k < 6; ++k) batch.push(spike(gen) ? 1.0f : 0.0f);
      batch.end_row();
    }
    batch.end_sample();
  }
  return batch;
}

// Spikes bit for bit, and the two counts (the wall time differs by nature).
struct Fingerprint {
  // Bit patterns tell 0.0 from -0.0 and let a NaN equal itself, neither of which float comparison
  // does.
  std::vector<std::vector<std::uint32_t>> bits;
  std::uint64_t total_spikes = 0;
  std::uint64_t synaptic_ops = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(const sim::SimOutput& output) {
  Fingerprint f{{}, output.stats.total_spikes, output.stats.synaptic_ops};
  for (const sim::SampleOutput& sample : output.spikes) {
    // A sample without values still takes a slot, so sample count and order are part of the
    // comparison.
    auto& bits = f.bits.emplace_back();
    for (const float v : sample.values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  }
  return f;
}

Fingerprint run_or_fail(const sim::ResolvedModel& model, const sim::SpikeBatch& batch,
                        std::uint64_t threads) {
  // The ASSERT macros need a void function, so a failed run is recorded here and an empty
  // fingerprint returned; the caller carries on.
  auto output = sim::run(model, batch, threads);
  if (!output) {
    ADD_FAILURE() << "run failed with " << threads << " threads";
    return {};
  }
  return fingerprint(*output);
}

// Uses EXPECT because it returns a value. After a failure the caller gets a default model, and the
// test is already marked as failed.
sim::ResolvedModel compiled_model() {
  const auto compiled = compiler::compile(graph_ir(), "sim");
  EXPECT_TRUE(compiled.has_value());
  auto model = sim::load_from_str(compiled ? compiled->artifact : "");
  EXPECT_TRUE(model.has_value());
  return model ? std::move(*model) : sim::ResolvedModel{};
}

TEST(Concurrency, PoolSizeDoesNotChangeResults) {
  const sim::ResolvedModel model = compiled_model();
  const sim::SpikeBatch batch = random_batch(40, 3);

  // The reference: every sample evaluated in turn on this thread.
  sim::SimOutput sequential;
  const sim::Network network(model);
  for (std::size_t s = 0; s < batch.sample_count(); ++s) {
    sim::SampleResult r = sim::evaluate_sample(network, batch, s);
    // The totals are built by hand from the per-sample counts, and outputs are appended in sample
    // order because the fingerprint compares by position.
    sequential.stats.total_spikes += r.stats.total_spikes;
    sequential.stats.synaptic_ops += r.stats.synaptic_ops;
    sequential.spikes.push_back(std::move(r.output));
  }
  const Fingerprint expected = fingerprint(sequential);
  // With no spikes at all, equal results would prove little.
  ASSERT_GT(expected.total_spikes, 0u);
  // The list includes 64, more threads than the 40 samples, and 0; each must give the same
  // fingerprint.
  for (const std::uint64_t threads : {1, 2, 3, 7, 16, 64, 0}) {
    EXPECT_EQ(run_or_fail(model, batch, threads), expected) << threads << " threads";
  }
}

TEST(Concurrency, SimultaneousCallsMatchSequentialOnes) {
  const std::string ir = graph_ir();
  const auto compiled = compiler::compile(ir, "sim");
  ASSERT_TRUE(compiled);
  // One const model is read by all callers at once, with no lock around it.
  const sim::ResolvedModel shared = compiled_model();
  std::vector<sim::SpikeBatch> batches;
  std::vector<Fingerprint> expected;
  for (unsigned c = 0; c < 6; ++c) {
    // Seeds 100 to 105 give each caller its own input. The expected results come from
    // single-threaded runs finished before the first caller starts.
    batches.push_back(random_batch(12, 100 + c));
    expected.push_back(run_or_fail(shared, batches.back(), 1));
  }

  // Each caller compiles and loads its own model, and runs its batch on both its own model and
  // the one shared by all, with pools of different sizes alive at the same time.
  std::vector<std::vector<Fingerprint>> got(batches.size());
  // Both result vectors have their full size before a thread starts, and each caller writes at its
  // own index, so no lock is needed.
  std::vector<char> artifacts_match(batches.size());  // not vector<bool>: one byte per writer
  {
    // The jthreads join when this block closes, so the checks below read the results after the
    // last write.
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < batches.size(); ++c) {
      // The index is captured by value because the loop changes it while callers run.
      callers.emplace_back([&, c] {
        const auto own_artifact = compiler::compile(ir, "sim");
        // An early return leaves got[c] short, which the size check after the join reports.
        if (!own_artifact) return;
        // The artifact differs from the reference only in its compile time stamp.
        artifacts_match[c] = own_artifact->artifact.size() == compiled->artifact.size();
        const auto own = sim::load_from_str(own_artifact->artifact);
        if (!own) return;
        for (int repeat = 0; repeat < 3; ++repeat) {
          // The pool size moves with caller and repeat: caller 2 uses 3, 4, then 1.
          got[c].push_back(run_or_fail(shared, batches[c], 1 + (c + repeat) % 4));
          got[c].push_back(run_or_fail(*own, batches[c], 2));
        }
      });
    }
  }
  for (std::size_t c = 0; c < batches.size(); ++c) {
    EXPECT_TRUE(artifacts_match[c]) << "caller " << c;
    // Three repeats with two runs each make 6.
    ASSERT_EQ(got[c].size(), 6u) << "caller " << c;
    for (const Fingerprint& f : got[c]) EXPECT_EQ(f, expected[c]) << "caller " << c;
  }
}

// ---- the worker pool ------------------------------------------------------------------------

TEST(WorkerPool, RunsEveryIndexOnceOnAtMostItsWidthOfWorkers) {
  auto pool = WorkerPool::start(4);
  ASSERT_TRUE(pool);
  for (const std::size_t width : {1u, 2u, 4u}) {
    std::vector<std::atomic<int>> runs(500);
    std::atomic<int> busy{0};
    std::atomic<int> most{0};
    const auto job = (*pool)->submit(runs.size(), width, [&](std::size_t i) {
      // fetch_add returns the old value, so the 1 adds this call itself.
      const int now = busy.fetch_add(1) + 1;
      // Atomic maximum. A failed exchange reloads seen: with now 3 and seen 2, another worker
      // storing 4 makes seen 4 and ends the loop.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      runs[i].fetch_add(1);
      // Keeps calls overlapping; without the pause, too many workers could go unnoticed.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      busy.fetch_sub(1);
    });
    job->rethrow();
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    // An upper bound, since the scheduler need not reach the full width.
    EXPECT_LE(most.load(), static_cast<int>(width));
  }
}

TEST(WorkerPool, JobsFromSeveralCallersAndTheFirstExceptionComeBack) {
  auto pool = WorkerPool::start(3);
  ASSERT_TRUE(pool);
  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      std::atomic<int> done{0};
      const auto job = (*pool)->submit(100, 1 + c % 3, [&](std::size_t i) {
        // Counted before the throw, so index 37 is included in the 100.
        done.fetch_add(1);
        if (c % 2 == 1 && i == 37) throw std::runtime_error("sample 37");
      });
      try {
        job->rethrow();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sample 37");
        failures.fetch_add(1);
      }
      EXPECT_EQ(done.load(), 100);  // the other indices still ran
    });
  }
  // Destroying the jthreads joins them, which must happen before failures is read.
  callers.clear();
  // Callers 1, 3 and 5 throw, one exception each.
  EXPECT_EQ(failures.load(), 3);
}

TEST(WorkerPool, EmptyJobsAreDoneAndAPoolStopsAfterWhatWasSubmitted) {
  // The counter and the job handle are declared outside the block because both are used after the
  // pool is gone.
  std::atomic<int> done{0};
  std::shared_ptr<WorkerPool::Job> job;
  {
    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool);
    // With no indices there is nothing to wait for, so even a zero timeout reports completion.
    EXPECT_TRUE((*pool)->submit(0, 2, [](std::size_t) {})->wait_for(std::chrono::milliseconds(0)));
    job = (*pool)->submit(50, 2, [&](std::size_t) { done.fetch_add(1); });
  }
  // The zero timeout gives no extra time: all 50 calls must have ended by the time the pool was
  // destroyed.
  EXPECT_TRUE(job->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace kovarine
