/*
 * Exercises the descriptor helpers against real kernel objects: device nodes, pipes, unlinked
 * temporary files, an event counter and a shared memory file. Ownership is checked by asking the
 * kernel whether a descriptor number is still open, and transfers by reading back what was
 * written. Two tests need a second thread, one to drain a pipe and one to send signals, and both
 * join it before judging the result. The propagation macros are tested through small functions
 * that return early, with a counter showing how far one of them got.
 */
#include "base/posix_io.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/try.h"

namespace ov {
namespace {

// Asks about the number, not the file behind it, so the answer is only meaningful while no later
// open has reused that number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnDropAndHandsOverOnMove) {
  auto opened = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened.has_value());
  const int raw = opened->get();
  EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    EXPECT_EQ(moved.get(), raw);
    UniqueFd other;
    // The last owner is now the variable that dies at the end of this block, which is what closes
    // the descriptor.
    other = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  // Checked before the next open, because the kernel hands out the lowest free number and could
  // make raw valid again.
  EXPECT_FALSE(is_open(raw));

  UniqueFd released = *open_fd("/dev/null", O_RDONLY);
  const int kept = released.release();
  // After release() there is nothing left to close, so the test has to close the number itself.
  released.reset();
  EXPECT_TRUE(is_open(kept));
  ::close(kept);

  UniqueFd closed = *open_fd("/dev/null", O_RDONLY);
  EXPECT_TRUE(closed.close().has_value());
  EXPECT_FALSE(closed.valid());
  // Closing an already empty holder counts as success.
  EXPECT_TRUE(closed.close().has_value());
}

TEST(OpenFd, ReportsTheErrno) {
  auto missing = open_fd("/nonexistent/x", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
}

TEST(WriteAll, WritesEverythingThroughAPipeThatTakesLittleAtATime) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // A payload larger than the pipe's buffer forces partial writes.
  std::vector<std::uint8_t> payload(1 << 20);
  // The low byte of i * 7 takes all 256 values before it repeats, so neighbouring bytes that
  // change places show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  // The reader has to run alongside the writer: with nobody draining the pipe, write_all would
  // block for good once the buffer filled.
  std::thread reader([&] {
    std::uint8_t buf[777];
    for (;;) {
      auto n = read_some(rd.get(), buf);
      if (!n || *n == 0) return;
      got.insert(got.end(), buf, buf + *n);
    }
  });
  EXPECT_TRUE(write_all(wr.get(), payload).has_value());
  // Dropping the write end gives the reader its end of file; without it join() would never return.
  wr.reset();
  reader.join();
  EXPECT_EQ(got, payload);
}

TEST(WriteAll, ReportsAFullDeviceAndWritesAtAnOffset) {
  UniqueFd full = *open_fd("/dev/full", O_WRONLY);
  auto r = write_all(full.get(), std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOSPC);

  // A writable array, since mkostemp replaces the X characters in place.
  char name[] = "/tmp/ov-posix-io-XXXXXX";
  UniqueFd file(::mkostemp(name, O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ::unlink(name);
  ASSERT_TRUE(write_all(file.get(), std::string_view("abcdef")).has_value());
  const std::uint8_t xy[] = {'X', 'Y'};
  // Overwrites "cd" at offset 2. The position stays at 6, so the "!" lands after "f" and the file
  // reads "abXYef!".
  ASSERT_TRUE(write_all_at(file.get(), xy, 2).has_value());
  // A positioned write leaves the file position where it was.
  ASSERT_TRUE(write_all(file.get(), std::string_view("!")).has_value());
  std::uint8_t back[16] = {};
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  auto n = read_full(file.get(), back);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), *n), "abXYef!");
}

