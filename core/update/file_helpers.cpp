#include "update/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "store/paths.h"
#include "store/staging.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

UpdateError install_read_error(const fs::path& p, const std::error_code& ec) {
  return UpdateError::from(store_io_error("read", p, IoError::from(ec)));
}

// The store's safe-path rule refuses a name with a backslash or a colon, so
// it could never stage such an entry's removal, and no release names one
// (the manifest's pack and music rules refuse both): the entry is the
// player's own, never listed, entered or deleted. Names only the music rule
// refuses (`*?"<>|`, a trailing dot or space, a device name) are listed as
// any other, so a stray file so named goes as any stray file does.
bool players_own(const fs::path& entry) { return !check_safe_path(entry.filename().native()); }

}  // namespace

std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool file_matches(const fs::path& path, const FileRef& file, const ByteProgress& progress) {
  auto size = regular_file_size(path);
  if (!size || *size != file.size) return false;
  auto digest = sha256_file(path, progress);
  if (!digest) return false;
  return hex_lower(*digest) == file.sha256;
}

std::optional<std::string> endpoints_conf_matches(const fs::path& root, const std::string& text) {
  auto have = read_whole_file(endpoints_conf_path(root));
  if (have && *have == text) return std::nullopt;
  return text;
}

expected<void, IoError> remove_file_owned(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return unexpected(IoError::last());
  return {};
}

expected<void, UpdateError> remove_special_entries(const fs::path& folder, const std::string& prefix,
                                                   std::vector<std::string>& removed) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(install_read_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (players_own(p)) continue;
    std::string name = lossy_utf8(p.filename().string());
    std::error_code tec;
    auto st = it->symlink_status(tec);
    if (tec) return unexpected(install_read_error(p, tec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = remove_special_entries(p, prefix + name + "/", removed); !r) return r;
    } else if (st.type() != fs::file_type::regular) {
      if (::unlink(p.c_str()) != 0 && ::rmdir(p.c_str()) != 0)
        return unexpected(UpdateError::from(store_io_error("remove", p, IoError::last())));
      removed.push_back(prefix + name);
    }
  }
  if (ec) return unexpected(install_read_error(folder, ec));
  return {};
}

expected<void, UpdateError> list_files_recursive(const fs::path& folder, const std::string& prefix,
                                                 std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return unexpected(install_read_error(folder, ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (!is_valid_utf8(name) || players_own(p)) continue;
    auto st = it->symlink_status(ec);
    if (ec) return unexpected(install_read_error(p, ec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = list_files_recursive(p, prefix + name + "/", out); !r) return r;
    } else {
      out.push_back(prefix + name);
    }
  }
  if (ec) return unexpected(install_read_error(folder, ec));
  return {};
}

}  // namespace ov
