// Read bandwidth of the first two cache levels, the roofs of the simulator's dense kernel (one
// binary32 weight read per synaptic operation). Sums a buffer that fits the level (half of its
// size) over and over with whole-register loads and eight independent sums, so that the loads,
// not the adds, set the pace; the best of many short timed trials is the machine's rate (other
// work on the machine can only lower it).
//
//   cache_bandwidth
//
// prints one JSON line: {"isa": ..., "l1_bytes": ..., "l1_gbs": ..., "l2_bytes": ...,
// "l2_gbs": ...}, the buffer sizes used and the rates in 10^9 bytes per second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Sums of `passes` passes over `n` floats (n a multiple of 128), eight registers at a time.
using Reader = float (*)(const float* data, std::size_t n, std::size_t passes);

float read_baseline(const float* data, std::size_t n, std::size_t passes) {
  float sums[8] = {};  // the unrolled loop keeps them in registers
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t i = 0; i < n; i += 8) {
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) sums[r] += data[i + r];
    }
  }
  float total = 0.0f;
  for (const float s : sums) total += s;
  return total;
}

#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v3")]] float read_avx2(const float* data, std::size_t n,
                                                  std::size_t passes) {
  __m256 s[8];
#pragma GCC unroll 8
  for (auto& r : s) r = _mm256_setzero_ps();
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t i = 0; i < n; i += 64) {
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) s[r] = _mm256_add_ps(s[r], _mm256_load_ps(data + i + 8 * r));
    }
  }
#pragma GCC unroll 8
  for (int r = 1; r < 8; ++r) s[0] = _mm256_add_ps(s[0], s[r]);
  float lanes[8];
  _mm256_storeu_ps(lanes, s[0]);
  return lanes[0];
}

[[gnu::target("arch=x86-64-v4")]] float read_avx512(const float* data, std::size_t n,
                                                    std::size_t passes) {
  __m512 s[8];
#pragma GCC unroll 8
  for (auto& r : s) r = _mm512_setzero_ps();
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t i = 0; i < n; i += 128) {
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) s[r] = _mm512_add_ps(s[r], _mm512_load_ps(data + i + 16 * r));
    }
  }
#pragma GCC unroll 8
  for (int r = 1; r < 8; ++r) s[0] = _mm512_add_ps(s[0], s[r]);
  return _mm512_reduce_add_ps(s[0]);
}
#endif

struct Isa {
  const char* name;
  Reader read;
};

// The widest loads the machine has, as the simulator's kernels pick them.
Isa widest() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("x86-64-v4")) return {"avx512", read_avx512};
  if (__builtin_cpu_supports("x86-64-v3")) return {"avx2", read_avx2};
#endif
  return {"baseline", read_baseline};
}

std::size_t cache_size(int name, std::size_t fallback) {
  const long size = sysconf(name);
  return size > 0 ? static_cast<std::size_t>(size) : fallback;
}

// Bytes per second reading `bytes` (rounded down to whole 512-byte rows) again and again: the
// best of `trials`, each of about 2 ms.
double bandwidth(const Isa& isa, std::size_t bytes, int trials) {
  const std::size_t n = bytes / sizeof(float) / 128 * 128;
  std::vector<float> storage(n + 16);
  // 64-byte aligned start, so that no load splits a cache line.
  float* const data = reinterpret_cast<float*>(
      (reinterpret_cast<std::uintptr_t>(storage.data()) + 63) & ~std::uintptr_t{63});
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<float>(i % 7);
  using Clock = std::chrono::steady_clock;
  // Passes per trial: enough for about 2 ms, judged from one calibrating trial.
  std::size_t passes = 16;
  volatile float sink = 0.0f;
  for (;;) {
    const auto start = Clock::now();
    sink = sink + isa.read(data, n, passes);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (took.count() > 0.001) {
      passes = std::max<std::size_t>(1, static_cast<std::size_t>(passes * 0.002 / took.count()));
      break;
    }
    passes *= 4;
  }
  double best = 0.0;
  for (int t = 0; t < trials; ++t) {
    const auto start = Clock::now();
    sink = sink + isa.read(data, n, passes);
    const std::chrono::duration<double> took = Clock::now() - start;
    best = std::max(best, static_cast<double>(n * sizeof(float) * passes) / took.count());
  }
  return best;
}

}  // namespace

int main() {
  const Isa isa = widest();
  const std::size_t l1 = cache_size(_SC_LEVEL1_DCACHE_SIZE, 32 * 1024) / 2;
  const std::size_t l2 = cache_size(_SC_LEVEL2_CACHE_SIZE, 1024 * 1024) / 2;
  constexpr int kTrials = 200;
  const double l1_rate = bandwidth(isa, l1, kTrials);
  const double l2_rate = bandwidth(isa, l2, kTrials);
  std::printf(
      "{\"isa\": \"%s\", \"l1_bytes\": %zu, \"l1_gbs\": %.3f, \"l2_bytes\": %zu, \"l2_gbs\": "
      "%.3f}\n",
      isa.name, l1, l1_rate / 1e9, l2, l2_rate / 1e9);
  return 0;
}
