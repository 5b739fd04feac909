// Per-sample evaluation: one input sample through the whole network, a block of steps at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/batch.hpp"
#include "sim/network.hpp"
#include "sim/output.hpp"
#include "sim/recording.hpp"

namespace kovarine::sim {

// Steps of a sample that go through the layers together, layer after layer: a dense layer sums
// them as one block of rows, so that a tile of weights read once serves every step of the block
// (see Kernels::dense_rows), and a neuron layer steps through them in order. A run of n steps
// goes in blocks of nearly equal size, at most this many. Measured on W1 (784-256-10): blocks of
// 8 to 20 steps run alike, longer ones slower (the first block of a sample, whose inputs nobody
// fetched ahead, grows with them).
inline constexpr std::size_t kBlockSteps = 16;
// A network with a layer of weights too large for the caches (more than kCachedWeightBytes as
// laid out for the kernels) goes in blocks of up to kLongBlockSteps: each weight read from memory
// then serves four times as many steps. Measured: the Open Neuromorphic setup's 64 MB layer 1.26×
// faster in blocks of 64 steps than of 16, W1 alike; longer blocks slow a network of large
// feature maps (the CSNN: 1.3× slower), whose rows in flight then leave the caches.
inline constexpr std::size_t kLongBlockSteps = 64;
inline constexpr std::uint64_t kCachedWeightBytes = std::uint64_t{4} << 20;

// The steps of each block for a run of `steps` (at least 1): nearly equal blocks of at most
// `most`, 100 steps in blocks of at most 16 going as 6 × 15 and 10, not 6 × 16 and 4.
constexpr std::size_t block_steps(std::size_t steps, std::size_t most) {
  const std::size_t blocks = (steps + most - 1) / most;
  return (steps + blocks - 1) / blocks;
}

// What one sample keeps of every layer between calls of a session: each layer's state by
// position, empty before the sample's first step.
using SampleState = std::vector<std::unique_ptr<LayerState>>;

struct SampleResult {
  SampleOutput output;
  SimStats stats;  // wall_secs stays 0.0
};

// What evaluations keep from one sample to the next (each layer's rows and the kernels' scratch:
// their sizes repeat from sample to sample, and allocating and zeroing them afresh for every
// sample took about 3 % of W1's time), for the samples an engine evaluates at once. Owned by
// whoever runs the samples rather than by each thread: a thread_local with a destructor has the
// C library register that destructor when a thread first uses it, and a registration that runs
// out of memory aborts the process.
class ScratchShelf {
 public:
  struct Scratch;
  ScratchShelf();
  ~ScratchShelf();
  ScratchShelf(const ScratchShelf&) = delete;
  ScratchShelf& operator=(const ScratchShelf&) = delete;

  // A sample's scratch: one left by an earlier sample, or a new one.
  std::unique_ptr<Scratch> take();
  // Kept for the next sample, unless it grew past what is worth keeping.
  void put(std::unique_ptr<Scratch> scratch);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> kept_;
};

// Evaluates `sample` of `batch` on a prepared network. Cannot fail: the driver has checked the
// input widths. With a `recording`, vectors also (or, for the output, instead) go to its arrays,
// and a cancelled run stops at the next layer. `workers` evaluate the batch together, each
// taking the next sample left: the one this call likely evaluates next is `sample + workers`,
// whose first inputs it fetches while it ends. The scratch comes from `shelf` and goes back to
// it (without one, the sample has scratch of its own). With `kept`, the sample goes on from the
// state it holds (at rest when it is empty) and leaves its state there: steps evaluated in
// several calls give the bits of one call over all of them. A cancelled evaluation leaves `kept`
// part of the way through the steps.
SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording = nullptr, std::size_t workers = 1,
                             ScratchShelf* shelf = nullptr, SampleState* kept = nullptr);

// Samples a session evaluates together when each has few steps in a call: about a block's worth
// of rows, so that a dense layer sums one step of many samples as one block (its rows' bits are
// those of summing each alone), as it sums many steps of one sample in a simulate call.
constexpr std::size_t group_samples(std::size_t steps) {
  return steps == 0 || steps >= kBlockSteps ? 1 : kBlockSteps / steps;
}

// Samples a simulate call evaluates together on a network of weights beyond the caches (one
// that runs in blocks of kLongBlockSteps): a block of steps of each goes through a dense layer as
// one block of rows, so that each weight read from memory serves every sample of the group, not
// one. Measured on the Open Neuromorphic setup (a 64 MB layer): groups of 4 samples 2x faster
// than one at a time; the groups are no larger than gives every worker one.
inline constexpr std::size_t kLargeWeightGroup = 4;
constexpr std::size_t group_large_weights(std::size_t most_block_steps, std::size_t samples,
                                          std::size_t workers) {
  if (most_block_steps < kLongBlockSteps || workers == 0) return 1;
  const std::size_t each = (samples + workers - 1) / workers;
  return each < 1 ? 1 : each > kLargeWeightGroup ? kLargeWeightGroup : each;
}

// Evaluates samples [first, first + count) of `batch` together, a block of steps at a time: a
// layer that keeps no state runs once over the block's rows of every sample, the others once per
// sample. Each sample goes on from its state in `kept` (one per sample of the batch) and leaves
// its state there; with `kept` empty, each starts at rest. Gives the bits of evaluate_sample on
// each. `recording` has an output sink; every sample has the same number of rows. The scratch
// comes from `shelf` as evaluate_sample's.
SimStats evaluate_samples(const Network& network, const SpikeBatch& batch, std::size_t first,
                          std::size_t count, const Recording& recording,
                          std::span<SampleState> kept, ScratchShelf* shelf);

}  // namespace kovarine::sim
