// The simulator's inner loops, compiled once per instruction set level (x86-64 baseline, AVX2
// with FMA, AVX-512) and chosen at run time for the machine. Every variant gives the same bits:
// the loops only vectorise across neurons, never reorder a sum, and fused multiply-adds appear
// exactly where the LIF rule asks for them. One freedom is left to the hardware: a product or a
// sum of two NaNs (a NaN weight times a NaN input, a NaN sum plus a NaN product) is one of them,
// and which one depends on the operand order each variant was compiled to; every variant gives
// a NaN there, and a process always uses the same variant.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kovarine::sim {

struct LifParameters {
  float alpha;
  float alpha_syn;  // read only when i_syn is given
  float threshold;
  bool subtract;  // the reset rule: subtract the threshold, or multiply by zero
};

// The distance, in floats, between two weight columns of a dense layer (see DenseWeights) of n
// outputs: whole registers of every instruction set past n (the kernels read whole registers
// and drop the extra lanes), and an odd number of 64-byte cache lines, so that the columns of a
// tile spread over every set of the L1 cache instead of piling into a few (a power-of-two
// distance maps them all to the same sets).
constexpr std::size_t column_stride(std::size_t n) {
  const std::size_t lines = (n + 15) / 16;
  return (lines % 2 == 0 ? lines + 1 : lines) * 16;
}

// The alignment, in bytes, of a dense layer's first weight column.
inline constexpr std::size_t kColumnAlignment = 64;

// A dense layer's weights as `dense_rows` reads them: by input, so that the sums of a row run
// across the outputs in registers while each listed input adds its contiguous column.
struct DenseWeights {
  const float* columns;  // input k's weights at columns + k * stride; kColumnAlignment-aligned
  std::size_t stride;    // column_stride(outputs)
  std::size_t outputs;
  const float* bias;  // one per output, or null (+0.0)
};

// Ends every list of positions handed to `dense_rows`: above any input's position.
inline constexpr std::uint32_t kEndOfList = 0xFFFFFFFFu;

// Positions `scan_inputs` may write past the last it lists: its buffer holds n + kScanSlack.
inline constexpr std::uint64_t kScanSlack = 16;

// What `scan_inputs` found in one row of inputs.
struct Scan {
  std::size_t active = 0;  // values above 0.5
  std::size_t listed = 0;  // positions listed
  bool ones = true;        // every listed value is exactly 1.0
};

// One row of inputs to a dense layer, as `dense_rows` sums it.
struct ListedRow {
  const std::uint32_t* positions;  // the listed inputs, increasing, then kEndOfList
  std::size_t count;               // how many are listed
  bool ones;                       // every listed value is exactly 1.0
  const float* a;                  // the row's input values, by position
  float* d;                        // where its outputs go
};

// One (kernel row, output row) or (kernel column, output column) pair that an input of a
// convolution reaches, as the offsets it adds: into the channel-last sums and into the input
// channel's weights by tap.
struct ConvTap {
  std::size_t out;
  std::size_t weights;
};

// The maximum of a fold: v where v > m or v is a NaN, else m, as a select by bit masks so that
// a NaN's bits pass as they are.
inline float take_maximum(float m, float v) {
  const std::uint32_t take = 0u - static_cast<std::uint32_t>((v > m) | std::isnan(v));
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(v) & take) |
                              (std::bit_cast<std::uint32_t>(m) & ~take));
}

// How `gather_fold` combines a gathered value v with the value it updates.
enum class Fold : std::uint8_t {
  Plus,  // out = v + addend
  Sum,   // out = out + v
  Max,   // out = v where v > out or v is a NaN, else out, the bits taken as they are
};

// The instruction set level a variant is compiled for.
enum class Level : std::uint8_t { Baseline, Avx2, Avx512 };

struct Kernels {
  std::string_view name;
  Level level;
  // Over the n inputs a[0..n): counts the active ones (> 0.5) and lists, in order, the
  // positions of those that are not zero (+-0.0), or of all of them when `all` is set, in
  // `positions` (room for n + kScanSlack: entries past the listed ones may be written).
  Scan (*scan_inputs)(const float* a, std::size_t n, bool all, std::uint32_t* positions);
  // For every row and every output j: d[j] = (-0.0 + w_k[j] * a[k] + ...) + bias[j] (+0.0
  // without a bias), over the row's listed inputs k in order, where w_k is the column of input
  // k; each product and sum rounded to binary32. The rows are summed together so that a column
  // read once serves every row that lists it; each row's bits are those of summing it alone.
  // `ahead` is memory the caller reads next (the inputs of its next rows): a hint, fetched into
  // the cache meanwhile.
  void (*dense_rows)(const DenseWeights& weights, const ListedRow* rows, std::size_t count,
                     std::span<const std::byte> ahead);
  // For every row in order and every output j: d[j] = d[j] + w_k[j] * a[k] + ..., over the
  // row's listed inputs k in order, each product and sum rounded to binary32: dense_rows
  // without its start at -0.0 and its bias, onto sums already begun. Rows may share their d;
  // each adds after those before it.
  void (*dense_add_rows)(const DenseWeights& weights, const ListedRow* rows, std::size_t count);
  // For every row pair r and column pair c, and j < n: d[j] = d[j] + w[j] * value, each
  // product and sum rounded to binary32, with d = sums + r.out + c.out and w = weights + r.weights
  // + c.weights. One input of a convolution adding its kernel to the outputs it reaches, across
  // output channels (the pairs reach distinct outputs, so their order does not matter).
  void (*add_taps)(float* sums, const float* weights, std::span<const ConvTap> rows,
                   std::span<const ConvTap> columns, std::size_t n, float value);
  // For k < n: out[k] = fold(out[k], in[index[k]]), each sum rounded to binary32; every index
  // is below 2^31. A channel-last convolution's sums read back channel-major; one window
  // position of a pooling over a whole plane.
  void (*gather_fold)(float* out, const float* in, const std::uint32_t* index, std::size_t n,
                      Fold fold, float addend);
  // For k < n: out[k] = a[k] * b[k] + c[k], rounded once (out may be b or c): a neuron
  // record's fused updates.
  void (*fused_multiply_add)(float* out, const float* a, const float* b, const float* c,
                             std::size_t n);
  // One LIF step of n neurons: integrate (fma), fire (v >= threshold), reset; i_syn may be null.
  // Returns how many fired.
  std::size_t (*lif_step)(float* v_mem, float* i_syn, const float* x, float* spikes, std::size_t n,
                          const LifParameters& p);
  // Lists, in order, the positions of the bytes of bytes[0..n) that are not zero (the spikes of a
  // row of bools) in `positions` (room for n + kScanSlack); returns how many.
  std::size_t (*list_bytes)(const std::uint8_t* bytes, std::size_t n, std::uint32_t* positions);
};

// The variants this machine can run, baseline first and the best last.
std::span<const Kernels> supported_kernels();

// The variant the simulator runs, chosen once: the best one for this machine, or the one the
// environment setting KOVARINE_KERNELS names ("baseline", "avx2", "avx512") when it can run.
const Kernels& kernels();

}  // namespace kovarine::sim
