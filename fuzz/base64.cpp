// Base64 decoding on any text: the fast decoder and the portable one agree on every input; a
// decoded text is canonical (it encodes back to itself); a fault is one of the four texts.
#include "common/base64.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovarine;
  using namespace kovarine::fuzz;
  const std::string_view text = as_text(data, size);
  const auto decoded = base64_decode(text);
  std::vector<std::byte> scalar(base64_max_decoded_size(text.size()));
  const auto scalar_result = base64_decode_scalar_into(text, scalar);
  require(decoded.has_value() == scalar_result.has_value(), "fast and portable decoders disagree",
          text);
  if (!decoded) {
    const std::string& fault = decoded.error();
    require(fault == scalar_result.error(), "fast and portable decoders give different faults",
            fault + " / " + scalar_result.error());
    require(fault.starts_with("Invalid symbol ") || fault.starts_with("Invalid last symbol ") ||
                fault == std::string("Invalid input length: ") + std::to_string(text.size()) ||
                fault == "Invalid padding",
            "unknown decoder fault", fault);
    return 0;
  }
  scalar.resize(*scalar_result);
  require(*decoded == scalar, "fast and portable decoders give different bytes", text);
  require(decoded->size() <= base64_max_decoded_size(text.size()), "decoded beyond the bound");
  require(base64_encode(*decoded) == text, "accepted a text that is not canonical", text);
  return 0;
}
