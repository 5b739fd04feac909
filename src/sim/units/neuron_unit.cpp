#include "sim/units/neuron_unit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>

#include "common/number_format.hpp"
#include "common/saturating.hpp"
#include "sim/at_level.hpp"
#include "sim/units/neuron_one_pass.hpp"
#include "sim/units/neuron_switches.hpp"

namespace kovarine::sim {
namespace {

// Each operation below rounds once to binary32 (the build never contracts a * b + c into a fused
// multiply-add behind our back); std::fma is used exactly where a fused update is asked for.

float apply(FactorOp op, float y, float k) { return op == FactorOp::Multiply ? y * k : y / k; }

bool fires(Fire fire, float h, float threshold) {
  switch (fire) {
    case Fire::Above:
      return h > threshold;
    case Fire::AtOrAbove:
      return h >= threshold;
    case Fire::Never:
      break;
  }
  return false;
}

// Spikes emitted at potential h: one, or floor(h / threshold) up to the most allowed.
float spike_count(const NeuronParameters& p, std::size_t k, float h) {
  if (p.fire == Fire::Never || !fires(p.fire, h, p.threshold[k])) return 0.0f;
  if (p.spikes == SpikeCount::Single) return 1.0f;
  const float quotient = std::floor(h / p.threshold[k]);
  const auto most = static_cast<float>(p.max_spikes);
  return quotient < most ? quotient : most;
}

// relu(y) = y where y > 0, else +0.0 (a NaN gives +0.0 too).
float relu(float y) { return y > 0.0f ? y : 0.0f; }

bool synaptic(Synapse synapse) { return synapse != Synapse::None; }

}  // namespace

// A sample's state: potentials, currents and the spikes a recurrent layer feeds back.
class NeuronUnit::State : public LayerState {
 public:
  std::vector<float> v;
  std::vector<float> i;
  std::vector<float> fed_back;   // the layer's output of the previous step
  std::vector<float> recurrent;  // this step's recurrent input (scratch)
  bool started = false;          // a "m2-draft" LIF layer sizes itself at its first step

