#include "sim/transcript.hpp"

#include <cmath>
#include <format>
#include <iterator>

#include "common/number_format.hpp"

namespace kovarine::sim {
namespace {

constexpr double kPicojoulesPerSynapticOp = 0.5;

// 55 × U+2550 and 55 × U+2500.
std::string rule(std::string_view glyph) {
  std::string line;
  for (int i = 0; i < 55; ++i) line += glyph;
  return line;
}

// The first run-wide line, before its value.
constexpr std::string_view kOpsLine = " synaptic ops:        ";

// The run-wide lines and the closing rule.
std::string run_lines(const SimStats& stats) {
  const double energy_nj =
      static_cast<double>(stats.synaptic_ops) * kPicojoulesPerSynapticOp * 0.001;
  std::string text;
  auto out = std::back_inserter(text);
  std::format_to(out, "{}{}\n", kOpsLine, stats.synaptic_ops);
  std::format_to(out,
                 " modeled energy:      {} nJ  (coefficient: {} pJ/syn-op \u2014 see "
                 "docs/energy.md)\n",
                 format_fixed(energy_nj, 2), kPicojoulesPerSynapticOp);
  std::format_to(out, " sim wall time:       {}s\n{}\n", format_fixed(stats.wall_secs, 3),
                 rule("\u2550"));
  return text;
}

}  // namespace

std::string render_transcript(std::span<const std::string> summary, const SimOutput& output,
                              const SpikeRaster& raster, std::uint64_t seed,
                              std::string_view version) {
  const std::string heavy = rule("\u2550");
  const std::string light = rule("\u2500");
  std::string model_line;
  for (const std::string& text : summary) {
    if (!model_line.empty()) model_line += " \u2192 ";
    model_line += text;
  }
  std::string text;
  auto out = std::back_inserter(text);
  std::format_to(out, "{0}\n kovarine {1}  |  target: sim  |  seed: {2}\n{0}\n", heavy, version,
                 seed);
  std::format_to(out, " model:  {}\n", model_line);
  std::format_to(out, " input:  {} timesteps \u00d7 {} features\n{}\n", raster.timesteps,
                 raster.input_features, light);
  if (const auto prediction = top_prediction(raster)) {
    std::format_to(out, " prediction:  class {}  \u2014  rate score {}\n", prediction->label,
                   format_fixed(prediction->rate, 3));
  }
  std::format_to(out, "{}\n", light);
  std::format_to(out, " output spike rate:   {}%\n", format_fixed(spike_rate_percent(raster), 1));
  return text + run_lines(output.stats);
}

std::optional<std::string> with_run_totals(std::string_view transcript, const SimStats& totals) {
  const std::size_t run = transcript.find(std::format("\n{}", kOpsLine));
  if (run == std::string_view::npos || !transcript.ends_with(rule("\u2550") + "\n")) {
    return std::nullopt;
  }
  return std::string(transcript.substr(0, run + 1)) + run_lines(totals);
}

}  // namespace kovarine::sim
