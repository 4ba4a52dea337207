#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace ov {

ov::expected<void, IoError> create_private_dir(const std::filesystem::path& path) {
  // Each missing folder from the top down, so that every new one is private.
  std::filesystem::path p;
  for (const auto& part : path) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing folder is fine, whatever mkdir chose to report for it.
    if (err == EEXIST || (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
    return ov::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ov::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) return ov::unexpected(IoError::from_errno(ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return ov::unexpected(IoError::last());
  return {};
}

}  // namespace ov
