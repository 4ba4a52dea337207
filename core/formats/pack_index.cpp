/*
 * Turns the bytes of an "OPKI" index into a PackIndex and back. parse_index checks length, magic,
 * version and the trailer digest, bounds the table counts, then walks the three tables with one
 * Cursor and hands the result to validate_index, so an index it returns has met the layout and the
 * table rules. encode_index writes the same fields in the same order without checking them. A
 * change to a field's width or place has to be made in both directions and in the minimum record
 * sizes.
 */
#include "formats/pack_index.h"

#include <cstring>
#include <unordered_set>

#include "base/text.h"
#include "formats/pack_file.h"
#include "manifest/rules.h"

namespace ov {

namespace {

// Exclusive limit for pack sizes and blob offsets; the largest accepted value, 2^63 - 1, still
// fits a signed 64-bit integer.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

PackError invalid(const char* text) { return PackError::invalid(text); }

// A cursor over the tables that may not pass the trailer.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos;
  std::size_t end;

  bool take(std::size_t n, const std::uint8_t*& out) {
    // pos never passes end, so this subtraction cannot wrap, while pos + n could for a huge n. A
    // refused take leaves pos and out as they were.
    if (end - pos < n) return false;
    out = bytes.data() + pos;
    pos += n;
    return true;
  }
};

// Starts at the highest byte, so the result does not depend on the machine's byte order: bytes 2A
// 01 with n = 2 give 0x01, then 0x012A, which is 298.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The reverse of le: 298 with n = 2 appends 2A 01. Bytes above the low n are dropped, so a value
// has to fit its field.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

ov::expected<PackIndex, PackError> parse_index(std::span<const std::uint8_t> bytes) {
  const std::size_t total = bytes.size();
  // From here on there are at least 50 bytes, so the fixed-position header reads and the
  // subtraction that gives body stay in range.
  if (total < kIndexHeaderSize + kIndexTrailerSize) return ov::unexpected(invalid("an index is cut short"));
  if (std::memcmp(bytes.data(), "OPKI", 4) != 0) return ov::unexpected(invalid("an index has the wrong magic"));
  if (le(bytes.data() + 4, 2) != 1) return ov::unexpected(invalid("an index has an unsupported version"));
  const std::size_t body = total - kIndexTrailerSize;
  const Sha256Digest digest = sha256(bytes.first(body));
  if (std::memcmp(digest.data(), bytes.data() + body, 32) != 0) {
    return ov::unexpected(invalid("an index is truncated or corrupt"));
  }
  // The minimum sizes are those of records with empty text: 42 = 2 + 8 + 32 for a pack, 53 = 32 +
  // 4 + 8 + 4 + 4 + 1 for a blob, 6 = 2 + 4 for a path. With 32-bit counts held in 64 bits the sum
  // cannot wrap.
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
  // Ending at body keeps the trailer digest from being read as table data.
  Cursor c{bytes, kIndexHeaderSize, body};
  const std::uint8_t* f = nullptr;
  auto past_end = [] { return ov::unexpected(invalid("a table runs past the end of an index")); };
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
    // Checked before the cast, so codec only ever holds 0 or 1.
    if (*f > 1) return ov::unexpected(invalid("a blob has an unknown codec"));
    rec.codec = static_cast<BlobCodec>(*f);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    PathRecord& rec = index.paths.emplace_back();
    if (auto e = read_text(rec.path)) return ov::unexpected(*e);
    if (!c.take(4, f)) return past_end();
    const auto blob = static_cast<std::uint32_t>(le(f, 4));
    // The marker for a removal becomes an empty optional here, so later code never compares
    // against kNoBlob.
    if (blob != kNoBlob) rec.blob = blob;
  }
  if (c.pos != body) return ov::unexpected(invalid("an index has bytes after its path table"));
  if (auto v = validate_index(index); !v) return ov::unexpected(v.error());
  return index;
}

ov::expected<void, PackError> validate_index(const PackIndex& index) {
  // The views point into the index's own strings, which stay put while the set lives.
  std::unordered_set<std::string_view> names;
  names.reserve(index.packs.size());
  for (const auto& pack : index.packs) {
    if (!check_pack_name(pack.name)) return ov::unexpected(invalid("a pack has a bad name"));
    if (!names.insert(pack.name).second) return ov::unexpected(invalid("a pack is listed twice"));
    if (pack.size < kPackHeaderSize) return ov::unexpected(invalid("a pack is smaller than a pack header"));
  }
  for (const auto& blob : index.blobs) {
    // This has to come before the lookup in packs on the next line.
    if (blob.pack >= index.packs.size()) return ov::unexpected(invalid("a blob names no pack"));
    const std::uint64_t size = index.packs[blob.pack].size;
    // Testing offset against size first keeps the subtraction from wrapping. In a pack of 100
    // bytes, a blob at 90 may store 10 bytes but not 11.
    if (blob.offset < kPackHeaderSize || blob.offset > size || size - blob.offset < blob.stored_size) {
      return ov::unexpected(invalid("a blob lies outside its pack"));
    }
    if (!blob_sizes_possible(blob.codec, blob.stored_size, blob.raw_size)) {
      return ov::unexpected(invalid("a blob has impossible sizes"));
    }
  }
  const std::string* previous = nullptr;
  for (const auto& path : index.paths) {
    if (!is_normalized_path(path.path)) return ov::unexpected(invalid("a path is not normalized"));
    // Strictly less refuses repeats as well as disorder. The comparison is by unsigned byte, so
    // "a.txt" comes before "a/b".
    if (previous && !(*previous < path.path)) return ov::unexpected(invalid("paths are out of order or repeated"));
    previous = &path.path;
    if (path.blob && *path.blob >= index.blobs.size()) return ov::unexpected(invalid("a path names no blob"));
  }
  return {};
}

std::vector<std::uint8_t> encode_index(const PackIndex& index) {
  std::vector<std::uint8_t> out;
  // Adds up the exact output length, so the appends below need no second allocation.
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
    put(out, p.blob.value_or(kNoBlob), 4);
  }
  // Taken before the digest is appended, so it covers every byte but the trailer, as parse_index
  // expects.
  const Sha256Digest digest = sha256(std::span<const std::uint8_t>(out));
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace ov
