#include "sim/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kovarine::sim {
namespace {

// The bodies, inlined into one function per instruction set level below.

// The scan lists positions without branching on the data (spike inputs are random, and a
// mispredicted branch per input costs more than the rest of the scan). Every variant writes up
// to kScanSlack entries past the last one it lists: `positions` has room for n + kScanSlack.

// Unordered != 0 (a NaN is not zero), and != 1 (nor one).
[[gnu::always_inline]] inline Scan scan_tail(const float* a, std::size_t k, std::size_t n, bool all,
                                             std::uint32_t* positions, Scan scan) {
  bool other = false;  // a listed value other than 1.0
  for (; k < n; ++k) {
    positions[scan.listed] = static_cast<std::uint32_t>(k);
    const bool listed = all || a[k] != 0.0f;
    other |= listed && a[k] != 1.0f;
    scan.listed += listed ? 1 : 0;
  }
  scan.ones = scan.ones && !other;
  return scan;
}

// Ordered > 0.5: a NaN is not active.
[[gnu::always_inline]] inline std::size_t count_active(const float* a, std::size_t n) {
  std::size_t active = 0;
  for (std::size_t k = 0; k < n; ++k) active += a[k] > 0.5f ? 1 : 0;
  return active;
}

// The active inputs once the positions are listed. Spikes (every listed value 1.0, every other
// one zero) need no second look: the listed ones are the active ones.
[[gnu::always_inline]] inline Scan with_active(const float* a, std::size_t n, bool all, Scan scan) {
  scan.active = !all && scan.ones ? scan.listed : count_active(a, n);
  return scan;
}

Scan scan_inputs_baseline(const float* a, std::size_t n, bool all, std::uint32_t* positions) {
  return with_active(a, n, all, scan_tail(a, 0, n, all, positions, Scan{}));
}

#if defined(__x86_64__)
// For each 8-bit mask, the positions of its set bits, packed to the front.
constexpr auto kPackedPositions = [] {
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned filled = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) table[mask][filled++] = bit;
    }
  }
  return table;
}();

[[gnu::target("arch=x86-64-v3")]] Scan scan_inputs_avx2(const float* a, std::size_t n, bool all,
                                                        std::uint32_t* positions) {
  Scan scan;
  unsigned other = 0;
  std::size_t k = 0;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  // Four registers at a time, as in the AVX-512 scan below.
  for (; k + 32 <= n; k += 32) {
    unsigned mask[4];
    for (int j = 0; j < 4; ++j) {
      const __m256 x = _mm256_loadu_ps(a + k + 8 * j);
      mask[j] =
          all ? 0xFFu
              : static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, zero, _CMP_NEQ_UQ)));
      other |=
          mask[j] & static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, one, _CMP_NEQ_UQ)));
    }
    std::size_t at = scan.listed;
    for (int j = 0; j < 4; ++j) {
      const __m256i packed = _mm256_add_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackedPositions[mask[j]].data())),
          _mm256_set1_epi32(static_cast<int>(k + 8 * j)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + at), packed);
      at += static_cast<std::size_t>(std::popcount(mask[j]));
    }
    scan.listed = at;
  }
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(a + k);
    const unsigned mask =
        all ? 0xFFu
            : static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, zero, _CMP_NEQ_UQ)));
    other |= mask & static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, one, _CMP_NEQ_UQ)));
    const __m256i packed = _mm256_add_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackedPositions[mask].data())),
        _mm256_set1_epi32(static_cast<int>(k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + scan.listed), packed);
    scan.listed += static_cast<std::size_t>(std::popcount(mask));
  }
  scan.ones = other == 0;
  return with_active(a, n, all, scan_tail(a, k, n, all, positions, scan));
}

