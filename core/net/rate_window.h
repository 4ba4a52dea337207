// The rate of a transfer as the player reads it beside the bar.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ov {

// Bytes per second over the last second, or over the time since the
// transfer began while that is shorter; 0, for "not known yet", in the
// transfer's first half second, where a burst that took a few milliseconds
// would read as a rate the transfer never had. Bytes that came more than a
// second ago no longer count, so a stall brings the rate down to 0 within a
// second. Not thread-safe; instants must not go back.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateWindow(Clock::time_point began);
  void add(std::uint64_t bytes, Clock::time_point now);
  std::uint64_t rate(Clock::time_point now);

 private:
  // Bytes that came within a millisecond of one another share a piece, so
  // a second holds a thousand pieces at most, however fast the bytes come.
  struct Piece {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t kPieces = 1024;
  void drop_before(Clock::time_point now);
  Piece& piece(std::size_t i) { return pieces_[(first_ + i) % kPieces]; }

  Clock::time_point began_;
  std::array<Piece, kPieces> pieces_{};
  std::size_t first_ = 0, count_ = 0;
  std::uint64_t bytes_ = 0;  // in the pieces, saturating
};

}  // namespace ov
