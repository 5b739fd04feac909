// One layer kind as the simulator runs it: a unit holds the layer's parameters and what is
// derived from them once per model (prepared weights, per-neuron constants), and makes and steps
// the state one sample keeps. The network, the memory check, recording and the transcript loop
// over units without knowing their insides; adding a kind is one unit and its reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/kernels.hpp"
#include "sim/output.hpp"
#include "sim/recording.hpp"

namespace kovarine::sim {

// (channels, height, width) of a feature map, whose vector holds it channel-major: value
// (c, y, x) at (c × height + y) × width + x.
using FeatureDims = std::array<std::uint64_t, 3>;

// The vector a layer hands on at each step.
struct LayerShape {
  std::uint64_t width = 0;
  bool spikes = false;                // every value is 0.0 or 1.0
  std::optional<FeatureDims> dims{};  // when the vector is a feature map
};

// What one sample keeps of a layer from one step to the next (membrane potentials, synaptic
// currents, the spikes a recurrent layer feeds back). Kinds without state have none.
class LayerState {
 public:
  virtual ~LayerState() = default;
  // The memory it holds, which a thread keeps between runs with its scratch.
  virtual std::size_t held_bytes() const = 0;
};

// A thread's scratch, reused by every layer of every block it evaluates.
struct BlockScratch {
  std::vector<std::uint32_t> positions;  // a dense sum's listed inputs, one list per row
  std::vector<ListedRow> listed;
  std::vector<float> sums;        // a convolution's sums, channel-last
  std::vector<float> folded;      // a pooling's windows of one output position, channel by channel
  std::vector<float> owed, u, h;  // a neuron layer's stages: the owed reset, input, potential
  std::vector<std::uint8_t> fired;  // a neuron layer's spikes, as bytes to list
  // A delayed dense layer's inputs: each step's listed, then sorted by the step they reach.
  std::vector<ListedRow> sent;
  std::vector<std::uint32_t> by_delay;
  std::vector<std::size_t> delay_starts;
};

// Rows of spikes listed as the positions of their 1.0 values, increasing: what a layer that
// gives_positions() writes, when the next layer that computes takes them (its Block::positions),
// and the input rows handed to a first layer that takes them.
struct GivenPositions {
  std::vector<std::uint32_t> room;  // `stride` per row, as scan_inputs may write past its last
  std::vector<std::span<const std::uint32_t>> rows;
  std::size_t stride = 0;

  // Room for `count` rows of `width` values.
  void make_room(std::size_t count, std::size_t width) {
    stride = width + kScanSlack;
    if (room.size() < count * stride) room.resize(count * stride);
    if (rows.size() < count) rows.resize(count);
  }
  std::uint32_t* at(std::size_t row) { return room.data() + row * stride; }
};

// One block of steps of one sample, as a layer sees it: its input rows, where its own output
// rows go, and what it adds to the sample's counts.
struct Block {
  const Kernels& kernels;
  std::size_t sample;
  std::size_t first_step;
  std::span<const std::span<const float>> in;  // one row per step of the block
  std::vector<std::vector<float>>& out;        // the layer's own rows, one per step
  std::span<const std::byte> ahead;            // memory read next: a hint to fetch it meanwhile
  BlockScratch& scratch;
  SimStats& stats;
  const Recording* recording;     // may be null
  std::size_t position;           // the layer's position in the model
  bool channel_last_in = false;   // the input rows are channel-last (see LayerUnit)
  bool channel_last_out = false;  // the output rows go channel-last
  // For a layer that takes_positions(), where the input rows are spikes: each row's positions
  // of 1.0, increasing, one list per row of `in` (whose values are then not read); empty
  // otherwise.
  std::span<const std::span<const std::uint32_t>> positions{};
  // For a layer that gives_positions(), where the next layer takes them: where each output row's
  // positions go (row r of the block as row give_first + r); null otherwise.
  GivenPositions* give = nullptr;
  std::size_t give_first = 0;
  // With `give`: nothing reads the output rows' values, only their positions and their width,
  // so the layer may leave the values unwritten.
  bool only_positions = false;

  // Where the layer's `what` goes at each step, or null when it is not recorded.
  const RowSink* recorded(Recordable what) const {
    return recording != nullptr ? recording->state(position, what) : nullptr;
  }