[[gnu::target("arch=x86-64-v4")]] Scan scan_inputs_avx512(const float* a, std::size_t n, bool all,
                                                          std::uint32_t* positions) {
  Scan scan;
  unsigned other = 0;
  std::size_t k = 0;
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i sixteen = _mm512_set1_epi32(16);
  // Four registers at a time, each listed where the counts before it end: the count of one no
  // longer waits for the one before (one register at a time, W1 at 2 % took 1.03 times as long,
  // from events and from the dense array).
  for (; k + 64 <= n; k += 64) {
    __mmask16 mask[4];
    unsigned count[4];
    for (int j = 0; j < 4; ++j) {
      const __m512 x = _mm512_loadu_ps(a + k + 16 * j);
      mask[j] = all ? __mmask16{0xFFFF} : _mm512_cmp_ps_mask(x, zero, _CMP_NEQ_UQ);
      other |= _mm512_mask_cmp_ps_mask(mask[j], x, one, _CMP_NEQ_UQ);
      count[j] = static_cast<unsigned>(std::popcount(static_cast<unsigned>(mask[j])));
    }
    std::size_t at = scan.listed;
    for (int j = 0; j < 4; ++j) {
      _mm512_storeu_si512(positions + at, _mm512_maskz_compress_epi32(mask[j], index));
      at += count[j];
      index = _mm512_add_epi32(index, sixteen);
    }
    scan.listed = at;
  }
  for (; k + 16 <= n; k += 16) {
    const __m512 x = _mm512_loadu_ps(a + k);
    const __mmask16 mask = all ? __mmask16{0xFFFF} : _mm512_cmp_ps_mask(x, zero, _CMP_NEQ_UQ);
    other |= _mm512_mask_cmp_ps_mask(mask, x, one, _CMP_NEQ_UQ);
    _mm512_storeu_si512(positions + scan.listed, _mm512_maskz_compress_epi32(mask, index));
    scan.listed += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
    index = _mm512_add_epi32(index, sixteen);
  }
  scan.ones = other == 0;
  return with_active(a, n, all, scan_tail(a, k, n, all, positions, scan));
}
#endif

// The positions from k on of a row of bytes that are not zero (bool inputs: each a spike), in
// order, after the `listed` ones before them.
[[gnu::always_inline]] inline std::size_t list_bytes_tail(const std::uint8_t* bytes, std::size_t k,
                                                          std::size_t n, std::uint32_t* positions,
                                                          std::size_t listed) {
  for (; k < n; ++k) {
    positions[listed] = static_cast<std::uint32_t>(k);
    listed += bytes[k] != 0 ? 1 : 0;
  }
  return listed;
}

std::size_t list_bytes_baseline(const std::uint8_t* bytes, std::size_t n,
                                std::uint32_t* positions) {
  return list_bytes_tail(bytes, 0, n, positions, 0);
}

#if defined(__x86_64__)
// As the scans above: a register's bytes in four pieces, each listed where the counts before it
// end, without a branch (a visit per set bit mispredicted its loop's end at every register).
[[gnu::target("arch=x86-64-v3")]] std::size_t list_bytes_avx2(const std::uint8_t* bytes,
                                                              std::size_t n,
                                                              std::uint32_t* positions) {
  std::size_t listed = 0;
  std::size_t k = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; k + 32 <= n; k += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + k));
    const auto set = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, zero)));
    for (int j = 0; j < 4; ++j) {
      const unsigned mask = set >> (8 * j) & 0xFFu;
      const __m256i packed = _mm256_add_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackedPositions[mask].data())),
          _mm256_set1_epi32(static_cast<int>(k + 8 * j)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + listed), packed);
      listed += static_cast<std::size_t>(std::popcount(mask));
    }
  }
  return list_bytes_tail(bytes, k, n, positions, listed);
}

[[gnu::target("arch=x86-64-v4")]] std::size_t list_bytes_avx512(const std::uint8_t* bytes,
                                                                std::size_t n,
                                                                std::uint32_t* positions) {
  std::size_t listed = 0;
  std::size_t k = 0;
  const __m512i sixteen = _mm512_set1_epi32(16);
  for (; k < n; k += 64) {
    // The last, partial register reads only the row's own bytes.
    const std::size_t left = n - k;
    const __mmask64 within = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i x = _mm512_maskz_loadu_epi8(within, bytes + k);
    const std::uint64_t set = _mm512_test_epi8_mask(x, x);
    __m512i index =
        _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<int>(k)));
    for (int j = 0; j < 4; ++j) {
      const auto mask = static_cast<__mmask16>(set >> (16 * j));
      _mm512_storeu_si512(positions + listed, _mm512_maskz_compress_epi32(mask, index));
      listed += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
      index = _mm512_add_epi32(index, sixteen);
    }
  }
  return listed;
}
#endif

// `Lanes` floats: one register of the instruction set level that the body is compiled for.
template <int Lanes>
struct RegisterOf;
template <>
struct RegisterOf<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct RegisterOf<8> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct RegisterOf<16> {
  typedef float type __attribute__((vector_size(64)));
};
template <int Lanes>
using Register = typename RegisterOf<Lanes>::type;

