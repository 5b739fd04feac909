#include "sim/evaluate.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace kovarine::sim {

// The vectors each layer hands on (one per step of a block, each keeping its size from block to
// block), the layers' scratch and the converted input rows.
struct ScratchShelf::Scratch {
  std::vector<std::vector<std::vector<float>>> outputs;
  // A group of samples' rows of a layer with state, per layer and sample (evaluate_samples).
  std::vector<std::vector<std::vector<std::vector<float>>>> apart;
  std::vector<std::span<const float>> rows;
  BlockScratch block;
  std::vector<float> converted;  // input rows that are not binary32 where they lie
  // Input rows handed over as positions (those of bool rows listed in its room).
  GivenPositions input_positions;
  GivenPositions given;  // a layer's output rows, listed for the next
  // Whether `converted` holds zeros only, as a listed batch's rows are added into it.
  bool converted_zero = true;
  // The layers' states of the samples evaluated here one after another (outside a session), put
  // back at rest for each: making them afresh took a dozen allocations per sample.
  SampleState states;

  std::size_t bytes() const {
    std::size_t total =
        block.positions.capacity() * sizeof(std::uint32_t) +
        block.by_delay.capacity() * sizeof(std::uint32_t) +
        block.delay_starts.capacity() * sizeof(std::size_t) +
        block.sent.capacity() * sizeof(ListedRow) + block.listed.capacity() * sizeof(ListedRow) +
        given.room.capacity() * sizeof(std::uint32_t) +
        given.rows.capacity() * sizeof(std::span<const std::uint32_t>) +
        converted.capacity() * sizeof(float) + rows.capacity() * sizeof(std::span<const float>) +
        input_positions.room.capacity() * sizeof(std::uint32_t) +
        input_positions.rows.capacity() * sizeof(std::span<const std::uint32_t>);
    for (const auto& layer : outputs) {
      for (const auto& row : layer) total += row.capacity() * sizeof(float);
    }
    for (const auto& state : states) {
      if (state != nullptr) total += state->held_bytes();
    }
    for (const auto& layer : apart) {
      for (const auto& sample : layer) {
        for (const auto& row : sample) total += row.capacity() * sizeof(float);
      }
    }
    return total;
  }
};

namespace {

// The vectors a layer hands on, one per step of the block.
using Rows = std::vector<std::span<const float>>;

// A thread keeps at most this much between samples: enough for the models that run many small
// samples, while an idle engine does not hold a wide model's rows.
inline constexpr std::size_t kKeptScratchBytes = 4u << 20;

// Scratch from `shelf`, back on it however the evaluation ends (a cancelled run returns early,
// an allocation may throw); without a shelf, scratch of its own.
struct Lent {
  ScratchShelf* shelf;
  std::unique_ptr<ScratchShelf::Scratch> scratch;
  explicit Lent(ScratchShelf* from)
      : shelf(from),
        scratch(from != nullptr ? from->take() : std::make_unique<ScratchShelf::Scratch>()) {}
  ~Lent() {
    if (shelf != nullptr) shelf->put(std::move(scratch));
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
};

// Each layer's state at rest in `states`, unless it holds them already.
void come_to_rest(std::span<const std::unique_ptr<LayerUnit>> units, SampleState& states) {
  if (!states.empty()) return;
  states.resize(units.size());
  for (std::size_t p = 0; p < units.size(); ++p) states[p] = units[p]->at_rest();
}

void record_rows(const Recording* recording, std::size_t position, std::size_t sample,
                 std::size_t first, const Rows& rows) {
  const RowSink* const sink = recording != nullptr ? recording->layer(position) : nullptr;
  if (sink == nullptr) return;
  for (std::size_t r = 0; r < rows.size(); ++r) sink->write(sample, first + r, rows[r]);
}

// The input rows of a block: where they lie, or converted into the scratch (a listed batch's
// events added into zeros, which clear() restores); or, where the first layer takes the positions
// of rows of spikes (a listed batch of spikes, or bools), those positions, beside rows of the
// right width that nothing reads: nothing converted and nothing to clear.
class InputRows {
 public:
  // Room for `rows` rows at a time, as wide as those of `sample`.
  InputRows(const Network& network, const SpikeBatch& batch, std::size_t sample, std::size_t rows,
            ScratchShelf::Scratch& scratch)
      : batch_(batch),
        scratch_(scratch),
        kernels_(network.kernels()),
        handed_((batch.listed_spikes() || batch.packed_bools()) && !network.units().empty() &&
                network.units().front()->takes_positions()),
        width_(batch.in_place() ? 0 : batch.row_width(sample, 0)) {
    if (handed_ && batch.packed_bools()) scratch.input_positions.make_room(rows, width_);
    scratch.converted.resize(handed_ ? width_ : rows * width_);
    if (!handed_ && batch.listed() && !scratch.converted_zero) {
      std::ranges::fill(scratch.converted, 0.0f);
      scratch.converted_zero = true;
    }
  }

