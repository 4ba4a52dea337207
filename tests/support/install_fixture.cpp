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

namespace {

Path temp_base() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temp_base() / "ov-store-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests tighten modes; make sure everything can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t file_mode(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

void make_build(const Path& root, std::uint32_t n, const std::map<std::string, std::string>& files, bool complete) {
  const Path dir = root / "client" / std::to_string(n);
  fs::create_directories(dir);
  for (const auto& [rel, content] : files) write_file(dir / rel, content);
  if (complete) write_file(dir / ".complete", "");
}

std::map<std::string, std::string> game_files(const Path& root) {
  std::map<std::string, std::string> out;
  for (const char* top : {"client", "packs", "music", "config"}) {
    const Path base = root / top;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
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
  std::sort(out.begin(), out.end());
  return out;
}

void copy_tree(const Path& from, const Path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace ov::test