// load() and store() are always inlined into functions compiled for the matching instruction
// set, so no register ever crosses a call: the warning about the calling convention of wide
// vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int Lanes>
[[gnu::always_inline]] inline Register<Lanes> load(const float* p) {
  Register<Lanes> r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

template <int Lanes>
[[gnu::always_inline]] inline void store(float* p, const Register<Lanes>& r) {
  std::memcpy(p, &r, sizeof r);
}

// A register of the first `lanes` (1 to Lanes) floats at p, the other lanes zero, and the store
// of those lanes alone: nothing past them is read or written (masked where the instruction set
// has masks). Like fused() below, they take references and are inlined into their callers.
inline void load_first(const float* p, std::size_t lanes, Register<4>& r) {
  r = Register<4>{};
  for (std::size_t k = 0; k < lanes; ++k) r[k] = p[k];
}
inline void store_first(float* p, std::size_t lanes, const Register<4>& r) {
  for (std::size_t k = 0; k < lanes; ++k) p[k] = r[k];
}
#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v3")]] inline __m256i first_lanes(std::size_t lanes) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
[[gnu::target("arch=x86-64-v3")]] inline void load_first(const float* p, std::size_t lanes,
                                                         Register<8>& r) {
  r = _mm256_maskload_ps(p, first_lanes(lanes));
}
[[gnu::target("arch=x86-64-v3")]] inline void store_first(float* p, std::size_t lanes,
                                                          const Register<8>& r) {
  _mm256_maskstore_ps(p, first_lanes(lanes), r);
}
[[gnu::target("arch=x86-64-v4")]] inline void load_first(const float* p, std::size_t lanes,
                                                         Register<16>& r) {
  r = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << lanes) - 1), p);
}
[[gnu::target("arch=x86-64-v4")]] inline void store_first(float* p, std::size_t lanes,
                                                          const Register<16>& r) {
  _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << lanes) - 1), r);
}
#endif

// The running sums of one row for kRegisters × Lanes outputs stay in registers while the row's
// listed columns below `end` are added to them, in input order, from `positions` on (whose
// first entry is below `end`); returns where it stopped. An input of exactly 1.0 adds its
// weights as they are (w * 1.0 is w); when every listed input of the row is 1.0 (spikes) the
// loop has no multiply.
template <int Lanes, int kRegisters, bool kOnes>
[[gnu::always_inline]] inline const std::uint32_t* accumulate_tile(float* d,
                                                                   const std::uint32_t* positions,
                                                                   std::size_t end, const float* a,
                                                                   const float* by_input,
                                                                   std::size_t stride) {
  using R = Register<Lanes>;
  R s[kRegisters];
  for (int r = 0; r < kRegisters; ++r) s[r] = load<Lanes>(d + r * Lanes);
  std::size_t k = *positions;
  do {
    const float* w = by_input + k * stride;
    // The column's address in one register: an indexed operand (base + index) costs each add
    // two micro-operations on Intel cores, and the adds' loads set the pace here.
    asm("" : "+r"(w));
    if constexpr (kOnes) {
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes);
    } else {
      const float ak = a[k];
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes) * ak;
    }
    k = *++positions;
  } while (k < end);
  for (int r = 0; r < kRegisters; ++r) store<Lanes>(d + r * Lanes, s[r]);
  return positions;
}

// One row's sums for kRegisters × Lanes outputs when a single tile holds every input: from
// -0.0, each listed column in input order, then the bias (+0.0 without one), the sums never
// leaving the registers in between: the same additions, in the same order, as the tiled path's.
template <int Lanes, int kRegisters, bool kOnes>
[[gnu::always_inline]] inline void accumulate_whole(float* d, const std::uint32_t* positions,
                                                    const float* a, const float* by_input,
                                                    std::size_t stride, const float* bias) {
  using R = Register<Lanes>;
  R s[kRegisters];
  for (int r = 0; r < kRegisters; ++r) s[r] = -R{};  // -0.0
  for (std::size_t k = *positions; k != kEndOfList; k = *++positions) {
    const float* w = by_input + k * stride;
    asm("" : "+r"(w));  // as in accumulate_tile
    if constexpr (kOnes) {
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes);
    } else {
      const float ak = a[k];
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes) * ak;
    }
  }
  for (int r = 0; r < kRegisters; ++r) {
    s[r] = s[r] + (bias != nullptr ? load<Lanes>(bias + r * Lanes) : R{});
    store<Lanes>(d + r * Lanes, s[r]);
  }
}

