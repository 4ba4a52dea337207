/*
 * Fills the staged files from finished downloads and the packs already installed. Whole packs and
 * music go first, and a plan without a patch ends there. Otherwise a PackWriter takes every path
 * of the patch, the source kind deciding whether bytes are read from a download, copied from an
 * installed pack or not needed. The index is built from the writer's state and staged last, so any
 * earlier error returns before an index is written.
 */
#include "update/apply.h"

#include <fmt/format.h>

#include "formats/pack_file.h"
#include "formats/pack_index.h"
#include "formats/pack_writer.h"
#include "store/file_ops.h"
#include "store/staging.h"
#include "update/downloads.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

expected<void, UpdateError> place(StagedFiles& staged, const std::string& rel, const fs::path& download) {
  auto at = resolve_game_path(staged, rel);
  if (!at) return unexpected(UpdateError::from(at.error()));
  return stage_file(download, *at);
}

}  // namespace

expected<void, UpdateError> apply_assets(const fs::path& root, const UpdatePlan& plan, StagedFiles& staged) {
  const PackPlan& packs = plan.work.packs;
  for (const auto& d : packs.downloads)
    if (auto r = place(staged, "packs/" + d.name, download_path(root, "packs", d.file.sha256)); !r) return r;
  for (const auto& m : plan.work.music)
    if (auto r = place(staged, "music/" + m.path, download_path(root, "music", m.file.sha256)); !r) return r;
  if (!packs.patch) return {};

  const PatchPlan& patch = *packs.patch;
  PackWriter writer(staged, patch.number);
  std::map<std::string, std::uint32_t> kept;
  // Must run before the path loop: whole-pack entries look up here, by name, the number the writer
  // gave each pack.
  for (const auto& p : patch.packs) kept.emplace(p.name, writer.add_pack_record(PackRecord{p.name, p.size, p.sha256}));

  const fs::path packs_folder = root / "packs";
  for (const auto& [path, src] : patch.files) {
    switch (src.kind) {
      case FileSource::Kind::Removed:
        writer.remove_path(path);
        break;
      case FileSource::Kind::Empty:
        if (auto r = writer.add_blob(path, {}, BlobCodec::Stored, 0, src.raw_sha256); !r)
          return unexpected(UpdateError::from(r.error()));
        break;
      case FileSource::Kind::Blob: {
        const BlobDownload& b = packs.blobs.at(src.blob);
        const auto codec = static_cast<BlobCodec>(b.codec);
        fs::path file = download_path(root, "blobs", b.sha256);
        auto bytes = read_whole_file(file);
        if (!bytes) return unexpected(UpdateError::from(store_io_error("read", file, bytes.error())));
        // The download is found by b.sha256 but checked against the raw size and raw digest.
        // Checking before add_blob keeps a bad blob out of the pack.
        if (!verify_blob(as_bytes(*bytes), codec, b.raw_size, b.raw_sha256))
          return unexpected(UpdateError::with_text(UpdateError::Kind::BadServerFile, path));
        if (auto r = writer.add_blob(path, as_bytes(*bytes), codec, b.raw_size, b.raw_sha256); !r)
          return unexpected(UpdateError::from(r.error()));
        break;
      }
      case FileSource::Kind::Installed: {
        // When two paths share a digest, the first reads and verifies the installed bytes and the
        // second ends here; the empty span carries no content, only the digest does.
        if (writer.blob_of_digest(src.raw_sha256)) {
          // Already stored once in this patch: no need to read it again.
          if (auto r = writer.add_blob(path, {}, BlobCodec::Stored, 0, src.raw_sha256); !r)
            return unexpected(UpdateError::from(r.error()));
          break;
        }
        // Describes where the blob lies in the installed pack. Its bytes are copied in their
        // existing codec, without being encoded again.
        IndexEntry entry{src.pack,      src.offset, src.stored_size, src.raw_size, static_cast<BlobCodec>(src.codec),
                         src.raw_sha256};
        auto bytes = read_blob(packs_folder, entry);
        if (!bytes || !verify_blob(*bytes, entry.codec, entry.raw_size, entry.sha256))
          return unexpected(UpdateError::with_text(UpdateError::Kind::DamagedFile, path));
        if (auto r = writer.add_blob(path, *bytes, entry.codec, entry.raw_size, entry.sha256); !r)
          return unexpected(UpdateError::from(r.error()));
        break;
      }
      case FileSource::Kind::WholePack: {
        // Reads no bytes: the path gets a record pointing into a pack listed in patch.packs, and a
        // name missing there is an error.
        auto pos = kept.find(src.pack);
        if (pos == kept.end()) return unexpected(UpdateError::from(PackError::invalid("a blob names no pack")));
        writer.add_blob_in_place(path, BlobRecord{src.raw_sha256, pos->second, src.offset, src.stored_size,
                                                  src.raw_size, static_cast<BlobCodec>(src.codec)});
        break;
      }
    }
  }
  // The pack has to be finished before the index is taken and validated.
  if (auto r = writer.finish_pack(); !r) return unexpected(UpdateError::from(r.error()));
  PackIndex index = writer.index();
  if (auto r = validate_index(index); !r) return unexpected(UpdateError::from(r.error()));
  auto bytes = encode_index(index);
  // Only a view, so bytes must outlive the write below.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = write_game_file(staged, fmt::format("packs/patch-{}.idx", patch.number), text); !r)
    return unexpected(UpdateError::from(r.error()));
  return {};
}

}  // namespace ov
