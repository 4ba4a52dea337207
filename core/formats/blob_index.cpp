/*
 * Turns a zstd-compressed JSON blob index into checked records. Bytes are decoded on a second
 * thread, parsed into a RawIndex, then judged by check_raw_index against the given packs. A strict
 * parser goes first and either fills the RawIndex or declines; on a decline the general parser
 * decodes the bytes again from the start and supplies the result or the error. Both note bad
 * digests and absent fields as flags instead of failing, so the checks and their messages do not
 * depend on which parser ran.
 */
#include "formats/blob_index.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "base/json.h"
#include "formats/blob_index_readers.h"
#include "formats/zstd_stream.h"
#include "manifest/rules.h"

namespace ov {

namespace {

// The decoded document, decoded on a thread of its own and counted, so the
// JSON reader sees at most the size limit, the text is never held whole and
// decoding runs beside the parse instead of taking turns with it.
class DecodedSource final : public json::Source {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  // The thread captures the span, not the bytes, so the caller's buffer must outlive this object.
  // It captures no `this`, so the channel is the one thing the two threads share.
  DecodedSource(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded) {
    // The channel's room bounds the decoded text in waiting: four blocks of 256 KiB are 1 MiB,
    // however large the document is.
    auto [sender, receiver] = Channel<Block>::make(4);
    blocks_ = std::move(receiver);
    decoder_ = std::thread([bytes, max_decoded, out = std::move(sender)]() mutable {
      MemorySource input(bytes);
      ZstdStream zstd(input, kBlobIndexMaxWindow, false);
      std::uint64_t total = 0;
      for (;;) {
        Block block;
        block.bytes.resize(kBlock);
        auto got = zstd.read(block.bytes.data(), block.bytes.size());
        if (!got) {
          out.send(Block{{}, got.error().text()});
          return;
        }
        total += *got;
        // The total is tested before the block is sent, so a block that crosses the limit never
        // reaches the reader. A text of exactly max_decoded bytes still passes.
        if (total > max_decoded) {
          out.send(Block{{}, "it is too large"});
          return;
        }
        block.bytes.resize(*got);
        // Noted before the move below empties the block. The empty block is sent as well, since it
        // is how the reader learns that the text ended properly.
        const bool end = *got == 0;
        out.send(std::move(block));
        if (end) return;
      }
    });
  }

  // The order matters: joining first could wait forever on a decoder blocked in send, and
  // destroying a thread that is still joinable ends the process.
  ~DecodedSource() override {
    blocks_.reset();  // releases a decoder waiting for room
    decoder_.join();
  }

  // Copies out of the current block and fetches another only once that one is used up, so one call
  // may return less than `cap`. Zero means the end of the text. A failure is kept and given again
  // on each later call, which drain() relies on.
  ov::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    if (failure_) return ov::unexpected(*failure_);
    if (at_ == current_.bytes.size()) {
      if (ended_) return 0;
      auto next = blocks_.recv();
      if (!next) return 0;
      // Tested before the block is taken: a failure block carries no bytes and would otherwise
      // pass for the end of the text.
      if (next->failure) {
        failure_ = next->failure;
        return ov::unexpected(*failure_);
      }
      current_ = std::move(*next);
      at_ = 0;
      if (current_.bytes.empty()) {
        ended_ = true;
        return 0;
      }
    }
    const std::size_t n = std::min(cap, current_.bytes.size() - at_);
    std::memcpy(buf, current_.bytes.data() + at_, n);
    at_ += n;
    return n;
  }

  // The next decoded block itself, for the canonical reader: empty at the
  // end, nothing on a decoding or size failure.
  std::optional<std::span<const std::uint8_t>> next_block() {
    if (failure_) return std::nullopt;
    if (ended_) return std::span<const std::uint8_t>();
    auto next = blocks_.recv();
    if (next && next->failure) {
      failure_ = next->failure;
      return std::nullopt;
    }
    if (!next || next->bytes.empty()) {
      ended_ = true;
      return std::span<const std::uint8_t>();
    }
    // The block is kept here because the returned span points into it; the span lasts until the
    // next fetch. Setting `at_` to the end marks the block as handed out, so a later read() goes
    // on with the one after it.
    current_ = std::move(*next);
    at_ = current_.bytes.size();
    return std::span<const std::uint8_t>(current_.bytes);
  }

