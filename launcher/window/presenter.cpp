/*
 * Turns premultiplied RGBA frames into the 0x00RRGGBB words of a window surface, either by copying
 * a finished frame or by painting in the surface's own memory and converting it there. Both paths
 * get their buffer from one helper, which resizes the surface first if the size changed, and both
 * end by presenting. The rest scales the mascot into a window icon by coverage and bilinear
 * sampling, and fills in the launcher window's description.
 */
#include "window/presenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace ov {

namespace {

// The surface's buffer for a frame of that size, the surface resized first
// where the size changed.
ov::expected<std::span<std::uint32_t>, ShellError> buffer_for(Presenter& presenter, PixelSize size) {
  if (size != presenter.last_size) {
    if (auto sized = presenter.surface->set_size(size); !sized) return ov::unexpected(sized.error());
    // Recorded only once set_size has succeeded, so a refused resize is attempted again on the
    // next frame.
    presenter.last_size = size;
  }
  return presenter.surface->buffer();
}

}  // namespace

ov::expected<void, ShellError> present_frame(Presenter& presenter, const RgbaImage& frame) {
  auto buffer = buffer_for(presenter, {frame.width, frame.height});
  if (!buffer) return ov::unexpected(buffer.error());
  // The smaller count bounds the loop, so neither the frame nor the buffer is overrun when the two
  // disagree.
  const std::size_t count = std::min(frame.pixels.size() / 4, buffer->size());
  const std::uint8_t* p = frame.pixels.data();
  std::uint32_t* out = buffer->data();
  for (std::size_t i = 0; i < count; ++i, p += 4)
    out[i] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
  return presenter.surface->present();
}

ov::expected<void, ShellError> paint_and_present(Presenter& presenter, PixelSize size,
                                                 const std::function<void(RgbaView)>& paint) {
  auto buffer = buffer_for(presenter, size);
  if (!buffer) return ov::unexpected(buffer.error());
  const std::size_t count = std::size_t{size.width} * size.height;
  // Must come before paint: the view handed out below spans count * 4 bytes of this buffer. A
  // larger buffer passes, and only its first `count` words are converted.
  if (buffer->size() < count)
    return ov::unexpected(ShellError::refused(
        fmt::format("the window's buffer holds {} pixels, not {} x {}", buffer->size(), size.width, size.height)));
  std::uint32_t* out = buffer->data();
  paint(RgbaView(size.width, size.height, std::span(reinterpret_cast<std::uint8_t*>(out), count * 4)));
  // The bytes R, G, B, A of each pixel, read as one word, become 0x00RRGGBB
  // in place: one pass over memory the painting has just warmed.
  for (std::size_t i = 0; i < count; ++i) {
    // Bytes 10, 20, 30, 128 read as 0x801E140A on a little-endian machine and as 0x0A141E80 on a
    // big-endian one; both become 0x000A141E.
    const std::uint32_t v = out[i];
    if constexpr (std::endian::native == std::endian::little)
      out[i] = ((v & 0xFFU) << 16) | (v & 0xFF00U) | ((v >> 16) & 0xFFU);
    else
      out[i] = v >> 8;
  }
  return presenter.surface->present();
}

namespace {

// How much of the span [lo, hi) lies inside the pixel [i, i + 1).
double overlap(double lo, double hi, int i) {
  // Negative when the span misses the pixel, hence the clamp to 0. A span from 12.34 to 51.66
  // covers 0.66 of pixel 12 and all of pixel 13.
  return std::clamp(std::min(hi, i + 1.0) - std::max(lo, double(i)), 0.0, 1.0);
}

// One premultiplied channel sampled bilinearly at source position (u, v),
// edges continued.
double sample(const RgbaImage& image, double u, double v, int channel) {
  // Pixel centres lie at half units, so 0.5 comes off before the whole part picks a pixel; the
  // clamp holds positions beyond the outer centres at the edge pixel.
  const double x = std::clamp(u - 0.5, 0.0, image.width - 1.0);
  const double y = std::clamp(v - 0.5, 0.0, image.height - 1.0);
  const auto x0 = static_cast<std::uint32_t>(x);
  const auto y0 = static_cast<std::uint32_t>(y);
  // In the last column or row the neighbour is the pixel itself, which keeps the reads inside the
  // image.
  const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
  const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](std::uint32_t px, std::uint32_t py) { return double(image.row(py)[px * 4 + channel]); };
  const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
  const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t alpha) {
  if (alpha == 255) return c;
  // Also keeps the division below from dividing by zero. Otherwise 100 at alpha 128 gives 199.
  if (alpha == 0) return 0;
  const double straight = c / (alpha / 255.0) + 0.5;
  return static_cast<std::uint8_t>(std::clamp(straight, 0.0, 255.0));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> make_window_icon(const RgbaImage& mascot) {
  if (mascot.empty()) return std::nullopt;
  // The longer side fills the icon: 210 x 129 becomes 64 x 39.3, so ox is 0 and oy about 12.3.
  const double s = double(kIconSide) / std::max(mascot.width, mascot.height);
  const double w = mascot.width * s;
  const double h = mascot.height * s;
  const double ox = (kIconSide - w) / 2;
  const double oy = (kIconSide - h) / 2;
  std::vector<std::uint8_t> icon(std::size_t{kIconSide} * kIconSide * 4, 0);
  for (int y = 0; y < int(kIconSide); ++y) {
    const double cover_y = overlap(oy, oy + h, y);
    if (cover_y == 0) continue;
    for (int x = 0; x < int(kIconSide); ++x) {
      const double cover = cover_y * overlap(ox, ox + w, x);
      if (cover == 0) continue;
      // Maps the icon pixel's centre back to a position in the mascot.
      const double u = (x + 0.5 - ox) / s;
      const double v = (y + 0.5 - oy) / s;
      std::uint8_t px[4];
      // Coverage scales colour and alpha alike, so a partly covered edge pixel stays
      // premultiplied.
      for (int c = 0; c < 4; ++c)
        px[c] = static_cast<std::uint8_t>(std::clamp(std::lround(sample(mascot, u, v, c) * cover), 0L, 255L));
      std::uint8_t* out = &icon[(std::size_t(y) * kIconSide + x) * 4];
      // The channels were rounded separately, so colour is capped at alpha before the division.
      for (int c = 0; c < 3; ++c) out[c] = unpremultiply(std::min(px[c], px[3]), px[3]);
      out[3] = px[3];
    }
  }
  return icon;
}

WindowSpec launcher_window_spec(std::optional<std::vector<std::uint8_t>> icon) {
  WindowSpec desc;
  desc.title = "Orvalis";
  desc.inner_size = kLauncherWindowSize;
  desc.resizable = false;
  desc.decorations = false;
  // An icon of any other byte count is left out, and icon_size then keeps its default.
  if (icon && icon->size() == std::size_t{kIconSide} * kIconSide * 4) {
    desc.icon_rgba = std::move(*icon);
    desc.icon_size = kIconSide;
  }
  desc.x11_class = "ovclient";
  desc.x11_instance = "ovclient";
  desc.wayland_app_id = "ovclient";
  return desc;
}

}  // namespace ov