  std::size_t held_bytes() const override {
    return (v.capacity() + i.capacity() + fed_back.capacity() + recurrent.capacity()) *
           sizeof(float);
  }
};

NeuronUnit::NeuronUnit(const LifLayer& lif) : adaptive_(true) {
  parameters_.synapse = lif.alpha_syn ? Synapse::DecayAdd : Synapse::None;
  parameters_.rounding = Rounding::Fused;
  parameters_.fire = Fire::AtOrAbove;
  parameters_.reset = lif.reset == ResetMode::Subtract ? Reset::Subtract : Reset::ZeroByProduct;
  parameters_.decay = {lif.alpha};
  if (lif.alpha_syn) parameters_.syn_decay = {*lif.alpha_syn};
  parameters_.threshold = {lif.threshold};
  classic_ = LifParameters{lif.alpha, lif.alpha_syn.value_or(0.0f), lif.threshold,
                           lif.reset == ResetMode::Subtract};
}

NeuronUnit::NeuronUnit(NeuronParameters parameters) : parameters_(std::move(parameters)) {
  const NeuronParameters& p = parameters_;
  const auto uniform = [](const Floats& values) {
    return std::ranges::all_of(values, [&](float v) {
      return std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(values.front());
    });
  };
  const bool zeros = [&] {
    for (const Floats* values : {&p.v_init, &p.i_init}) {
      if (!std::ranges::all_of(*values,
                               [](float v) { return std::bit_cast<std::uint32_t>(v) == 0; }))
        return false;
    }
    return true;
  }();
  // A member with the "m2-draft" LIF layer's switches and one value per parameter runs its loop.
  const bool classic =
      p.size > 0 && p.rounding == Rounding::Fused && p.membrane == Membrane::Multiply &&
      (p.synapse == Synapse::None || p.synapse == Synapse::DecayAdd) && p.fire == Fire::AtOrAbove &&
      p.spikes == SpikeCount::Single &&
      (p.reset == Reset::Subtract || p.reset == Reset::ZeroByProduct) &&
      p.reset_timing == ResetTiming::SameStep && p.output == NeuronOutput::Spikes &&
      p.recurrence == Recurrence::None && p.bias.empty() && p.v_min.empty() && zeros &&
      std::ranges::all_of(p.spike_scale, [](float s) { return s == 1.0f; }) &&
      (p.reset != Reset::Subtract || p.subtract == p.threshold) && uniform(p.decay) &&
      uniform(p.threshold) && (p.synapse == Synapse::None || uniform(p.syn_decay));
  // Most frameworks give one value for every neuron: the one pass then reads each once.
  uniform_ = uniform(p.syn_decay) && uniform(p.decay) && uniform(p.threshold) &&
             uniform(p.subtract) && uniform(p.v_reset);
  if (classic) {
    classic_ =
        LifParameters{p.decay.front(), p.synapse == Synapse::DecayAdd ? p.syn_decay.front() : 0.0f,
                      p.threshold.front(), p.reset == Reset::Subtract};
  }
  if (p.recurrence == Recurrence::AllToAll) {
    recurrent_sum_.emplace(p.recurrent_weights,
                           p.recurrent_bias.empty()
                               ? std::nullopt
                               : std::optional<std::span<const float>>(p.recurrent_bias),
                           p.size, p.size);
  }
}

NeuronUnit::~NeuronUnit() = default;

void NeuronUnit::prepare() {
  if (recurrent_sum_) recurrent_sum_->prepare();
}

std::string NeuronUnit::summary() const {
  const NeuronParameters& p = parameters_;
  if (adaptive_) {
    const double tau = -1.0 / std::log(static_cast<double>(p.decay.front()));
    return std::format("LIF(\u03c4={}ms)", format_fixed(tau, 0));
  }
  const char* const kind = p.output == NeuronOutput::Membrane ? "LI"
                           : p.recurrence != Recurrence::None ? "RLIF"
                                                              : "LIF";
  return std::format("{}({})", kind, p.size);
}

std::optional<std::uint64_t> NeuronUnit::input_width() const {
  if (adaptive_) return std::nullopt;
  return parameters_.size;
}

LayerShape NeuronUnit::output(LayerShape input) const {
  const NeuronParameters& p = parameters_;
  const std::uint64_t width = adaptive_ ? input.width : p.size;
  const bool zero_or_one = p.output == NeuronOutput::Spikes && p.spikes == SpikeCount::Single &&
                           std::ranges::all_of(p.spike_scale, [](float s) { return s == 1.0f; });
  // A neuron per value: a feature map stays one.
  return {width, zero_or_one, width == input.width ? input.dims : std::nullopt};
}

bool NeuronUnit::gives_positions() const {
  // The layers the stages run, of a fixed width, whose outputs are 0.0 or 1.0.
  return !classic_ && !adaptive_ && parameters_.recurrence == Recurrence::None &&
         output({parameters_.size}).spikes;
}

bool NeuronUnit::records(Recordable what) const {
  return what == Recordable::Membrane || synaptic(parameters_.synapse);
}

std::unique_ptr<LayerState> NeuronUnit::at_rest() const {
  auto state = std::make_unique<State>();
  to_rest(*state);
  return state;
}

void NeuronUnit::to_rest(LayerState& state) const {
  State& s = static_cast<State&>(state);
  const NeuronParameters& p = parameters_;
  s.started = !adaptive_;
  if (adaptive_) return;  // sized at its first step
  s.v.assign(p.v_init.begin(), p.v_init.end());
  if (synaptic(p.synapse)) s.i.assign(p.i_init.begin(), p.i_init.end());
  if (p.recurrence != Recurrence::None) {
    s.fed_back.assign(p.size, 0.0f);
    s.recurrent.assign(p.size, 0.0f);
  }
}

void NeuronUnit::run(LayerState* state, Block& block) const {
  State& s = static_cast<State&>(*state);
  if (classic_) {
    run_classic(s, block);
  } else if (parameters_.recurrence == Recurrence::None) {
    run_stages(s, block);
  } else {
    run_general(s, block);
  }
}

void NeuronUnit::run_classic(State& s, Block& block) const {
  const RowSink* const membrane = block.recorded(Recordable::Membrane);
  const RowSink* const current = block.recorded(Recordable::Current);
  const bool with_current = parameters_.synapse == Synapse::DecayAdd;
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> x = block.in[r];
    if (!s.started) {
      // A "m2-draft" LIF layer is as wide as the vector it first receives.
      s.v.assign(x.size(), 0.0f);
      if (with_current) s.i.assign(x.size(), 0.0f);
      s.started = true;
    }
    std::size_t m = std::min(x.size(), s.v.size());
    if (with_current) m = std::min(m, s.i.size());
    std::vector<float>& out = block.out[r];
    out.resize(m);
    block.stats.total_spikes += block.kernels.lif_step(
        s.v.data(), with_current ? s.i.data() : nullptr, x.data(), out.data(), m, *classic_);
    const std::size_t step = block.first_step + r;
    if (membrane != nullptr) membrane->write(block.sample, step, s.v);
    if (current != nullptr) current->write(block.sample, step, s.i);
  }
}

