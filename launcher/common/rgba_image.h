// An image of premultiplied RGBA pixels: 4 bytes per pixel in the order
// R, G, B, A, rows from top to bottom without gaps. Width and height are at
// least 1 for every image the program makes (art, mascot, frames, snapshots);
// a default-constructed image is empty and is never painted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {}

  std::size_t stride() const { return std::size_t{width} * 4; }
  std::span<std::uint8_t> row(std::uint32_t y) { return std::span(pixels).subspan(y * stride(), stride()); }
  std::span<const std::uint8_t> row(std::uint32_t y) const { return std::span(pixels).subspan(y * stride(), stride()); }
  bool empty() const { return width == 0 || height == 0; }

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Pixels laid out as an RgbaImage's, in memory someone else owns: what the
// painter writes into, so that a frame can be painted straight into the
// window's own buffer. The memory outlives the view.
struct RgbaView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<std::uint8_t> pixels;  // width * height * 4 bytes

  RgbaView(RgbaImage& image) : width(image.width), height(image.height), pixels(image.pixels) {}
  RgbaView(std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> p) : width(w), height(h), pixels(p) {}

  std::size_t stride() const { return std::size_t{width} * 4; }
  std::span<std::uint8_t> row(std::uint32_t y) const { return pixels.subspan(y * stride(), stride()); }
  bool empty() const { return width == 0 || height == 0; }
};

}  // namespace ov