// The rest of the outputs past the last whole block, one register at a time; the last may be
// partial: it reads whole registers of weights (the columns are padded), whose extra lanes are
// computed and dropped. kWhole: from -0.0 and with the bias, as accumulate_whole.
template <int Lanes, bool kOnes, bool kWhole>
[[gnu::always_inline]] inline void accumulate_rest(const DenseWeights& weights, std::size_t j,
                                                   const ListedRow& row) {
  const std::size_t lanes = std::min<std::size_t>(Lanes, weights.outputs - j);
  Register<Lanes> s;
  if constexpr (kWhole) {
    s = -Register<Lanes>{};
  } else {
    load_first(row.d + j, lanes, s);
  }
  for (std::size_t i = 0; i < row.count; ++i) {
    const std::size_t k = row.positions[i];
    const Register<Lanes> w = load<Lanes>(weights.columns + k * weights.stride + j);
    if constexpr (kOnes) {
      s = s + w;
    } else {
      s = s + w * row.a[k];
    }
  }
  if constexpr (kWhole) {
    Register<Lanes> b{};
    if (weights.bias != nullptr) load_first(weights.bias + j, lanes, b);
    s = s + b;
  }
  store_first(row.d + j, lanes, s);
}

// The outputs from j on (past the last whole block) of every row, by accumulate_rest.
template <int Lanes, bool kWhole>
[[gnu::always_inline]] inline void add_rest(const DenseWeights& weights, std::size_t j,
                                            const ListedRow* rows, std::size_t count) {
  for (; j < weights.outputs; j += Lanes) {
    for (std::size_t r = 0; r < count; ++r) {
      if (rows[r].ones) {
        accumulate_rest<Lanes, true, kWhole>(weights, j, rows[r]);
      } else {
        accumulate_rest<Lanes, false, kWhole>(weights, j, rows[r]);
      }
    }
  }
}

// Rows are summed in groups, inputs in tiles: the columns of a tile, for one block of outputs,
// are 128 KB, which stay in L2 while every row of the group adds the columns it lists in the
// tile. A column thus comes from memory once per group, however many rows list it; a row's visit
// to a tile adds enough columns (at 5 % activity, about 13) to outweigh moving its sums in and
// out of registers. Measured against 32 KB tiles, which stay in L1: W1 1.1× and the Open
// Neuromorphic setup 1.2× faster, on a 1 MB L2. A group is as large as the blocks of samples
// evaluated together on weights beyond the caches (group_large_weights × kLongBlockSteps), whose
// every tile then comes from memory once. Weights of up to kCachedBytes (W1's 803 KB) go as one
// tile: they stay in L2 anyway, and at low activity a row's visits to several tiles cost more
// than its few columns there; each row's sums then stay in registers from -0.0 to the bias,
// with no pass over the sums before or after (W1 at 2 % 1.2× faster, at 10 % alike).
inline constexpr std::size_t kTileBytes = 128 * 1024;
inline constexpr std::size_t kCachedBytes = 1024 * 1024;
inline constexpr std::size_t kGroupRows = 256;

