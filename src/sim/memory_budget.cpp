#include "sim/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <format>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/saturating.hpp"
#include "sim/evaluate.hpp"

namespace kovarine::sim {
namespace {

// "1.5 GiB": the figures are estimates, two significant decimals are plenty.
std::string bytes_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> kUnits = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  if (unit == 0) return std::format("{} bytes", bytes);
  return std::format("{:.1f} {}", value, kUnits[unit]);
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo(std::string_view key) {
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return saturating_mul(kib, 1024);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> file_number(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (file >> value) return value;  // "max" (no limit) reads as nothing
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cgroup_room(const std::string& membership_file,
                                         const std::string& hierarchy) {
  std::ifstream membership(membership_file);
  std::string line;
  while (std::getline(membership, line)) {
    // "0::/path" under cgroup v2; "N:memory:/path" (or "N:cpu,memory:/path") under v1.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> current;
    if (line.starts_with("0::")) {
      limit = file_number(hierarchy + path + "/memory.max");
      current = file_number(hierarchy + path + "/memory.current");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      limit = file_number(hierarchy + "/memory" + path + "/memory.limit_in_bytes");
      current = file_number(hierarchy + "/memory" + path + "/memory.usage_in_bytes");
    } else {
      continue;
    }
    if (limit && current) return *limit > *current ? *limit - *current : 0;
  }
  return std::nullopt;
}

namespace {

// The room left under RLIMIT_AS: the limit less the address space already mapped.
std::optional<std::uint64_t> address_space_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  const std::uint64_t mapped =
      saturating_mul(pages, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

}  // namespace

std::expected<void, std::string> check_prepared_memory(const Network& network) {
  const std::uint64_t needed = network.prepared_bytes();
  if (needed < kUncheckedNeed) return {};
  const auto available = available_memory();
  if (!available || needed <= *available) return {};
  return std::unexpected(std::format(
      "not enough memory to prepare this model: its layers need about {} laid out for the "
      "simulator, but {} is available",
      bytes_text(needed), bytes_text(*available)));
}

SampleFootprint sample_footprint(const Network& network, std::uint64_t input_width,
                                 std::uint64_t steps) {
  const std::uint64_t block = std::min<std::uint64_t>(steps, network.most_block_steps());
  SampleFootprint footprint;
  const std::vector<LayerShape> shapes = network.shapes(input_width);
  LayerShape input{input_width, false};
  std::uint64_t scratch = 0;
  for (std::size_t p = 0; p < network.size(); ++p) {
    const LayerUnit& unit = network.unit(p);
    const std::uint64_t share = unit.sample_bytes(input, block);
    scratch = std::max(scratch, unit.scratch_bytes(input, block));
    footprint.bytes = saturating_add(footprint.bytes, share);
    if (share > footprint.layer_bytes) {
      footprint.layer = p;
      footprint.layer_bytes = share;
    }
    input = shapes[p];
  }
  footprint.bytes = saturating_add(footprint.bytes, scratch);
  return footprint;
}

std::string message(const MemoryShortfall& s) {
  return std::format(
      "not enough memory for this run: it needs about {} ({} for each of {} samples evaluated "
      "at once and {} held for the whole run: its outputs, recordings and prepared weights; "
      "layer {} ({}) is responsible for most), but {} is "
      "available; simulate fewer samples or steps at a time, or on fewer threads",
      bytes_text(s.needed), bytes_text(s.sample.bytes), s.workers, bytes_text(s.kept), s.layer,
      s.kind, bytes_text(s.available));
}

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> available;
  const auto lower = [&](std::optional<std::uint64_t> room) {
    if (room) available = available ? std::min(*available, *room) : *room;
  };
  if (const auto free = meminfo("MemAvailable")) {
    lower(saturating_add(*free, meminfo("SwapFree").value_or(0)));
  }
  lower(cgroup_room("/proc/self/cgroup", "/sys/fs/cgroup"));
  lower(address_space_room());
  return available;
}

namespace {
std::uint64_t needed_bytes(const SampleFootprint& sample, std::uint64_t workers,
                           std::uint64_t kept) {
  return saturating_add(saturating_mul(sample.bytes, workers), kept);
}
}  // namespace

std::expected<void, MemoryShortfall> check_memory(const Network& network,
                                                  const SampleFootprint& sample,
                                                  std::uint64_t workers, std::uint64_t kept) {
  if (needed_bytes(sample, workers, kept) < kUncheckedNeed) return {};
  return check_memory(network, sample, workers, kept, available_memory());
}

std::expected<void, MemoryShortfall> check_memory(const Network& network,
                                                  const SampleFootprint& sample,
                                                  std::uint64_t workers, std::uint64_t kept,
                                                  std::optional<std::uint64_t> available) {
  const std::uint64_t in_flight = saturating_mul(sample.bytes, workers);
  const std::uint64_t needed = needed_bytes(sample, workers, kept);
  if (!available || needed <= *available) return {};
  if (network.size() == 0) {
    return std::unexpected(
        MemoryShortfall{needed, *available, sample, workers, kept, 0, "the input, handed back"});
  }
  const std::size_t layer = kept > in_flight ? network.size() - 1 : sample.layer;
  return std::unexpected(MemoryShortfall{needed, *available, sample, workers, kept, layer,
                                         network.unit(layer).describe().kind});
}

}  // namespace kovarine::sim
