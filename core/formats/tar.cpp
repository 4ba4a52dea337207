/*
 * Reads a tar archive as a forward-only stream of members. next() returns the header of the
 * following member and read() hands out its content; what was left unread, plus the padding up to
 * the next 512-byte block, is skipped by the following next(). remaining_ and padding_ hold that
 * position between calls, so nothing else may read from the source meanwhile. Long-name and pax
 * headers are absorbed on the way and alter the member after them. Input that stops before a zero
 * block is an error.
 */
#include "formats/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace ov {

namespace {

constexpr std::size_t kBlock = 512;
// GNU long names and pax records are read into memory; no sane archive
// needs more, and an unchecked size must not decide an allocation.
constexpr std::uint64_t kMaxExtendedSize = 1 << 20;

IoError fault(const char* text) { return IoError::other(text); }

std::string field_text(const std::uint8_t* p, std::size_t n) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, n));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<std::size_t>(end - p) : n);
}

// Octal with optional leading blanks and trailing NUL or blanks, at least
// one digit; or base-256 (first byte 0x80) for numbers too large for octal.
std::optional<std::uint64_t> parse_number(const std::uint8_t* p, std::size_t n) {
  if (n > 0 && p[0] == 0x80) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      // The next shift would push a set top byte out of the 64 bits and lose it.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    if (v >> 63) return std::nullopt;
    return v;
  }
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  const std::size_t first = i;
  std::uint64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // With v below 2^60, v * 8 + 7 stays below 2^63, the same bound the base-256 branch keeps.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
  }
  // A field without a digit is refused, not read as 0. Eleven characters "00000000017" and a NUL
  // give 15.
  if (i == first) return std::nullopt;
  for (; i < n; ++i) {
    if (p[i] != 0 && p[i] != ' ') return std::nullopt;
  }
  return v;
}

bool checksum_ok(const std::uint8_t* b) {
  auto stored = parse_number(b + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum is defined with its own 8 bytes counted as blanks. Some old archivers summed
    // signed chars, so both sums are accepted: a byte 0xC3 adds 195 to one and -61 to the other.
    const std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += c;
    signed_sum += static_cast<std::int8_t>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// Applies the records of a pax extended header ("<len> <key>=<value>\n").
bool apply_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    std::size_t i = 0;
    std::uint64_t len = 0;
    while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
      // Tested before each multiplication, so a long run of digits is refused once it exceeds the
      // data, far from overflowing.
      if (len > data.size()) return false;
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
      ++i;
    }
    if (i == 0 || i >= data.size() || data[i] != ' ' || len > data.size() || len <= i + 1) return false;
    // The length counts the whole record, its own digits included: for "12 path=abc" and a
    // newline, i is 2 and the 9 bytes from position 3 remain.
    const std::string_view record = data.substr(i + 1, len - i - 1);
    if (record.empty() || record.back() != '\n') return false;
    const std::string_view kv = record.substr(0, record.size() - 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      // Nineteen digits always fit in 64 unsigned bits, so the loop cannot wrap; values from 2^63
      // are refused after it.
      if (value.empty() || value.size() > 19) return false;
      std::uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v >> 63) return false;
      size = v;
    }
    data.remove_prefix(len);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> parse_tar_mode(const char (&field)[8]) {
  // "0000755" and a NUL give octal 755. Eight digits without a terminator parse too, so the limit
  // is set on the value.
  auto v = parse_number(reinterpret_cast<const std::uint8_t*>(field), 8);
  // A leading 0x80 would be read as base-256, which the mode never uses.
  if (!v || static_cast<unsigned char>(field[0]) == 0x80 || *v > 07777777) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

TarReader::TarReader(ByteSource& source) : source_(source) {}

// Reads one whole block; false at a clean end of input before its first byte.
ov::expected<bool, IoError> TarReader::read_block(std::uint8_t* block) {
  std::size_t got = 0;
  while (got < kBlock) {
    auto r = source_.read(block + got, kBlock - got);
    if (!r) return ov::unexpected(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return ov::unexpected(fault("the archive ends inside a header"));
    }
    got += *r;
  }
  return true;
}

ov::expected<void, IoError> TarReader::skip(std::uint64_t n) {
  std::array<std::uint8_t, 8192> scratch;
  while (n > 0) {
    auto r = source_.read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size())));
    if (!r) return ov::unexpected(r.error());
    if (*r == 0) return ov::unexpected(fault("the archive ends inside a member"));
    n -= *r;
  }
  return {};
}

