#include "net/body_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "base/posix_io.h"

namespace ov {

namespace {

// Fills buf from the file at offset; a file that ends first has been cut
// behind the download's back.
ov::expected<void, IoError> read_exactly_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ov::unexpected(IoError::last());
    if (n == 0) return ov::unexpected(IoError::other("the working file got shorter while it was read"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

BodyWriter::BodyWriter(int fd, std::uint64_t offset, Sha256 streamed) : fd_(fd), next_offset_(offset) {
  auto [free_sender, free_receiver] = Channel<BodyChunk>::make();
  auto [filled_sender, filled_receiver] = Channel<BodyChunk>::make();
  auto [written_sender, written_receiver] = Channel<BodyChunk>::make();
  for (std::size_t i = 0; i < kBuffers; ++i) free_sender.send(BodyChunk{std::vector<std::uint8_t>(kBufferSize)});
  free_ = std::move(free_receiver);
  filled_ = std::move(filled_sender);

  writer_ = std::thread(
      [this, in = std::move(filled_receiver), out = std::move(written_sender), hash = std::move(streamed)]() mutable {
        while (auto chunk = in.recv()) {
          const auto bytes = std::span<const std::uint8_t>(chunk->bytes.data(), chunk->size);
          if (!failed_.load() && !abandoned_.load()) {
            if (auto w = write_all_at(fd_, bytes, chunk->offset); !w) {
              fail(w.error());
            } else {
              hash.update(bytes);
              // Starting the write-back now spreads the final flush over the
              // whole transfer; a file system without it just flushes at the end.
              ::sync_file_range(fd_, static_cast<off_t>(chunk->offset), static_cast<off_t>(chunk->size),
                                SYNC_FILE_RANGE_WRITE);
            }
          }
          out.send(std::move(*chunk));
        }
        std::lock_guard lock(mutex_);
        streamed_digest_ = hash.finish();
      });

  reader_ = std::thread([this, in = std::move(written_receiver), out = std::move(free_sender), offset]() mutable {
    Sha256 hash;
    // The bytes held from earlier attempts are read back too, into the
    // first buffer that comes by.
    std::uint64_t seed_left = offset, seed_at = 0;
    while (auto chunk = in.recv()) {
      while (seed_left > 0 && !skip_read_back_.load() && !failed_.load()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(seed_left, chunk->bytes.size()));
        if (auto r = read_exactly_at(fd_, std::span(chunk->bytes.data(), n), seed_at); !r) {
          fail(r.error());
          break;
        }
        hash.update(std::span<const std::uint8_t>(chunk->bytes.data(), n));
        seed_left -= n;
        seed_at += n;
      }
      if (!skip_read_back_.load() && !failed_.load()) {
        const auto bytes = std::span(chunk->bytes.data(), chunk->size);
        if (auto r = read_exactly_at(fd_, bytes, chunk->offset); !r) {
          fail(r.error());
        } else {
          hash.update(std::span<const std::uint8_t>(bytes));
        }
      }
      chunk->size = 0;
      out.send(std::move(*chunk));
    }
    // A body of no bytes (the whole file held already) still reads back what
    // the file holds.
    std::vector<std::uint8_t> buf;
    while (seed_left > 0 && !skip_read_back_.load() && !failed_.load()) {
      buf.resize(kBufferSize);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(seed_left, buf.size()));
      if (auto r = read_exactly_at(fd_, std::span(buf.data(), n), seed_at); !r) {
        fail(r.error());
        break;
      }
      hash.update(std::span<const std::uint8_t>(buf.data(), n));
      seed_left -= n;
      seed_at += n;
    }
    std::lock_guard lock(mutex_);
    on_disk_digest_ = hash.finish();
  });
}

BodyWriter::~BodyWriter() {
  abandoned_ = true;
  skip_read_back_ = true;
  stop_and_join();
}

BodyChunk BodyWriter::take() {
  auto chunk = free_.recv();
  // The ring only runs dry when both threads are gone, which only stop_and_join does.
  if (!chunk) return BodyChunk{std::vector<std::uint8_t>(kBufferSize)};
  return std::move(*chunk);
}

void BodyWriter::put(BodyChunk chunk) {
  chunk.offset = next_offset_;
  next_offset_ += chunk.size;
  if (filled_) filled_->send(std::move(chunk));
}

std::optional<IoError> BodyWriter::failure() const {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return failure_;
}

ov::expected<BodyDigests, IoError> BodyWriter::finish() {
  stop_and_join();
  if (auto f = failure()) return ov::unexpected(*f);
  std::lock_guard lock(mutex_);
  return BodyDigests{*streamed_digest_, *on_disk_digest_};
}

ov::expected<void, IoError> BodyWriter::flush() {
  skip_read_back_ = true;
  stop_and_join();
  if (auto f = failure()) return ov::unexpected(*f);
  return {};
}

void BodyWriter::fail(IoError error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  failed_ = true;
}

void BodyWriter::stop_and_join() {
  filled_.reset();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

}  // namespace ov
