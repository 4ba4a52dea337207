/*
 * Turns the compressed bytes of a blob index into a checked BlobIndex, or into a message saying
 * why it was refused. The bytes run through a zstd decoder that counts its output into a streaming
 * JSON reader, which fills plain raw records. Only after the whole document has been read are
 * those records checked and moved into the result. The checks stop at the first failure, so their
 * order decides which message the caller gets.
 */
#include "blob_index.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <unordered_map>

#include "json.h"
#include "rules.h"
#include "zstd_stream.h"

namespace ov {

namespace {

// The decoded document, pulled through the decoder and counted, so the JSON
// reader sees at most the size limit and the text is never held whole.
class DecodedSource final : public json::Source {
 public:
  DecodedSource(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded)
      : zstd_(memory_input(bytes), kBlobIndexMaxWindow, false), max_decoded_(max_decoded) {}

  // Failures are sticky: after one, later calls return the same message without touching the
  // decoder. drain() relies on this to report a failure that the JSON reader has already run into.
  ov::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    if (failure_) return ov::unexpected(*failure_);
    auto got = zstd_.read(reinterpret_cast<std::uint8_t*>(buf), cap);
    if (!got) return fail(got.error().text());
    total_ += *got;
    // The limit is inclusive: with a limit of 10, a total of 10 passes and 11 fails. Bytes already
    // written to buf are then not reported to the caller.
    if (total_ > max_decoded_) return fail("it is too large");
    return *got;
  }

  // Reads what the JSON reader left, so that a decoding or size failure
  // later in the stream wins over a JSON error met earlier, as it would if
  // the whole text were decoded first.
  std::optional<std::string> drain() {
    std::array<char, 64 * 1024> scratch;
    for (;;) {
      auto got = read(scratch.data(), scratch.size());
      if (!got) return got.error();
      // Zero bytes mark the end of the stream. Everything decoded within the limit, so the earlier
      // JSON error stands.
      if (*got == 0) return std::nullopt;
    }
  }

 private:
  ov::unexpected<std::string> fail(std::string message) {
    failure_ = message;
    return ov::unexpected(std::move(message));
  }

  ZstdStream zstd_;
  std::uint64_t max_decoded_;
  std::uint64_t total_ = 0;
  std::optional<std::string> failure_;
};

using json::Reader;
using json::Result;

// A record is an object (keys in any order, unknown keys skipped, a key
// given twice refused) or an array of its values in declaration order.
// read_field(i) reads the value of field i; fields not in `required` may be
// left out of the object form (and are then absent).
template <std::size_t N, typename ReadField>
Result<void> read_record(Reader& r, std::string_view name, const std::array<std::string_view, N>& fields,
                         std::uint32_t required, ReadField&& read_field) {
  const std::string expected = fmt::format("struct {}", name);
  auto t = r.peek();
  if (!t) return ov::unexpected(t.error());
  if (*t == json::Type::Array) {
    if (auto b = r.begin_array(expected); !b) return b;
    // In the array form the position is the field number and `required` is not consulted, so an
    // optional field must still hold its place, for example as null. A RawEntry with seven values
    // stops at i = 7 with "invalid length 7".
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return ov::unexpected(more.error());
      if (!*more) {
        return ov::unexpected(r.error(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N)));
      }
      if (auto f = read_field(i); !f) return f;
    }
    return r.end_array();
  }
  if (auto b = r.begin_object(expected); !b) return b;
  // One bit per field, as in `required`, so N must not exceed 32.
  std::uint32_t seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return ov::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < N && fields[i] != **key) ++i;
    // The value of an unknown key still has to be consumed, or the reader would not stand at the
    // next key.
    if (i == N) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    // Checked before the value is read, so a repeated key cannot overwrite what the first one
    // stored.
    if (seen & (1u << i)) return ov::unexpected(r.error(fmt::format("duplicate field `{}`", fields[i])));
    seen |= 1u << i;
    if (auto f = read_field(i); !f) return f;
  }
  // Missing fields are reported in declaration order. With required 0b111 and seen 0b101, the loop
  // stops at i = 1.
  for (std::size_t i = 0; i < N; ++i) {
    if ((required & (1u << i)) && !(seen & (1u << i))) {
      return ov::unexpected(r.error(fmt::format("missing field `{}`", fields[i])));
    }
  }
  return {};
}

