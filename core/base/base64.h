// Base64 with the standard alphabet and '=' padding, canonical spellings only.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Gives the bytes only when the text is exactly the encoding of those bytes
// (padding present, unused bits zero, no white space, standard alphabet).
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace ov
