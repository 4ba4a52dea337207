#include "net/body_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Large writes make the page cache hand out large folios, which on some
// machines costs several times the copy itself (a 512 KiB write took five
// times as long per byte as a 16 KiB one); small pieces keep it at the copy.
ov::expected<void, IoError> write_in_pieces(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  constexpr std::size_t kPiece = 16 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (auto w = write_all_at(fd, bytes.subspan(at, std::min(kPiece, bytes.size() - at)), offset + at); !w) return w;
  }
  return {};
}

}  // namespace

BodyCheck::BodyCheck(int fd, std::uint64_t seed_bytes, Sha256 streamed)
    : fd_(fd), seed_left_(seed_bytes), streamed_(std::move(streamed)) {}

ov::expected<void, IoError> BodyCheck::chunk(BodyChunk& chunk) {
  const auto bytes = std::span(chunk.bytes.data(), chunk.size);
  streamed_.update(std::span<const std::uint8_t>(bytes));
  if (!hashing()) return {};  // a body from byte 0: the download reads the finished file again
  if (auto r = rest_of_seed(); !r) return r;
  if (auto r = read_exactly_at(fd_, bytes, chunk.offset); !r) return r;
  on_disk_.update(std::span<const std::uint8_t>(bytes));
  return {};
}

ov::expected<void, IoError> BodyCheck::rest_of_seed() {
  while (seed_left_ > 0) {
    scratch_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(seed_left_, BodyWriter::kBufferSize)));
    if (auto r = read_exactly_at(fd_, scratch_, seed_at_); !r) return r;
    on_disk_.update(std::span<const std::uint8_t>(scratch_));
    seed_left_ -= scratch_.size();
    seed_at_ += scratch_.size();
  }
  return {};
}

BodyDigests BodyCheck::finish() {
  BodyDigests out;
  out.streamed = streamed_.finish();
  out.on_disk_matches = !hashing() || on_disk_.finish() == out.streamed;
  return out;
}

BodyWriter::BodyWriter(int fd, std::uint64_t offset, Sha256 streamed) : fd_(fd), next_offset_(offset) {
  auto [free_sender, free_receiver] = Channel<BodyChunk>::make();
  auto [filled_sender, filled_receiver] = Channel<BodyChunk>::make();
  auto [written_sender, written_receiver] = Channel<BodyChunk>::make();
  for (std::size_t i = 0; i < kBuffers; ++i) free_sender.send(BodyChunk{std::vector<std::uint8_t>(kBufferSize)});
  free_ = std::move(free_receiver);
  filled_ = std::move(filled_sender);

  writer_ = std::thread([this, in = std::move(filled_receiver), out = std::move(written_sender)]() mutable {
    while (auto chunk = in.recv()) {
      if (!failed_.load() && !abandoned_.load()) {
        const auto bytes = std::span<const std::uint8_t>(chunk->bytes.data(), chunk->size);
        if (auto w = write_in_pieces(fd_, bytes, chunk->offset); !w) {
          fail(w.error());
        } else {
          // Starting the write-back now spreads the final flush over the
          // whole transfer; a file system without it just flushes at the end.
          ::sync_file_range(fd_, static_cast<off_t>(chunk->offset), static_cast<off_t>(chunk->size),
                            SYNC_FILE_RANGE_WRITE);
        }
      }
      out.send(std::move(*chunk));
    }
  });

  checker_ = std::thread([this, in = std::move(written_receiver), out = std::move(free_sender),
                          check = BodyCheck(fd, offset, std::move(streamed))]() mutable {
    while (auto chunk = in.recv()) {
      if (!skip_check_.load() && !failed_.load()) {
        if (auto r = check.chunk(*chunk); !r) fail(r.error());
      }
      chunk->size = 0;
      out.send(std::move(*chunk));
    }
    if (!skip_check_.load() && !failed_.load()) {
      if (auto r = check.rest_of_seed(); !r) fail(r.error());
    }
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
  });
}

BodyWriter::~BodyWriter() {
  abandoned_ = true;
  skip_check_ = true;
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
  return check_->finish();
}

ov::expected<void, IoError> BodyWriter::flush() {
  skip_check_ = true;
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
  if (checker_.joinable()) checker_.join();
}

}  // namespace ov