// Null is absent for optional values.
Result<std::optional<std::string>> read_optional_string(Reader& r) {
  auto t = r.peek();
  if (!t) return ov::unexpected(t.error());
  if (*t == json::Type::Null) {
    if (auto n = r.read_null(); !n) return ov::unexpected(n.error());
    return std::optional<std::string>{};
  }
  auto s = r.read_string();
  if (!s) return ov::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

// Follows the same rule as read_optional_string. Callers have three outcomes to tell apart: an
// error, a success holding nothing, and a success holding a value.
Result<std::optional<std::uint64_t>> read_optional_u64(Reader& r) {
  auto t = r.peek();
  if (!t) return ov::unexpected(t.error());
  if (*t == json::Type::Null) {
    if (auto n = r.read_null(); !n) return ov::unexpected(n.error());
    return std::optional<std::uint64_t>{};
  }
  auto v = r.read_u64();
  if (!v) return ov::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

// Calls read_element once per element with the reader standing on it, so the callback must consume
// exactly one value. On an error, elements appended earlier stay in the caller's list.
template <typename ReadElement>
Result<void> read_list(Reader& r, ReadElement&& read_element) {
  if (auto b = r.begin_array("a sequence"); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) return {};
    if (auto e = read_element(); !e) return e;
  }
}

// An entry as read, before its checks: digests kept as text would cost
// twice the memory, so they are converted at once and their validity kept.
struct ReadEntry {
  BlobEntry entry;
  // Kept apart from entry.pack because the object form may give the two keys in either order.
  // Whether they belong together is judged after reading.
  std::optional<std::uint64_t> offset;
  bool has_pack = false;
  // An unreadable hash is not an error while reading. The flag stays false and becomes "a bad
  // hash" only after the path, codec, size and pack checks have passed.
  bool raw_hash_ok = false;
  bool stored_hash_ok = false;
  std::uint8_t codec = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t stored_size = 0;
};

struct RawIndex {
  std::uint32_t format = 0;
  std::vector<HostedIndex> indexes;
  std::vector<ReadEntry> entries;
};

Result<void> read_hosted(Reader& r, HostedIndex& out) {
  static constexpr std::array<std::string_view, 4> kFields{"name", "url", "sha256", "size"};
  return read_record(r, "RawHostedIndex", kFields, 0b1111, [&](std::size_t i) -> Result<void> {
    if (i == 3) {
      auto v = r.read_u64();
      if (!v) return ov::unexpected(v.error());
      out.file.size = *v;
      return {};
    }
    auto s = r.read_string();
    if (!s) return ov::unexpected(s.error());
    (i == 0 ? out.name : i == 1 ? out.file.url : out.file.sha256) = std::move(*s);
    return {};
  });
}

// The mask 0b00111111 requires fields 0 to 5. Bits 6 and 7 are clear, so `pack` and `offset` may
// be left out of the object form.
Result<void> read_entry(Reader& r, ReadEntry& out) {
  static constexpr std::array<std::string_view, 8> kFields{"path",       "raw_sha256", "stored_sha256", "codec",
                                                           "raw_size",   "stored_size", "pack",         "offset"};
  return read_record(r, "RawEntry", kFields, 0b00111111, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        auto s = r.read_string();
        if (!s) return ov::unexpected(s.error());
        out.entry.path = std::move(*s);
        return {};
      }
      case 1:
      case 2: {
        auto s = r.read_string();
        if (!s) return ov::unexpected(s.error());
        auto d = parse_sha256_hex(*s);
        bool& ok = i == 1 ? out.raw_hash_ok : out.stored_hash_ok;
        ok = d.has_value();
        if (d) (i == 1 ? out.entry.raw_sha256 : out.entry.stored_sha256) = *d;
        return {};
      }
      case 3: {
        // The 0xff bound keeps the narrowing cast lossless. Whether the number is a known codec is
        // decided in parse_blob_index_limited.
        auto v = r.read_unsigned(0xff, "u8");
        if (!v) return ov::unexpected(v.error());
        out.codec = static_cast<std::uint8_t>(*v);
        return {};
      }
      case 4:
      case 5: {
        auto v = r.read_u32();
        if (!v) return ov::unexpected(v.error());
        (i == 4 ? out.raw_size : out.stored_size) = *v;
        return {};
      }
      case 6: {
        auto s = read_optional_string(r);
        if (!s) return ov::unexpected(s.error());
        // The offset 0 stored with the pack name is a placeholder, replaced once the real offset
        // has passed its range check.
        out.has_pack = s->has_value();
        if (*s) out.entry.pack = BlobLocation{std::move(**s), 0};
        else out.entry.pack.reset();
        return {};
      }
      default: {
        auto v = read_optional_u64(r);
        if (!v) return ov::unexpected(v.error());
        out.offset = *v;
        return {};
      }
    }
  });
}

