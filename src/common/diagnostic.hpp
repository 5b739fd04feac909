// The four-line diagnostic that every error of the core displays as:
//   E####: title / Why: reason / Fix: advice / Docs: {docs}/errors/E####
#pragma once

#include <string>
#include <string_view>

namespace kovarine {

struct Diagnostic {
  std::string_view code;  // "E0001"
  std::string title;
  std::string why;
  std::string fix;
};

// The documentation base address (scheme and host, no trailing slash), a build setting.
std::string_view docs_base();

std::string render(const Diagnostic& diagnostic);

}  // namespace kovarine
