/*
 * Wraps descriptor, polling and memory-mapping system calls so that callers get either a result or
 * an IoError. Descriptors are held by UniqueFd from the moment they are opened, and the opening
 * calls here ask for close-on-exec in the same step. Reading and writing are loops that keep a
 * running count, because the kernel may handle fewer bytes than asked or be interrupted by a
 * signal. The positioned forms add that count to the offset, while the plain ones rely on the
 * descriptor's own position.
 */
#include "base/posix_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

#include "base/try.h"

namespace ov {

void UniqueFd::reset(int fd) noexcept {
  // Without the second test, resetting to the descriptor already held would close it and then keep
  // its number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

ov::expected<void, IoError> UniqueFd::close() {
  // Ownership is given up first, so whatever close reports, the destructor can't close the number
  // again, when it might already belong to another file.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return ov::unexpected(IoError::last());
  return {};
}

ov::expected<UniqueFd, IoError> open_fd(const char* path, int flags, unsigned mode) {
  // AT_FDCWD makes a relative path start from the working folder, just as plain open does.
  return open_fd_at(AT_FDCWD, path, flags, mode);
}

ov::expected<UniqueFd, IoError> open_fd_at(int dir_fd, const char* name, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return ov::unexpected(IoError::last());
  }
}

namespace {

// One write loop for both the positioned and the plain form.
template <typename WriteOnce>
ov::expected<void, IoError> write_loop(std::span<const std::uint8_t> bytes, WriteOnce write_once) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The callback gets the unwritten rest and the count so far. If 4 of 10 bytes went out first,
    // it is called again with the last 6 and done at 4. Empty input never gets here and succeeds.
    const ssize_t n = write_once(bytes.subspan(done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ov::unexpected(IoError::last());
    }
    // Trying again after a write of nothing could loop forever, and errno isn't set in that case,
    // so an error is chosen here.
    if (n == 0) return ov::unexpected(IoError::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ov::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_loop(
      bytes, [fd](std::span<const std::uint8_t> rest, std::size_t) { return ::write(fd, rest.data(), rest.size()); });
}

ov::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ov::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return write_loop(bytes, [fd, offset](std::span<const std::uint8_t> rest, std::size_t done) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
  });
}

ov::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buf, OnInterrupt on_interrupt) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // With OnInterrupt::Fail the caller sees EINTR as an error and can react to the signal itself.
    if (errno != EINTR || on_interrupt == OnInterrupt::Fail) return ov::unexpected(IoError::last());
  }
}

ov::expected<void, IoError> copy_rest(int from, int to) {
  std::vector<std::uint8_t> piece(1 << 20);
  for (;;) {
    const std::size_t n = OV_TRY(read_some(from, piece));
    if (n == 0) return {};
    // Only the n bytes just read are valid; the rest of the piece may hold data from an earlier
    // round.
    OV_TRY(write_all(to, std::span(piece).first(n)));
  }
}

ov::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> buf, OnInterrupt on_interrupt) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = read_some(fd, buf.subspan(done), on_interrupt);
    // Bytes read before the error are not reported, though the file position has already moved
    // past them.
    if (!n) return ov::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

ov::expected<std::size_t, IoError> read_full_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ov::unexpected(IoError::last());
    }
    // The end of the file is not an error: the caller gets a count smaller than the buffer.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ov::expected<UniqueFd, IoError> open_event_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return ov::unexpected(IoError::last());
  return UniqueFd(fd);
}

ov::expected<void, IoError> wait_readable(std::span<const int> fds, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  // poll takes a negative number as "no limit", so that value is kept for a missing timeout. A
  // negative timeout becomes 0, and one beyond the range of int is cut to INT_MAX.
  const int ms =
      timeout ? static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX)) : -1;
  if (::poll(polled.data(), polled.size(), ms) < 0 && errno != EINTR) return ov::unexpected(IoError::last());
  // Success doesn't say which descriptor is ready, or whether one is; the caller has to try them.
  return {};
}

ov::expected<bool, IoError> readable_within(int fd, std::chrono::milliseconds timeout) {
  pollfd polled{fd, POLLIN, 0};
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
  const int ready = ::poll(&polled, 1, ms);
  if (ready < 0) {
    if (errno == EINTR) return false;
    return ov::unexpected(IoError::last());
  }
  return ready > 0;
}

ov::expected<UniqueFd, IoError> open_memory_file(const char* name, std::uint64_t size) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return ov::unexpected(IoError::last());
  // Checked before the cast below, which would otherwise turn a huge size into a negative length.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return ov::unexpected(IoError::from_errno(EFBIG));
  // The new file starts empty; growing it this way fills it with zeros.
  while (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return ov::unexpected(IoError::last());
  return fd;
}

ov::expected<SharedMapping, IoError> SharedMapping::map(int fd, std::size_t size) {
  SharedMapping mapping;
  // mmap refuses a length of 0, so an empty mapping with a null address is returned instead.
  if (size == 0) return mapping;
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return ov::unexpected(IoError::last());
  // Set only after mmap has succeeded, so the destructor never tries to unmap a failed address.
  mapping.address_ = address;
  mapping.size_ = size;
  return mapping;
}

SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  // Assigning a mapping to itself would otherwise unmap the memory and then keep its address.
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMapping::~SharedMapping() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

}  // namespace ov