TEST(ReadFullAt, ReadsFromTheOffsetUpToTheEndAndLeavesThePosition) {
  char name[] = "/tmp/ov-posix-io-XXXXXX";
  UniqueFd file(::mkostemp(name, O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ::unlink(name);
  ASSERT_TRUE(write_all(file.get(), std::string_view("abcdef")).has_value());
  std::uint8_t got[3] = {};
  ASSERT_EQ(read_full_at(file.get(), got, 2), std::size_t{3});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "cde");
  // Past the end it reads what there is, and nothing beyond.
  ASSERT_EQ(read_full_at(file.get(), got, 4), std::size_t{2});
  EXPECT_EQ(read_full_at(file.get(), got, 6), std::size_t{0});
  // Still 6, where the six written bytes left it.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 6);
  EXPECT_FALSE(read_full_at(-1, got, 0).has_value());
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the read.
void on_signal(int) {}

TEST(ReadSome, AnInterruptedReadFailsOrRetriesAsAsked) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a blocked read comes back with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  for (const OnInterrupt policy : {OnInterrupt::Fail, OnInterrupt::Retry}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    std::atomic<bool> done{false};
    ov::expected<std::size_t, IoError> result = 0;
    const pthread_t self = ::pthread_self();
    // One signal could arrive before the read has blocked, so up to 20 are sent, 10 ms apart.
    // Under Retry they all pass without effect and the byte written afterwards ends the read.
    std::thread poker([&] {
      // Interrupts until the read has come back, then (for Retry) gives it a byte.
      for (int i = 0; i < 20 && !done; ++i) {
        ::pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!done) (void)write_all(wr.get(), std::string_view("z"));
    });
    std::uint8_t buf[4];
    result = read_some(rd.get(), buf, policy);
    // Set before join() so that the thread stops signalling as soon as the read is back.
    done = true;
    poker.join();
    if (policy == OnInterrupt::Fail) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, EINTR);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 1u);
    }
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

// The propagation macros, exercised through the shapes callers use.
ov::expected<UniqueFd, IoError> open_both(const char* a, const char* b, int* reached) {
  // On failure the macro returns from open_both itself, so *reached keeps the number of the last
  // step that succeeded.
  UniqueFd first = OV_TRY(open_fd(a, O_RDONLY));
  *reached = 1;
  // The form without a value. Nothing is written, and the test counts on this succeeding on a
  // read-only descriptor.
  OV_TRY(write_all(first.get(), std::string_view()));
  *reached = 2;
  UniqueFd second = OV_TRY(open_fd(b, O_RDONLY));
  *reached = 3;
  return second;
}

struct Wrapped {
  IoError inner;
  bool operator==(const Wrapped&) const = default;
};

ov::expected<int, Wrapped> wrapped_open(const char* path) {
  // The lambda turns the IoError into the error type of this function before the early return.
  UniqueFd fd = OV_TRY_AS(open_fd(path, O_RDONLY), [](IoError e) { return Wrapped{std::move(e)}; });
  return fd.get() >= 0 ? 1 : 0;
}

// The memory a display server is handed: zeroed at the size asked,
// close-on-exec, and what the mapping writes is what the descriptor reads.
TEST(MemoryFile, MapsZeroedBytesTheDescriptorSharesAndUnmapsOnDrop) {
  auto file = open_memory_file("ov-test", 8192);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
  auto mapping = SharedMapping::map(file->get(), 8192);
  ASSERT_TRUE(mapping) << mapping.error().text();
  const auto bytes = mapping->bytes();
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 8192);
  bytes[4096] = 0x5a;
  std::uint8_t read_back = 0;
  // Reads through the descriptor what was stored through the mapping, which works only if the
  // mapping is shared.
  ASSERT_EQ(read_full_at(file->get(), std::span(&read_back, 1), 4096), 1u);
  EXPECT_EQ(read_back, 0x5a);
  SharedMapping moved = std::move(*mapping);
  EXPECT_TRUE(mapping->bytes().empty());
  // Moving keeps the address, so the earlier span stays usable while the new owner lives.
  EXPECT_EQ(moved.bytes().data(), bytes.data());
  EXPECT_FALSE(SharedMapping::map(-1, 16));
}

TEST(ReadableWithin, TellsReadyFromTimedOut) {
  auto counter = open_event_fd();
  ASSERT_TRUE(counter);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readable_within(counter->get(), std::chrono::milliseconds(50)), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  const std::uint64_t one = 1;
  // An event counter takes eight-byte integers, and a value above zero makes it readable.
  ASSERT_TRUE(write_all(counter->get(), std::span(reinterpret_cast<const std::uint8_t*>(&one), sizeof one)));
  EXPECT_EQ(readable_within(counter->get(), std::chrono::milliseconds(0)), true);
}

TEST(Try, ReturnsTheFirstErrorAndYieldsValuesOtherwise) {
  int reached = 0;
  EXPECT_TRUE(open_both("/dev/null", "/dev/zero", &reached).has_value());
  EXPECT_EQ(reached, 3);
  reached = 0;
  auto failed = open_both("/dev/null", "/nonexistent", &reached);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ENOENT);
  // The second open fails, so step 3 is not reached.
  EXPECT_EQ(reached, 2);

  EXPECT_EQ(wrapped_open("/dev/null"), 1);
  EXPECT_EQ(wrapped_open("/nonexistent").error(), Wrapped{IoError::from_errno(ENOENT)});
}

}  // namespace
}  // namespace ov