  // Reads what the JSON reader left, so that a decoding or size failure
  // later in the stream wins over a JSON error met earlier, as it would if
  // the whole text were decoded first.
  std::optional<std::string> drain() {
    std::array<char, 64 * 1024> scratch;
    for (;;) {
      auto got = read(scratch.data(), scratch.size());
      if (!got) return got.error();
      if (*got == 0) return std::nullopt;
    }
  }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;  // empty: the end of the text
    std::optional<std::string> failure;
  };

  // These fields belong to the reading thread alone; the decoder works on its own captures and the
  // sending end.
  Channel<Block>::Receiver blocks_;
  std::thread decoder_;
  Block current_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

using json::Reader;
using json::Result;

// parse_sha256_hex by table: the blob index holds two digests an entry, and
// a branch per character made them a tenth of the whole read.
std::optional<Sha256Digest> digest_of_hex(std::string_view text) {
  static constexpr auto kValue = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
  }();
  if (text.size() != 64) return std::nullopt;
  Sha256Digest d;
  // Errors are gathered and tested once after the loop. Valid digits are at most 0x0f and other
  // characters map to 0xff, so a high bit in `bad` means some character was wrong. For example
  // "a7" gives 10 and 7, stored as 0xa7, while "A7" gives 0xff and the text is refused, upper case
  // included.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = kValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    d[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  if (bad & 0xf0) return std::nullopt;
  return d;
}

