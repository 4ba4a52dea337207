// Binary pack indexes ("OPKI"): their tables, the reader and its rules, and
// the encoder.
//
// Layout (every integer unsigned little-endian; 64-bit values below 2^63):
// "OPKI", u16 version 1, u32 P, u32 B, u32 N, P pack entries {u16 L, name,
// u64 size, sha256}, B blob entries {sha256, u32 pack, u64 offset, u32 stored,
// u32 raw, u8 codec}, N path entries {u16 L, path, u32 blob or 0xFFFFFFFF for
// a removal}, then the SHA-256 of every byte before it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "errors/errors.h"
#include "formats/blob_index.h"

namespace ov {

inline constexpr std::size_t kIndexHeaderSize = 18;
inline constexpr std::size_t kIndexTrailerSize = 32;
inline constexpr std::uint32_t kNoBlob = 0xFFFFFFFF;

struct PackRecord {
  std::string name;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  bool operator==(const PackRecord&) const = default;
};

struct BlobRecord {
  Sha256Digest sha256{};   // of the raw bytes
  std::uint32_t pack = 0;  // position in the pack table
  std::uint64_t offset = 0;
  std::uint32_t stored_size = 0;
  std::uint32_t raw_size = 0;
  BlobCodec codec = BlobCodec::Stored;
  bool operator==(const BlobRecord&) const = default;
};

struct PathRecord {
  std::string path;
  std::optional<std::uint32_t> blob;  // none: the index removes the path
  bool operator==(const PathRecord&) const = default;
};

struct PackIndex {
  std::vector<PackRecord> packs;
  std::vector<BlobRecord> blobs;
  std::vector<PathRecord> paths;
  bool operator==(const PackIndex&) const = default;
};

// Reads one index from its bytes: layout checks, then validate_index. Every
// refusal is PackError Invalid; nothing is allocated beyond what the file's
// length can hold.
ov::expected<PackIndex, PackError> parse_index(std::span<const std::uint8_t> bytes);

// The table rules: pack names, duplicates and sizes; blobs inside their
// packs with possible sizes; paths normalized, strictly ascending, naming
// existing blobs.
ov::expected<void, PackError> validate_index(const PackIndex& index);

// The exact byte layout, trailer included. The index is not checked here.
std::vector<std::uint8_t> encode_index(const PackIndex& index);

}  // namespace ov
