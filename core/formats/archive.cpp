/*
 * Turns a compressed client archive into checked tar members and hands them to callbacks. Bytes
 * are pulled on demand from the descriptor through the Zstandard decoder and a gate that counts
 * decoded bytes, then into the tar reader; unpack_archive vets a member's type, path and size
 * before its callback may read the content. The callbacks differ in what they do with a file: hash
 * it, stage it, or write it only when it is wanted. unpack_new_build joins the steps, and their
 * order matters: empty folder, members, file list, marker last.
 */
#include "formats/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/posix_io.h"
#include "base/saturating.h"
#include "base/text.h"
#include "formats/tar.h"
#include "formats/zstd_stream.h"
#include "store/file_ops.h"
#include "store/paths.h"
#include "store/staging.h"

namespace ov {

namespace {

// Room for what the decoded stream holds besides member contents, such as tar headers, padding and
// pax records. With a limit of 1024 bytes the stream may still decode to 16 MiB + 1024.
constexpr std::uint64_t kStreamSlack = 16 * 1024 * 1024;
constexpr std::size_t kPiece = 8192;

// The archive file's bytes, as they come.
class FdSource final : public ByteSource {
 public:
  // Only borrows the descriptor; unpack_archive owns it and closes it.
  explicit FdSource(int fd) : fd_(fd) {}
  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override {
    return read_some(fd_, std::span(buf, cap));
  }

 private:
  int fd_;
};

// The decoded stream behind a gate: once the allowance is used up, one more
// byte is asked for; the end of the stream is a normal end, anything more
// trips the shared flag and fails the read.
class Gate final : public ByteSource {
 public:
  // zstd_ reads from file_, so file_ must stay declared before it. The flag belongs to the caller
  // and must outlive the gate.
  Gate(int fd, std::uint64_t allowance, bool& too_much)
      : file_(fd), zstd_(file_, kArchiveMaxWindow, true), allowance_(allowance), too_much_(too_much) {}

  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override {
    // Must come before the probe, which would otherwise take a byte from the stream for a caller
    // who asked for none.
    if (cap == 0) return 0;
    if (allowance_ == 0) {
      std::uint8_t probe;
      // Tells a stream that ends exactly at the allowance from one that goes on. With an allowance
      // of 10, a 10-byte stream gives 0 here and ends normally; an 11-byte stream gives 1 and is
      // refused.
      auto r = zstd_.read(&probe, 1);
      if (!r) return ov::unexpected(r.error());
      if (*r == 0) return 0;
      too_much_ = true;
      return ov::unexpected(IoError::other("the archive unpacks to too much"));
    }
    // The read is cut to the allowance, so the subtraction below cannot wrap. The minimum is taken
    // in 64 bits and is at most cap, so the cast loses nothing.
    auto r = zstd_.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(cap, allowance_)));
    if (!r) return ov::unexpected(r.error());
    allowance_ -= *r;
    return *r;
  }

 private:
  FdSource file_;
  ZstdStream zstd_;
  std::uint64_t allowance_;
  bool& too_much_;
};

// Every component non-empty and not "." or ".."; no control character, no
// ':' and no backslash.
bool member_path_ok(std::string_view path) {
  // An empty component covers several cases at once: "/bin" has one in front, "a//b" in the
  // middle, "data/" at the end, and an empty path is nothing else.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view c = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Goes by characters, not bytes, so a control character encoded in two bytes (c2 85) is caught
  // too. The caller has already checked that the path is valid UTF-8.
  std::size_t i = 0;
  while (i < path.size()) {
    const char32_t ch = next_scalar(path, i);
    if (is_control(ch) || ch == ':' || ch == '\\') return false;
  }
  return true;
}

std::string type_text(char type) {
  std::string out;
  // Through unsigned char, so a type byte of 0x80 or more becomes a character up to U+00FF instead
  // of a sign-extended value.
  append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(type)));
  return out;
}

// The returned reader refers to the source, which must outlive it.
ByteReader byte_reader(ByteSource& source) {
  return [&source](char* buf, std::size_t cap) { return source.read(reinterpret_cast<std::uint8_t*>(buf), cap); };
}

// Passes bytes through while hashing and counting them.
class HashingSource final : public ByteSource {
 public:
  explicit HashingSource(ByteSource& inner) : inner_(inner) {}
  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override {
    auto r = inner_.read(buf, cap);
    if (r && *r > 0) {
      hash_.update(std::span<const std::uint8_t>(buf, *r));
      count_ += *r;
    }
    return r;
  }
  // Finishes the running hash, so it belongs after the last read; it covers just the bytes that
  // were read through this object.
  std::string hex() { return hex_lower(hash_.finish()); }
  std::uint64_t count() const { return count_; }

