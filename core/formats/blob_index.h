// The release's blob index: a Zstandard-compressed JSON list of every content
// file of the release (its digests, sizes, codec and where it lies in which
// release pack) and of the hosted pack index files.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "manifest/manifest.h"

namespace ov {

// How the stored bytes of a blob encode its raw bytes.
enum class BlobCodec : std::uint8_t {
  Stored = 0,   // the stored bytes are the raw bytes
  Deflate = 1,  // a raw DEFLATE stream (no zlib or gzip wrapper)
};

// Largest raw or stored size of one blob.
inline constexpr std::uint32_t kMaxBlobSize = 2'147'483'647;
// DEFLATE cannot expand by more than this factor (per stored byte, plus one).
inline constexpr std::uint64_t kDeflateMaxRatio = 1032;

// True when raw and stored sizes can describe one blob of that codec.
constexpr bool blob_sizes_possible(BlobCodec codec, std::uint64_t stored_size, std::uint64_t raw_size) {
  if (stored_size > kMaxBlobSize || raw_size > kMaxBlobSize) return false;
  if (codec == BlobCodec::Stored) return stored_size == raw_size;
  return raw_size <= (stored_size + 1) * kDeflateMaxRatio;
}

// One hosted pack index file: "index.bin" first, then "patch-N.idx".
struct HostedIndex {
  std::string name;
  FileRef file;
  bool operator==(const HostedIndex&) const = default;
};

// Where a blob's stored bytes lie in a release pack (offset counts from the
// start of the pack file, header included).
struct BlobLocation {
  std::string pack;
  std::uint64_t offset = 0;
  bool operator==(const BlobLocation&) const = default;
};

struct BlobEntry {
  std::string path;                  // normalized (is_normalized_path)
  std::optional<BlobLocation> pack;  // none: the blob lies in no release pack
  Sha256Digest raw_sha256{};
  Sha256Digest stored_sha256{};
  std::uint32_t raw_size = 0;
  std::uint32_t stored_size = 0;
  BlobCodec codec = BlobCodec::Stored;
  bool operator==(const BlobEntry&) const = default;
};

// A checked blob index; entries are in strictly ascending byte-wise path order.
struct BlobIndex {
  std::vector<HostedIndex> indexes;
  std::vector<BlobEntry> entries;
};

// Decodes (one Zstandard frame, window at most 128 MiB, no dictionary),
// reads (at most 512 MiB of JSON, streamed: the text is never held whole)
// and checks a blob index file against the release's packs. A failure is
// the message text the update shows after "the release's file list is not
// valid: ".
ov::expected<BlobIndex, std::string> parse_blob_index(std::span<const std::uint8_t> bytes,
                                                      std::span<const PackRef> packs);

// parse_blob_index with a decoded-size limit of the caller's, so tests need
// not decode 512 MiB to reach it.
ov::expected<BlobIndex, std::string> parse_blob_index_limited(std::span<const std::uint8_t> bytes,
                                                              std::span<const PackRef> packs,
                                                              std::uint64_t max_decoded);

// Limits of the decoding.
inline constexpr std::uint64_t kBlobIndexMaxWindow = 134'217'728;   // 128 MiB
inline constexpr std::uint64_t kBlobIndexMaxDecoded = 536'870'912;  // 512 MiB

// The content path rule: 1..65535 bytes, no ASCII upper case, no backslash,
// no leading or trailing '/', no empty, "." or ".." segment.
bool is_normalized_path(std::string_view path);

// "patch-<n>.idx" with n in canonical decimal (no sign, no leading zero,
// at most 4294967295).
std::optional<std::uint32_t> parse_patch_index_name(std::string_view name);

// parse_sha256_hex lives in hash.h.

}  // namespace ov
