// A model as the simulator runs it: one unit per layer position, prepared once and shared read
// only by every worker. Built from a "m2-draft" artifact's resolved model or from the units a
// model document resolves to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/kernels.hpp"
#include "sim/layer_unit.hpp"
#include "sim/model.hpp"
#include "sim/passed_over.hpp"

namespace kovarine::sim {

// Whether a network prepares its units when it is made, or waits for prepare() (after a memory
// check of prepared_bytes()).
enum class Preparation { Now, Later };

class Network {
 public:
  // The units of a "m2-draft" artifact's model, which the network keeps (its units read its
  // records).
  explicit Network(ResolvedModel model, const Kernels& kernels = sim::kernels(),
                   Preparation preparation = Preparation::Now);
  explicit Network(std::vector<std::unique_ptr<LayerUnit>> units,
                   const Kernels& kernels = sim::kernels(),
                   Preparation preparation = Preparation::Now);
  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  ~Network();

  // What prepare() will hold, known before it runs (for the memory check).
  std::uint64_t prepared_bytes() const;
  // Prepares every unit (once; a run needs it).
  void prepare();

  const Kernels& kernels() const { return *kernels_; }
  std::span<const std::unique_ptr<LayerUnit>> units() const { return units_; }
  std::size_t size() const { return units_.size(); }
  const LayerUnit& unit(std::size_t position) const { return *units_[position]; }

  // Per layer position, the vector it hands on for input rows of `features` values; then one
  // more entry, the model's output (the input itself when the model has no layers).
  std::vector<LayerShape> shapes(std::uint64_t features) const;
  // The width every input row must have: the first layer that fixes one (none: no check).
  std::optional<std::uint64_t> input_width() const;
  // The first layer the simulator cannot run, and why.
  std::optional<std::string> beyond_limits() const;
  // The most steps of a sample that go through the layers together (see kLongBlockSteps).
  std::size_t most_block_steps() const;
  // Whether layer p hands its rows to layer p + 1 channel-last (see
  // LayerUnit::takes_channel_last): both can, and the rows are not recorded.
  bool channel_last_after(std::size_t p, const Recording* recording) const;
  // Whether layer p gives its output rows' positions to the next layer that computes (see
  // LayerUnit::gives_positions), which then does not look for them.
  bool positions_after(std::size_t p) const;
  // Whether, besides, nothing reads the values of layer p's output rows: no record of them, nor
  // of the rows that pass unchanged to the next layer that computes.
  bool only_positions_after(std::size_t p, const Recording* recording) const;
  // The transcript's texts, one per layer.
  std::vector<std::string> summary() const;
  // What a "m2-draft" artifact's model holds but the simulator does not run as written; none in
  // a model document, whose every layer runs.
  std::vector<PassedOver> passed_over() const;

 private:
  std::unique_ptr<ResolvedModel> model_;  // a "m2-draft" artifact's model, when built from one
  std::vector<std::unique_ptr<LayerUnit>> units_;
  const Kernels* kernels_;
  bool prepared_ = false;
  // How each layer hands its rows to the next, found once prepared (asked for every layer of
  // every block; none before): channel-last where both can, and as positions (positions_after).
  std::vector<bool> channel_last_after_, positions_after_;
  void find_handovers();
};

}  // namespace kovarine::sim
