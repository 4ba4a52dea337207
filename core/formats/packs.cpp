/*
 * Reads, checks and encodes pack indexes, verifies and reads single blobs, places files into the
 * staged files, and writes patch packs. PackWriter gathers the tables while it streams new blobs
 * to disk; its index() gives the PackIndex that encode_index turns into bytes and parse_index
 * accepts back only after validate_index agrees. verify_blob and read_blob work on one blob at a
 * time and are independent of the writer. Positions in the pack and blob tables serve as
 * references throughout, so the order of those tables must not change once something refers to
 * them.
 */
#include "formats/packs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/posix_io.h"
#include "base/text.h"
#include "base/try.h"
#include "manifest/rules.h"
#include "store/file_ops.h"
#include "store/paths.h"
#include "store/staging.h"

namespace ov {

namespace {

// The last two bytes are version 1 as a little-endian u16. pack_header hands out a view of this
// array, which lives as long as the program.
constexpr std::array<std::uint8_t, kPackHeaderSize> kPackHeader{'O', 'P', 'A', 'K', 1, 0};
// The first value that is too large for a pack size or blob offset; everything accepted fits a
// signed 64-bit integer.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

PackError invalid(const char* text) { return PackError::invalid(text); }

// A failed write of a patch pack, reported against its path.
auto write_error(const Path& path) {
  // path is captured by reference, so the returned lambda is meant for use at once, while the
  // caller's path still exists.
  return [&path](const IoError& err) { return PackError::from(store_io_error("write", path, err)); };
}

// A cursor over the tables that may not pass the trailer.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos;
  std::size_t end;

