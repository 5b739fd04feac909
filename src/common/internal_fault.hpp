// A broken internal invariant or a resource the system cannot provide (say, a thread pool of
// the requested size): not a diagnostic of the user's input, raised to Python as the module's
// internal-fault exception.
#pragma once

#include <string>

namespace kovarine {

struct InternalFault {
  std::string message;
};

}  // namespace kovarine
