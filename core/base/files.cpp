/*
 * Implements the file helpers as thin layers over system calls, turning each failure into an
 * IoError. Reading builds up in steps: the checked open feeds the whole-file read, which feeds the
 * UTF-8 check. Writing does the same: unlink, exclusive create, write, optional flush, close. No
 * state is kept between calls, and descriptors are held by UniqueFd, so early returns need no
 * cleanup of their own.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/try.h"

namespace ov {

ov::expected<void, IoError> create_private_dir(const Path& path) {
  // Each missing folder from the top down, so that every new one is private.
  Path p;
  for (const auto& part : path) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat() below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // An existing folder is fine, whatever mkdir chose to report for it.
    if (err == EEXIST || (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
    return ov::unexpected(IoError::from_errno(err));
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // folder. Only this last folder is tightened, never an existing parent: mode 0755 & 077 gives
  // 055, which is not zero, so it becomes 0700.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ov::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) return ov::unexpected(IoError::from_errno(ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return ov::unexpected(IoError::last());
  return {};
}

IoError not_a_regular_file() { return IoError::other("not a regular file"); }

// Compares code and message together, so a real errno such as ENOTDIR never matches.
bool is_not_a_regular_file(const IoError& error) { return error == not_a_regular_file(); }

ov::expected<UniqueFd, IoError> open_regular_for_reading(const Path& path, FinalLink final_link) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once; the
  // type check then refuses it before anything could wait on a read.
  const int flags = O_RDONLY | O_NONBLOCK | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  auto fd = open_fd(path.c_str(), flags);
  if (!fd) {
    // With O_NOFOLLOW, a final link makes the open fail with ELOOP; it is reported like any other
    // file of the wrong type.
    if (fd.error().code == ELOOP && final_link == FinalLink::Refuse) return ov::unexpected(not_a_regular_file());
    return fd;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return ov::unexpected(IoError::last());
  // A folder cannot stall a read; it fails as reading it always has.
  if (S_ISDIR(st.st_mode)) return ov::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return ov::unexpected(not_a_regular_file());
  return fd;
}

ov::expected<std::string, IoError> read_whole_file(const Path& path, FinalLink final_link) {
  auto fd = open_regular_for_reading(path, final_link);
  if (!fd) return ov::unexpected(fd.error());
  std::string out;
  std::uint8_t buf[65536];
  // Reads until a read gives 0 rather than trusting a size taken beforehand, so a file that
  // changes length is still read to its end.
  for (;;) {
    auto n = read_some(fd->get(), buf);
    if (!n) return ov::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

ov::expected<std::string, IoError> read_text_file(const Path& path, FinalLink final_link) {
  auto bytes = read_whole_file(path, final_link);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return ov::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return bytes;
}

// If something reappears at the name after the unlink, O_EXCL makes the open fail instead of
// reusing it. A folder at the path fails in the unlink step.
ov::expected<UniqueFd, IoError> create_new_file(const Path& path) {
  if (auto r = remove_file_if_present(path); !r) return ov::unexpected(r.error());
  return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// A failure after the create leaves the partly written file at the path. The result of close() is
// passed on, so an error reported only then still reaches the caller.
ov::expected<void, IoError> write_new_file(const Path& path, std::string_view bytes, Flush flush) {
  auto fd = create_new_file(path);
  if (!fd) return ov::unexpected(fd.error());
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  if (flush == Flush::Yes && ::fsync(fd->get()) != 0) return ov::unexpected(IoError::last());
  return fd->close();
}

// Progress is called after each piece is hashed, and the sizes add up to the bytes read; an empty
// file never calls it.
ov::expected<Sha256Digest, IoError> sha256_file(const Path& path, const std::function<void(std::uint64_t)>& progress) {
  const UniqueFd fd = OV_TRY(open_fd(path.c_str(), O_RDONLY));
  std::vector<std::uint8_t> buf(1 << 20);
  Sha256 hash;
  for (;;) {
    const std::size_t n = OV_TRY(read_some(fd.get(), buf));
    if (n == 0) return hash.finish();
    hash.update(std::span(buf).first(n));
    if (progress) progress(n);
  }
}

ov::expected<void, IoError> remove_file_if_present(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ov::unexpected(IoError::last());
  return {};
}

// Any lstat failure, a missing file included, reads as false.
bool is_regular_file(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ov::expected<void, IoError> sync_dir(const Path& path) {
  auto fd = open_fd(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return ov::unexpected(fd.error());
  if (::fsync(fd->get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP) return ov::unexpected(IoError::last());
  return {};
}

// "a/b" syncs "a"; a bare "b" has an empty parent, which could not be opened, so "." is used.
ov::expected<void, IoError> sync_parent_dir(const Path& path) {
  Path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return sync_dir(parent);
}

ov::expected<void, IoError> sync_file(const Path& path) {
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return ov::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return ov::unexpected(IoError::last());
  return {};
}

// Joins the raw strings rather than path components, so no separator is added; "a/" with ".tmp"
// becomes "a/.tmp".
Path with_suffix(const Path& path, std::string_view suffix) { return Path(path.native() + std::string(suffix)); }

}  // namespace ov