// Null is absent for optional values.
Result<std::optional<std::string>> read_optional_string(Reader& r) {
  // The type is looked at first because null and a string are taken by different calls.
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

// Calls `read_element` once for each element and stops at the first error. The callback has to
// take exactly one value from the reader, or next_element() would start in the wrong place.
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

// What an entry's checks need beyond the entry itself. Entries are read
// straight into their final records (digests converted at once, the codec
// code kept in the codec field until it is checked), so the index costs the
// memory of its records and this, never a copy of the text.
struct EntryFacts {
  // Held apart from the entry because an offset may be read before its pack, or with no pack at
  // all, when there is no BlobLocation to put it in.
  std::uint64_t offset = 0;
  std::uint8_t flags = 0;
};
// A clear bit covers both a field left out and one given as null. The hash bits are set only when
// the digest converted, so the digest fields mean nothing while their bit is clear.
constexpr std::uint8_t kHasPack = 1, kHasOffset = 2, kRawHashOk = 4, kStoredHashOk = 8;

// `entries` and `facts` run in parallel: facts[i] belongs to entries[i], so both must grow, be
// cleared and be reserved together.
struct RawIndex {
  std::uint32_t format = 0;
  std::vector<HostedIndex> indexes;
  std::vector<BlobEntry> entries;
  std::vector<EntryFacts> facts;
  std::size_t expected_entries = 0;
};

// The callback's number is a place in kFields, so reordering that array means changing the tests
// on `i` too. The url and sha256 stay as text here and are judged by check_file_ref at the end.
Result<void> read_hosted(Reader& r, HostedIndex& out) {
  static constexpr std::array<json::Field, 4> kFields{{{"name"}, {"url"}, {"sha256"}, {"size"}}};
  return json::read_record(r, "struct RawHostedIndex", "struct RawHostedIndex with 4 elements", kFields,
                           [&](std::size_t i) -> Result<void> {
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

// As in read_hosted, the case numbers follow the order of kFields. Optional fields and digests
// either set or clear their flag, so a value read again for the same field replaces what the
// earlier one recorded.
Result<void> read_entry(Reader& r, BlobEntry& out, EntryFacts& facts) {
  static constexpr std::array<json::Field, 8> kFields{{{"path"},
                                                       {"raw_sha256"},
                                                       {"stored_sha256"},
                                                       {"codec"},
                                                       {"raw_size"},
                                                       {"stored_size"},
                                                       {"pack", json::Presence::Optional},
                                                       {"offset", json::Presence::Optional}}};
  return json::read_record(r, "struct RawEntry", "struct RawEntry with 8 elements", kFields,
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: {
                                 auto s = r.read_string();
                                 if (!s) return ov::unexpected(s.error());
                                 out.path = std::move(*s);
                                 return {};
                               }
                               case 1:
                               case 2: {
                                 auto s = r.read_string();
                                 if (!s) return ov::unexpected(s.error());
                                 auto d = digest_of_hex(*s);
                                 const std::uint8_t ok = i == 1 ? kRawHashOk : kStoredHashOk;
                                 // A malformed digest is no error yet. It is only recorded, so
                                 // that check_raw_index can report an entry's path, codec or size
                                 // first, whichever parser read it.
                                 facts.flags = d ? facts.flags | ok : facts.flags & ~ok;
                                 if (d) (i == 1 ? out.raw_sha256 : out.stored_sha256) = *d;
                                 return {};
                               }
                               case 3: {
                                 auto v = r.read_unsigned(0xff, "u8");
                                 if (!v) return ov::unexpected(v.error());
                                 // Any byte from 0 to 255 is stored, so the field may hold no
                                 // known codec until check_raw_index has looked at it.
                                 out.codec = static_cast<BlobCodec>(*v);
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
                                 if (*s) {
                                   // The offset of 0 is a placeholder; check_raw_index puts in the
                                   // one from EntryFacts once it has been found to lie within the
                                   // pack.
                                   out.pack = BlobLocation{std::move(**s), 0};
                                   facts.flags |= kHasPack;
                                 } else {
                                   out.pack.reset();
                                   facts.flags &= ~kHasPack;
                                 }
                                 return {};
                               }
                               default: {
                                 auto v = read_optional_u64(r);
                                 if (!v) return ov::unexpected(v.error());
                                 facts.offset = v->value_or(0);
                                 facts.flags = *v ? facts.flags | kHasOffset : facts.flags & ~kHasOffset;
                                 return {};
                               }
                             }
                           });
}

// A large list is filled front to back once; huge pages spare it one page
// fault for every 4 KiB, which costs more than the parse itself on some
// virtual machines. Advice only: nothing changes when it is not taken.
void prefer_huge_pages(void* data, std::size_t bytes) {
  // The start is rounded up and the end down to 2 MiB, so only huge pages lying wholly inside the
  // list are advised. A list at 3 MiB that is 6 MiB long runs to 9 MiB, and 4 MiB to 8 MiB is
  // advised. A short or empty list may hold no such page, and then no call is made.
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Room for the entries the document will hold, so the list is not copied
// (and held twice) as it grows. The frame's stated content size is only a
// claim, so the room is also bounded by the compressed input itself: each
// real entry carries two digests of 32 random bytes, which no compressor
// makes smaller than 16 bytes. A wrong guess only means the list grows.
std::size_t expected_entries(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded) {
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  // Both values are very large numbers standing for "no size", so they must be caught before the
  // division. Zero reserves nothing and leaves the list to grow.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return 0;
  // Counts 256 bytes of text to an entry. A frame of 1,600 bytes that claims 25,600,000 gives at
  // most 100,000 by its text but 100 by its input, so room is made for 100.
  const std::uint64_t by_text = std::min<std::uint64_t>(size, max_decoded) / 256;
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_text, bytes.size() / 16));
}

Result<RawIndex> read_raw_index(Reader& r, std::size_t expected_entries) {
  RawIndex raw;
  raw.expected_entries = expected_entries;
  static constexpr std::array<json::Field, 3> kFields{{{"format"}, {"indexes"}, {"entries"}}};
  auto rec = json::read_record(
      r, "struct RawIndex", "struct RawIndex with 3 elements", kFields, [&](std::size_t i) -> Result<void> {
        if (i == 0) {
          auto v = r.read_u32();
          if (!v) return ov::unexpected(v.error());
          raw.format = *v;
          return {};
        }
        if (i == 1) {
          raw.indexes.clear();
          return read_list(r, [&]() -> Result<void> { return read_hosted(r, raw.indexes.emplace_back()); });
        }
        // Both lists start afresh together, so they stay in step even if the field is read more
        // than once.
        raw.entries.clear();
        raw.facts.clear();
        raw.entries.reserve(raw.expected_entries);
        raw.facts.reserve(raw.expected_entries);
        // Has to come after the reserve, which fixes the address, and before the first entry is
        // written, because the advice is meant for pages not yet touched.
        prefer_huge_pages(raw.entries.data(), raw.entries.capacity() * sizeof(BlobEntry));
        // The references from emplace_back stay valid while the entry is read, since neither list
        // grows until the next element.
        return read_list(
            r, [&]() -> Result<void> { return read_entry(r, raw.entries.emplace_back(), raw.facts.emplace_back()); });
      });
  if (!rec) return ov::unexpected(rec.error());
  if (auto f = r.finish(); !f) return ov::unexpected(f.error());
  return raw;
}

// Computed on first use and kept for the life of the program, so the returned reference does not
// go stale.
const Sha256Digest& empty_digest() {
  static const Sha256Digest d = sha256(std::string_view{});
  return d;
}

// The blob index as the release tools write it, read straight from the
// decoded blocks: keys in their declared order, strings without escapes or
// bytes outside printable ASCII, plain decimal numbers in range, "pack" and
// "offset" null, given or left out. The general reader costs about twice as much for
// the same text. Anything else (or any failure of the text) is declined, and
// the general reader then reads the document from its start and judges it,
// so both give the same result for every text this one accepts.
class CanonicalReader {
 public:
  explicit CanonicalReader(DecodedSource& source) : source_(source) {}

  std::optional<RawIndex> read(std::size_t expected_entries) {
    RawIndex raw;
    // The order of the document is the order of these conditions: each step takes its bytes as it
    // succeeds, and the first to fail ends the read. Nothing is rewound, so after a failure this
    // reader cannot be used again.
    if (!(expect('{') && key("format") && number(UINT32_MAX, raw.format) && expect(','))) return std::nullopt;
    if (!(key("indexes") && list([&] { return hosted(raw.indexes.emplace_back()); }) && expect(','))) {
      return std::nullopt;
    }
    if (!key("entries")) return std::nullopt;
    raw.entries.reserve(expected_entries);
    raw.facts.reserve(expected_entries);
    prefer_huge_pages(raw.entries.data(), raw.entries.capacity() * sizeof(BlobEntry));
    const bool entries_read = list([&] { return entry(raw.entries.emplace_back(), raw.facts.emplace_back()); });
    if (!entries_read || !expect('}')) return std::nullopt;
    // Besides refusing text after the closing brace, this pulls the stream to its end. A decoding
    // or size failure behind the last brace gives kDeclined, not kEnd, so it cannot go unnoticed.
    if (skip_blanks() != kEnd) return std::nullopt;
    return raw;
  }

 private:
  // Both are negative so that they match no byte, and a test for less than zero covers the two at
  // once.
  static constexpr int kEnd = -1, kDeclined = -2;

  // The next byte without taking it; kEnd at the end, kDeclined on a failure.
  int peek() {
    // The block starts out empty, so the first call fetches one. A new block is asked for only
    // when the old one is used up, because fetching frees the bytes that `block_` points to.
    while (at_ == block_.size()) {
      if (declined_) return kDeclined;
      auto next = source_.next_block();
      if (!next) {
        declined_ = true;
        return kDeclined;
      }
      if (next->empty()) return kEnd;
      block_ = *next;
      at_ = 0;
    }
    return block_[at_];
  }

  // Returns the first byte that is not a blank without taking it, or one of the negative codes,
  // which callers see as a mismatch.
  int skip_blanks() {
    for (;;) {
      const int c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++at_;
    }
  }

  bool expect(char c) {
    if (skip_blanks() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }

  // A string's bytes up to its closing quote, in `text_` (reused, so an
  // entry costs no allocation beyond its own fields).
  bool string() {
    if (!expect('"')) return false;
    text_.clear();
    // A string may be split between blocks, so the scan runs to the end of a block, keeps what it
    // found and goes on in the next. With "pa" at the end of one block and "th" plus the quote in
    // the next, `text_` becomes "path".
    for (;;) {
      // Has to come before the pointers are taken, since it may replace the block.
      if (peek() < 0) return false;
      const std::uint8_t* from = block_.data() + at_;
      const std::uint8_t* end = block_.data() + block_.size();
      const std::uint8_t* p = from;
      while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x7f) ++p;
      text_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p - from));
      at_ += static_cast<std::size_t>(p - from);
      if (p == end) continue;
      // The scan stopped on a backslash, a control character or a byte from 0x7f up, which is left
      // to the general reader.
      if (*p != '"') return false;
      ++at_;
      return true;
    }
  }

  // The name goes through `text_` too, so a value held there must be copied out before the next
  // key is read.
  bool key(std::string_view name) { return string() && text_ == name && expect(':'); }

  // Reads an unsigned decimal no greater than `max`, which must fit the type of `out` and be at
  // least 9 so that `max - d` cannot wrap. Signs, fractions, exponents and leading zeros are
  // declined.
  bool number(std::uint64_t max, auto& out) {
    int c = skip_blanks();
    if (c < '0' || c > '9') return false;
    std::uint64_t value = 0;
    const bool leading_zero = c == '0';
    std::size_t digits = 0;
    while (c >= '0' && c <= '9') {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so `value` never overflows. With a max of 255 and 25 read so
      // far, a 5 gives (255 - 5) / 10 = 25 and is taken, while a 6 gives 24 and is refused.
      if (value > (max - d) / 10) return false;
      value = value * 10 + d;
      ++at_;
      ++digits;
      c = peek();
    }
    // A lone "0" is fine but "07" is not. Reading "1.5" or "1e3" as 1 would change the number, so
    // they are declined as well.
    if ((leading_zero && digits > 1) || c == '.' || c == 'e' || c == 'E') return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(value);
    return true;
  }

  // Does not look past the last letter; text such as "nullx" is declined by the caller, which next
  // expects a comma or a closing brace.
  bool null() {
    if (skip_blanks() != 'n') return false;
    for (char expected : std::string_view("null")) {
      if (peek() != static_cast<unsigned char>(expected)) return false;
      ++at_;
    }
    return true;
  }

  bool next_is_null() { return skip_blanks() == 'n'; }

  // The empty list is handled ahead of the loop, so that after a comma an element is required.
  // "[{...},]" is therefore declined: the element finds "]" where it wants an opening brace.
  template <typename ReadElement>
  bool list(ReadElement&& element) {
    if (!expect('[')) return false;
    if (skip_blanks() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      const int c = skip_blanks();
      if (c != ']' && c != ',') return false;
      ++at_;
      if (c == ']') return true;
    }
  }

  bool hosted(HostedIndex& out) {
    if (!(expect('{') && key("name") && string())) return false;
    out.name = text_;
    if (!(expect(',') && key("url") && string())) return false;
    out.file.url = text_;
    if (!(expect(',') && key("sha256") && string())) return false;
    out.file.sha256 = text_;
    return expect(',') && key("size") && number(UINT64_MAX, out.file.size) && expect('}');
  }

  // A string that is no digest still counts as read, with its flag cleared as in read_entry. Only
  // something other than a plain string makes this decline.
  bool digest(Sha256Digest& out, EntryFacts& facts, std::uint8_t ok) {
    if (!string()) return false;
    const auto d = digest_of_hex(text_);
    facts.flags = d ? facts.flags | ok : facts.flags & ~ok;
    if (d) out = *d;
    return true;
  }

  bool entry(BlobEntry& out, EntryFacts& facts) {
    if (!(expect('{') && key("path") && string())) return false;
    out.path = text_;
    if (!(expect(',') && key("raw_sha256") && digest(out.raw_sha256, facts, kRawHashOk))) return false;
    if (!(expect(',') && key("stored_sha256") && digest(out.stored_sha256, facts, kStoredHashOk))) return false;
    std::uint8_t codec = 0;
    if (!(expect(',') && key("codec") && number(0xff, codec))) return false;
    out.codec = static_cast<BlobCodec>(codec);
    if (!(expect(',') && key("raw_size") && number(UINT32_MAX, out.raw_size))) return false;
    if (!(expect(',') && key("stored_size") && number(UINT32_MAX, out.stored_size))) return false;
    // "pack" and "offset" may each be missing, in that order.
    bool pack_seen = false, offset_seen = false;
    // The name is not known in advance here, so it is read first and then compared. Null, a value
    // or nothing are accepted for either field, but a repeat, an unknown name, or "pack" after
    // "offset" declines the whole document.
    while (skip_blanks() == ',') {
      ++at_;
      if (!string() || !expect(':')) return false;
      if (text_ == "pack" && !pack_seen && !offset_seen) {
        pack_seen = true;
        if (!pack(out, facts)) return false;
      } else if (text_ == "offset" && !offset_seen) {
        offset_seen = true;
        if (!offset(facts)) return false;
      } else {
        return false;
      }
    }
    return expect('}');
  }

  // Null leaves the flag as it was, which is clear: the facts are new for each entry and entry()
  // lets this run once at most.
  bool pack(BlobEntry& out, EntryFacts& facts) {
    if (next_is_null()) return null();
    if (!string()) return false;
    out.pack = BlobLocation{text_, 0};
    facts.flags |= kHasPack;
    return true;
  }

  bool offset(EntryFacts& facts) {
    if (next_is_null()) return null();
    if (!number(UINT64_MAX, facts.offset)) return false;
    facts.flags |= kHasOffset;
    return true;
  }

  // Held by reference, and `block_` points into its current block, so the source must outlive this
  // reader and nothing else may read from it meanwhile.
  DecodedSource& source_;
  std::span<const std::uint8_t> block_;
  std::size_t at_ = 0;
  bool declined_ = false;
  std::string text_;
};

