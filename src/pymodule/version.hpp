// The module version, also the version text the simulator prints in its transcript: the
// project's version, which CMake passes in (and pyproject.toml reads from CMakeLists.txt).
#pragma once

namespace kovarine::pymodule {

inline constexpr char module_version[] = KOVARINE_VERSION;

}  // namespace kovarine::pymodule