template <int Lanes>
[[gnu::always_inline]] inline void dense_group(const DenseWeights& weights, const ListedRow* rows,
                                               std::size_t count,
                                               std::span<const std::byte> ahead) {
  constexpr int kRegisters = 8;
  constexpr std::size_t kBlock = kRegisters * Lanes;
  const std::size_t n = weights.outputs;
  std::size_t last = 0;  // past the highest listed input of the group
  for (std::size_t r = 0; r < count; ++r) {
    const ListedRow& row = rows[r];
    if (row.count > 0) last = std::max<std::size_t>(last, row.positions[row.count - 1] + 1);
  }
  // `ahead` is fetched into L2 two lines at each visit of a row to a tile, spread over the
  // group's work: in one burst, the fetches would wait for one another and stall the sums. (A
  // block of 15 steps of W1 makes 390 visits, its next block's inputs 735 lines.)
  const auto* fetch = reinterpret_cast<const char*>(ahead.data());
  const auto* const fetch_end = fetch + ahead.size_bytes();
  const auto fetch_ahead = [&] {
    if (fetch < fetch_end) {
      __builtin_prefetch(fetch, 0, 2);
      __builtin_prefetch(fetch + 64, 0, 2);
      fetch += 128;
    }
  };
  std::size_t j = 0;
  if (weights.stride * last * sizeof(float) <= kCachedBytes) {
    // One tile: each row's sums of a block of outputs go from -0.0 to their bias in registers.
    // AVX-512's 32 registers hold the sums of 256 outputs at once, so that a row lists its
    // columns and reads each in one visit, not in two halves (W1 at 10 % 1.1 times faster, at
    // 2 % 1.03 times).
    // Blocks of kBlockRegisters × Lanes outputs from j on, each row's sums of a block at a time.
    const auto whole_blocks = [&]<int kBlockRegisters> [[gnu::always_inline]] () {
      for (; j + kBlockRegisters * Lanes <= n; j += kBlockRegisters * Lanes) {
        const float* const columns = weights.columns + j;
        const float* const bias = weights.bias != nullptr ? weights.bias + j : nullptr;
        for (std::size_t r = 0; r < count; ++r) {
          fetch_ahead();
          const ListedRow& row = rows[r];
          if (row.ones) {
            accumulate_whole<Lanes, kBlockRegisters, true>(row.d + j, row.positions, row.a, columns,
                                                           weights.stride, bias);
          } else {
            accumulate_whole<Lanes, kBlockRegisters, false>(row.d + j, row.positions, row.a,
                                                            columns, weights.stride, bias);
          }
        }
      }
    };
    whole_blocks.template operator()<Lanes == 16 ? 16 : kRegisters>();
    whole_blocks.template operator()<kRegisters>();
    add_rest<Lanes, true>(weights, j, rows, count);
    return;
  }
  constexpr std::size_t kTileInputs = kTileBytes / (kBlock * sizeof(float));
  const std::uint32_t* next[kGroupRows];  // per row, its first position not yet added
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t o = 0; o < n; ++o) rows[r].d[o] = -0.0f;
  }
  for (; j + kBlock <= n; j += kBlock) {
    for (std::size_t r = 0; r < count; ++r) next[r] = rows[r].positions;
    for (std::size_t k0 = 0; k0 < last; k0 += kTileInputs) {
      const std::size_t end = std::min(k0 + kTileInputs, last);
      for (std::size_t r = 0; r < count; ++r) {
        fetch_ahead();
        if (*next[r] >= end) continue;  // nothing in this tile
        const ListedRow& row = rows[r];
        const float* const columns = weights.columns + j;
        next[r] = row.ones ? accumulate_tile<Lanes, kRegisters, true>(
                                 row.d + j, next[r], end, row.a, columns, weights.stride)
                           : accumulate_tile<Lanes, kRegisters, false>(
                                 row.d + j, next[r], end, row.a, columns, weights.stride);
      }
    }
  }
  add_rest<Lanes, false>(weights, j, rows, count);
  for (std::size_t r = 0; r < count; ++r) {
    float* const d = rows[r].d;
    if (weights.bias != nullptr) {
      for (std::size_t o = 0; o < n; ++o) d[o] = d[o] + weights.bias[o];
    } else {
      for (std::size_t o = 0; o < n; ++o) d[o] = d[o] + 0.0f;
    }
  }
}

template <int Lanes>
[[gnu::always_inline]] inline void dense_rows_body(const DenseWeights& weights,
                                                   const ListedRow* rows, std::size_t count,
                                                   std::span<const std::byte> ahead) {
  // Each group fetches its share of `ahead`.
  const std::size_t groups = (count + kGroupRows - 1) / kGroupRows;
  const std::size_t share = groups == 0 ? 0 : (ahead.size() + groups - 1) / groups;
  for (std::size_t g = 0; g < count; g += kGroupRows) {
    const std::size_t first = std::min(ahead.size(), g / kGroupRows * share);
    dense_group<Lanes>(weights, rows + g, std::min(kGroupRows, count - g),
                       ahead.subspan(first, std::min(share, ahead.size() - first)));
  }
}

template <int Lanes>
[[gnu::always_inline]] inline void dense_add_rows_body(const DenseWeights& weights,
                                                       const ListedRow* rows, std::size_t count) {
  constexpr int kRegisters = 8;
  constexpr std::size_t kBlock = kRegisters * Lanes;
  const std::size_t n = weights.outputs;
  std::size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    const float* const columns = weights.columns + j;
    for (std::size_t r = 0; r < count; ++r) {
      const ListedRow& row = rows[r];
      if (row.count == 0) continue;
      if (row.ones) {
        accumulate_tile<Lanes, kRegisters, true>(row.d + j, row.positions, kEndOfList, row.a,
                                                 columns, weights.stride);
      } else {
        accumulate_tile<Lanes, kRegisters, false>(row.d + j, row.positions, kEndOfList, row.a,
                                                  columns, weights.stride);
      }
    }
  }
  add_rest<Lanes, false>(weights, j, rows, count);
}