ov::expected<RawIndex, std::string> read_generally(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded) {
  DecodedSource source(bytes, max_decoded);
  Reader reader(source);
  auto read = read_raw_index(reader, expected_entries(bytes, max_decoded));
  if (read) return std::move(*read);
  // When the source itself caused the error, drain() returns that kept failure again; otherwise it
  // decodes the rest and returns a failure found there. Only if the stream is sound to its end is
  // the JSON error the one reported.
  if (auto earlier = source.drain()) return ov::unexpected(std::move(*earlier));
  return ov::unexpected(std::move(read.error().message));
}

// The result owns its strings and points to nothing in the source, which is destroyed on return.
// Its decoder is joined then, so it has stopped before a general read starts another.
std::optional<RawIndex> read_canonically(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded) {
  DecodedSource source(bytes, max_decoded);
  return CanonicalReader(source).read(expected_entries(bytes, max_decoded));
}

// Declared early because the parse functions come before its definition in the second unnamed
// namespace below.
ov::expected<BlobIndex, std::string> check_raw_index(RawIndex raw, std::span<const PackRef> packs);

}  // namespace

// Nothing returned means the text was not judged at all. An error inside the optional is a final
// verdict on an index that was read in full, and the caller must not try the general reader for
// it.
std::optional<ov::expected<BlobIndex, std::string>> parse_blob_index_canonical(std::span<const std::uint8_t> bytes,
                                                                               std::span<const PackRef> packs,
                                                                               std::uint64_t max_decoded) {
  auto raw = read_canonically(bytes, max_decoded);
  if (!raw) return std::nullopt;
  return check_raw_index(std::move(*raw), packs);
}

