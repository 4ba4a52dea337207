/*
 * Opens the squashfs at the image's offset in steps that each rely on the one before. The
 * superblock is read straight from the file first, then squashfuse loads its tables into a zeroed
 * block, then the inode mapping is set up, and last the root folder is searched for AppRun. A
 * plain pointer holds the block until the tables are read, and from then on a Squashfs or its
 * deleter owns it. What the checks find wrong with the image comes back as BadImage.
 */
#include "appimage/squashfs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "appimage/squashfuse_api.h"
#include "base/try.h"

namespace ov::appimage {

namespace {

std::unexpected<RuntimeError> damaged(std::string detail) {
  return fail(RuntimeError::Kind::BadImage, std::move(detail));
}

// The superblock, checked against the file before squashfuse reads further:
// squashfuse would report a file cut short as an unreadable table.
Result<void> check_superblock(const Image& image) {
  const std::string at = " (at byte " + std::to_string(image.offset) + ")";
  // Comes before the subtraction, which is unsigned: a size of 999 with an offset of 1000 would
  // wrap to a huge number.
  if (image.size <= image.offset) return damaged("it holds no file system after its runtime" + at);
  const std::uint64_t there = image.size - image.offset;
  squashfs_super_block block{};
  if (there < sizeof block) return damaged("it is cut short inside its file system's superblock" + at);
  OV_TRY(read_exact_at(image.file.get(), &block, sizeof block, image.offset));
  if (block.s_magic != SQUASHFS_MAGIC) return damaged("no squashfs file system follows its runtime" + at);
  // With an offset of 1000 and a size of 5000, 4000 bytes are there: a file system of 4096 is
  // refused, one of 3900 passes, and bytes after its end are allowed.
  if (block.bytes_used > there)
    return damaged("it is cut short: its file system needs " + std::to_string(block.bytes_used) + " bytes from byte " +
                   std::to_string(image.offset) + ", only " + std::to_string(there) + " are there");
  return {};
}

Result<void> read_tables(sqfs* fs, const Image& image) {
  switch (sqfs_init(fs, image.file.get(), static_cast<size_t>(image.offset))) {
    case SQFS_OK:
      return {};
    case SQFS_BADFORMAT:
      return damaged("its file system is not a squashfs this runtime reads");
    case SQFS_BADVERSION:
      return damaged("its squashfs version is not one this runtime reads");
    case SQFS_BADCOMP:
      return damaged("its squashfs compression is not one this runtime reads");
    case SQFS_ERR:
    case SQFS_UNSUP:
      break;
  }
  return damaged("its file system's tables cannot be read");
}

// A lookup that fails and a name that is missing are told apart: the first is a status, the second
// leaves found false. Only the name is checked, not whether it can run.
Result<void> find_app_run(sqfs* fs) {
  sqfs_inode inode{};
  bool found = false;
  if (sqfs_inode_get(fs, &inode, sqfs_inode_root(fs)) != SQFS_OK ||
      sqfs_lookup_path(fs, &inode, "AppRun", &found) != SQFS_OK)
    return damaged("its root folder cannot be read");
  if (!found) return damaged("it holds no AppRun");
  return {};
}

}  // namespace

void Squashfs::Close::operator()(sqfs_ll* ll) const {
  sqfs_ll_destroy(ll);
  std::free(ll);
}

sqfs* Squashfs::fs() const { return &ll_->fs; }

Result<Squashfs> Squashfs::open(const Image& image) {
  OV_TRY(check_superblock(image));
  // Allocated with calloc, so Close must give it back with free, not delete.
  auto* raw = static_cast<sqfs_ll*>(std::calloc(1, sizeof(sqfs_ll)));
  if (raw == nullptr) return fail_errno("cannot read the image", ENOMEM);
  // A failed sqfs_init leaves nothing to free: it fails before it allocates,
  // or frees what it made with sqfs_destroy itself (squashfuse 0.1.105), and
  // a second sqfs_destroy would free its caches twice.
  if (auto tables = read_tables(&raw->fs, image); !tables) {
    std::free(raw);
    return std::unexpected(std::move(tables).error());
  }
  // Owned from here, so a failure in either step below runs Close.
  std::unique_ptr<sqfs_ll, Close> ll(raw);
  if (sqfs_ll_init(ll.get()) != SQFS_OK) return damaged("its inode table cannot be read");
  OV_TRY(find_app_run(&ll->fs));
  return Squashfs(std::move(ll));
}

}  // namespace ov::appimage