void NeuronUnit::run_general(State& s, Block& block) const {
  const NeuronParameters& p = parameters_;
  const RowSink* const membrane = block.recorded(Recordable::Membrane);
  const RowSink* const current = block.recorded(Recordable::Current);
  const std::size_t n = p.size;
  const bool recurrent = p.recurrence != Recurrence::None;
  const bool fused = p.rounding == Rounding::Fused;
  const bool pending = p.reset_timing != ResetTiming::SameStep;
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> x = block.in[r];
    std::vector<float>& out = block.out[r];
    out.resize(n);
    if (p.recurrence == Recurrence::AllToAll) {
      // The previous step's output, summed as a dense layer sums its input.
      const std::span<const float> fed(s.fed_back);
      std::vector<float>* const into = &s.recurrent;
      block.stats.synaptic_ops += recurrent_sum_->sum_rows(std::span(&fed, 1), std::span(into, 1),
                                                           block.kernels, block.scratch, {});
    } else if (p.recurrence == Recurrence::OneToOne) {
      for (std::size_t k = 0; k < n; ++k) {
        s.recurrent[k] = p.recurrent_weights[k] * s.fed_back[k];
        block.stats.synaptic_ops += s.fed_back[k] > 0.5f ? 1 : 0;
      }
    }
    const std::size_t m = std::min(x.size(), n);
    std::uint64_t emitted = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const float rec = recurrent ? s.recurrent[k] : 0.0f;
      const bool rec_with_input = recurrent && p.recurrent_into == RecurrentInto::WithInput;
      const bool rec_after_input = recurrent && p.recurrent_into == RecurrentInto::AfterInput;
      float input = x[k];
      if (rec_with_input) input = input + rec;
      float stored = s.v[k];
      // The reset still pending from the previous step: set while the stored potential is over
      // the threshold.
      const float owed =
          pending && fires(p.fire == Fire::Never ? Fire::Above : p.fire, stored, p.threshold[k])
              ? 1.0f
              : 0.0f;
      if (pending && p.reset == Reset::ZeroStored) stored = (1.0f - owed) * stored;
      // The synapse: the input u the membrane integrates.
      float u = input;
      float carried = 0.0f;  // add_use_euler: the current before its decay
      switch (p.synapse) {
        case Synapse::None:
          break;
        case Synapse::DecayAdd: {
          float i =
              fused ? std::fma(p.syn_decay[k], s.i[k], input) : p.syn_decay[k] * s.i[k] + input;
          if (rec_after_input) i = i + rec;
          s.i[k] = i;
          u = i;
          break;
        }
        case Synapse::AddDecay: {
          float t = s.i[k] + input;
          if (rec_after_input) t = t + rec;
          s.i[k] = p.syn_decay[k] * t;
          u = s.i[k];
          break;
        }
        case Synapse::AddUseEuler: {
          carried = s.i[k] + input;
          if (rec_after_input) carried = carried + rec;
          u = carried;
          break;
        }
      }
      // Without a synapse, a recurrent input that follows the feed-forward one joins the
      // membrane after its own input.
      const bool rec_in_membrane = rec_after_input && p.synapse == Synapse::None;
      float h = 0.0f;
      switch (p.membrane) {
        case Membrane::Multiply:
          h = fused ? std::fma(p.decay[k], stored, u) : p.decay[k] * stored + u;
          if (rec_in_membrane) h = h + rec;
          break;
        case Membrane::MultiplyGain:
          if (rec_in_membrane) u = u + rec;
          h = p.decay[k] * stored + p.gain[k] * u;
          break;
        case Membrane::EulerLeak:
          if (rec_in_membrane) u = u + rec;
          h = stored + p.factor[k] * ((p.v_rest[k] - stored) + u);
          break;
        case Membrane::EulerInput:
          if (rec_in_membrane) u = u + rec;
          h = stored + p.factor[k] * ((u + p.v_rest[k]) - stored);
          break;
        case Membrane::EulerDecayInput:
          if (rec_in_membrane) u = u + rec;
          h = stored + apply(p.factor_op, u - (stored - p.v_rest[k]), p.factor[k]);
          break;
        case Membrane::EulerDecayState:
          if (rec_in_membrane) u = u + rec;
          h = (stored - apply(p.factor_op, stored - p.v_rest[k], p.factor[k])) + u;
          break;
      }
      if (!p.bias.empty()) h = h + p.bias[k];
      if (pending && p.reset == Reset::Subtract) h = h - owed * p.subtract[k];
      if (pending && p.reset == Reset::ZeroIntegrated) h = h - h * owed;
      const float spikes = spike_count(p, k, h);
      float v = h;
      if (p.reset_timing == ResetTiming::SameStep) {
        switch (p.reset) {
          case Reset::ToValue:
            v = spikes > 0.0f ? p.v_reset[k] : h;
            break;
          case Reset::Subtract:
            v = h - spikes * p.subtract[k];
            break;
          case Reset::ZeroByProduct:
            v = h * (1.0f - spikes);
            break;
          default:
            break;
        }
      } else if (p.reset_timing == ResetTiming::Checked) {
        const float difference = spikes - owed;  // -1, 0 or 1
        v = p.reset == Reset::Subtract ? h - difference * p.subtract[k] : h - difference * h;
      }
      if (!p.v_min.empty()) v = relu(v - p.v_min[k]) + p.v_min[k];
      if (p.synapse == Synapse::AddUseEuler) s.i[k] = carried + p.syn_factor[k] * carried;
      s.v[k] = v;
      const float value = p.output == NeuronOutput::Membrane ? h
                          : p.spike_scale.empty()            ? spikes
                                                             : spikes * p.spike_scale[k];
      out[k] = value;
      emitted += static_cast<std::uint64_t>(spikes);
    }
    block.stats.total_spikes += emitted;
    if (recurrent) std::copy_n(out.begin(), n, s.fed_back.begin());
    const std::size_t step = block.first_step + r;
    if (membrane != nullptr) membrane->write(block.sample, step, s.v);
    if (current != nullptr) current->write(block.sample, step, s.i);
  }
}

