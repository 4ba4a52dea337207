// The writer of an update's patch packs and the tables of its patch index.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "errors/errors.h"
#include "formats/blob_index.h"
#include "formats/pack_index.h"

namespace ov {

class StagedFiles;

inline constexpr std::uint64_t kPackSizeLimit = 1'073'741'824;  // 1 GiB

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

}  // namespace ov