Result<RawIndex> read_raw_index(Reader& r) {
  RawIndex raw;
  static constexpr std::array<std::string_view, 3> kFields{"format", "indexes", "entries"};
  auto rec = read_record(r, "RawIndex", kFields, 0b111, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return ov::unexpected(v.error());
      raw.format = *v;
      return {};
    }
    if (i == 1) {
      raw.indexes.clear();
      // The reference from emplace_back is used only for this one read, so growth of the vector at
      // the next element cannot leave it dangling.
      return read_list(r, [&]() -> Result<void> { return read_hosted(r, raw.indexes.emplace_back()); });
    }
    raw.entries.clear();
    return read_list(r, [&]() -> Result<void> { return read_entry(r, raw.entries.emplace_back()); });
  });
  if (!rec) return ov::unexpected(rec.error());
  if (auto f = r.finish(); !f) return ov::unexpected(f.error());
  return raw;
}

// Computed on the first call and shared afterwards; the initialization of a local static is
// thread-safe.
const Sha256Digest& empty_digest() {
  static const Sha256Digest d = sha256(std::string_view{});
  return d;
}

}  // namespace

ov::expected<BlobIndex, std::string> parse_blob_index(std::span<const std::uint8_t> bytes,
                                                      std::span<const PackRef> packs) {
  return parse_blob_index_limited(bytes, packs, kBlobIndexMaxDecoded);
}

