// One parsed face of the embedded font: what layout and drawing read of it
// (units per em, vertical metrics, the character map, unscaled advances and
// glyph outlines). FreeType stays behind the pimpl; font_face.cpp is the only
// file that includes it.
//
// Advances are the font's own units (no hinting, no kerning), so a width is
// the same on every machine. A face is used on one thread at a time: reading
// an outline goes through FreeType's glyph slot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace ov {

struct FontError {
  enum class Kind { Parse, NoUnicodeMap };
  Kind kind = Kind::Parse;
  std::string detail;  // Parse: FreeType's own error text

  static FontError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
  static FontError no_unicode_map() { return {Kind::NoUnicodeMap, {}}; }

  // "the font does not parse: {detail}" or "the font has no Unicode character map".
  std::string text() const;
  bool operator==(const FontError&) const = default;
};

using GlyphIndex = std::uint32_t;

// Font units, y upwards.
struct OutlinePoint {
  float x = 0;
  float y = 0;
  bool operator==(const OutlinePoint&) const = default;
};

// Every segment carries its own start point p0, the end point of the segment
// before it in the same contour. A contour ends with a LineSegment back to its
// first point, also when the last point already is the first one; starting a
// contour adds no segment.
struct LineSegment {
  OutlinePoint p0, p1;
  bool operator==(const LineSegment&) const = default;
};
struct QuadSegment {
  OutlinePoint p0, p1, p2;  // p1 the control point
  bool operator==(const QuadSegment&) const = default;
};
struct CubicSegment {
  OutlinePoint p0, p1, p2, p3;  // p1 and p2 the control points
  bool operator==(const CubicSegment&) const = default;
};
using OutlineSegment = std::variant<LineSegment, QuadSegment, CubicSegment>;

struct GlyphOutline {
  // The control box of the glyph's points, font units, y upwards.
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::vector<OutlineSegment> segments;  // in drawing order
};

class FontFace {
 public:
  // Parses a TrueType or OpenType face. The bytes are not copied: they must
  // outlive the face (the embedded fonts are static).
  static ov::expected<FontFace, FontError> parse(std::span<const std::uint8_t> bytes);

  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  ~FontFace();

  // A number no other face of this process has had or will have (the first
  // face parsed is 1); a move carries it along. Caches of what a face draws
  // are keyed by it: an address can be taken by a later face once the
  // earlier one is gone.
  std::uint64_t serial() const;

  std::uint16_t units_per_em() const;
  std::int16_t ascender() const;   // font units, positive
  std::int16_t descender() const;  // font units, negative below the baseline
  std::uint32_t glyph_count() const;

  // 0 (the missing-glyph glyph) when the face has no glyph for the character.
  GlyphIndex glyph_index(char32_t c) const;
  // The horizontal advance in font units; 0 for an index beyond the face.
  std::uint32_t advance(GlyphIndex glyph) const;
  // The advance of the glyph the character maps to.
  std::uint32_t char_advance(char32_t c) const { return advance(glyph_index(c)); }
  // None for a glyph without contours (the space) or an index beyond the face.
  std::optional<GlyphOutline> outline(GlyphIndex glyph) const;

 private:
  struct Impl;
  explicit FontFace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
