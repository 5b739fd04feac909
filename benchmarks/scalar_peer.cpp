// The simplest exact simulator: one sample at a time, one neuron at a time, each dense sum taken
// strictly left to right and each LIF update with scalar fused multiply-adds, as the rules are
// written. It is the benchmark's baseline and an independent check of the core's spikes.
//
//   scalar_peer INPUT OUTPUT [REPETITIONS | --serve]
//
// INPUT is the file that benchmarks/workloads.py writes (network and input spikes); OUTPUT
// receives the float32 outputs of the last repetition, [sample][step][output]. Each repetition
// prints one JSON line with its time (the simulation only, not the file reading) and the spike
// and synaptic-operation counts. With --serve it runs one repetition per line read from stdin
// and stops at the end of stdin, so that run.py can interleave it with the other measurements.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <format>
#include <fstream>
#include <iostream>
#include <print>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Dense {
  std::uint32_t in = 0, out = 0;
  std::vector<float> weights;  // row-major by output: weights[j * in + k]
};

struct Lif {
  float alpha = 0, alpha_syn = 0, threshold = 0;
  bool has_syn = false, subtract = true;
};

struct Layer {
  bool is_dense = true;
  Dense dense;
  Lif lif;
};

struct Input {
  std::vector<Layer> layers;
  std::uint32_t batch = 0, steps = 0, width = 0;
  std::vector<float> spikes;
};

class Reader {
 public:
  explicit Reader(const char* path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error(std::string("cannot open ") + path);
  }
  template <typename T>
  T get() {
    T value;
    bytes(&value, sizeof value);
    return value;
  }
  void floats(std::vector<float>& into, std::size_t count) {
    into.resize(count);
    bytes(into.data(), count * sizeof(float));
  }
  void bytes(void* into, std::size_t count) {
    if (!in_.read(static_cast<char*>(into), static_cast<std::streamsize>(count)))
      throw std::runtime_error("input file ends early");
  }

 private:
  std::ifstream in_;
};

// The file is little-endian and so is every machine this runs on.
Input read_input(const char* path) {
  Reader r(path);
  char magic[8];
  r.bytes(magic, sizeof magic);
  if (std::memcmp(magic, "KVRBENCH", 8) != 0) throw std::runtime_error("not a peer input file");
  Input input;
  input.layers.resize(r.get<std::uint32_t>());
  for (Layer& layer : input.layers) {
    layer.is_dense = r.get<std::uint32_t>() == 0;
    if (layer.is_dense) {
      layer.dense.in = r.get<std::uint32_t>();
      layer.dense.out = r.get<std::uint32_t>();
      r.floats(layer.dense.weights, std::size_t{layer.dense.in} * layer.dense.out);
    } else {
      layer.lif.alpha = r.get<float>();
      layer.lif.has_syn = r.get<std::uint32_t>() != 0;
      layer.lif.alpha_syn = r.get<float>();
      layer.lif.threshold = r.get<float>();
      layer.lif.subtract = r.get<std::uint32_t>() == 0;
    }
  }
  input.batch = r.get<std::uint32_t>();
  input.steps = r.get<std::uint32_t>();
  input.width = r.get<std::uint32_t>();
  r.floats(input.spikes, std::size_t{input.batch} * input.steps * input.width);
  return input;
}

struct State {
  std::vector<float> v, i;
};

struct Counts {
  std::uint64_t spikes = 0, synaptic_ops = 0;
};

std::vector<float> dense_step(const Dense& layer, const std::vector<float>& a, Counts& counts) {
  std::vector<float> result(layer.out, 0.0f);  // no bias in the benchmark models: +0.0
  std::uint64_t active = 0;
  for (float x : a) active += x > 0.5f ? 1 : 0;
  const std::size_t n = std::min<std::size_t>(a.size(), layer.in);
  for (std::size_t j = 0; j < layer.out; ++j) {
    float d = -0.0f;
    for (std::size_t k = 0; k < n; ++k) d = d + layer.weights[j * layer.in + k] * a[k];
    result[j] = d + result[j];
  }
  counts.synaptic_ops += active * layer.out;
  return result;
}

std::vector<float> lif_step(const Lif& lif, State& state, const std::vector<float>& x,
                            Counts& counts) {
  if (state.v.empty()) {
    state.v.assign(x.size(), 0.0f);
    if (lif.has_syn) state.i.assign(x.size(), 0.0f);
  }
  std::vector<float> spikes(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    float v;
    if (lif.has_syn) {
      const float i = std::fma(lif.alpha_syn, state.i[k], x[k]);
      state.i[k] = i;
      v = std::fma(lif.alpha, state.v[k], i);
    } else {
      v = std::fma(lif.alpha, state.v[k], x[k]);
    }
    const float s = v >= lif.threshold ? 1.0f : 0.0f;
    v = lif.subtract ? v - lif.threshold * s : v * (1.0f - s);
    state.v[k] = v;
    spikes[k] = s;
    counts.spikes += s > 0.5f ? 1 : 0;
  }
  return spikes;
}

Counts simulate(const Input& input, std::vector<float>& outputs) {
  Counts counts;
  outputs.clear();
  for (std::size_t s = 0; s < input.batch; ++s) {
    std::vector<State> states(input.layers.size());
    for (std::size_t t = 0; t < input.steps; ++t) {
      const float* row = input.spikes.data() + (s * input.steps + t) * input.width;
      std::vector<float> a(row, row + input.width);
      for (std::size_t p = 0; p < input.layers.size(); ++p) {
        const Layer& layer = input.layers[p];
        a = layer.is_dense ? dense_step(layer.dense, a, counts)
                           : lif_step(layer.lif, states[p], a, counts);
      }
      outputs.insert(outputs.end(), a.begin(), a.end());
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::println(stderr, "usage: scalar_peer INPUT OUTPUT [REPETITIONS | --serve]");
    return 2;
  }
  try {
    const Input input = read_input(argv[1]);
    const bool serve = argc == 4 && std::string(argv[3]) == "--serve";
    const int repetitions = argc == 4 && !serve ? std::stoi(argv[3]) : 1;
    std::vector<float> outputs;
    std::string line;
    for (int r = 0; serve ? static_cast<bool>(std::getline(std::cin, line)) : r < repetitions;
         ++r) {
      const auto start = std::chrono::steady_clock::now();
      const Counts counts = simulate(input, outputs);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::println(R"({{"seconds": {:.9f}, "total_spikes": {}, "synaptic_ops": {}}})", seconds,
                   counts.spikes, counts.synaptic_ops);
      std::fflush(stdout);
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(outputs.data()),
              static_cast<std::streamsize>(outputs.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write the outputs");
  } catch (const std::exception& e) {
    std::println(stderr, "scalar_peer: {}", e.what());
    return 1;
  }
  return 0;
}