// Integrate with true fused multiply-adds (one rounding each: a separate multiply and add would
// move spikes that land exactly on the threshold); fire on an ordered comparison (a NaN
// potential or threshold never fires); reset by a formula applied to every neuron, the product
// rounded before the subtraction (the build never contracts the two), v * 0 keeping the sign of
// v. Without hardware FMA, std::fma is the C library's exact one.
[[gnu::always_inline]] inline std::size_t lif_neuron(float* v_mem, float* i_syn, const float* x,
                                                     float* spikes, std::size_t k,
                                                     const LifParameters& p) {
  float input = x[k];
  if (i_syn != nullptr) {
    input = std::fma(p.alpha_syn, i_syn[k], input);
    i_syn[k] = input;
  }
  float v = std::fma(p.alpha, v_mem[k], input);
  const float s = v >= p.threshold ? 1.0f : 0.0f;
  v = p.subtract ? v - p.threshold * s : v * (1.0f - s);
  v_mem[k] = v;
  spikes[k] = s;
  return s == 1.0f ? 1 : 0;
}

#if defined(__x86_64__)
// The instructions GCC's vector extension lacks, for whole registers. They take references and
// give their results through them: the bodies that call them have no target of their own, and
// passing wide vectors by value across such a call would change the calling convention. Not
// forced inline: once a body is inlined into the function of its instruction set, these are
// inlined there.

// c = a * b + c, rounded once.
[[gnu::target("arch=x86-64-v3")]] inline void fused(const Register<8>& a, const Register<8>& b,
                                                    Register<8>& c) {
  c = _mm256_fmadd_ps(a, b, c);
}
[[gnu::target("arch=x86-64-v4")]] inline void fused(const Register<16>& a, const Register<16>& b,
                                                    Register<16>& c) {
  c = _mm512_fmadd_ps(a, b, c);
}

// The spikes of a register of potentials: 1.0 where v >= threshold (ordered: never for a NaN),
// else 0.0; adds their number to `fired`.
[[gnu::target("arch=x86-64-v3")]] inline void spikes_of(const Register<8>& v,
                                                        const Register<8>& threshold,
                                                        Register<8>& s, std::size_t& fired) {
  const __m256 fire = _mm256_cmp_ps(v, threshold, _CMP_GE_OQ);
  fired += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm256_movemask_ps(fire))));
  s = _mm256_and_ps(fire, _mm256_set1_ps(1.0f));
}
[[gnu::target("arch=x86-64-v4")]] inline void spikes_of(const Register<16>& v,
                                                        const Register<16>& threshold,
                                                        Register<16>& s, std::size_t& fired) {
  const __mmask16 fire = _mm512_cmp_ps_mask(v, threshold, _CMP_GE_OQ);
  fired += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(fire)));
  s = _mm512_maskz_mov_ps(fire, _mm512_set1_ps(1.0f));
}
#endif

// The same step, a register of neurons at a time where the instruction set has FMA, over the
// whole registers of n neurons. Returns the number of neurons that fired.
template <int Lanes>
[[gnu::always_inline]] inline std::size_t lif_registers(float* v_mem, float* i_syn, const float* x,
                                                        float* spikes, std::size_t n,
                                                        const LifParameters& p) {
  std::size_t fired = 0;
#if defined(__x86_64__)
  using R = Register<Lanes>;
  const R alpha = R{} + p.alpha;
  const R alpha_syn = R{} + p.alpha_syn;
  const R threshold = R{} + p.threshold;
  const R one = R{} + 1.0f;
  for (std::size_t k = 0; k + Lanes <= n; k += Lanes) {
    R input = load<Lanes>(x + k);
    if (i_syn != nullptr) {
      fused(alpha_syn, load<Lanes>(i_syn + k), input);
      store<Lanes>(i_syn + k, input);
    }
    R v = input;
    fused(alpha, load<Lanes>(v_mem + k), v);
    R s{};
    spikes_of(v, threshold, s, fired);
    v = p.subtract ? v - threshold * s : v * (one - s);
    store<Lanes>(v_mem + k, v);
    store<Lanes>(spikes + k, s);
  }
#endif
  return fired;
}

// Whole registers first; the last, partial one through register-sized copies whose extra lanes
// are computed and dropped (and not counted). Without FMA, one neuron at a time.
template <int Lanes>
[[gnu::always_inline]] inline std::size_t lif_step_body(float* v_mem, float* i_syn, const float* x,
                                                        float* spikes, std::size_t n,
                                                        const LifParameters& p) {
  if constexpr (Lanes == 4) {
    std::size_t fired = 0;
    for (std::size_t k = 0; k < n; ++k) fired += lif_neuron(v_mem, i_syn, x, spikes, k, p);
    return fired;
  } else {
    const std::size_t whole = n / Lanes * Lanes;
    std::size_t fired = lif_registers<Lanes>(v_mem, i_syn, x, spikes, whole, p);
    const std::size_t lanes = n - whole;
    if (lanes == 0) return fired;
    using R = Register<Lanes>;
    alignas(64) float v[Lanes], current[Lanes] = {}, input[Lanes], s[Lanes];
    R part;
    load_first(v_mem + whole, lanes, part);
    store<Lanes>(v, part);
    load_first(x + whole, lanes, part);
    store<Lanes>(input, part);
    if (i_syn != nullptr) {
      load_first(i_syn + whole, lanes, part);
      store<Lanes>(current, part);
    }
    lif_registers<Lanes>(v, i_syn != nullptr ? current : nullptr, input, s, Lanes, p);
    store_first(v_mem + whole, lanes, load<Lanes>(v));
    if (i_syn != nullptr) store_first(i_syn + whole, lanes, load<Lanes>(current));
    store_first(spikes + whole, lanes, load<Lanes>(s));
    for (std::size_t k = 0; k < lanes; ++k) fired += s[k] == 1.0f ? 1 : 0;
    return fired;
  }
}

