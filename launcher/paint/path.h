// Paths as the painters build them: plain lists of drawing commands, in
// whatever units the later fill or stroke is given (canvas units through a
// CanvasTransform, frame pixels through kPixelTransform).
#pragma once

#include <optional>
#include <vector>

#include "common/layout.h"

namespace ov {

enum class PathVerb : std::uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };

// One command; QuadTo uses (x1, y1) as its control and (x2, y2) as its end,
// CubicTo (x0, y0) and (x1, y1) as controls and (x2, y2) as its end, MoveTo
// and LineTo only (x2, y2).
struct PathCommand {
  PathVerb verb = PathVerb::MoveTo;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;

  friend bool operator==(const PathCommand&, const PathCommand&) = default;
};

class ShapePath {
 public:
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void close();

  bool empty() const { return commands_.empty(); }
  const std::vector<PathCommand>& commands() const { return commands_; }

 private:
  std::vector<PathCommand> commands_;
};

// The rounded box: straight edges joined by cubic corners whose control points
// lie 0.552285 of the radius from the corner's ends. A radius of 0 is a square
// corner. Starts and ends at the top edge's left end.
ShapePath box_path(const LayoutBox& box);

// A closed circle of four quarter arcs through the rightmost, bottom, leftmost
// and top points, starting and ending at (cx + r, cy).
ShapePath circle_path(float cx, float cy, float r);

// The ellipse inscribed in the rectangle from (x0, y0) to (x1, y1).
ShapePath ellipse_path(float x0, float y0, float x1, float y1);

// One straight segment; none when a coordinate is not finite (the caller
// skips the line). A segment of length 0 is still a path.
std::optional<ShapePath> line_path(float x0, float y0, float x1, float y1);

}  // namespace ov
