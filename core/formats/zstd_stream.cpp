/*
 * Decodes Zstandard data on demand from another byte source. Each read() loops until it has
 * output, an error or the end: at a frame's start check_header() looks at the buffered bytes
 * without using them up, then libzstd decodes from the same bytes, and fill() fetches more when
 * they run out. The range from begin to end in buf is shared by these steps, and need_header,
 * frame_open and started record where the stream stands between calls.
 */
#include "formats/zstd_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ov {

namespace {

IoError zstd_error(ZSTD_ErrorCode code) { return IoError::other(ZSTD_getErrorString(code)); }

}  // namespace

struct ZstdStream::Impl {
  explicit Impl(ByteSource& source) : input(source) {}

  ByteSource& input;
  std::uint64_t max_window = 0;
  bool multi_frame = false;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<std::uint8_t> buf;
  std::size_t begin = 0, end = 0;  // unread compressed bytes
  bool input_done = false;
  bool need_header = true;
  bool frame_open = false;  // a frame has started and not yet ended
  bool finished = false;

  ~Impl() { ZSTD_freeDCtx(dctx); }

  // Pulls more compressed input behind what is unread; false at its end.
  ov::expected<bool, IoError> fill() {
    if (input_done) return false;
    // Moving the unread bytes to the front makes room behind them: with begin 100 and end 150, 50
    // bytes move and end becomes 50. No pointer into buf may be kept across this call.
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // A full buffer counts as success, because there is unread input to work on.
    if (end == buf.size()) return true;
    auto got = input.read(buf.data() + end, buf.size() - end);
    if (!got) return ov::unexpected(got.error());
    if (*got == 0) {
      input_done = true;
      return false;
    }
    end += *got;
    return true;
  }

  ov::expected<void, IoError> check_header() {
    for (;;) {
      ZSTD_frameHeader fh{};
      // Returns 0 once the header is complete and a positive number while bytes are missing, hence
      // the loop. begin stays put, so the decoder still gets the header.
      const std::size_t r = ZSTD_getFrameHeader(&fh, buf.data() + begin, end - begin);
      if (ZSTD_isError(r)) return ov::unexpected(IoError::other(ZSTD_getErrorName(r)));
      if (r == 0) {
        if (fh.frameType == ZSTD_skippableFrame) return ov::unexpected(zstd_error(ZSTD_error_prefix_unknown));
        if (fh.dictID != 0) return ov::unexpected(zstd_error(ZSTD_error_dictionary_wrong));
        if (fh.windowSize > max_window) return ov::unexpected(zstd_error(ZSTD_error_frameParameter_windowTooLarge));
        return {};
      }
      auto more = fill();
      if (!more) return ov::unexpected(more.error());
      if (!*more) return ov::unexpected(zstd_error(ZSTD_error_srcSize_wrong));
    }
  }

  ov::expected<std::size_t, IoError> read(std::uint8_t* out, std::size_t cap) {
    // 0 means the end to the caller, and finished makes it stay that way on later calls.
    if (finished || cap == 0) return 0;
    for (;;) {
      if (need_header) {
        // Bytes left over from the previous frame's input may already hold the next header, so
        // more is fetched only when nothing is left.
        if (begin == end) {
          auto more = fill();
          if (!more) return ov::unexpected(more.error());
          if (!*more) {
            // Nothing at all is not a frame; nothing after a frame is the end.
            if (!frame_open && multi_frame && started) {
              finished = true;
              return 0;
            }
            return ov::unexpected(zstd_error(ZSTD_error_srcSize_wrong));
          }
        }
        if (auto h = check_header(); !h) return ov::unexpected(h.error());
        need_header = false;
        frame_open = true;
        started = true;
      }
      ZSTD_inBuffer in{buf.data() + begin, end - begin, 0};
      ZSTD_outBuffer o{out, cap, 0};
      const std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
      begin += in.pos;
      if (ZSTD_isError(r)) return ov::unexpected(IoError::other(ZSTD_getErrorName(r)));
      if (r == 0) {
        frame_open = false;
        if (multi_frame) {
          need_header = true;
        } else {
          finished = true;
        }
        // A frame may decode to nothing. Returning 0 for it would look like the end of the stream,
        // so with multi_frame the loop goes on to the next frame.
        if (o.pos > 0) return o.pos;
        if (finished) return 0;
        continue;
      }
      if (o.pos > 0) return o.pos;
      if (begin == end) {
        auto more = fill();
        if (!more) return ov::unexpected(more.error());
        if (!*more) {
          // The decoder may still hold output; ask once more with no input.
          ZSTD_inBuffer none{nullptr, 0, 0};
          ZSTD_outBuffer o2{out, cap, 0};
          const std::size_t r2 = ZSTD_decompressStream(dctx, &o2, &none);
          if (ZSTD_isError(r2)) return ov::unexpected(IoError::other(ZSTD_getErrorName(r2)));
          if (o2.pos > 0) return o2.pos;
          if (r2 == 0) {
            frame_open = false;
            finished = true;
            return 0;
          }
          return ov::unexpected(zstd_error(ZSTD_error_srcSize_wrong));
        }
      }
    }
  }

  // Tells empty input, an error, from the end after a complete frame; frame_open is false in both
  // cases.
  bool started = false;
};

ZstdStream::ZstdStream(ByteSource& input, std::uint64_t max_window, bool multi_frame)
    : impl_(std::make_unique<Impl>(input)) {
  impl_->max_window = max_window;
  impl_->multi_frame = multi_frame;
  impl_->dctx = ZSTD_createDCtx();
  // The header check above is the real guard; the decoder limit backs it up.
  unsigned log = 10;
  while (log < 31 && (std::uint64_t{1} << (log + 1)) <= max_window) ++log;
  // The limit is given as a power of two, rounded down: for a max_window of 8 MiB the loop stops
  // at 23, since 1 << 24 is already above it.
  ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_windowLogMax, static_cast<int>(log));
  // Must be sized before the first read: fill() would take an empty buffer for a full one, and
  // check_header() would never get its bytes.
  impl_->buf.resize(std::max<std::size_t>(ZSTD_DStreamInSize(), 64 * 1024));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
ZstdStream::~ZstdStream() = default;

ov::expected<std::size_t, IoError> ZstdStream::read(std::uint8_t* out, std::size_t cap) {
  return impl_->read(out, cap);
}

}  // namespace ov
