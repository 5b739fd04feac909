// The human-readable transcript that run_sim returns: model, input shape, the first sample's
// prediction and spike rate, and the run's synaptic operations, modeled energy and wall time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/output.hpp"
#include "sim/raster.hpp"

namespace kovarine::sim {

// `summary`: one text per layer ("Dense(784→128)", "LIF(τ=20ms)", "Conv2d(1→8,3x3)", "Flatten"),
// as Network::summary gives them.
std::string render_transcript(std::span<const std::string> summary, const SimOutput& output,
                              const SpikeRaster& raster, std::uint64_t seed,
                              std::string_view version);

// A transcript of the first part of a batch (render_transcript's) with its run-wide lines,
// synaptic ops, modeled energy and wall time, those of the whole batch's `totals`: the other
// lines describe the first sample, which that part holds. Nothing when `transcript` is not one
// render_transcript writes.
std::optional<std::string> with_run_totals(std::string_view transcript, const SimStats& totals);

}  // namespace kovarine::sim