inline void NeuronUnit::stages(State& s, Block& block) const {
  const NeuronParameters& p = parameters_;
  const RowSink* const membrane = block.recorded(Recordable::Membrane);
  const RowSink* const current = block.recorded(Recordable::Current);
  const std::size_t n = p.size;
  const bool fused = p.rounding == Rounding::Fused;
  const bool pending = p.reset_timing != ResetTiming::SameStep;
  BlockScratch& scratch = block.scratch;
  if (scratch.u.size() < n) {
    scratch.owed.resize(n);
    scratch.u.resize(n);
    scratch.h.resize(n);
  }
  float* __restrict const owed = scratch.owed.data();
  float* __restrict const carried = scratch.u.data();
  float* __restrict const h = scratch.h.data();
  float* __restrict const v = s.v.data();
  float* __restrict const i = s.i.data();
  const float* __restrict const threshold = p.threshold.data();
  const std::optional<OnePass> one_pass = one_pass_of(p, uniform_, block.kernels.level);
  // Where only the spikes' positions are read, the one pass writes them as bytes to list.
  const bool as_bytes = one_pass && block.give != nullptr && block.only_positions;
  if (as_bytes && scratch.fired.size() < n) scratch.fired.resize(n);
  std::uint8_t* __restrict const fired = scratch.fired.data();
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> row = block.in[r];
    std::vector<float>& out = block.out[r];
    out.resize(n);
    const std::size_t m = std::min(row.size(), n);
    const float* __restrict const x = row.data();
    float* __restrict const n_out = out.data();
    if (as_bytes) {
      one_pass_step(*one_pass, p, x, i, v, fired, m);
    } else if (one_pass) {
      one_pass_step(*one_pass, p, x, i, v, n_out, m);
    } else {
      // What the previous step owes, from the stored potential.
      if (pending) {
        const Fire fire = p.fire == Fire::Never ? Fire::Above : p.fire;
        if (fire == Fire::Above) {
          for (std::size_t k = 0; k < m; ++k) owed[k] = v[k] > threshold[k] ? 1.0f : 0.0f;
        } else {
          for (std::size_t k = 0; k < m; ++k) owed[k] = v[k] >= threshold[k] ? 1.0f : 0.0f;
        }
        if (p.reset == Reset::ZeroStored) {
          for (std::size_t k = 0; k < m; ++k) v[k] = (1.0f - owed[k]) * v[k];
        }
      }
      // The synapse: the input u the membrane integrates.
      const float* u = x;  // may be the current, which the synapse stage has just written
      const float* __restrict const a = p.syn_decay.data();
      switch (p.synapse) {
        case Synapse::None:
          break;
        case Synapse::DecayAdd:
          if (fused) {
            block.kernels.fused_multiply_add(i, a, i, x, m);
          } else {
            for (std::size_t k = 0; k < m; ++k) i[k] = a[k] * i[k] + x[k];
          }
          u = i;
          break;
        case Synapse::AddDecay:
          for (std::size_t k = 0; k < m; ++k) i[k] = a[k] * (i[k] + x[k]);
          u = i;
          break;
        case Synapse::AddUseEuler:
          for (std::size_t k = 0; k < m; ++k) carried[k] = i[k] + x[k];
          u = carried;
          break;
      }
      // The membrane, giving h.
      const float* __restrict const d = p.decay.data();
      const float* __restrict const f = p.factor.data();
      const float* __restrict const rest = p.v_rest.data();
      switch (p.membrane) {
        case Membrane::Multiply:
          if (fused) {
            block.kernels.fused_multiply_add(h, d, v, u, m);
          } else {
            for (std::size_t k = 0; k < m; ++k) h[k] = d[k] * v[k] + u[k];
          }
          break;
        case Membrane::MultiplyGain: {
          const float* __restrict const g = p.gain.data();
          for (std::size_t k = 0; k < m; ++k) h[k] = d[k] * v[k] + g[k] * u[k];
          break;
        }
        case Membrane::EulerLeak:
          for (std::size_t k = 0; k < m; ++k) h[k] = v[k] + f[k] * ((rest[k] - v[k]) + u[k]);
          break;
        case Membrane::EulerInput:
          for (std::size_t k = 0; k < m; ++k) h[k] = v[k] + f[k] * ((u[k] + rest[k]) - v[k]);
          break;
        case Membrane::EulerDecayInput:
          if (p.factor_op == FactorOp::Multiply) {
            for (std::size_t k = 0; k < m; ++k) h[k] = v[k] + (u[k] - (v[k] - rest[k])) * f[k];
          } else {
            for (std::size_t k = 0; k < m; ++k) h[k] = v[k] + (u[k] - (v[k] - rest[k])) / f[k];
          }
          break;
        case Membrane::EulerDecayState:
          if (p.factor_op == FactorOp::Multiply) {
            for (std::size_t k = 0; k < m; ++k) h[k] = (v[k] - (v[k] - rest[k]) * f[k]) + u[k];
          } else {
            for (std::size_t k = 0; k < m; ++k) h[k] = (v[k] - (v[k] - rest[k]) / f[k]) + u[k];
          }
          break;
      }
      if (!p.bias.empty()) {
        for (std::size_t k = 0; k < m; ++k) h[k] = h[k] + p.bias[k];
      }
      if (pending && p.reset == Reset::Subtract) {
        for (std::size_t k = 0; k < m; ++k) h[k] = h[k] - owed[k] * p.subtract[k];
      }
      if (pending && p.reset == Reset::ZeroIntegrated) {
        for (std::size_t k = 0; k < m; ++k) h[k] = h[k] - h[k] * owed[k];
      }
      // Fire: the spikes of each neuron, in its output for now.
      if (p.fire == Fire::Never) {
        std::fill_n(n_out, m, 0.0f);
      } else if (p.spikes == SpikeCount::Count) {
        for (std::size_t k = 0; k < m; ++k) n_out[k] = spike_count(p, k, h[k]);
      } else if (p.fire == Fire::Above) {
        for (std::size_t k = 0; k < m; ++k) n_out[k] = h[k] > threshold[k] ? 1.0f : 0.0f;
      } else {
        for (std::size_t k = 0; k < m; ++k) n_out[k] = h[k] >= threshold[k] ? 1.0f : 0.0f;
      }
      // Reset, giving the stored potential.
      const float* __restrict const q = p.subtract.data();
      if (p.reset_timing == ResetTiming::SameStep) {
        switch (p.reset) {
          case Reset::ToValue:
            for (std::size_t k = 0; k < m; ++k) v[k] = n_out[k] > 0.0f ? p.v_reset[k] : h[k];
            break;
          case Reset::Subtract:
            for (std::size_t k = 0; k < m; ++k) v[k] = h[k] - n_out[k] * q[k];
            break;
          case Reset::ZeroByProduct:
            for (std::size_t k = 0; k < m; ++k) v[k] = h[k] * (1.0f - n_out[k]);
            break;
          default:
            std::copy_n(h, m, v);
            break;
        }
      } else if (p.reset_timing == ResetTiming::Checked) {
        // e = n − o is −1, 0 or 1.
        if (p.reset == Reset::Subtract) {
          for (std::size_t k = 0; k < m; ++k) v[k] = h[k] - (n_out[k] - owed[k]) * q[k];
        } else {
          for (std::size_t k = 0; k < m; ++k) v[k] = h[k] - (n_out[k] - owed[k]) * h[k];
        }
      } else {
        std::copy_n(h, m, v);
      }
      if (!p.v_min.empty()) {
        for (std::size_t k = 0; k < m; ++k) v[k] = relu(v[k] - p.v_min[k]) + p.v_min[k];
      }
    }
    std::uint64_t emitted = 0;
    if (as_bytes) {
      const std::size_t row = block.give_first + r;
      std::uint32_t* const listed = block.give->at(row);
      const std::size_t count = block.kernels.list_bytes(fired, m, listed);
      block.give->rows[row] = {listed, count};
      emitted = count;
    } else if (block.give != nullptr) {
      // Listed for the next layer as it would list them, and counted (gives_positions: every
      // output is 0.0 or 1.0).
      const std::size_t row = block.give_first + r;
      std::uint32_t* const listed = block.give->at(row);
      const Scan scan = block.kernels.scan_inputs(n_out, m, false, listed);
      block.give->rows[row] = {listed, scan.listed};
      emitted = scan.active;
    } else if (p.spikes == SpikeCount::Count) {
      for (std::size_t k = 0; k < m; ++k) emitted += static_cast<std::uint64_t>(n_out[k]);
    } else {
      // Each 0.0 or 1.0, whose bit 23 (the exponent's lowest) is the spike: counted in 32-bit
      // lanes, where converting each to a 64-bit integer took a twentieth of W1's run.
      std::uint32_t fired = 0;  // a layer has at most kMaxNeurons
      for (std::size_t k = 0; k < m; ++k) fired += std::bit_cast<std::uint32_t>(n_out[k]) >> 23 & 1;
      emitted = fired;
    }
    // Output: the spikes, scaled, or the potential.
    if (p.output == NeuronOutput::Membrane) {
      std::copy_n(h, m, n_out);
    } else if (!p.spike_scale.empty()) {
      for (std::size_t k = 0; k < m; ++k) n_out[k] = n_out[k] * p.spike_scale[k];
    }
    if (p.synapse == Synapse::AddUseEuler) {
      const float* __restrict const ks = p.syn_factor.data();
      for (std::size_t k = 0; k < m; ++k) i[k] = carried[k] + ks[k] * carried[k];
    }
    block.stats.total_spikes += emitted;
    const std::size_t step = block.first_step + r;
    if (membrane != nullptr) membrane->write(block.sample, step, s.v);
    if (current != nullptr) current->write(block.sample, step, s.i);
  }
}

