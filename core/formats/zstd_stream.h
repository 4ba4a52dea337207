// Streaming Zstandard decoding with the limits the launcher needs: every
// frame's header is read before the decoder sees it, so a window above the
// limit, a dictionary or a skippable frame is refused even when the decoder
// would have let it through, and input that ends inside a frame is an error
// rather than a silent end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_source.h"
#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

class ZstdStream final : public ByteSource {
 public:
  // The compressed input must outlive the stream. multi_frame: decode frames
  // one after another until the input ends; otherwise the first frame's end
  // is the end and what follows is ignored.
  ZstdStream(ByteSource& input, std::uint64_t max_window, bool multi_frame);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // Decoded bytes; 0 at the end. Decoder failures carry libzstd's text.
  ov::expected<std::size_t, IoError> read(std::uint8_t* out, std::size_t cap) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
