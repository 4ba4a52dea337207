/*
 * Checks blobs against their size and digest, reads them out of pack files, and puts files in
 * place by link or copy. Reading and checking are separate: read_blob returns the stored bytes as
 * they are, and verify_blob inflates them piece by piece just to hash them.
 */
#include "formats/pack_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include "base/posix_io.h"
#include "base/try.h"
#include "store/paths.h"

namespace ov {

namespace {

constexpr std::array<std::uint8_t, kPackHeaderSize> kPackHeader{'O', 'P', 'A', 'K', 1, 0};

}  // namespace

std::span<const std::uint8_t, kPackHeaderSize> pack_header() { return kPackHeader; }

bool verify_blob(std::span<const std::uint8_t> stored, BlobCodec codec, std::uint32_t raw_size,
                 const Sha256Digest& raw_sha256) {
  if (codec == BlobCodec::Stored) {
    if (stored.size() != raw_size) return false;
    return bytes_equal(sha256(stored), raw_sha256);
  }
  if (codec != BlobCodec::Deflate) return false;
  // zlib counts its input in a uInt, so a longer span would be cut by the cast below.
  if (stored.size() > UINT32_MAX) return false;
  z_stream z{};
  // Negative window bits mean raw deflate, without a zlib header or checksum.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  std::vector<std::uint8_t> piece(64 * 1024);
  Sha256 hash;
  // One byte more than expected is enough to notice a stream that is too long: with raw_size 5 the
  // loop stops at 6 and the size test fails. The 64-bit sum cannot wrap, and a raw_size of 0 still
  // gets one round to reach the stream's end.
  const std::uint64_t cap = std::uint64_t{raw_size} + 1;
  std::uint64_t produced = 0;
  bool ended = false, ok = true;
  while (!ended && produced < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(piece.size(), cap - produced);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(want);
    const int r = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = want - z.avail_out;
    hash.update(std::span<const std::uint8_t>(piece.data(), got));
    produced += got;
    if (r == Z_STREAM_END) {
      ended = true;
    } else if (r != Z_OK || (got == 0 && z.avail_in == 0)) {
      // An error, or input used up without the stream's end: cut short.
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  if (!ok || !ended || produced != raw_size) return false;
  return bytes_equal(hash.finish(), raw_sha256);
}

ov::expected<std::vector<std::uint8_t>, IoError> read_blob(const Path& packs_folder, const IndexEntry& entry) {
  const Path path = join_path(packs_folder, entry.pack);
  const UniqueFd fd = OV_TRY(open_fd(path.c_str(), O_RDONLY));
  std::vector<std::uint8_t> out(entry.stored_size);
  const std::size_t got = OV_TRY(read_full_at(fd.get(), out, entry.offset));
  if (got < out.size()) return ov::unexpected(IoError::other("the pack ends before the blob does"));
  return out;
}

namespace {

ov::expected<void, IoError> copy_bytes_over(const Path& source, const Path& destination) {
  // Opened before the unlink below, so the bytes stay readable even if both names are the same
  // file.
  const UniqueFd in = OV_TRY(open_fd(source.c_str(), O_RDONLY));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return ov::unexpected(IoError::last());
  // A destination that exists may be another name of some file (even of
  // the source): truncating it in place would destroy that file's bytes, so
  // the name is removed and a new file made.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return ov::unexpected(IoError::last());
  UniqueFd out = OV_TRY(open_fd(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  OV_TRY(copy_rest(in.get(), out.get()));
  // The mode given to open is narrowed by the umask, so the source's mode is set explicitly.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return ov::unexpected(IoError::last());
  // Closing here instead of in the destructor lets a close error reach the caller.
  return out.close();
}

}  // namespace

// A hard link shares the source's bytes and mode, so a later write in place through either name
// changes both. Any link failure, such as an existing destination or another file system, leads to
// the copy.
ov::expected<void, UpdateError> stage_file(const Path& source, const Path& destination) {
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  if (auto c = copy_bytes_over(source, destination); !c) {
    return ov::unexpected(UpdateError::from(store_io_error("stage", destination, c.error())));
  }
  return {};
}

}  // namespace ov
