// The module version, also the version text the simulator prints in its transcript.
#pragma once

namespace kovarine::pymodule {

inline constexpr char module_version[] = "0.5.0";

}  // namespace kovarine::pymodule
