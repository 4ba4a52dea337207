// Pack files ("OPAK") and binary pack indexes ("OPKI"): the layouts, the
// index reader and its rules, the writer of an update's patch packs, the
// small blob operations, and the merged view of the installed indexes.
//
// Layouts (every integer unsigned little-endian; 64-bit values below 2^63):
//   pack:  "OPAK", u16 version 1, then the stored bytes of its blobs.
//   index: "OPKI", u16 version 1, u32 P, u32 B, u32 N, P pack entries
//          {u16 L, name, u64 size, sha256}, B blob entries {sha256, u32 pack,
//          u64 offset, u32 stored, u32 raw, u8 codec}, N path entries
//          {u16 L, path, u32 blob or 0xFFFFFFFF for a removal}, then the
//          SHA-256 of every byte before it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "formats/blob_index.h"
#include "store/file_ops.h"
#include "store/staging.h"

namespace ov {

class StagedFiles;

inline constexpr std::size_t kPackHeaderSize = 6;
inline constexpr std::size_t kIndexHeaderSize = 18;
inline constexpr std::size_t kIndexTrailerSize = 32;
inline constexpr std::uint32_t kNoBlob = 0xFFFFFFFF;
inline constexpr std::uint64_t kPackSizeLimit = 1'073'741'824;  // 1 GiB

// The 6-byte header every pack file starts with.
std::span<const std::uint8_t, kPackHeaderSize> pack_header();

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

// Writes one update's patch packs ("packs/patch-<n>.pack", then
// "packs/patch-<n>-<k>.pack") below the staged files and collects the tables
// of its patch index. One writer per update, never shared.
class PackWriter {
 public:
  PackWriter(StagedFiles& staged, std::uint32_t patch_number, std::uint64_t pack_limit = kPackSizeLimit);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Kept packs go first, before any blob is added; returns its position.
  std::uint32_t add_pack_record(PackRecord record);
  // Refers to a blob that stays where it lies in a kept pack (no bytes
  // written); a raw digest already known maps the path to that blob.
  void add_blob_in_place(std::string path, const BlobRecord& record);
  // Stores the bytes in the open patch pack (one is opened when needed); a
  // raw digest already stored maps the path to that blob instead.
  ov::expected<void, PackError> add_blob(std::string path, std::span<const std::uint8_t> stored, BlobCodec codec,
                                         std::uint32_t raw_size, const Sha256Digest& raw_sha256);
  void remove_path(std::string path);
  // Writes out the open pack's buffer and records its size and digest.
  ov::expected<void, PackError> finish_pack();

  // The index's tables: paths in ascending byte order. Call after finish_pack.
  PackIndex index() const;

  const std::vector<PackRecord>& packs() const { return packs_; }
  const std::vector<BlobRecord>& blobs() const { return blobs_; }
  const std::map<std::string, std::optional<std::uint32_t>>& paths() const { return paths_; }
  std::optional<std::uint32_t> blob_of_digest(const Sha256Digest& raw_sha256) const;

  // Test hook: pretend the open pack has already reached this offset, so the
  // roll-over to the next pack can be tested without writing a GiB.
  void set_write_offset_for_test(std::uint64_t offset);

 private:
  struct OpenPack;
  ov::expected<void, PackError> open_pack();

  StagedFiles& staged_;
  std::uint32_t patch_number_;
  std::uint64_t pack_limit_;
  std::uint32_t pack_counter_ = 0;
  std::vector<PackRecord> packs_;
  std::vector<BlobRecord> blobs_;
  std::map<std::string, std::optional<std::uint32_t>> paths_;
  std::unordered_map<Sha256Digest, std::uint32_t, DigestHash> dedup_;
  std::unique_ptr<OpenPack> open_;
};

// ---- The installed indexes ----

// The installed indexes merged: later patches override earlier ones by path.
struct CombinedIndex {
  Path folder;                                     // the packs folder
  std::vector<std::uint32_t> patches;              // patch numbers that loaded, ascending
  std::map<std::string, PackRecord> packs;         // every pack named by a loaded index
  std::set<std::string> base_packs;                // the packs "index.bin" lists
  std::map<std::string, IndexEntry> entries;       // every loaded index applied in order
  std::map<std::string, IndexEntry> base_entries;  // "index.bin" alone
};

struct InstalledIndex {
  std::vector<std::string> unusable;        // index files that failed or were never tried
  std::optional<CombinedIndex> combined;    // none: no index at all, or "index.bin" failed
  std::optional<std::uint32_t> last_patch;  // highest canonical patch number in the folder
};

// Loads "index.bin" and every canonically named patch index of the packs
// folder. Only a failure to list the folder is an error (PackError Install);
// an unusable index is collected by name.
ov::expected<InstalledIndex, PackError> load_pack_indexes(const Path& packs_folder);

// The folder's non-folder entries with UTF-8 names, sorted by bytes; a
// missing folder is empty.
ov::expected<std::vector<std::string>, PackError> list_folder(const Path& folder);

// Begins with "patch-" and ends with ".idx" (canonical or not).
bool is_patch_index_name(std::string_view name);

// Loads one index file of the combined index's folder into it, checking its
// packs on disk (exact size, pack header) and against packs already known.
// A refused index leaves the combined index unchanged.
ov::expected<void, PackError> load_index_file(CombinedIndex& combined, std::string_view name);

// Applies an index's path table: a blob sets the path's entry, none removes it.
void apply_index_changes(const PackIndex& index, std::map<std::string, IndexEntry>& entries);

}  // namespace ov