  // Into the scratch's rows: `steps` rows from step `step` on of each of `samples` samples from
  // `first` on, sample after sample.
  void make(std::size_t first, std::size_t samples, std::size_t step, std::size_t steps) {
    made_ = {first, samples, step, steps};
    const std::size_t count = samples * steps;
    scratch_.rows.resize(count);
    if (handed_) {
      scratch_.input_positions.rows.resize(count);
      each_row([&](std::size_t r, std::size_t sample, std::size_t t) {
        if (batch_.packed_bools()) {
          std::uint32_t* const listed = scratch_.input_positions.at(r);
          scratch_.input_positions.rows[r] = {
              listed, kernels_.list_bytes(batch_.bools(sample, t), width_, listed)};
        } else {
          scratch_.input_positions.rows[r] = batch_.positions(sample, t);
        }
        scratch_.rows[r] = {scratch_.converted.data(), width_};
      });
      return;
    }
    if (!batch_.in_place()) scratch_.converted_zero = false;
    each_row([&](std::size_t r, std::size_t sample, std::size_t t) {
      scratch_.rows[r] = batch_.row(sample, t, scratch_.converted.data() + r * width_);
    });
  }

  // What the first layer's block takes besides the rows: their positions, if handed over.
  std::span<const std::span<const std::uint32_t>> positions() const {
    if (!handed_) return {};
    return scratch_.input_positions.rows;
  }

  // Zeroes what the last make() added into the scratch.
  void clear() const {
    if (handed_ || !batch_.listed()) return;
    each_row([&](std::size_t r, std::size_t sample, std::size_t t) {
      batch_.clear_row(sample, t, scratch_.converted.data() + r * width_);
    });
    scratch_.converted_zero = true;
  }