void NeuronUnit::run_stages(State& s, Block& block) const {
  at_level(block.kernels.level, [&] [[gnu::always_inline]] { stages(s, block); });
}

LayerDescription NeuronUnit::describe() const {
  const NeuronParameters& p = parameters_;
  if (adaptive_) {
    return {"lif",
            {{"alpha", static_cast<double>(p.decay.front())},
             {"alpha_syn",
              p.syn_decay.empty() ? FieldValue::Value() : static_cast<double>(p.syn_decay.front())},
             {"threshold", static_cast<double>(p.threshold.front())},
             {"reset", p.reset == Reset::Subtract ? "subtract" : "zero"}}};
  }
  const auto values = [](const Floats& array) {
    return array.empty() ? FieldValue::Value() : FieldValue::Value(std::span<const float>(array));
  };
  return {"neuron",
          {{"size", p.size},
           {SwitchTexts<Synapse>::key, switch_text(p.synapse)},
           {SwitchTexts<Membrane>::key, switch_text(p.membrane)},
           {SwitchTexts<Rounding>::key, switch_text(p.rounding)},
           {SwitchTexts<FactorOp>::key, switch_text(p.factor_op)},
           {SwitchTexts<Fire>::key, switch_text(p.fire)},
           {SwitchTexts<SpikeCount>::key, switch_text(p.spikes)},
           {"max_spikes", p.max_spikes},
           {SwitchTexts<Reset>::key, switch_text(p.reset)},
           {SwitchTexts<ResetTiming>::key, switch_text(p.reset_timing)},
           {SwitchTexts<NeuronOutput>::key, switch_text(p.output)},
           {SwitchTexts<Recurrence>::key, switch_text(p.recurrence)},
           {SwitchTexts<RecurrentInto>::key, switch_text(p.recurrent_into)},
           {"decay", values(p.decay)},
           {"gain", values(p.gain)},
           {"factor", values(p.factor)},
           {"v_rest", values(p.v_rest)},
           {"syn_decay", values(p.syn_decay)},
           {"syn_factor", values(p.syn_factor)},
           {"threshold", values(p.threshold)},
           {"v_reset", values(p.v_reset)},
           {"subtract", values(p.subtract)},
           {"bias", values(p.bias)},
           {"v_min", values(p.v_min)},
           {"spike_scale", values(p.spike_scale)},
           {"v_init", values(p.v_init)},
           {"i_init", values(p.i_init)},
           {"recurrent_weights", values(p.recurrent_weights)},
           {"recurrent_bias", values(p.recurrent_bias)}}};
}

