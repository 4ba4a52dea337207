// Pack files ("OPAK"): the header they start with, reading and checking the
// stored bytes of one blob, and placing a file into the staged files.
//
// Layout (every integer unsigned little-endian): "OPAK", u16 version 1, then
// the stored bytes of its blobs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "base/io_error.h"
#include "base/path.h"
#include "errors/errors.h"
#include "formats/blob_index.h"

namespace ov {

inline constexpr std::size_t kPackHeaderSize = 6;

// The 6-byte header every pack file starts with.
std::span<const std::uint8_t, kPackHeaderSize> pack_header();

// True when the stored bytes decode to exactly raw_size bytes with that
// digest. Deflate output is capped at raw_size + 1 bytes.
bool verify_blob(std::span<const std::uint8_t> stored, BlobCodec codec, std::uint32_t raw_size,
                 const Sha256Digest& raw_sha256);

// Where the bytes of one relative path lie according to the installed indexes.
struct IndexEntry {
  std::string pack;
  std::uint64_t offset = 0;
  std::uint32_t stored_size = 0;
  std::uint32_t raw_size = 0;
  BlobCodec codec = BlobCodec::Stored;
  Sha256Digest sha256{};  // of the raw bytes
  bool operator==(const IndexEntry&) const = default;
};

// The stored bytes of the entry's blob, read from its pack in the folder.
ov::expected<std::vector<std::uint8_t>, IoError> read_blob(const Path& packs_folder, const IndexEntry& entry);

// Hard-links destination to source, or copies it (contents and permission
// bits, overwriting) when linking fails. Only a failed copy is an error:
// UpdateError Install with op "stage" and the destination.
ov::expected<void, UpdateError> stage_file(const Path& source, const Path& destination);

}  // namespace ov
