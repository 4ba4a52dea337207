// Our own tar reader: ustar (with its name prefix), GNU long names and long
// links, pax extended headers (path, size), base-256 sizes. It hands over
// every member with its raw type byte and never interprets member types
// itself, so the caller decides which members are allowed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_source.h"
#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

struct TarMember {
  char type = '0';          // the raw type byte ('0', '\0', '5', '2', 'g', ...)
  std::string path;         // GNU long name, else pax path, else prefix/name (raw bytes)
  std::uint64_t size = 0;   // pax size, else the header's size field
  char mode_field[8] = {};  // the header's mode field as written
};

// The mode field read as an octal number (leading blanks, trailing NUL or
// blanks allowed, at least one digit); none when it is not octal.
std::optional<std::uint32_t> parse_tar_mode(const char (&field)[8]);

class TarReader final : public ByteSource {
 public:
  explicit TarReader(ByteSource& source);

  // The next member, or none at the end of the archive. Whatever is left of
  // the previous member's content is passed over first. Structural faults
  // (checksum, number fields, a record with no member, a cut-off archive)
  // come back as an IoError with a message and no number.
  ov::expected<std::optional<TarMember>, IoError> next();

  // The current member's content; 0 once it is all read.
  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override;

  // Content bytes of the current member not yet read.
  std::uint64_t remaining() const { return remaining_; }

 private:
  ov::expected<bool, IoError> read_block(std::uint8_t* block);
  ov::expected<void, IoError> skip(std::uint64_t n);
  ov::expected<std::string, IoError> read_small_content(std::uint64_t size);

  ByteSource& source_;
  std::uint64_t remaining_ = 0;  // content bytes of the current member
  std::uint64_t padding_ = 0;    // zero fill after it
  bool ended_ = false;
};

}  // namespace ov
