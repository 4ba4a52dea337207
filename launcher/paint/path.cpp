/*
 * Builds paths as flat command lists: each verb appends one command to the end, and the shape
 * functions chain verbs so that each segment starts where the last one ended. Box and ellipse are
 * closed outlines, the circle is an ellipse with equal radii, and the line stays open. Only the
 * line checks its coordinates for being finite.
 */
#include "paint/path.h"

#include <cmath>

namespace ov {
namespace {

// The cubic corner constant: control points sit (1 - k) of the radius from the
// corner's end points.
constexpr float kCorner = 0.447715F;
// Control-point distance of a cubic quarter circle of radius 1.
constexpr float kQuarter = 0.552285F;

}  // namespace

// Slots a verb does not use are set to 0, since PathCommand's equality compares all six
// coordinates.
void ShapePath::move_to(float x, float y) { commands_.push_back({PathVerb::MoveTo, 0, 0, 0, 0, x, y}); }

void ShapePath::line_to(float x, float y) { commands_.push_back({PathVerb::LineTo, 0, 0, 0, 0, x, y}); }

void ShapePath::quad_to(float cx, float cy, float x, float y) {
  commands_.push_back({PathVerb::QuadTo, 0, 0, cx, cy, x, y});
}

void ShapePath::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  commands_.push_back({PathVerb::CubicTo, c1x, c1y, c2x, c2y, x, y});
}

void ShapePath::close() { commands_.push_back({PathVerb::Close, 0, 0, 0, 0, 0, 0}); }

// Radii are used as given, so two that share an edge must fit in its length. With x 0, width 40
// and both top radii 14, the top edge runs from 14 to 26 and the right corner's first control
// point is at 40 - 0.447715 * 14, about 33.73. At radius 0 a corner's four points coincide and its
// curve has no extent.
ShapePath box_path(const LayoutBox& b) {
  const float x = b.x, y = b.y, r = b.x + b.width, bottom = b.y + b.height;
  const float tl = b.radius_top_left, tr = b.radius_top_right;
  const float br = b.radius_bottom_right, bl = b.radius_bottom_left;
  ShapePath p;
  p.move_to(x + tl, y);
  p.line_to(r - tr, y);
  p.cubic_to(r - kCorner * tr, y, r, y + kCorner * tr, r, y + tr);
  p.line_to(r, bottom - br);
  p.cubic_to(r, bottom - kCorner * br, r - kCorner * br, bottom, r - br, bottom);
  p.line_to(x + bl, bottom);
  p.cubic_to(x + kCorner * bl, bottom, x, bottom - kCorner * bl, x, bottom - bl);
  p.line_to(x, y + tl);
  p.cubic_to(x, y + kCorner * tl, x + kCorner * tl, y, x + tl, y);
  p.close();
  return p;
}

ShapePath ellipse_path(float x0, float y0, float x1, float y1) {
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const float rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
  // The control distance scales separately per axis, which stretches the quarter circle into a
  // quarter ellipse.
  const float kx = rx * kQuarter, ky = ry * kQuarter;
  ShapePath p;
  p.move_to(cx + rx, cy);
  p.cubic_to(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  p.cubic_to(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  p.cubic_to(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
  p.cubic_to(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  p.close();
  return p;
}

ShapePath circle_path(float cx, float cy, float r) { return ellipse_path(cx - r, cy - r, cx + r, cy + r); }

std::optional<ShapePath> line_path(float x0, float y0, float x1, float y1) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
  ShapePath p;
  p.move_to(x0, y0);
  p.line_to(x1, y1);
  return p;
}

}  // namespace ov