 private:
  ByteSource& inner_;
  Sha256 hash_;
  std::uint64_t count_ = 0;
};

// Creates the folder and its missing ancestors (0o777 before the umask).
ov::expected<void, int> make_folders(const Path& path) {
  std::string p = path.string();
  // Tries each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
  // Starting at 1 skips the empty prefix before a leading slash.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    const std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return ov::unexpected(err);
    struct stat st {};
    // EEXIST does not say what is there, so the type is looked up; a plain file in the way becomes
    // ENOTDIR.
    if (::stat(prefix.c_str(), &st) != 0) return ov::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return ov::unexpected(ENOTDIR);
  }
  return {};
}

}  // namespace

Path client_archive_path(const Path& root, const FileRef& archive) {
  return join_path(join_path(join_path(root, "downloads"), "client"), archive.sha256);
}

std::uint64_t archive_limit(std::uint64_t archive_size) {
  constexpr std::uint64_t floor = 64ull * 1024 * 1024;
  // 2^58 * 64 is 2^64, which no longer fits; one byte less gives 2^64 - 64, which does.
  if (archive_size >= (std::uint64_t{1} << 58)) return UINT64_MAX;
  return std::max(floor, archive_size * 64);
}

ov::expected<void, ArchiveError> unpack_archive(int fd, std::uint64_t limit, const FolderCallback& on_folder,
                                                const FileCallback& on_file) {
  const UniqueFd owned(fd);
  bool too_much = false;
  // The limit may be UINT64_MAX, where a plain sum would wrap round to just under 16 MiB.
  Gate gate(fd, sat_add(limit, kStreamSlack), too_much);
  TarReader tar(gate);
  // Holds paths after the folder slash is cut, so a file "data" and a folder "data/" collide.
  std::set<std::string> seen;
  std::uint64_t total = 0;

  auto walk = [&]() -> ov::expected<void, ArchiveError> {
    for (;;) {
      auto next = tar.next();
      if (!next) return ov::unexpected(ArchiveError::read(next.error()));
      if (!*next) return {};
      TarMember& m = **next;
      // Old tar archives mark a regular file with a zero byte instead of '0'.
      const bool is_file = m.type == '0' || m.type == '\0';
      if (!is_file && m.type != '5')
        return ov::unexpected(ArchiveError::unsafe("an entry of type " + type_text(m.type)));
      if (!is_valid_utf8(m.path)) return ov::unexpected(ArchiveError::unsafe("a name that is not UTF-8"));
      std::string path = std::move(m.path);
      // Cuts a single slash, and only from folders: "data//" becomes "data/" and then fails the
      // path check, as does a file named "data/".
      if (!is_file && !path.empty() && path.back() == '/') path.pop_back();
      // These two top-level names are written by unpack_new_build itself; a member called
      // ".complete" would mark the folder complete too early. The same names in subfolders pass.
      if (!member_path_ok(path) || path == kClientListName || path == kCompleteMarker) {
        return ov::unexpected(ArchiveError::unsafe("the path " + printable_text(path, 200)));
      }
      if (!seen.insert(path).second) {
        return ov::unexpected(ArchiveError::unsafe(printable_text(path, 200) + " appears twice"));
      }
      // The first test keeps limit - m.size from wrapping. With a limit of 1000 and 600 counted, a
      // member of 400 still fits; with a limit of 999 it does not (600 > 599).
      if (m.size > limit || total > limit - m.size) return ov::unexpected(ArchiveError::too_much());
      total += m.size;
      if (!is_file) {
        if (auto r = on_folder(path); !r) return r;
        continue;
      }
      auto mode = parse_tar_mode(m.mode_field);
      if (!mode) return ov::unexpected(ArchiveError::read(IoError::other("a member's mode is not an octal number")));
      // One execute bit of the three is enough. The tar reader itself serves as the member's
      // content, so a callback must read it before it returns.
      if (auto r = on_file(path, (*mode & 0111) != 0, tar); !r) return r;
    }
  };
  auto result = walk();
  // The gate's refusal reaches the tar reader as a failed read; whatever it
  // became on the way, the archive was too large.
  if (too_much) return ov::unexpected(ArchiveError::too_much());
  return result;
}

FolderCallback ignore_folder() {
  return [](const std::string&) -> ov::expected<void, ArchiveError> { return {}; };
}

