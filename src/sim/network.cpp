#include "sim/network.hpp"

#include <utility>
#include <variant>

#include "common/saturating.hpp"
#include "sim/evaluate.hpp"
#include "sim/units/dense_unit.hpp"
#include "sim/units/neuron_unit.hpp"
#include "sim/units/pass_through_unit.hpp"

namespace kovarine::sim {
namespace {

struct UnitOf {
  std::unique_ptr<LayerUnit> operator()(const DenseLayer& d) const {
    return std::make_unique<DenseUnit>(
        d.weights, d.bias ? std::optional<std::span<const float>>(*d.bias) : std::nullopt,
        d.in_features, d.out_features);
  }
  std::unique_ptr<LayerUnit> operator()(const LifLayer& l) const {
    return std::make_unique<NeuronUnit>(l);
  }
  std::unique_ptr<LayerUnit> operator()(const Conv2dLayer& c) const {
    return std::make_unique<PassThroughUnit>(c);
  }
  std::unique_ptr<LayerUnit> operator()(const FlattenLayer& f) const {
    return std::make_unique<PassThroughUnit>(f);
  }
};

}  // namespace

Network::Network(ResolvedModel model, const Kernels& kernels, Preparation preparation)
    : model_(std::make_unique<ResolvedModel>(std::move(model))), kernels_(&kernels) {
  units_.reserve(model_->layers.size());
  for (const ResolvedLayer& layer : model_->layers) units_.push_back(std::visit(UnitOf{}, layer));
  if (preparation == Preparation::Now) prepare();
}

Network::Network(std::vector<std::unique_ptr<LayerUnit>> units, const Kernels& kernels,
                 Preparation preparation)
    : units_(std::move(units)), kernels_(&kernels) {
  if (preparation == Preparation::Now) prepare();
}

std::vector<PassedOver> Network::passed_over() const {
  return model_ ? sim::passed_over(*model_) : std::vector<PassedOver>{};
}

Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

std::uint64_t Network::prepared_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& unit : units_) bytes = saturating_add(bytes, unit->prepared_bytes());
  return bytes;
}

void Network::prepare() {
  if (prepared_) return;
  for (const auto& unit : units_) unit->prepare();
  find_handovers();  // what a unit can take may rest on what it prepared (its weights' values)
  prepared_ = true;
}

std::vector<LayerShape> Network::shapes(std::uint64_t features) const {
  std::vector<LayerShape> shapes;
  shapes.reserve(units_.size() + 1);
  LayerShape current{features, false};
  for (const auto& unit : units_) {
    current = unit->output(current);
    shapes.push_back(current);
  }
  shapes.push_back(current);
  return shapes;
}

std::size_t Network::most_block_steps() const {
  for (const auto& unit : units_) {
    if (unit->prepared_bytes() > kCachedWeightBytes) return kLongBlockSteps;
  }
  return kBlockSteps;
}

bool Network::channel_last_after(std::size_t p, const Recording* recording) const {
  return p < channel_last_after_.size() && channel_last_after_[p] &&
         (recording == nullptr || recording->layer(p) == nullptr);
}

void Network::find_handovers() {
  channel_last_after_.assign(units_.size(), false);
  for (std::size_t p = 0; p + 1 < units_.size(); ++p) {
    channel_last_after_[p] = units_[p]->gives_channel_last() && units_[p + 1]->takes_channel_last();
  }
  positions_after_.assign(units_.size(), false);
  for (std::size_t p = 0; p < units_.size(); ++p) {
    if (!units_[p]->gives_positions()) continue;
    for (std::size_t q = p + 1; q < units_.size(); ++q) {
      if (units_[q]->passes_through()) continue;
      positions_after_[p] = units_[q]->takes_positions() && units_[q]->input_width().has_value() &&
                            units_[q]->input_width() == units_[p]->input_width();
      break;
    }
  }
}

bool Network::positions_after(std::size_t p) const {
  return p < positions_after_.size() && positions_after_[p];
}

bool Network::only_positions_after(std::size_t p, const Recording* recording) const {
  if (!positions_after(p)) return false;
  if (recording == nullptr) return true;
  for (std::size_t q = p; q == p || units_[q]->passes_through(); ++q) {
    if (recording->layer(q) != nullptr) return false;
  }
  return true;
}

std::optional<std::uint64_t> Network::input_width() const {
  for (const auto& unit : units_) {
    if (const auto width = unit->input_width()) return width;
  }
  return std::nullopt;
}

std::optional<std::string> Network::beyond_limits() const {
  for (std::size_t p = 0; p < units_.size(); ++p) {
    if (auto why = units_[p]->beyond_limits(p)) return why;
  }
  return std::nullopt;
}

std::vector<std::string> Network::summary() const {
  std::vector<std::string> texts;
  texts.reserve(units_.size());
  for (const auto& unit : units_) texts.push_back(unit->summary());
  return texts;
}

}  // namespace kovarine::sim
