// The one shape of a pull source of bytes, and a source over bytes in memory.
//
// Streams stack on it: a file under the Zstandard decoder under the tar
// reader, each pulling from the one below only as fast as its reader asks.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

// read() gives up to cap bytes, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) = 0;
};

// The bytes in order, then the end. The bytes must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override {
    const std::size_t n = std::min(cap, bytes_.size() - pos_);
    if (n) std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace ov
