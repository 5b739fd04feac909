#include "model/blob.hpp"

#include <bit>
#include <format>
#include <span>
#include <string>

#include "common/base64.hpp"
#include "common/saturating.hpp"

namespace kovarine::model {

std::expected<Floats, ModelFault> decode_floats(std::string_view text, std::uint64_t count,
                                                std::uint64_t layer, std::string_view field) {
  // Sized from the text, never from the count: a huge declaration costs nothing.
  Floats values((base64_max_decoded_size(text.size()) + 3) / 4);
  const auto decoded = base64_decode_into(text, std::as_writable_bytes(std::span(values)));
  if (!decoded) return std::unexpected(CorruptBlob{layer, std::string(field), decoded.error()});
  if (*decoded % 4 != 0 || *decoded / 4 != count) {
    return std::unexpected(
        CorruptBlob{layer, std::string(field),
                    std::format("{} bytes decoded where {} binary32 values, {} bytes, are needed",
                                *decoded, count, saturating_mul(count, 4))});
  }
  values.resize(count);
  if constexpr (std::endian::native == std::endian::big) {
    for (float& v : values) {
      v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
    }
  }
  return values;
}

}  // namespace kovarine::model
