/*
 * Collects the packs, blobs and paths of a patch index while writing new blobs into pack files.
 * add_blob looks the raw digest up first, and only unknown content reaches the open pack, which is
 * rolled over at the size limit. Blobs are referred to by their position in blobs_ and packs by
 * their position in packs_, so entries are only ever appended. finish_pack has to run before
 * index(), because an open pack's record still lacks its size and digest.
 */
#include "formats/pack_writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/posix_io.h"
#include "base/try.h"
#include "formats/pack_file.h"
#include "store/file_ops.h"
#include "store/staging.h"

namespace ov {

namespace {

// A failed write of a patch pack, reported against its path.
auto write_error(const Path& path) {
  // The lambda keeps a reference to path, so it must not outlive it.
  return [&path](const IoError& err) { return PackError::from(store_io_error("write", path, err)); };
}

}  // namespace

struct PackWriter::OpenPack {
  std::string name;
  Path path;
  UniqueFd fd;
  std::vector<std::uint8_t> buffer;
  // Fed by write with each byte in file order, header included, so it becomes the digest of the
  // whole pack.
  Sha256 hash;
  // Where the next blob will start, counting bytes that are still in the buffer.
  std::uint64_t offset = 0;
  std::uint32_t position = 0;

  ov::expected<void, IoError> flush() {
    if (buffer.empty()) return {};
    auto written = write_all(fd.get(), buffer);
    // The buffer is emptied whether or not the write succeeded.
    buffer.clear();
    return written;
  }

  ov::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    hash.update(bytes);
    // With 8000 bytes buffered, 192 more still fit; 193 cause a flush and then start a new buffer.
    // Pieces of 8192 bytes or more skip the buffer, after the flush that keeps the bytes in order.
    if (buffer.size() + bytes.size() <= kBufferSize) {
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      return {};
    }
    OV_TRY(flush());
    if (bytes.size() >= kBufferSize) return write_all(fd.get(), bytes);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return {};
  }

  static constexpr std::size_t kBufferSize = 8192;
};

PackWriter::PackWriter(StagedFiles& staged, std::uint32_t patch_number, std::uint64_t pack_limit)
    : staged_(staged), patch_number_(patch_number), pack_limit_(pack_limit) {}

// Defined here because unique_ptr needs the complete OpenPack to destroy it. Bytes still in the
// buffer are not written out.
PackWriter::~PackWriter() = default;

std::uint32_t PackWriter::add_pack_record(PackRecord record) {
  packs_.push_back(std::move(record));
  return static_cast<std::uint32_t>(packs_.size() - 1);
}

std::optional<std::uint32_t> PackWriter::blob_of_digest(const Sha256Digest& raw_sha256) const {
  auto it = dedup_.find(raw_sha256);
  if (it == dedup_.end()) return std::nullopt;
  return it->second;
}

void PackWriter::add_blob_in_place(std::string path, const BlobRecord& record) {
  if (auto known = blob_of_digest(record.sha256)) {
    // Assignment replaces an earlier entry for the same path, so the last call for a path decides.
    paths_[std::move(path)] = *known;
    return;
  }
  blobs_.push_back(record);
  const auto position = static_cast<std::uint32_t>(blobs_.size() - 1);
  dedup_.emplace(record.sha256, position);
  paths_[std::move(path)] = position;
}

void PackWriter::remove_path(std::string path) { paths_[std::move(path)] = std::nullopt; }

ov::expected<void, PackError> PackWriter::open_pack() {
  // For patch 7 the names run patch-7.pack, patch-7-1.pack, patch-7-2.pack.
  std::string name = pack_counter_ == 0 ? fmt::format("patch-{}.pack", patch_number_)
                                        : fmt::format("patch-{}-{}.pack", patch_number_, pack_counter_);
  ++pack_counter_;
  auto resolved = resolve_game_path(staged_, "packs/" + name);
  if (!resolved) return ov::unexpected(PackError::from(resolved.error()));
  auto open = std::make_unique<OpenPack>();
  open->name = name;
  open->path = *resolved;
  open->fd = OV_TRY_AS(open_fd(open->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), write_error(open->path));
  open->buffer.reserve(OpenPack::kBufferSize);
  (void)open->write(pack_header());  // the header always fits in the empty buffer
  open->offset = kPackHeaderSize;
  // Size and digest are placeholders until finish_pack fills them in.
  open->position = add_pack_record(PackRecord{std::move(name), 0, {}});
  open_ = std::move(open);
  return {};
}

ov::expected<void, PackError> PackWriter::add_blob(std::string path, std::span<const std::uint8_t> stored,
                                                   BlobCodec codec, std::uint32_t raw_size,
                                                   const Sha256Digest& raw_sha256) {
  if (auto known = blob_of_digest(raw_sha256)) {
    paths_[std::move(path)] = *known;
    return {};
  }
  // Only an open pack is tested: a blob larger than the limit still goes whole into a fresh pack.
  if (open_ && open_->offset + stored.size() > pack_limit_) {
    if (auto f = finish_pack(); !f) return f;
  }
  if (!open_) {
    if (auto o = open_pack(); !o) return o;
  }
  const std::uint64_t offset = open_->offset;
  OV_TRY_AS(open_->write(stored), write_error(open_->path));
  open_->offset += stored.size();
  blobs_.push_back(
      BlobRecord{raw_sha256, open_->position, offset, static_cast<std::uint32_t>(stored.size()), raw_size, codec});
  const auto position = static_cast<std::uint32_t>(blobs_.size() - 1);
  dedup_.emplace(raw_sha256, position);
  paths_[std::move(path)] = position;
  return {};
}

ov::expected<void, PackError> PackWriter::finish_pack() {
  if (!open_) return {};
  // Taking the pack out first leaves open_ empty on every return, so the next new blob starts
  // another pack.
  std::unique_ptr<OpenPack> pack = std::move(open_);
  OV_TRY_AS(pack->flush(), write_error(pack->path));
  PackRecord& rec = packs_[pack->position];
  rec.size = pack->offset;
  rec.sha256 = pack->hash.finish();
  OV_TRY_AS(pack->fd.close(), write_error(pack->path));
  return {};
}

void PackWriter::set_write_offset_for_test(std::uint64_t offset) {
  if (open_) open_->offset = offset;
}

PackIndex PackWriter::index() const {
  PackIndex index;
  index.packs = packs_;
  index.blobs = blobs_;
  index.paths.reserve(paths_.size());
  // The map iterates in ascending order, the order validate_index demands.
  for (const auto& [path, blob] : paths_) index.paths.push_back(PathRecord{path, blob});
  return index;
}

}  // namespace ov