ov::expected<BlobIndex, std::string> parse_blob_index_limited(std::span<const std::uint8_t> bytes,
                                                              std::span<const PackRef> packs,
                                                              std::uint64_t max_decoded) {
  DecodedSource source(bytes, max_decoded);
  RawIndex raw;
  {
    Reader reader(source);
    auto read = read_raw_index(reader);
    if (!read) {
      // If the JSON error was itself caused by a failed source read, drain finds the stored
      // failure and returns its original text instead of the reader's.
      if (auto earlier = source.drain()) return ov::unexpected(std::move(*earlier));
      return ov::unexpected(std::move(read.error().message));
    }
    raw = std::move(*read);
  }
  // Tested after the full read, so malformed JSON in a document of another format is reported as a
  // JSON error.
  if (raw.format != 1) return ov::unexpected(std::string("unsupported format"));

  // The keys are views of the names in `packs`, so the caller's list must stay unchanged during
  // this call. If a name occurs twice, emplace keeps the first size.
  std::unordered_map<std::string_view, std::uint64_t> pack_sizes;
  pack_sizes.reserve(packs.size());
  for (const auto& p : packs) pack_sizes.emplace(p.name, p.file.size);

  BlobIndex out;
  out.entries.reserve(raw.entries.size());
  // Points at the path already moved into out.entries, since the raw one is moved from by then. It
  // is taken anew after each push_back, before it is read again.
  const std::string* previous = nullptr;
  for (auto& e : raw.entries) {
    const std::string& path = e.entry.path;
    if (!is_normalized_path(path)) return ov::unexpected(fmt::format("{} is not a normalized path", path));
    // The strict comparison refuses repeats as well as disorder. The order is by byte: "a-b" comes
    // before "a/b" because '-' is 0x2d and '/' is 0x2f.
    if (previous && !(*previous < path)) return ov::unexpected(std::string("paths are out of order or repeated"));
    if (e.codec > 1) return ov::unexpected(std::string("an unknown codec"));
    const auto codec = static_cast<BlobCodec>(e.codec);
    if (!blob_sizes_possible(codec, e.stored_size, e.raw_size)) {
      return ov::unexpected(fmt::format("impossible sizes for {}", path));
    }
    if (e.has_pack != e.offset.has_value()) {
      return ov::unexpected(std::string("a pack with no offset, or an offset with no pack"));
    }
    if (e.has_pack) {
      const std::string& pack = e.entry.pack->pack;
      auto it = pack_sizes.find(pack);
      if (it == pack_sizes.end()) return ov::unexpected(fmt::format("{} is not in the manifest", pack));
      const std::uint64_t offset = *e.offset, size = it->second;
      // The test offset > size must come before the subtraction, which would otherwise wrap
      // around. With a pack of 100 bytes and 20 stored bytes, offset 80 fits exactly (100 - 80 =
      // 20) and 81 is refused (19 < 20).
      if (offset < 6 || offset > size || size - offset < e.stored_size) {
        return ov::unexpected(fmt::format("{} lies outside {}", path, pack));
      }
      e.entry.pack->offset = offset;
    }
    // Must precede the digest comparisons below, which would otherwise look at digests that were
    // never filled in.
    if (!e.raw_hash_ok || !e.stored_hash_ok) return ov::unexpected(std::string("a bad hash"));
    // Zero stored bytes are accepted only for empty content: the raw size must be 0 and both
    // digests must equal the SHA-256 of no bytes.
    if (e.stored_size == 0 &&
        (e.raw_size != 0 || e.entry.raw_sha256 != empty_digest() || e.entry.stored_sha256 != empty_digest())) {
      return ov::unexpected(fmt::format("{} has no bytes and claims some", path));
    }
    e.entry.codec = codec;
    e.entry.raw_size = e.raw_size;
    e.entry.stored_size = e.stored_size;
    out.entries.push_back(std::move(e.entry));
    previous = &out.entries.back().path;
  }
  raw.entries = {};

  // The first index has a fixed name, which is why the loop below starts at 1 and expects patch
  // names only.
  if (raw.indexes.empty() || raw.indexes.front().name != "index.bin") {
    return ov::unexpected(std::string("it must start with index.bin"));
  }
  std::optional<std::uint32_t> last;
  for (std::size_t i = 1; i < raw.indexes.size(); ++i) {
    auto n = parse_patch_index_name(raw.indexes[i].name);
    if (!n) return ov::unexpected(std::string("a bad index name"));
    // Numbers must rise strictly but may have gaps: 3 then 7 is fine, 7 then 7 is not. The
    // comparison is numeric, so patch-9 comes before patch-10 although text order says otherwise.
    if (last && *n <= *last) return ov::unexpected(std::string("indexes are out of order"));
    last = n;
  }
  // A second pass, so a bad or misplaced name anywhere in the list is reported before a bad file
  // reference.
  for (const auto& h : raw.indexes) {
    if (auto c = check_file_ref(h.file); !c) return ov::unexpected(c.error().text());
  }
  out.indexes = std::move(raw.indexes);
  return out;
}

// Judges the path without changing it. The length limit counts bytes, and only ASCII capitals are
// treated as upper case.
bool is_normalized_path(std::string_view path) {
  if (path.empty() || path.size() > 65535 || path.back() == '/') return false;
  // The normal form equals the path exactly when no segment is empty, "."
  // or "..", nothing is upper case, there is no backslash and no leading '/'.
  if (path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    // For "a//b" the second round starts at 2 and finds the slash at 2, which gives an empty
    // segment and a refusal.
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if ((c >= 'A' && c <= 'Z') || c == '\\') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::uint32_t> parse_patch_index_name(std::string_view name) {
  constexpr std::string_view prefix = "patch-", suffix = ".idx";
  // Eleven is the shortest possible name: 6 for the prefix, 1 digit and 4 for the suffix. The size
  // test also keeps the length computed below from wrapping.
  if (name.size() < 11 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // UINT32_MAX has ten digits. Ten nines still fit in 64 bits, so the sum below cannot overflow
  // before the range check.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  // Gives each number one spelling: "patch-0.idx" is accepted, "patch-07.idx" is not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace ov