ov::expected<std::string, IoError> TarReader::read_small_content(std::uint64_t size) {
  if (size > kMaxExtendedSize) return ov::unexpected(fault("an extended header is too large"));
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = source_.read(reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got);
    if (!r) return ov::unexpected(r.error());
    if (*r == 0) return ov::unexpected(fault("the archive ends inside a member"));
    got += *r;
  }
  // Content of 700 bytes is followed by 512 - 188 = 324 bytes of padding. The outer remainder
  // turns 512 into 0 for exact multiples.
  if (auto s = skip((kBlock - size % kBlock) % kBlock); !s) return ov::unexpected(s.error());
  return out;
}

ov::expected<std::optional<TarMember>, IoError> TarReader::next() {
  if (ended_) return std::optional<TarMember>{};
  if (auto s = skip(remaining_ + padding_); !s) return ov::unexpected(s.error());
  remaining_ = padding_ = 0;

  std::optional<std::string> long_name, pax_path;
  std::optional<std::uint64_t> pax_size;
  bool pending_extension = false;
  std::array<std::uint8_t, kBlock> b;
  for (;;) {
    auto got = read_block(b.data());
    if (!got) return ov::unexpected(got.error());
    if (!*got) return ov::unexpected(fault("the archive ends without its end marker"));
    // Must come before the checksum test, which a zero block fails for want of a digit. One such
    // block ends the archive; nothing after it is read.
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; })) {
      if (pending_extension) return ov::unexpected(fault("an extended header belongs to no member"));
      ended_ = true;
      return std::optional<TarMember>{};
    }
    if (!checksum_ok(b.data())) return ov::unexpected(fault("a tar header has a bad checksum"));
    auto size = parse_number(b.data() + 124, 12);
    if (!size) return ov::unexpected(fault("a tar header has a bad size"));
    const char type = static_cast<char>(b[156]);
    // The content of a 'K' header is read to get past it and then dropped.
    if (type == 'L' || type == 'K' || type == 'x') {
      auto content = read_small_content(*size);
      if (!content) return ov::unexpected(content.error());
      pending_extension = true;
      if (type == 'L') {
        std::string name = std::move(*content);
        if (!name.empty() && name.back() == '\0') name.pop_back();
        long_name = std::move(name);
      } else if (type == 'x') {
        if (!apply_pax(*content, pax_path, pax_size)) return ov::unexpected(fault("a pax header is malformed"));
      }
      continue;
    }
    TarMember m;
    m.type = type;
    // GNU headers have a blank where this magic has its NUL and use the bytes from 345 for other
    // fields, which must not end up in the name.
    const bool ustar = std::memcmp(b.data() + 257, "ustar\0", 6) == 0;
    std::string name = field_text(b.data(), 100);
    if (ustar) {
      std::string prefix = field_text(b.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name)
      m.path = std::move(*long_name);
    else if (pax_path)
      m.path = std::move(*pax_path);
    else
      m.path = std::move(name);
    // The pax size replaces the header's, and remaining_ must follow it, or the next header would
    // be looked for in the wrong place.
    m.size = pax_size.value_or(*size);
    // Copied undecoded, so a malformed mode does not make next() fail.
    std::memcpy(m.mode_field, b.data() + 100, 8);
    remaining_ = m.size;
    padding_ = (kBlock - m.size % kBlock) % kBlock;
    return std::optional<TarMember>{std::move(m)};
  }
}

ov::expected<std::size_t, IoError> TarReader::read(std::uint8_t* buf, std::size_t cap) {
  // A result of 0 means the content is used up or cap was 0; the padding is left to next().
  if (remaining_ == 0 || cap == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, remaining_));
  auto r = source_.read(buf, want);
  if (!r) return ov::unexpected(r.error());
  if (*r == 0) return ov::unexpected(fault("the archive ends inside a member"));
  remaining_ -= *r;
  return *r;
}

}  // namespace ov