  bool cancelled() const { return recording != nullptr && recording->cancelled(); }
};

// Counts the operations of a layer whose one step can take long (a large map, a window of any
// size: what it costs does not follow its weights) and looks for a cancellation every
// kPollWork of them, so that Ctrl-C is answered within a fraction of a millisecond of work.
class CancelPoll {
 public:
  explicit CancelPoll(const Block& block) : block_(block) {}

  // Counts `work` more operations; true once the run is cancelled (the layer then returns at
  // once, and its rows are discarded).
  bool after(std::uint64_t work) {
    done_ += work;
    if (done_ < kPollWork) return false;
    done_ = 0;
    return block_.cancelled();
  }

 private:
  static constexpr std::uint64_t kPollWork = std::uint64_t{1} << 16;
  const Block& block_;
  std::uint64_t done_ = 0;
};

// A layer's description for the model API: its kind's type text and its fields.
struct FieldValue {
  using Value = std::variant<std::monostate, std::uint64_t, std::int64_t, double, std::string_view,
                             std::span<const float>, std::span<const std::uint16_t>,
                             std::pair<std::uint64_t, std::uint64_t>>;  // monostate: null
  std::string_view key;
  Value value;
};
struct LayerDescription {
  std::string_view kind;
  std::vector<FieldValue> fields;
};

class LayerUnit {
 public:
  virtual ~LayerUnit() = default;

  // The transcript's text for the layer ("Dense(784→128)").
  virtual std::string summary() const = 0;
  virtual LayerDescription describe() const = 0;

  // The vector handed on for a given input vector.
  virtual LayerShape output(LayerShape input) const = 0;
  // The input width this layer needs, when it fixes one: the first such layer of a model is
  // what every input row is checked against.
  virtual std::optional<std::uint64_t> input_width() const { return std::nullopt; }
  // Why the simulator cannot run this layer (a width beyond what it supports), if it cannot.
  virtual std::optional<std::string> beyond_limits(std::size_t /*position*/) const {
    return std::nullopt;
  }

  // Builds what the unit derives from its parameters for the kernels (prepared_bytes() of it),
  // once, before the first run.
  virtual void prepare() {}

  // Whether the layer hands its input rows on unchanged (and computes nothing).
  virtual bool passes_through() const { return false; }
  // Whether the layer can take its input feature map channel-last, value (c, y, x) of a
  // (C, H, W) map at (y × W + x) × C + c, and whether it can give its output so: where one layer
  // gives and the next takes, and nothing else reads the rows between them, they go channel-last
  // (Block::channel_last_in and _out), which spares the giver its reordering.
  virtual bool takes_channel_last() const { return false; }
  virtual bool gives_channel_last() const { return false; }
  // Whether the layer can take input rows of spikes as their positions (Block::positions) and
  // gives for them what it gives for their values.
  virtual bool takes_positions() const { return false; }
  // Whether the layer's output rows are spikes it can also give as their positions
  // (Block::give), at no more cost than counting them.
  virtual bool gives_positions() const { return false; }
  // A sample's state at rest, before its first step; null for a kind without state.
  virtual std::unique_ptr<LayerState> at_rest() const { return nullptr; }
  // Puts `state`, which at_rest() made, back at rest in place, keeping its memory: the samples a
  // thread evaluates one after another reuse one state per layer.
  virtual void to_rest(LayerState& /*state*/) const {}
  // Evaluates one block of steps; `state` is what at_rest() made for this sample.
  virtual void run(LayerState* state, Block& block) const = 0;
  // Whether the layer can record `what` besides its output.
  virtual bool records(Recordable) const { return false; }

  // An upper bound of the operations one step takes, for an input vector of `input`.
  virtual std::uint64_t step_cost(LayerShape input) const = 0;
  // What one sample in flight holds for this layer: its state and its output rows for a block
  // of `block` steps, and its share of the thread's scratch.
  virtual std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const = 0;
  // The thread's scratch this layer needs for a block (shared: the largest counts).
  virtual std::uint64_t scratch_bytes(LayerShape, std::uint64_t) const { return 0; }
  // What prepare() adds beside the model's own records (weights laid out for the kernels).
  virtual std::uint64_t prepared_bytes() const { return 0; }
};

}  // namespace kovarine::sim
