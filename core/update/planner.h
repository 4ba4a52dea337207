// The pack planner: how a release's content reaches the install with the
// fewest bytes, either as the release's own packs (whole-release mode) or as
// one new patch index with its patch packs (blob mode).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "errors/errors.h"
#include "formats/blob_index.h"
#include "formats/installed_indexes.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "store/install_store.h"

namespace ov {

// One file fetched whole into "packs" under `name`.
struct PackDownload {
  FileRef file;  // url, sha256, size of the release's file
  std::string name;
  bool operator==(const PackDownload&) const = default;
};

// One blob fetched by itself: the `size` bytes at `offset` of the file at
// `url` (a release pack), or the whole loose blob when there is no offset.
struct BlobDownload {
  std::optional<std::uint64_t> offset;
  std::string path;  // the blob-index path it was planned for
  std::string url;
  std::string sha256;  // lowercase hex of the stored bytes
  std::uint64_t size = 0;
  Sha256Digest raw_sha256{};
  std::uint32_t raw_size = 0;
  std::uint8_t codec = 0;

  FileRef file_ref() const { return FileRef{url, sha256, size}; }
  bool operator==(const BlobDownload&) const = default;
};

// Where one path of a new patch index gets its bytes.
struct FileSource {
  enum class Kind : std::uint8_t { Removed, Empty, Blob, Installed, WholePack };
  Kind kind = Kind::Removed;
  std::uint64_t blob = 0;  // Blob: position in PackPlan::blobs
  // Installed: an installed pack; WholePack: the local name of a release
  // pack downloaded whole ("patch-{n}-w{k}.pack").
  std::string pack;
  std::uint64_t offset = 0;
  Sha256Digest raw_sha256{};  // Empty, Installed, WholePack
  std::uint32_t stored_size = 0, raw_size = 0;
  std::uint8_t codec = 0;

  static FileSource removed() { return {}; }
  static FileSource empty(const Sha256Digest& raw) {
    FileSource s;
    s.kind = Kind::Empty;
    s.raw_sha256 = raw;
    return s;
  }
  static FileSource from_blob(std::uint64_t index) {
    FileSource s;
    s.kind = Kind::Blob;
    s.blob = index;
    return s;
  }
  // The stored bytes an installed index already points at.
  static FileSource installed(const IndexEntry& e);
  bool operator==(const FileSource&) const = default;
};

// A release pack taken whole into the new patch.
struct PatchPack {
  std::string name;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  bool operator==(const PatchPack&) const = default;
};

// The patch index an update writes: the whole-downloaded packs it refers to
// in place, and every changed path with its source, ordered by path bytes.
struct PatchPlan {
  std::vector<PatchPack> packs;
  std::map<std::string, FileSource> files;
  std::uint32_t number = 0;
  bool operator==(const PatchPlan&) const = default;
};

struct PackPlan {
  std::vector<PackDownload> downloads;
  std::vector<BlobDownload> blobs;
  std::vector<std::string> removals;  // relative to the data folder ("packs/…", "music/…")
  std::optional<PatchPlan> patch;
  std::uint64_t copy_bytes = 0;  // installed bytes the new patch copies
  bool whole_release = false;
  bool compaction = false;
  bool operator==(const PackPlan&) const = default;
};

// What the planner reads; everything is borrowed from the engine.
struct PlanContext {
  const RawManifest& manifest;
  const InstalledIndex& installed;
  const DownloadClient& downloader;
  const InstallStore& store;
  const BlobIndex* blob_index = nullptr;
  // The path map that counts as installed: all loaded entries for an update,
  // the entries that passed the checks for a repair.
  const std::map<std::string, IndexEntry>& working_paths;
  bool repair = false;
};

expected<PackPlan, UpdateError> plan_packs(const PlanContext& ctx);

// Whole-release mode: the release packs and hosted indexes that do not match
// locally, and the stale index and pack files to delete. Names in `skip` are
// known intact and are not hashed again.
expected<PackPlan, UpdateError> plan_pack_files(const PlanContext& ctx, const std::set<std::string>& skip);

// A blob inside a release pack downloaded whole under a local name.
struct WholePackBlob {
  std::string pack;  // local name
  std::uint64_t offset = 0;
  std::uint32_t stored_size = 0, raw_size = 0;
  std::uint8_t codec = 0;
};

enum class SourceMode { Normal, Compaction };

struct FileSources {
  std::map<std::string, FileSource> files;
  std::uint64_t copy_bytes = 0;
};

FileSources plan_file_sources(const PlanContext& ctx,
                              const std::unordered_map<Sha256Digest, const IndexEntry*, DigestHash>& installed,
                              const std::unordered_map<Sha256Digest, WholePackBlob, DigestHash>& in_whole_packs,
                              const std::unordered_map<Sha256Digest, std::uint64_t, DigestHash>& single_blobs,
                              const std::set<std::string>& release_paths, SourceMode mode);

}  // namespace ov