std::uint64_t NeuronUnit::step_cost(LayerShape input) const {
  const std::uint64_t width = adaptive_ ? input.width : parameters_.size;
  const std::uint64_t recurrent =
      parameters_.recurrence == Recurrence::AllToAll ? saturating_mul(width, width) : 0;
  return saturating_add(saturating_mul(width, 8), recurrent);
}

std::uint64_t NeuronUnit::sample_bytes(LayerShape input, std::uint64_t block) const {
  const NeuronParameters& p = parameters_;
  const std::uint64_t width = adaptive_ ? input.width : p.size;
  std::uint64_t states = 1 + (synaptic(p.synapse) ? 1 : 0);
  if (p.recurrence != Recurrence::None) states += 2;
  return saturating_product({saturating_add(states, block), width, sizeof(float)});
}

std::uint64_t NeuronUnit::scratch_bytes(LayerShape input, std::uint64_t block) const {
  if (recurrent_sum_) return recurrent_sum_->scratch_bytes(input, 1);
  // The stages of a layer without recurrence: three values and a byte per neuron; and where it
  // gives them, its rows' positions.
  if (classic_ || parameters_.recurrence != Recurrence::None) return 0;
  const std::uint64_t stages = saturating_product({3 * sizeof(float) + 1, parameters_.size});
  if (!gives_positions()) return stages;
  return saturating_add(
      stages, saturating_product(
                  {block, saturating_add(parameters_.size, kScanSlack), sizeof(std::uint32_t)}));
}

std::uint64_t NeuronUnit::prepared_bytes() const {
  return recurrent_sum_ ? recurrent_sum_->prepared_bytes() : 0;
}

}  // namespace kovarine::sim
