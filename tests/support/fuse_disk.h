// A real disk of the kinds players plug in, for tests of game folders kept on
// another disk: an image file made with Debian's mkfs tool, attached to a
// loop device and mounted through its FUSE driver, as a desktop mounts it.
//
// - exFAT (mkfs.exfat from exfatprogs, mount.exfat-fuse from exfat-fuse)
//   refuses a colon, a backslash and `*?"<>|` in names, and shows every file
//   as `rwxrwxrwx` whatever mode it was given; it takes a trailing space or
//   dot and device names such as "CON". (ntfs-3g without `windows_names`
//   takes all of those characters, so no single disk stands for every
//   refusal.)
// - FAT (mkfs.vfat from dosfstools, fusefat -o rw+) shows every file as
//   `rwx------` and refuses every mode change with ENOSYS; opening, writing,
//   flushing and making folders work, but a folder it renames loses what it
//   held, and the clusters of what it held are lost too (fsck.vfat -n finds
//   them; an empty file in it has none to lose). It keeps the allocation
//   table in memory and writes it to the device only when a file is flushed
//   and when it ends, after the unmount, which umount does not wait for:
//   until then a folder removed since the last flush still holds its
//   cluster on the device.
// - FAT32 with 512-byte clusters (mkfs.vfat -F 32 -s 1; it needs 65525
//   clusters, so a 64 MiB image) is FAT through fusefat too, which then
//   reports 0 for every block count: statvfs says nothing of its room.
//
// Mounting needs root, /dev/fuse, a loop device and the packages: where any
// is missing, or the machine refuses the mount, nothing is mounted and
// `why_not` says why. A test then calls OV_SKIP_WITHOUT_DISK, which skips it
// with that reason, or fails it when OV_REQUIRE_DISKS=1 (as CI sets), so a
// disk test never passes there without its disk. The mount is undone, the
// loop device detached and the image removed at the end of the scope. An
// unmount lasts until the FUSE driver has let go of the device, so nothing
// reads or detaches it while the driver still writes. Every tool runs with
// a limit, as a spawned child reaped by its pid.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/expected.h"
#include "temp_dir.h"

namespace ov::test {

enum class DiskKind { Exfat, Fat, Fat32SmallClusters };

class FuseDisk {
 public:
  // An empty disk of that many bytes (the file system takes some of them),
  // mounted at `mount_at`, an empty folder that must exist, when given (a
  // disk mounted straight at a game folder), else at a folder of its own.
  explicit FuseDisk(DiskKind kind = DiskKind::Exfat, std::uintmax_t image_bytes = 32u << 20,
                    std::filesystem::path mount_at = {});
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  // The mounted file system's top folder; empty when nothing is mounted.
  const std::filesystem::path& path() const { return mounted_; }
  // Why nothing is mounted; empty when the disk is there.
  const std::string& why_not() const { return why_not_; }
  // The FUSE driver's process, which holds the device while it runs; -1
  // when nothing is mounted.
  pid_t driver_pid() const { return driver_; }

  // For a FAT disk: unmounts it (path() is empty afterwards) and counts with
  // fsck.vfat -n the clusters that no file holds; the text of what failed
  // when the disk could not be unmounted or checked.
  ov::expected<std::uint64_t, std::string> unmount_and_count_lost_clusters();

 private:
  ov::expected<void, std::string> unmount();

  TempDir scratch_{"ov-disk"};
  std::string loop_device_;
  pid_t driver_ = -1;
  std::filesystem::path mount_point_;
  std::filesystem::path mounted_;
  std::string why_not_;
};

// Whether OV_REQUIRE_DISKS=1 asks that every disk test run.
bool disks_required();

// Fills the disk's free space but `keep` bytes with one file named `name`;
// false when that file could not be written.
bool fill_disk(const std::filesystem::path& folder, std::uintmax_t keep, const std::string& name = "filler");

}  // namespace ov::test

// In a test body: skips the test with the disk's reason, or fails it under
// OV_REQUIRE_DISKS=1.
#define OV_SKIP_WITHOUT_DISK(disk)                                                            \
  do {                                                                                        \
    if ((disk).path().empty()) {                                                              \
      if (::ov::test::disks_required()) FAIL() << "OV_REQUIRE_DISKS=1: " << (disk).why_not(); \
      GTEST_SKIP() << (disk).why_not();                                                       \
    }                                                                                         \
  } while (0)