  bool take(std::size_t n, const std::uint8_t*& out) {
    // Comparing the bytes left with n avoids the sum pos + n, which could wrap. It relies on pos
    // <= end, which a successful take preserves and a refused one does not touch.
    if (end - pos < n) return false;
    out = bytes.data() + pos;
    pos += n;
    return true;
  }
};

// Reads n bytes, lowest first, whatever the machine's byte order. For 06 01 with n = 2, v goes
// from 0x01 to 0x0106, which is 262. More than 8 bytes would not fit the result.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes what le reads: 262 with n = 2 becomes 06 01. The cast keeps one byte per step, and
// anything above n bytes is lost, so counts and lengths have to fit their fields.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::span<const std::uint8_t, kPackHeaderSize> pack_header() { return kPackHeader; }

ov::expected<PackIndex, PackError> parse_index(std::span<const std::uint8_t> bytes) {
  const std::size_t total = bytes.size();
  // The smallest index is 18 + 32 = 50 bytes with three empty tables. Shorter input has to be
  // refused before the header is read or body is computed.
  if (total < kIndexHeaderSize + kIndexTrailerSize) return ov::unexpected(invalid("an index is cut short"));
  if (std::memcmp(bytes.data(), "OPKI", 4) != 0) return ov::unexpected(invalid("an index has the wrong magic"));
  if (le(bytes.data() + 4, 2) != 1) return ov::unexpected(invalid("an index has an unsupported version"));
  const std::size_t body = total - kIndexTrailerSize;
  // The digest is compared before the counts are used, so a damaged file is reported as corrupt
  // rather than as a table error.
  const Sha256Digest digest = sha256(bytes.first(body));
  if (std::memcmp(digest.data(), bytes.data() + body, 32) != 0) {
    return ov::unexpected(invalid("an index is truncated or corrupt"));
  }
  // Kept in 64 bits so that the weighted sum below cannot wrap: even three counts of 2^32 - 1 stay
  // under 2^39. One record of each kind needs 42 + 53 + 6 = 101 bytes, even with empty texts.
  const std::uint64_t p = le(bytes.data() + 6, 4), b = le(bytes.data() + 10, 4), n = le(bytes.data() + 14, 4);
  // Each record has a minimum size, so the counts are bounded by the length
  // before anything is reserved for them.
  if (body - kIndexHeaderSize < 42 * p + 53 * b + 6 * n) {
    return ov::unexpected(invalid("an index's table counts run past its end"));
  }
  PackIndex index;
  index.packs.reserve(p);
  index.blobs.reserve(b);
  index.paths.reserve(n);
  // The cursor starts right after the header and stops at body, where the trailer digest begins.
  Cursor c{bytes, kIndexHeaderSize, body};
  const std::uint8_t* f = nullptr;
  auto past_end = [] { return ov::unexpected(invalid("a table runs past the end of an index")); };
  // Reads a u16 length and then that many bytes, so a text has at most 65535 bytes. It shares c
  // and f with the loops below, and afterwards f points at the text, so each caller takes its next
  // field before using f again. An empty optional means success.
  auto read_text = [&](std::string& out) -> std::optional<PackError> {
    if (!c.take(2, f)) return invalid("a table runs past the end of an index");
    const std::size_t len = le(f, 2);
    if (!c.take(len, f)) return invalid("a table runs past the end of an index");
    out.assign(reinterpret_cast<const char*>(f), len);
    if (!is_valid_utf8(out)) return invalid("a name is not valid UTF-8");
    return std::nullopt;
  };
  for (std::uint64_t i = 0; i < p; ++i) {
    PackRecord& rec = index.packs.emplace_back();
    if (auto e = read_text(rec.name)) return ov::unexpected(*e);
    if (!c.take(8, f)) return past_end();
    rec.size = le(f, 8);
    // Checked on the value just read, before validate_index sees the record.
    if (rec.size >= kTopBit) return ov::unexpected(invalid("an index holds an out of range number"));
    if (!c.take(32, f)) return past_end();
    std::memcpy(rec.sha256.data(), f, 32);
  }
  for (std::uint64_t i = 0; i < b; ++i) {
    BlobRecord& rec = index.blobs.emplace_back();
    if (!c.take(32, f)) return past_end();
    std::memcpy(rec.sha256.data(), f, 32);
    if (!c.take(4, f)) return past_end();
    rec.pack = static_cast<std::uint32_t>(le(f, 4));
    if (!c.take(8, f)) return past_end();
    rec.offset = le(f, 8);
    if (rec.offset >= kTopBit) return ov::unexpected(invalid("an index holds an out of range number"));
    if (!c.take(4, f)) return past_end();
    rec.stored_size = static_cast<std::uint32_t>(le(f, 4));
    if (!c.take(4, f)) return past_end();
    rec.raw_size = static_cast<std::uint32_t>(le(f, 4));
    if (!c.take(1, f)) return past_end();
    // Refusing other values before the cast means that codec holds 0 or 1 in every parsed record.
    if (*f > 1) return ov::unexpected(invalid("a blob has an unknown codec"));
    rec.codec = static_cast<BlobCodec>(*f);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    PathRecord& rec = index.paths.emplace_back();
    if (auto e = read_text(rec.path)) return ov::unexpected(*e);
    if (!c.take(4, f)) return past_end();
    const auto blob = static_cast<std::uint32_t>(le(f, 4));
    // A removal leaves blob empty. Other values are only checked against the blob table in
    // validate_index.
    if (blob != kNoBlob) rec.blob = blob;
  }
  // The tables have to end exactly at the trailer; together with the cursor's limit this leaves no
  // unread bytes.
  if (c.pos != body) return ov::unexpected(invalid("an index has bytes after its path table"));
  if (auto v = validate_index(index); !v) return ov::unexpected(v.error());
  return index;
}

ov::expected<void, PackError> validate_index(const PackIndex& index) {
  // Holds views, not copies, of the pack names. That works because the index is const here and
  // outlives the set.
  std::unordered_set<std::string_view> names;
  names.reserve(index.packs.size());
  for (const auto& pack : index.packs) {
    if (!check_pack_name(pack.name)) return ov::unexpected(invalid("a pack has a bad name"));
    if (!names.insert(pack.name).second) return ov::unexpected(invalid("a pack is listed twice"));
    if (pack.size < kPackHeaderSize) return ov::unexpected(invalid("a pack is smaller than a pack header"));
  }
  for (const auto& blob : index.blobs) {
    // Guards the table lookup on the next line, which does no bounds check itself.
    if (blob.pack >= index.packs.size()) return ov::unexpected(invalid("a blob names no pack"));
    const std::uint64_t size = index.packs[blob.pack].size;
    // The tests run in this order so that size - offset cannot wrap. With size 50, offset 44 and 6
    // stored bytes end exactly at the pack's end and pass, while 7 bytes are refused. A blob may
    // not start inside the 6-byte header.
    if (blob.offset < kPackHeaderSize || blob.offset > size || size - blob.offset < blob.stored_size) {
      return ov::unexpected(invalid("a blob lies outside its pack"));
    }
    if (!blob_sizes_possible(blob.codec, blob.stored_size, blob.raw_size)) {
      return ov::unexpected(invalid("a blob has impossible sizes"));
    }
  }
  // Points at the path before the current one and is null for the first, which has nothing to be
  // compared with.
  const std::string* previous = nullptr;
  for (const auto& path : index.paths) {
    if (!is_normalized_path(path.path)) return ov::unexpected(invalid("a path is not normalized"));
    // Requiring strictly less catches repeats too. Bytes compare as unsigned values, so upper case
    // sorts before lower case and "Z" may precede "a".
    if (previous && !(*previous < path.path)) return ov::unexpected(invalid("paths are out of order or repeated"));
    previous = &path.path;
    if (path.blob && *path.blob >= index.blobs.size()) return ov::unexpected(invalid("a path names no blob"));
  }
  return {};
}

std::vector<std::uint8_t> encode_index(const PackIndex& index) {
  std::vector<std::uint8_t> out;
  // The same per-record sizes as in parse_index, plus the text lengths, give the exact total: a
  // pack named "patch-3.pack" adds 42 + 12 = 54 bytes.
  std::size_t size = kIndexHeaderSize + kIndexTrailerSize + 53 * index.blobs.size();
  for (const auto& p : index.packs) size += 42 + p.name.size();
  for (const auto& p : index.paths) size += 6 + p.path.size();
  out.reserve(size);
  out.insert(out.end(), {'O', 'P', 'K', 'I'});
  put(out, 1, 2);
  put(out, index.packs.size(), 4);
  put(out, index.blobs.size(), 4);
  put(out, index.paths.size(), 4);
  for (const auto& p : index.packs) {
    put(out, p.name.size(), 2);
    out.insert(out.end(), p.name.begin(), p.name.end());
    put(out, p.size, 8);
    out.insert(out.end(), p.sha256.begin(), p.sha256.end());
  }
  for (const auto& b : index.blobs) {
    out.insert(out.end(), b.sha256.begin(), b.sha256.end());
    put(out, b.pack, 4);
    put(out, b.offset, 8);
    put(out, b.stored_size, 4);
    put(out, b.raw_size, 4);
    put(out, static_cast<std::uint8_t>(b.codec), 1);
  }
  for (const auto& p : index.paths) {
    put(out, p.path.size(), 2);
    out.insert(out.end(), p.path.begin(), p.path.end());
    // An empty blob is written as kNoBlob, which parse_index turns back into an empty optional.
    put(out, p.blob.value_or(kNoBlob), 4);
  }
  // The digest must be computed before it is appended, since it covers only the bytes in front of
  // it.
  const Sha256Digest digest = sha256(std::span<const std::uint8_t>(out));
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

bool verify_blob(std::span<const std::uint8_t> stored, BlobCodec codec, std::uint32_t raw_size,
                 const Sha256Digest& raw_sha256) {
  if (codec == BlobCodec::Stored) {
    // The size test comes first and spares hashing bytes that cannot match.
    if (stored.size() != raw_size) return false;
    return bytes_equal(sha256(stored), raw_sha256);
  }
  if (codec != BlobCodec::Deflate) return false;
  // zlib counts its input in a 32-bit avail_in, so a longer span would be cut by the cast below.
  if (stored.size() > UINT32_MAX) return false;
  z_stream z{};
  // Negative window bits select raw deflate data without a zlib header or checksum; 15 allows the
  // full 32 KiB window. The zeroed z_stream makes zlib use its default allocator.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  std::vector<std::uint8_t> piece(64 * 1024);
  Sha256 hash;
  // The one byte beyond raw_size exposes a stream that is too long: for raw_size 100 the loop
  // stops at 101 bytes and the size test fails. It also lets raw_size 0 enter the loop and reach
  // the stream's end. The 64-bit type keeps 0xFFFFFFFF + 1 from wrapping to 0.
  const std::uint64_t cap = std::uint64_t{raw_size} + 1;
  std::uint64_t produced = 0;
  bool ended = false, ok = true;
  while (!ended && produced < cap) {
    // Never offers more room than the cap leaves. For raw_size 65536 a first full piece leaves 1
    // byte, and the second call may then report the end with no output.
    const std::uint64_t want = std::min<std::uint64_t>(piece.size(), cap - produced);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(want);
    const int r = inflate(&z, Z_NO_FLUSH);
    // avail_out now holds the unused part of the room offered, so the difference is what this call
    // produced. Hashing piece by piece keeps memory at 64 KiB whatever raw_size claims.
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
  // The loop leaves by break, not return, so zlib's state is released on failure as well.
  inflateEnd(&z);
  // The stream's own end marker is required, not just the right byte count.
  if (!ok || !ended || produced != raw_size) return false;
  return bytes_equal(hash.finish(), raw_sha256);
}

ov::expected<std::vector<std::uint8_t>, IoError> read_blob(const Path& packs_folder, const IndexEntry& entry) {
  const Path path = join_path(packs_folder, entry.pack);
  const UniqueFd fd = OV_TRY(open_fd(path.c_str(), O_RDONLY));
  // The entry sets the allocation size. The bytes come back still encoded; verify_blob is the
  // function that decodes and checks them.
  std::vector<std::uint8_t> out(entry.stored_size);
  const std::size_t got = OV_TRY(read_full_at(fd.get(), out, entry.offset));
  if (got < out.size()) return ov::unexpected(IoError::other("the pack ends before the blob does"));
  return out;
}

namespace {

ov::expected<void, IoError> copy_bytes_over(const Path& source, const Path& destination) {
  // The source is opened before the destination name is removed: if it cannot be opened, the
  // destination stays. If both names are the same file, the open descriptor keeps its bytes
  // readable after the unlink.
  const UniqueFd in = OV_TRY(open_fd(source.c_str(), O_RDONLY));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return ov::unexpected(IoError::last());
  // A destination that exists may be another name of some file (even of
  // the source): truncating it in place would destroy that file's bytes, so
  // the name is removed and a new file made.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return ov::unexpected(IoError::last());
  UniqueFd out = OV_TRY(open_fd(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const std::size_t n = OV_TRY(read_some(in.get(), buf));
    if (n == 0) break;
    OV_TRY(write_all(out.get(), std::span(buf).first(n)));
  }
  // The mode given to open is narrowed by the umask, so the source's bits are set explicitly. This
  // comes after the last write because writing can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return ov::unexpected(IoError::last());
  // The result of close is returned because a write error may surface only then.
  return out.close();
}

}  // namespace

ov::expected<void, UpdateError> stage_file(const Path& source, const Path& destination) {
  // link refuses a destination that exists and one on another file system, so both cases go on to
  // the copy. After a successful link the two names share one file: writing through the
  // destination would change the source too.
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  if (auto c = copy_bytes_over(source, destination); !c) {
    return ov::unexpected(UpdateError::from(store_io_error("stage", destination, c.error())));
  }
  return {};
}

// ---- PackWriter ----

struct PackWriter::OpenPack {
  std::string name;
  Path path;
  UniqueFd fd;
  // Gathers small blobs so that they do not cost a system call each; it never grows beyond
  // kBufferSize.
  std::vector<std::uint8_t> buffer;
  // Covers the bytes in the order they are written, starting with the header, so it can be
  // finished without reading the pack again.
  Sha256 hash;
  // Logical length of the pack so far, buffered bytes included, and so the offset of the next
  // blob.
  std::uint64_t offset = 0;
  // Index of this pack's record in packs_. An index stays valid when the vector grows, which a
  // pointer would not.
  std::uint32_t position = 0;

  ov::expected<void, IoError> flush() {
    if (buffer.empty()) return {};
    auto written = write_all(fd.get(), buffer);
    // Cleared after a failed write too, so those bytes are not offered again.
    buffer.clear();
    return written;
  }

  ov::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    hash.update(bytes);
    // Exactly 8192 bytes may sit in the buffer. When the new bytes do not fit, the old ones are
    // flushed first to keep file order; then a piece of 8192 bytes or more goes straight to the
    // file and a smaller one starts the next buffer.
    if (buffer.size() + bytes.size() <= kBufferSize) {
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      return {};
    }
    OV_TRY(flush());
    if (bytes.size() >= kBufferSize) return write_all(fd.get(), bytes);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return {};
  }

  static constexpr std::size_t kBufferSize = 8192;
};

PackWriter::PackWriter(StagedFiles& staged, std::uint32_t patch_number, std::uint64_t pack_limit)
    : staged_(staged), patch_number_(patch_number), pack_limit_(pack_limit) {}

// OpenPack is incomplete in the header, so the destructor has to be defined where it is complete.
// It does not call finish_pack, so an unfinished pack loses its buffered bytes.
PackWriter::~PackWriter() = default;

std::uint32_t PackWriter::add_pack_record(PackRecord record) {
  packs_.push_back(std::move(record));
  return static_cast<std::uint32_t>(packs_.size() - 1);
}

// The value found is a position in blobs_, usable as PathRecord::blob.
std::optional<std::uint32_t> PackWriter::blob_of_digest(const Sha256Digest& raw_sha256) const {
  auto it = dedup_.find(raw_sha256);
  if (it == dedup_.end()) return std::nullopt;
  return it->second;
}

// record.pack has to be a position that add_pack_record returned, since the record is stored as
// given. When the digest is known already, the record is dropped and only the path is entered.
void PackWriter::add_blob_in_place(std::string path, const BlobRecord& record) {
  if (auto known = blob_of_digest(record.sha256)) {
    paths_[std::move(path)] = *known;
    return;
  }
  blobs_.push_back(record);
  const auto position = static_cast<std::uint32_t>(blobs_.size() - 1);
  dedup_.emplace(record.sha256, position);
  paths_[std::move(path)] = position;
}

// Overrides an earlier blob for the path; the blob's own record stays in blobs_.
void PackWriter::remove_path(std::string path) { paths_[std::move(path)] = std::nullopt; }

ov::expected<void, PackError> PackWriter::open_pack() {
  std::string name = pack_counter_ == 0 ? fmt::format("patch-{}.pack", patch_number_)
                                        : fmt::format("patch-{}-{}.pack", patch_number_, pack_counter_);
  // Counted up before anything can fail, so no two attempts share a name.
  ++pack_counter_;
  auto resolved = resolve_game_path(staged_, "packs/" + name);
  if (!resolved) return ov::unexpected(PackError::from(resolved.error()));
  auto open = std::make_unique<OpenPack>();
  open->name = name;
  open->path = *resolved;
  open->fd = OV_TRY_AS(open_fd(open->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), write_error(open->path));
  open->buffer.reserve(OpenPack::kBufferSize);
  (void)open->write(kPackHeader);  // the header always fits in the empty buffer
  open->offset = kPackHeaderSize;
  // The record is added once the file is open, with size 0 and a zero digest until finish_pack.
  // validate_index would refuse it in that state.
  open->position = add_pack_record(PackRecord{std::move(name), 0, {}});
  open_ = std::move(open);
  return {};
}

ov::expected<void, PackError> PackWriter::add_blob(std::string path, std::span<const std::uint8_t> stored,
                                                   BlobCodec codec, std::uint32_t raw_size,
                                                   const Sha256Digest& raw_sha256) {
  if (auto known = blob_of_digest(raw_sha256)) {
    paths_[std::move(path)] = *known;
    return {};
  }
  // With a limit of 1000 and the offset at 900, 100 stored bytes stay in this pack and 101 go to
  // the next. A blob that exceeds the limit by itself is still accepted, because a new pack is not
  // tested.
  if (open_ && open_->offset + stored.size() > pack_limit_) {
    if (auto f = finish_pack(); !f) return f;
  }
  if (!open_) {
    if (auto o = open_pack(); !o) return o;
  }
  // Saved before the offset advances, as the blob's record needs its start. The tables are updated
  // only after the write has succeeded, so a failed one adds no blob and no path.
  const std::uint64_t offset = open_->offset;
  OV_TRY_AS(open_->write(stored), write_error(open_->path));
  open_->offset += stored.size();
  blobs_.push_back(
      BlobRecord{raw_sha256, open_->position, offset, static_cast<std::uint32_t>(stored.size()), raw_size, codec});
  const auto position = static_cast<std::uint32_t>(blobs_.size() - 1);
  dedup_.emplace(raw_sha256, position);
  paths_[std::move(path)] = position;
  return {};
}

ov::expected<void, PackError> PackWriter::finish_pack() {
  // Having no open pack counts as success, so a caller need not know whether new blobs were
  // written.
  if (!open_) return {};
  // open_ is empty from here on, even if a step below fails, so a later add_blob opens a new pack.
  std::unique_ptr<OpenPack> pack = std::move(open_);
  OV_TRY_AS(pack->flush(), write_error(pack->path));
  PackRecord& rec = packs_[pack->position];
  rec.size = pack->offset;
  // Finishing the hash ends its use for this pack; no write may follow.
  rec.sha256 = pack->hash.finish();
  OV_TRY_AS(pack->fd.close(), write_error(pack->path));
  return {};
}

void PackWriter::set_write_offset_for_test(std::uint64_t offset) {
  // Blob offsets and the size recorded by finish_pack follow the pretended value, not the bytes in
  // the file. Without an open pack the call does nothing.
  if (open_) open_->offset = offset;
}

PackIndex PackWriter::index() const {
  PackIndex index;
  index.packs = packs_;
  index.blobs = blobs_;
  index.paths.reserve(paths_.size());
  // Walking the sorted map yields unique paths in ascending order, as validate_index requires. The
  // tables are copied, so the writer keeps its own.
  for (const auto& [path, blob] : paths_) index.paths.push_back(PathRecord{path, blob});
  return index;
}

}  // namespace ov
