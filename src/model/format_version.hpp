// The format versions the model API reads: run_sim's "m2-draft" artifacts, and kovarine's own
// model documents for what their simulator cannot express.
#pragma once

#include <string_view>

#include "common/artifact_version.hpp"

namespace kovarine::model {

inline constexpr std::string_view kArtifactFormatVersion = kFormatVersion;
inline constexpr std::string_view kModelFormatVersion = "kvr-model-1";

}  // namespace kovarine::model
