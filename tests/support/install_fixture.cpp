/*
 * Builds client folders on disk and reads a folder tree back as plain values that a test can
 * compare. make_build writes one build; game_files and tree turn what is on disk into a path-keyed
 * map or a sorted list. Both readers treat a missing folder as empty, so they also work on an
 * install that is only partly there.
 */
#include "install_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/file_ops.h"

namespace ov::test {

namespace fs = std::filesystem;

std::uint32_t file_mode(const Path& path) {
  struct stat st {};
  // All ones marks a failed lstat; the masked value below can never equal it.
  if (::lstat(path.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

void make_build(const Path& root, std::uint32_t n, const std::map<std::string, std::string>& files, bool complete) {
  const Path dir = root / "client" / std::to_string(n);
  fs::create_directories(dir);
  for (const auto& [rel, content] : files) write_file(dir / rel, content);
  // Written after the files, so the marker never stands in a folder still being filled.
  if (complete) write_file(dir / ".complete", "");
}

std::map<std::string, std::string> game_files(const Path& root) {
  std::map<std::string, std::string> out;
  for (const char* top : {"client", "packs", "music", "config"}) {
    const Path base = root / top;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
    // is_regular_file() follows links, so the symlink test is what keeps a link to a file out.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink())
        out[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return out;
}

std::vector<std::string> tree(const Path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no fixed order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

void copy_tree(const Path& from, const Path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace ov::test
