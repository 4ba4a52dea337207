// Writing and hashing a download's body off the receiving thread.
//
// Receiving (TLS and HTTP), hashing and writing one after another on one
// thread cost about twice what receiving alone does. Here the receiver fills
// buffers from a small ring and hands each over; one thread writes it at its
// offset in the working file and starts the kernel's write-back of it; a
// second thread feeds the running digest. A body from byte 0 is not read back
// here: the download reads the finished file once more in full before it
// moves it into place, which proves what it moves. A body that resumes a working file
// has the whole file read back and hashed again on that second thread, since
// its held bytes were hashed at the start of the attempt and could have
// changed since. Memory is the ring, whatever the file's size.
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
  Sha256Digest streamed;         // of the seed and the bytes as received
  bool on_disk_matches = false;  // a resumed body: the working file, read back, holds exactly those bytes
};

// The digest of one body (and the read-back of a resumed one), on the body
// writer's second thread.
class BodyCheck {
 public:
  BodyCheck(int fd, std::uint64_t seed_bytes, Sha256 streamed);
  // One written chunk (its buffer may be overwritten).
  ov::expected<void, IoError> chunk(BodyChunk& chunk);
  // The held bytes not read back yet (all of them when the body was empty).
  ov::expected<void, IoError> rest_of_seed();
  // Once every chunk is checked.
  BodyDigests finish();

 private:
  bool hashing() const { return seed_at_ > 0 || seed_left_ > 0; }

  int fd_;
  std::uint64_t seed_left_, seed_at_ = 0;
  Sha256 streamed_, on_disk_;
  std::vector<std::uint8_t> scratch_;
};

class BodyWriter {
 public:
  static constexpr std::size_t kBuffers = 4;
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
  // received for the next resume); the digest and the read-back are given up.
  ov::expected<void, IoError> flush();

 private:
  void fail(IoError error);
  void stop_and_join();

  int fd_;
  std::uint64_t next_offset_;
  Channel<BodyChunk>::Receiver free_;
  std::optional<Channel<BodyChunk>::Sender> filled_;
  std::atomic<bool> skip_check_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::optional<IoError> failure_;
  std::optional<BodyCheck> check_;
  std::thread writer_;
  std::thread checker_;
};

}  // namespace ov