 private:
  struct Made {
    std::size_t first = 0, samples = 0, step = 0, steps = 1;
  };
  // visit(row, sample, step) for each row of the last make(), in order.
  template <class Visit>
  void each_row(Visit visit) const {
    const auto [first, samples, step, steps] = made_;
    std::size_t r = 0;
    for (std::size_t s = first; s < first + samples; ++s) {
      for (std::size_t t = step; t < step + steps; ++t) visit(r++, s, t);
    }
  }
  const SpikeBatch& batch_;
  ScratchShelf::Scratch& scratch_;
  const Kernels& kernels_;
  bool handed_;
  std::size_t width_;
  Made made_;
};

// Where layer p of `network` lists its `count` output rows' positions, if it gives them.
GivenPositions* given_by(const Network& network, std::size_t p, std::size_t count,
                         ScratchShelf::Scratch& scratch) {
  if (!network.positions_after(p)) return nullptr;
  scratch.given.make_room(count, *network.unit(p).input_width());
  return &scratch.given;
}

// Whether the block's rows come and go channel-last.
void set_layouts(Block& block, const Network& network, const Recording* recording) {
  const std::size_t p = block.position;
  block.channel_last_in = p > 0 && network.channel_last_after(p - 1, recording);
  block.channel_last_out = network.channel_last_after(p, recording);
}

}  // namespace

SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording, std::size_t workers, ScratchShelf* shelf,
                             SampleState* kept) {
  SampleResult result;
  const std::size_t steps = batch.row_count(sample);
  if (steps == 0) return result;
  const std::span<const std::unique_ptr<LayerUnit>> units = network.units();
  const Lent lent(shelf);
  ScratchShelf::Scratch& scratch = *lent.scratch;
  // Each layer's state for this sample: at rest, unless a session keeps it.
  SampleState& states = kept != nullptr ? *kept : scratch.states;
  if (kept == nullptr && !states.empty()) {
    for (std::size_t p = 0; p < units.size(); ++p) {
      if (states[p] != nullptr) units[p]->to_rest(*states[p]);
    }
  }
  come_to_rest(units, states);
  scratch.outputs.resize(units.size());
  const bool keep_rows = recording == nullptr || !recording->output;
  if (keep_rows) result.output.row_starts.reserve(steps + 1);
  const std::size_t block = block_steps(steps, network.most_block_steps());
  for (auto& output : scratch.outputs) output.resize(block);
  // A block's worth of input rows at a time.
  InputRows input(network, batch, sample, block, scratch);
  Rows& rows = scratch.rows;
  const auto cancelled = [recording] { return recording != nullptr && recording->cancelled(); };
  for (std::size_t first = 0; first < steps; first += block) {
    if (cancelled()) return result;
    const std::size_t count = std::min(block, steps - first);
    input.make(sample, 1, first, count);
    // The next block's inputs come from memory: the first layer that reads its input fetches
    // them while it works on this block; after the last block, the first of the sample likely
    // next.
    const std::size_t next = sample + workers;
    std::span<const std::byte> ahead =
        first + count < steps         ? batch.block_bytes(sample, first + count, count)
        : next < batch.sample_count() ? batch.block_bytes(next, 0, count)
                                      : std::span<const std::byte>{};
    // The rows' positions, for the next layer that computes: the input's, or a layer's own.
    std::span<const std::span<const std::uint32_t>> positions = input.positions();
    for (std::size_t p = 0; p < units.size(); ++p) {
      // Between layers too: a block of a deep, wide model takes long enough to be noticed.
      if (cancelled()) return result;
      const LayerUnit& unit = *units[p];
      if (!unit.passes_through()) {
        std::vector<std::vector<float>>& out = scratch.outputs[p];
        Block step{network.kernels(), sample,       first,     rows, out, ahead,
                   scratch.block,     result.stats, recording, p};
        set_layouts(step, network, recording);
        step.positions = positions;
        step.give = given_by(network, p, count, scratch);
        step.only_positions = step.give != nullptr && network.only_positions_after(p, recording);
        unit.run(states[p].get(), step);
        positions = step.give != nullptr ? std::span(scratch.given.rows).first(count)
                                         : std::span<const std::span<const std::uint32_t>>{};
        // A layer that saw the cancellation left its rows unfinished.
        if (cancelled()) return result;
        ahead = {};
        for (std::size_t r = 0; r < count; ++r) rows[r] = out[r];
      }
      record_rows(recording, p, sample, first, rows);
    }
    for (std::size_t r = 0; r < count; ++r) {
      if (keep_rows) {
        result.output.append_row(rows[r]);
      } else {
        recording->output.write(sample, first + r, rows[r]);
      }
    }
    input.clear();
  }
  return result;
}

