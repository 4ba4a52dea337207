// The tests' one scratch folder and the plain file helpers every area's tests
// share.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov::test {

// A fresh folder removed with its content at the end of the scope. Under
// $TMPDIR when set, else a memory file system when there is one (the store
// flushes everything it writes), else the system's temporary folder. The path
// is canonical, so tests can compare it with paths the code resolves.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "ov-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh folder on another file system than `here`, removed at the end of
// the scope; its path is empty when none of the usual temporary places
// (/dev/shm, the system's temporary folder, /var/tmp) is on another one.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::filesystem::path& here);
  ~OtherFileSystemDir();
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent folders; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The same, then sets the permission bits.
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace ov::test