// Whole registers, then the last, partial one masked: nothing past n is read or written.
template <int Lanes>
[[gnu::always_inline]] inline void add_taps_body(float* sums, const float* weights,
                                                 std::span<const ConvTap> rows,
                                                 std::span<const ConvTap> columns, std::size_t n,
                                                 float value) {
  using R = Register<Lanes>;
  const std::size_t whole = n / Lanes * Lanes;
  for (const ConvTap& row : rows) {
    for (const ConvTap& column : columns) {
      float* const d = sums + row.out + column.out;
      const float* const w = weights + row.weights + column.weights;
      std::size_t j = 0;
      for (; j < whole; j += Lanes)
        store<Lanes>(d + j, load<Lanes>(d + j) + load<Lanes>(w + j) * value);
      if (j < n) {
        R dj, wj;
        load_first(d + j, n - j, dj);
        load_first(w + j, n - j, wj);
        store_first(d + j, n - j, dj + wj * value);
      }
    }
  }
}

// One value of `gather_fold`.
inline float fold_one(float out, float v, Fold fold, float addend) {
  switch (fold) {
    case Fold::Plus:
      return v + addend;
    case Fold::Sum:
      return out + v;
    case Fold::Max:
      return take_maximum(out, v);
  }
  return out;
}

#if defined(__x86_64__)
// The instructions of `gather_fold` that GCC's vector extension lacks, for whole registers
// (taking references, as fused() below does): the gather, and the select of the maximum.
[[gnu::target("arch=x86-64-v3")]] inline void gather(const float* in, const std::uint32_t* index,
                                                     Register<8>& v) {
  v = _mm256_i32gather_ps(in, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)), 4);
}
[[gnu::target("arch=x86-64-v4")]] inline void gather(const float* in, const std::uint32_t* index,
                                                     Register<16>& v) {
  v = _mm512_i32gather_ps(_mm512_loadu_si512(index), in, 4);
}
[[gnu::target("arch=x86-64-v3")]] inline void fold_maximum(const Register<8>& v, Register<8>& m) {
  m = _mm256_blendv_ps(
      m, v, _mm256_or_ps(_mm256_cmp_ps(v, m, _CMP_GT_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
}
[[gnu::target("arch=x86-64-v4")]] inline void fold_maximum(const Register<16>& v, Register<16>& m) {
  m = _mm512_mask_mov_ps(
      m, _mm512_cmp_ps_mask(v, m, _CMP_GT_OQ) | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), v);
}
#endif

// Whole registers where the instruction set gathers, then one value at a time.
template <int Lanes>
[[gnu::always_inline]] inline void gather_fold_body(float* out, const float* in,
                                                    const std::uint32_t* index, std::size_t n,
                                                    Fold fold, float addend) {
  std::size_t k = 0;
#if defined(__x86_64__)
  if constexpr (Lanes > 4) {
    using R = Register<Lanes>;
    for (; k + Lanes <= n; k += Lanes) {
      R v;
      gather(in, index + k, v);
      if (fold == Fold::Plus) {
        store<Lanes>(out + k, v + addend);
        continue;
      }
      R o = load<Lanes>(out + k);
      if (fold == Fold::Sum) {
        o = o + v;
      } else {
        fold_maximum(v, o);
      }
      store<Lanes>(out + k, o);
    }
  }
#endif
  for (; k < n; ++k) out[k] = fold_one(out[k], in[index[k]], fold, addend);
}

// Whole registers where the instruction set has FMA, the rest one value at a time (std::fma,
// the instruction itself there).
template <int Lanes>
[[gnu::always_inline]] inline void fused_multiply_add_body(float* out, const float* a,
                                                           const float* b, const float* c,
                                                           std::size_t n) {
  std::size_t k = 0;
#if defined(__x86_64__)
  if constexpr (Lanes > 4) {
    using R = Register<Lanes>;
    for (; k + Lanes <= n; k += Lanes) {
      R sum = load<Lanes>(c + k);
      fused(load<Lanes>(a + k), load<Lanes>(b + k), sum);
      store<Lanes>(out + k, sum);
    }
  }
#endif
  for (; k < n; ++k) out[k] = std::fma(a[k], b[k], c[k]);
}

#define KOVARINE_KERNELS(SUFFIX, TARGET, LANES)                                                   \
  TARGET void dense_rows_##SUFFIX(const DenseWeights& weights, const ListedRow* rows,             \
                                  std::size_t count, std::span<const std::byte> ahead) {          \
    dense_rows_body<LANES>(weights, rows, count, ahead);                                          \
  }                                                                                               \
  TARGET void dense_add_rows_##SUFFIX(const DenseWeights& weights, const ListedRow* rows,         \
                                      std::size_t count) {                                        \
    dense_add_rows_body<LANES>(weights, rows, count);                                             \
  }                                                                                               \
  TARGET void add_taps_##SUFFIX(float* sums, const float* weights, std::span<const ConvTap> rows, \
                                std::span<const ConvTap> columns, std::size_t n, float value) {   \
    add_taps_body<LANES>(sums, weights, rows, columns, n, value);                                 \
  }                                                                                               \
  TARGET void gather_fold_##SUFFIX(float* out, const float* in, const std::uint32_t* index,       \
                                   std::size_t n, Fold fold, float addend) {                      \
    gather_fold_body<LANES>(out, in, index, n, fold, addend);                                     \
  }                                                                                               \
  TARGET void fused_multiply_add_##SUFFIX(float* out, const float* a, const float* b,             \
                                          const float* c, std::size_t n) {                        \
    fused_multiply_add_body<LANES>(out, a, b, c, n);                                              \
  }                                                                                               \
  TARGET std::size_t lif_step_##SUFFIX(float* v_mem, float* i_syn, const float* x, float* spikes, \
                                       std::size_t n, const LifParameters& p) {                   \
    return lif_step_body<LANES>(v_mem, i_syn, x, spikes, n, p);                                   \
  }