ov::expected<BlobIndex, std::string> parse_blob_index_general(std::span<const std::uint8_t> bytes,
                                                              std::span<const PackRef> packs,
                                                              std::uint64_t max_decoded) {
  auto raw = read_generally(bytes, max_decoded);
  if (!raw) return ov::unexpected(std::move(raw.error()));
  return check_raw_index(std::move(*raw), packs);
}

ov::expected<BlobIndex, std::string> parse_blob_index(std::span<const std::uint8_t> bytes,
                                                      std::span<const PackRef> packs) {
  return parse_blob_index_limited(bytes, packs, kBlobIndexMaxDecoded);
}

ov::expected<BlobIndex, std::string> parse_blob_index_limited(std::span<const std::uint8_t> bytes,
                                                              std::span<const PackRef> packs,
                                                              std::uint64_t max_decoded) {
  // An index that was read but failed its checks ends here. Declined text is decoded a second
  // time, which is also where the message for damaged input comes from.
  if (auto canonical = parse_blob_index_canonical(bytes, packs, max_decoded)) return std::move(*canonical);
  return parse_blob_index_general(bytes, packs, max_decoded);
}

namespace {

// Takes the raw index over, checks the entries and then the list of indexes, and moves both into
// the result. The first failure is returned, so the order of the checks decides which message a
// document with several faults gets.
ov::expected<BlobIndex, std::string> check_raw_index(RawIndex raw, std::span<const PackRef> packs) {
  if (raw.format != 1) return ov::unexpected(std::string("unsupported format"));

  std::unordered_map<std::string_view, std::uint64_t> pack_sizes;
  pack_sizes.reserve(packs.size());
  // The keys are views of the names in `packs`, which the caller keeps alive during the call. If a
  // name occurs twice, emplace keeps the first size.
  for (const auto& p : packs) pack_sizes.emplace(p.name, p.file.size);

  // Points into raw.entries, which holds still while the checks run. Null marks the first entry,
  // which has nothing to follow.
  const std::string* previous = nullptr;
  auto check = [&](BlobEntry& e, const EntryFacts& facts) -> ov::expected<void, std::string> {
    const std::string& path = e.path;
    if (!is_normalized_path(path)) return ov::unexpected(fmt::format("{} is not a normalized path", path));
    // One comparison with the neighbour is enough to show the whole list sorted and free of
    // repeats. The order is by bytes, so "a-b" comes before "a/b".
    if (previous && !(*previous < path)) return ov::unexpected(std::string("paths are out of order or repeated"));
    previous = &path;
    const auto code = static_cast<std::uint8_t>(e.codec);
    // Comes before the size check, so that only codes 0 and 1 are passed on to it.
    if (code > 1) return ov::unexpected(std::string("an unknown codec"));
    if (!blob_sizes_possible(e.codec, e.stored_size, e.raw_size)) {
      return ov::unexpected(fmt::format("impossible sizes for {}", path));
    }
    const bool has_pack = facts.flags & kHasPack, has_offset = facts.flags & kHasOffset;
    if (has_pack != has_offset) return ov::unexpected(std::string("a pack with no offset, or an offset with no pack"));
    if (has_pack) {
      // Both parsers set kHasPack only where they fill `e.pack`, so it holds a value here.
      const std::string& pack = e.pack->pack;
      auto it = pack_sizes.find(pack);
      if (it == pack_sizes.end()) return ov::unexpected(fmt::format("{} is not in the manifest", pack));
      const std::uint64_t offset = facts.offset, size = it->second;
      // The offset is compared with the size first, so the subtraction cannot wrap, as adding a
      // huge offset to the stored size could. In a pack of 100 bytes, an entry at 90 may store 10
      // bytes but not 11.
      if (offset < 6 || offset > size || size - offset < e.stored_size) {
        return ov::unexpected(fmt::format("{} lies outside {}", path, pack));
      }
      e.pack->offset = offset;
    }
    // Must stand before the digests are compared below, because a malformed one never reached its
    // field.
    if (!(facts.flags & kRawHashOk) || !(facts.flags & kStoredHashOk)) return ov::unexpected(std::string("a bad hash"));
    // An entry that stores nothing must also have a raw size of 0 and carry the digest of empty
    // input twice.
    if (e.stored_size == 0 &&
        (e.raw_size != 0 || e.raw_sha256 != empty_digest() || e.stored_sha256 != empty_digest())) {
      return ov::unexpected(fmt::format("{} has no bytes and claims some", path));
    }
    return {};
  };
  for (std::size_t i = 0; i < raw.entries.size(); ++i) {
    if (auto c = check(raw.entries[i], raw.facts[i]); !c) return ov::unexpected(std::move(c.error()));
  }
  raw.facts = {};

  // Emptiness is tested first because front() needs an element. The loop below can then start at 1
  // and treat the rest as patches.
  if (raw.indexes.empty() || raw.indexes.front().name != "index.bin") {
    return ov::unexpected(std::string("it must start with index.bin"));
  }
  std::optional<std::uint32_t> last;
  for (std::size_t i = 1; i < raw.indexes.size(); ++i) {
    auto n = parse_patch_index_name(raw.indexes[i].name);
    if (!n) return ov::unexpected(std::string("a bad index name"));
    // Compared as numbers, so patch-9 comes before patch-10, which text order would reverse. Gaps
    // are allowed but repeats are not; `last` is empty for the first patch, so it may have any
    // number.
    if (last && *n <= *last) return ov::unexpected(std::string("indexes are out of order"));
    last = n;
  }
  for (const auto& h : raw.indexes) {
    if (auto c = check_file_ref(h.file); !c) return ov::unexpected(c.error().text());
  }
  BlobIndex out;
  out.indexes = std::move(raw.indexes);
  out.entries = std::move(raw.entries);
  return out;
}

}  // namespace

bool is_normalized_path(std::string_view path) {
  if (path.empty() || path.size() > 65535 || path.back() == '/') return false;
  // The normal form equals the path exactly when no segment is empty, "."
  // or "..", nothing is upper case, there is no backslash and no leading '/'.
  if (path.front() == '/') return false;
  // Takes one segment at a time, up to the next slash or the end. "a/b" gives "a" and then "b",
  // while "a//b" gives an empty segment and is refused.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Whole segments are compared, so names that merely contain dots, such as "a.b" or "..a",
    // pass.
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
  // Eleven is the six characters of the prefix, one digit and the four of the suffix, so the two
  // cannot overlap and the length taken below cannot wrap.
  if (name.size() < 11 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  // Leading zeros are refused so that a number has one name only: "patch-0.idx" is valid,
  // "patch-07.idx" is not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits reach at most 9,999,999,999, which fits the 64-bit sum, so the range can be tested
  // once here: 4294967295 is accepted and 4294967296 is not.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace ov