// Keeps a reference to the list, which must outlive the callback. A member whose read fails gets
// no entry.
FileCallback hash_member(ClientList& list) {
  return [&list](const std::string& path, bool executable, ByteSource& reader) -> ov::expected<void, ArchiveError> {
    Sha256 hash;
    std::uint64_t count = 0;
    std::array<std::uint8_t, kPiece> buf;
    for (;;) {
      auto r = reader.read(buf.data(), buf.size());
      if (!r) return ov::unexpected(ArchiveError::read(r.error()));
      if (*r == 0) break;
      hash.update(std::span<const std::uint8_t>(buf.data(), *r));
      count += *r;
    }
    list.files.insert_or_assign(path, ListedFile{hex_lower(hash.finish()), count, executable});
    return {};
  };
}

FolderCallback make_member_folder(const Path& staging_build) {
  return [staging_build](const std::string& path) -> ov::expected<void, ArchiveError> {
    const Path folder = join_path(staging_build, path);
    if (auto r = make_folders(folder); !r) {
      return ov::unexpected(ArchiveError::from(store_io_error("create", folder, r.error())));
    }
    return {};
  };
}

// Hashes the bytes on their way to the disk, so the archive is read once. The entry is added only
// after the write and the mode change succeeded.
FileCallback stage_member(ClientList& list, const Path& staging_build) {
  return [&list, staging_build](const std::string& path, bool executable,
                                ByteSource& reader) -> ov::expected<void, ArchiveError> {
    HashingSource hashing(reader);
    if (auto w = write_checked_file(staging_build, path, hashing); !w)
      return ov::unexpected(ArchiveError::from(w.error()));
    if (executable) {
      const Path file = join_path(staging_build, path);
      // chmod ignores the umask, so a program ends up as 0755 whatever its exact mode in the
      // archive was.
      if (::chmod(file.c_str(), 0755) != 0) {
        return ov::unexpected(ArchiveError::from(store_io_error("write", file, errno)));
      }
    }
    list.files.insert_or_assign(path, ListedFile{hashing.hex(), hashing.count(), executable});
    return {};
  };
}

FileCallback write_member(StagedFiles& staged, const std::set<std::string>& mend, std::uint32_t build) {
  return [&staged, &mend, build](const std::string& path, bool executable,
                                 ByteSource& reader) -> ov::expected<void, ArchiveError> {
    // Returning without reading is enough to skip a member.
    if (!mend.contains(path)) return {};
    auto target = open_for_mending(staged, build, path);
    if (!target) return ov::unexpected(ArchiveError::from(target.error()));
    if (auto w = write_file_from(*target, byte_reader(reader)); !w)
      return ov::unexpected(ArchiveError::from(w.error()));
    if (executable && ::chmod(target->c_str(), 0755) != 0) {
      return ov::unexpected(ArchiveError::from(store_io_error("write", *target, errno)));
    }
    return {};
  };
}

ov::expected<void, InstallError> write_checked_file(const Path& folder, std::string_view rel, ByteSource& reader) {
  if (auto s = check_safe_path(rel); !s) return s;
  if (auto t = check_target_path(folder, rel); !t) return t;
  return write_file_from(join_path(folder, rel), byte_reader(reader));
}

ov::expected<void, InstallError> complete_marker(const Path& folder) {
  return write_file_synced(join_path(folder, kCompleteMarker), {});
}

ov::expected<void, UpdateError> unpack_new_build(const Path& root, const FileRef& archive, std::uint32_t build) {
  const Path staging = join_path(join_path(root, "staging"), std::to_string(build));
  // Happens before the archive is opened, so a missing archive leaves an empty folder behind.
  if (auto c = create_empty_folder(staging); !c) return ov::unexpected(UpdateError::from(c.error()));
  ClientList list;
  list.archive_sha256 = archive.sha256;
  auto fd = open_for_read(client_archive_path(root, archive));
  if (!fd) return ov::unexpected(fd.error());
  // The descriptor is handed over here, so no path below closes it.
  if (auto u =
          unpack_archive(*fd, archive_limit(archive.size), make_member_folder(staging), stage_member(list, staging));
      !u) {
    return ov::unexpected(UpdateError::from(u.error()));
  }
  auto bytes = encode_client_list(list);
  if (!bytes) return ov::unexpected(bytes.error());
  MemorySource source(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (auto w = write_checked_file(staging, kClientListName, source); !w)
    return ov::unexpected(UpdateError::from(w.error()));
  // Comes after every other write, so an earlier failure leaves a folder without the marker.
  if (auto m = complete_marker(staging); !m) return ov::unexpected(UpdateError::from(m.error()));
  return {};
}

ov::expected<int, UpdateError> open_for_read(const Path& path) {
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return ov::unexpected(UpdateError::from(store_io_error("read", path, fd.error())));
  // Gives up ownership: the caller must close the descriptor or pass it on, as unpack_new_build
  // does.
  return fd->release();
}

}  // namespace ov
