// A real exFAT file system for tests of game folders kept on another disk:
// made in an image file with Debian's mkfs.exfat (exfatprogs), attached to a
// loop device and mounted through FUSE (exfat-fuse). Such a disk refuses in
// names what FAT and NTFS refuse too (a colon, a backslash, `*?"<>|`, ...),
// which no memory or ext4 file system shows.
//
// Mounting needs root, /dev/fuse, a loop device and both packages: where any
// is missing, or the machine refuses the mount, nothing is mounted and
// `why_not` says why, for the test to skip with. The mount is undone, the
// loop device detached and the image removed at the end of the scope. Every
// tool runs with a limit, as a spawned child reaped by its pid.
#pragma once
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace ov::test {

class ExfatDisk {
 public:
  ExfatDisk();
  ~ExfatDisk();
  ExfatDisk(const ExfatDisk&) = delete;
  ExfatDisk& operator=(const ExfatDisk&) = delete;

  // The mounted file system's top folder; empty when nothing is mounted.
  const std::filesystem::path& path() const { return mounted_; }
  // Why nothing is mounted; empty when the disk is there.
  const std::string& why_not() const { return why_not_; }

 private:
  TempDir scratch_{"ov-exfat"};
  std::string loop_device_;
  std::filesystem::path mounted_;
  std::string why_not_;
};

}  // namespace ov::test