KOVARINE_KERNELS(baseline, , 4)
#if defined(__x86_64__)
KOVARINE_KERNELS(avx2, [[gnu::target("arch=x86-64-v3")]], 8)
KOVARINE_KERNELS(avx512, [[gnu::target("arch=x86-64-v4")]], 16)
#endif
#undef KOVARINE_KERNELS

constexpr Kernels kBaseline{"baseline",
                            Level::Baseline,
                            scan_inputs_baseline,
                            dense_rows_baseline,
                            dense_add_rows_baseline,
                            add_taps_baseline,
                            gather_fold_baseline,
                            fused_multiply_add_baseline,
                            lif_step_baseline,
                            list_bytes_baseline};
#if defined(__x86_64__)
constexpr Kernels kAvx2{
    "avx2",        Level::Avx2,      scan_inputs_avx2,        dense_rows_avx2, dense_add_rows_avx2,
    add_taps_avx2, gather_fold_avx2, fused_multiply_add_avx2, lif_step_avx2,   list_bytes_avx2};
constexpr Kernels kAvx512{"avx512",
                          Level::Avx512,
                          scan_inputs_avx512,
                          dense_rows_avx512,
                          dense_add_rows_avx512,
                          add_taps_avx512,
                          gather_fold_avx512,
                          fused_multiply_add_avx512,
                          lif_step_avx512,
                          list_bytes_avx512};
#endif

std::vector<Kernels> detect() {
  std::vector<Kernels> found{kBaseline};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("x86-64-v3")) found.push_back(kAvx2);
  if (__builtin_cpu_supports("x86-64-v4")) found.push_back(kAvx512);
#endif
  return found;
}

}  // namespace

std::span<const Kernels> supported_kernels() {
  static const std::vector<Kernels> supported = detect();
  return supported;
}

const Kernels& kernels() {
  // Every variant gives the same bits; the setting lets tests and benchmarks prove it from
  // outside the process. A name this machine cannot run leaves the best variant in place.
  static const Kernels& chosen = [] -> const Kernels& {
    const std::span<const Kernels> supported = supported_kernels();
    const char* wanted = std::getenv("KOVARINE_KERNELS");
    if (wanted != nullptr) {
      for (const Kernels& variant : supported) {
        if (variant.name == wanted) return variant;
      }
    }
    return supported.back();
  }();
  return chosen;
}

}  // namespace kovarine::sim
