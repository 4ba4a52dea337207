// The two readers behind parse_blob_index, for the tests and the fuzzer that
// hold them to one result.
//
// The canonical reader takes the form the release tools write, fast, and
// declines everything else; the general reader takes any JSON and gives the
// messages. parse_blob_index tries the first, then the second.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/expected.h"
#include "formats/blob_index.h"

namespace ov {

// Nothing when the text leaves the canonical form or fails to decode.
std::optional<ov::expected<BlobIndex, std::string>> parse_blob_index_canonical(std::span<const std::uint8_t> bytes,
                                                                               std::span<const PackRef> packs,
                                                                               std::uint64_t max_decoded);

ov::expected<BlobIndex, std::string> parse_blob_index_general(std::span<const std::uint8_t> bytes,
                                                              std::span<const PackRef> packs,
                                                              std::uint64_t max_decoded);

}  // namespace ov
