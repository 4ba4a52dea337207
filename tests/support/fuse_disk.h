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
//   held.
//
// Mounting needs root, /dev/fuse, a loop device and the packages: where any
// is missing, or the machine refuses the mount, nothing is mounted and
// `why_not` says why. A test then calls OV_SKIP_WITHOUT_DISK, which skips it
// with that reason, or fails it when OV_REQUIRE_DISKS=1 (as CI sets), so a
// disk test never passes there without its disk. The mount is undone, the
// loop device detached and the image removed at the end of the scope. Every
// tool runs with a limit, as a spawned child reaped by its pid.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace ov::test {

enum class DiskKind { Exfat, Fat };

class FuseDisk {
 public:
  // An empty disk of that many bytes (the file system takes some of them).
  explicit FuseDisk(DiskKind kind = DiskKind::Exfat, std::uintmax_t image_bytes = 32u << 20);
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  // The mounted file system's top folder; empty when nothing is mounted.
  const std::filesystem::path& path() const { return mounted_; }
  // Why nothing is mounted; empty when the disk is there.
  const std::string& why_not() const { return why_not_; }

 private:
  TempDir scratch_{"ov-disk"};
  std::string loop_device_;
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