SimStats evaluate_samples(const Network& network, const SpikeBatch& batch, std::size_t first,
                          std::size_t count, const Recording& recording,
                          std::span<SampleState> kept, ScratchShelf* shelf) {
  SimStats stats;
  const std::size_t steps = batch.row_count(first);
  if (steps == 0 || count == 0) return stats;
  const std::span<const std::unique_ptr<LayerUnit>> units = network.units();
  // Without a session, the group's states live as long as the call.
  std::vector<SampleState> own(kept.empty() ? count : 0);
  const std::span<SampleState> states = kept.empty() ? std::span(own) : kept.subspan(first, count);
  for (SampleState& state : states) come_to_rest(units, state);
  const Lent lent(shelf);
  ScratchShelf::Scratch& scratch = *lent.scratch;
  const std::size_t block = block_steps(steps, network.most_block_steps());
  // A block's worth of every sample's input rows at a time.
  InputRows input(network, batch, first, count * block, scratch);
  scratch.outputs.resize(units.size());
  scratch.apart.resize(units.size());
  Rows& rows = scratch.rows;
  const auto cancelled = [&recording] {
    return recording.cancel != nullptr && recording.cancel->load(std::memory_order_relaxed);
  };
  for (std::size_t t0 = 0; t0 < steps; t0 += block) {
    const std::size_t length = std::min(block, steps - t0);
    const std::size_t rows_in = count * length;
    // Row r of the block: step t0 + r % length of the group's sample r / length.
    const auto sample_of = [&](std::size_t r) { return first + r / length; };
    input.make(first, count, t0, length);
    // The rows' positions, for the next layer that computes: the input's, or a layer's own.
    std::span<const std::span<const std::uint32_t>> positions = input.positions();
    for (std::size_t p = 0; p < units.size(); ++p) {
      if (cancelled()) return stats;
      const LayerUnit& unit = *units[p];
      GivenPositions* const give =
          unit.passes_through() ? nullptr : given_by(network, p, rows_in, scratch);
      const bool only_positions = give != nullptr && network.only_positions_after(p, &recording);
      if (unit.passes_through()) {
        // Its output is its input: the rows (and their positions) stand.
      } else if (states[0][p] == nullptr) {
        // No state: one block of every sample's rows.
        std::vector<std::vector<float>>& out = scratch.outputs[p];
        out.resize(rows_in);
        Block step{network.kernels(), sample_of(0), t0,         rows, out, {},
                   scratch.block,     stats,        &recording, p};
        set_layouts(step, network, &recording);
        step.positions = positions;
        step.give = give;
        step.only_positions = only_positions;
        unit.run(nullptr, step);
        for (std::size_t r = 0; r < rows_in; ++r) rows[r] = out[r];
      } else {
        auto& apart = scratch.apart[p];
        apart.resize(count);
        for (std::size_t g = 0; g < count; ++g) {
          std::vector<std::vector<float>>& out = apart[g];
          out.resize(length);
          const std::span<std::span<const float>> in = std::span(rows).subspan(g * length, length);
          Block step{network.kernels(),
                     sample_of(g * length),
                     t0,
                     in,
                     out,
                     {},
                     scratch.block,
                     stats,
                     &recording,
                     p};
          set_layouts(step, network, &recording);
          if (!positions.empty()) step.positions = positions.subspan(g * length, length);
          step.give = give;
          step.give_first = g * length;
          step.only_positions = only_positions;
          unit.run(states[g][p].get(), step);
          for (std::size_t t = 0; t < length; ++t) in[t] = out[t];
        }
      }
      if (!unit.passes_through()) {
        positions = give != nullptr ? std::span(scratch.given.rows).first(rows_in)
                                    : std::span<const std::span<const std::uint32_t>>{};
      }
      if (const RowSink* const sink = recording.layer(p)) {
        for (std::size_t r = 0; r < rows_in; ++r) {
          sink->write(sample_of(r), t0 + r % length, rows[r]);
        }
      }
    }
    for (std::size_t r = 0; r < rows_in; ++r) {
      recording.output.write(sample_of(r), t0 + r % length, rows[r]);
    }
    input.clear();
  }
  return stats;
}

ScratchShelf::ScratchShelf() = default;
ScratchShelf::~ScratchShelf() = default;

std::unique_ptr<ScratchShelf::Scratch> ScratchShelf::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      std::unique_ptr<Scratch> scratch = std::move(kept_.back());
      kept_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<Scratch>();
}

void ScratchShelf::put(std::unique_ptr<Scratch> scratch) {
  if (scratch == nullptr || scratch->bytes() > kKeptScratchBytes) return;
  const std::lock_guard lock(mutex_);
  try {
    kept_.push_back(std::move(scratch));
  } catch (const std::bad_alloc&) {
    // Not kept: the next sample makes its own.
  }
}

}  // namespace kovarine::sim
