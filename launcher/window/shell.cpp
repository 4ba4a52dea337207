/*
 * Turns shell errors into text, works out window sizes and passes events from other threads to the
 * loop. For a size, fitted_inner_size lowers the scale to what the area allows, then
 * scaled_inner_size applies its own limits and rounds. Copies of a proxy share one mutex, closed
 * flag and delivery function, so closing one closes them all.
 */
#include "window/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ov {

std::string ShellError::text() const {
  switch (kind) {
    case Kind::NoDisplay:
      return detail.empty() ? "no X11 or Wayland display could be opened" : detail;
    case Kind::Refused:
      return detail;
    case Kind::NotInPress:
      return "the window system moves a window only from the press that starts the move";
  }
  return detail;
}

double scale_of_xft_dpi(std::optional<std::string_view> dpi) {
  if (!dpi) return 1.0;
  std::string_view text = *dpi;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", and stops quietly at trailing text such as "96dpi";
  // each of these gives 1.
  if (failed != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return 1.0;
  return std::max(value / 96.0, 1.0);
}

PixelSize scaled_inner_size(PixelSize logical, double scale) {
  // The largest frame side the window code paints.
  constexpr double kLargestSide = 16384;
  if (!(scale > 1.0)) return logical;
  const double largest = std::max(logical.width, logical.height);
  // 10000 x 5000 at scale 2 would be 20000 wide, so the scale drops to 1.6384 and the result is
  // 16384 x 8192.
  if (largest * scale > kLargestSide) scale = std::max(kLargestSide / largest, 1.0);
  return {static_cast<std::uint32_t>(std::lround(logical.width * scale)),
          static_cast<std::uint32_t>(std::lround(logical.height * scale))};
}

PixelSize fitted_inner_size(PixelSize logical, double scale, std::optional<PixelSize> area) {
  if (!area) return logical;
  const double fits =
      std::min(static_cast<double>(area->width) / logical.width, static_cast<double>(area->height) / logical.height);
  // Rounding to the nearest pixel never takes a side past the area's: the
  // area's sides are whole pixels.
  return scaled_inner_size(logical, std::min(scale, fits));
}

EventLoopProxy::EventLoopProxy(Deliver deliver) : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

std::unique_ptr<PostedEvent> EventLoopProxy::post(std::unique_ptr<PostedEvent> event) const {
  if (!shared_) return event;
  std::lock_guard lock(shared_->mutex);
  // Delivery runs under the lock, so once close() returns no delivery is running or can start. The
  // delivery function must not call back into this proxy: the mutex is not recursive.
  if (shared_->closed || !shared_->deliver(event)) return event;
  return nullptr;
}

void EventLoopProxy::close() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

bool EventLoopProxy::closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

}  // namespace ov
