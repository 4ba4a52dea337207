// Writing and hashing a download's body off the receiving thread.
//
// Receiving (TLS and HTTP), hashing and writing one after another on one
// thread cost about twice what receiving alone does. Here the receiver fills
// buffers from a small ring and hands each over; one thread writes it at its
// offset in the working file, feeds the running digest and starts the
// kernel's write-back of it, and a second thread reads the written bytes
// back from the file (the working file's first bytes first, when the body
// resumes it) and feeds the digest of what is on disk. Memory is the ring,
// whatever the file's size.
//
// Threads: take(), put(), failure(), finish() and flush() belong to the
// receiving thread. Dropping a BodyWriter stops and joins both of its
// threads; what they had not done yet is given up.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "base/hash.h"
#include "base/io_error.h"

namespace ov {

// One buffer of the ring: `size` bytes received into `bytes`.
struct BodyChunk {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  std::uint64_t offset = 0;  // set by put()
};

struct BodyDigests {
  Sha256Digest streamed;  // of the bytes as received, after the seed
  Sha256Digest on_disk;   // of the whole working file as read back
};

class BodyWriter {
 public:
  static constexpr std::size_t kBuffers = 6;
  static constexpr std::size_t kBufferSize = 512 * 1024;

  // The body is written from `offset` on; `streamed` already holds the
  // digest of the file's first `offset` bytes, which the read-back reads
  // again from the file itself.
  BodyWriter(int fd, std::uint64_t offset, Sha256 streamed);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  // An empty buffer of kBufferSize bytes; waits while every one is in flight.
  BodyChunk take();
  // Hands a filled buffer on; it goes at the end of what was put before.
  void put(BodyChunk chunk);
  // The first write or read-back failure so far, for the receiver to stop on.
  std::optional<IoError> failure() const;

  // Waits until everything put is written and read back.
  ov::expected<BodyDigests, IoError> finish();
  // Waits only until everything put is written (a failed body keeps what it
  // received for the next resume); the read-back is given up.
  ov::expected<void, IoError> flush();

 private:
  void write_loop(Sha256 streamed);
  void read_back_loop(std::uint64_t seed_bytes);
  void fail(IoError error);
  void stop_and_join();

  int fd_;
  std::uint64_t next_offset_;
  Channel<BodyChunk>::Receiver free_;
  std::optional<Channel<BodyChunk>::Sender> filled_;
  std::atomic<bool> skip_read_back_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::optional<IoError> failure_;
  std::optional<Sha256Digest> streamed_digest_;
  std::optional<Sha256Digest> on_disk_digest_;
  std::thread writer_;
  std::thread reader_;
};

}  // namespace ov
