/*
 * Keeps a transfer's recent bytes in a ring of pieces beside a running total, so a rate needs no
 * walk over them. Pieces that reach an age of one second leave from the front, both when bytes are
 * added and when a rate is worked out.
 */
#include "net/rate_window.h"

#include <algorithm>
#include <limits>

namespace ov {

namespace {

using namespace std::chrono_literals;
constexpr auto kSpan = 1s;
constexpr auto kKnownAfter = 500ms;
constexpr auto kPieceSpan = 1ms;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

RateWindow::RateWindow(Clock::time_point began) : began_(began) {}

void RateWindow::drop_before(Clock::time_point now) {
  while (count_ > 0 && now - piece(0).at >= kSpan) {
    // A saturated total can be less than its pieces together, so the subtraction stops at zero
    // instead of wrapping.
    bytes_ -= std::min(bytes_, piece(0).bytes);
    first_ = (first_ + 1) % kPieces;
    --count_;
  }
  if (count_ == 0) bytes_ = 0;
}

void RateWindow::add(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  drop_before(now);
  bytes_ = saturating_add(bytes_, bytes);
  // The piece keeps its first instant, so a steady trickle cannot stretch it past a millisecond.
  if (count_ > 0 && now - piece(count_ - 1).at < kPieceSpan) {
    Piece& last = piece(count_ - 1);
    last.bytes = saturating_add(last.bytes, bytes);
    return;
  }
  if (count_ == kPieces) {
    // Not reached while pieces lie a millisecond apart within one
    // second; the oldest piece joins the next rather than being lost.
    piece(1).bytes = saturating_add(piece(1).bytes, piece(0).bytes);
    first_ = (first_ + 1) % kPieces;
    --count_;
  }
  piece(count_) = Piece{now, bytes};
  ++count_;
}

std::uint64_t RateWindow::rate(Clock::time_point now) {
  const auto since = now - began_;
  if (since < kKnownAfter) return 0;
  drop_before(now);
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(since, kSpan));
  // After 600 ms, 3,000,000 bytes give 3,000,000 * 1e9 / 600,000,000 = 5,000,000 per second.
  const long double per_second = static_cast<long double>(bytes_) * 1e9L / static_cast<long double>(span.count());
  return per_second >= static_cast<long double>(kMax) ? kMax : static_cast<std::uint64_t>(per_second);
}

}  // namespace ov
