/*
 * Makes scratch folders and small files for tests and cleans them up by scope. Each folder class
 * makes a unique directory in its constructor and removes the tree in its destructor, where errors
 * are swallowed so that cleanup cannot throw. The free functions build on each other: the write
 * with a mode calls the plain write first, and read_file wraps try_read_file.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ov::test {

namespace fs = std::filesystem;

namespace {

fs::path temp_base() {
  // An empty TMPDIR counts as unset, so it falls through to the next candidate.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  std::string pattern = (temp_base() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
  // and holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests tighten modes; make sure everything can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

OtherFileSystemDir::OtherFileSystemDir(const fs::path& here) {
  struct stat h {};
  if (::stat(here.c_str(), &h) != 0) return;
  for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path(), fs::path("/var/tmp")}) {
    struct stat b {};
    // A differing st_dev is what tells two file systems apart; a base that is missing, on the same
    // device or not writable is passed over.
    if (::stat(base.c_str(), &b) != 0 || b.st_dev == h.st_dev || ::access(base.c_str(), W_OK) != 0) continue;
    std::string pattern = (base / "ov-other-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
      return;
    }
  }
}

OtherFileSystemDir::~OtherFileSystemDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  write_file(path, bytes);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_file(const fs::path& path) { return try_read_file(path).value_or("<missing>"); }

}  // namespace ov::test
