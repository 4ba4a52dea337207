// The blob index reader on arbitrary input. The first byte chooses what the
// rest is: 0, the compressed file as downloaded; otherwise JSON text that is
// compressed here first, so the fuzzer can reach the reader and the checks.
// Whatever the canonical reader takes, it must read as the general one does.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/blob_index.h"
#include "formats/blob_index_readers.h"

namespace {

void readers_agree(std::span<const std::uint8_t> z, std::span<const ov::PackRef> packs, std::uint64_t limit) {
  const auto canonical = ov::parse_blob_index_canonical(z, packs, limit);
  if (!canonical) return;
  const auto general = ov::parse_blob_index_general(z, packs, limit);
  if (canonical->has_value() != general.has_value()) std::abort();
  if (general && ((*canonical)->entries != general->entries || (*canonical)->indexes != general->indexes)) {
    std::abort();
  }
  if (!general && canonical->error() != general.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<ov::PackRef> packs = {
      {"base-0.pack", {"release/base-0.pack", std::string(64, 'a'), 100}},
      {"base-1.pack", {"release/base-1.pack", std::string(64, 'b'), 1u << 20}},
  };
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    (void)ov::parse_blob_index(rest, packs);
    readers_agree(rest, packs, ov::kBlobIndexMaxDecoded);
    return 0;
  }
  std::vector<std::uint8_t> z(ZSTD_compressBound(rest.size()));
  const std::size_t n = ZSTD_compress(z.data(), z.size(), rest.data(), rest.size(), 1);
  if (ZSTD_isError(n)) return 0;
  z.resize(n);
  // A small size limit lets the fuzzer reach the size check too.
  const std::uint64_t limit = data[0] == 1 ? ov::kBlobIndexMaxDecoded : 4096;
  (void)ov::parse_blob_index_limited(z, packs, limit);
  readers_agree(z, packs, limit);
  return 0;
}
