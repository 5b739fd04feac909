/*
 * Renders a diagnostic as display text; its code both opens the first line and ends the docs
 * address.
 */
#include "common/diagnostic.hpp"

#include <format>

namespace kovarine {

std::string_view docs_base() { return KOVARINE_DOCS_BASE; }

std::string render(const Diagnostic& d) {
  return std::format("{0}: {1}\nWhy: {2}\nFix: {3}\nDocs: {4}/errors/{0}", d.code, d.title, d.why,
                     d.fix, docs_base());
}

}  // namespace kovarine
