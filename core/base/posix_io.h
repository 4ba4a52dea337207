// The one place that talks to the kernel about descriptors: an owned
// descriptor, opening with close-on-exec, and the read and write loops.
//
// Every descriptor the launcher opens carries O_CLOEXEC, so the game, the
// trial launcher and the desktop opener never inherit the lock, the log or a
// store file. The loops map errno once, into IoError.
#pragma once
#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

// An owned descriptor, closed when dropped. Moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership; the caller closes what it gets.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (ignoring the outcome) and takes fd.
  void reset(int fd = -1) noexcept;

  // Closes now and reports it, for files whose last write may surface only at
  // close. An interrupted close still released the descriptor on Linux, so
  // EINTR counts as closed.
  ov::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added. EINTR (a FIFO opened while a signal
// arrives) is retried.
ov::expected<UniqueFd, IoError> open_fd(const char* path, int flags, unsigned mode = 0);
// openat(2) relative to a folder descriptor, with O_CLOEXEC always added.
ov::expected<UniqueFd, IoError> open_fd_at(int dir_fd, const char* name, int flags, unsigned mode = 0);

// Every byte, or the error: EINTR and short writes retried; a write of nothing
// is EIO.
ov::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
ov::expected<void, IoError> write_all(int fd, std::string_view bytes);
// The same through pwrite(2), starting at offset; the file position is left alone.
ov::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Whether an interrupted read is tried again, decided by the caller's contract.
enum class OnInterrupt { Retry, Fail };

// What one read(2) gave: 0 at the end of the file.
ov::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buf,
                                             OnInterrupt on_interrupt = OnInterrupt::Retry);
// Every byte from `from`'s position to its end written to `to`, a piece at
// a time.
ov::expected<void, IoError> copy_rest(int from, int to);
// Fills buf unless the file ends first; returns how much it read.
ov::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> buf,
                                             OnInterrupt on_interrupt = OnInterrupt::Retry);
// The same through pread(2), starting at offset; the file position is left
// alone and EINTR is retried.
ov::expected<std::size_t, IoError> read_full_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// An eventfd(2) counter, non-blocking: a thread writes an 8-byte count to it
// to end another thread's wait_readable, which reads it back to zero.
ov::expected<UniqueFd, IoError> open_event_fd();

// poll(2) until one of the descriptors can be read (or is at its end or
// broken), or the timeout passed (none: no limit). A signal ends the wait
// early as if the time had passed.
ov::expected<void, IoError> wait_readable(std::span<const int> fds, std::optional<std::chrono::milliseconds> timeout);

// Whether one descriptor can be read (or is at its end or broken) within the
// timeout: false when the timeout passed first or a signal ended the wait.
ov::expected<bool, IoError> readable_within(int fd, std::chrono::milliseconds timeout);

// An anonymous file of `size` zero bytes that lives in memory only
// (memfd_create), for sharing pixels with a display server by descriptor.
// The name shows in /proc and nowhere else.
ov::expected<UniqueFd, IoError> open_memory_file(const char* name, std::uint64_t size);

// A shared, readable and writable mapping of the first `size` bytes of a
// descriptor, unmapped when dropped. Moves, never copies.
class SharedMapping {
 public:
  static ov::expected<SharedMapping, IoError> map(int fd, std::size_t size);
  SharedMapping() = default;
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping();

  std::span<std::uint8_t> bytes() const { return {static_cast<std::uint8_t*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ov
