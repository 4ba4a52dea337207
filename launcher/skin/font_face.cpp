/*
 * Reads a font through FreeType and hands out its metrics and glyph outlines in font units. parse
 * fills the Impl step by step and gives out a face only when every step succeeded. It reads all
 * advances into a table, which then answers advance and glyph_count and bounds the index in
 * outline. outline loads one glyph into the face's slot and lets FreeType walk its contours,
 * calling OutlineBuilder, which collects the segments.
 */
#include "skin/font_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <fmt/format.h>

#include <atomic>

namespace ov {

std::string FontError::text() const {
  switch (kind) {
    case Kind::Parse:
      return fmt::format("the font does not parse: {}", detail);
    case Kind::NoUnicodeMap:
      return "the font has no Unicode character map";
  }
  return {};
}

namespace {

std::string freetype_text(FT_Error error) {
  // FT_Error_String gives null when FreeType was built without its error texts; the number is
  // reported then.
  const char* text = FT_Error_String(error);
  return text ? std::string(text) : fmt::format("FreeType error {}", error);
}

// Outline points arrive doubled (shift 1), so the on-curve points FreeType
// implies between two conic controls are exact halves, not rounded.
constexpr int kOutlineShift = 1;

// Undoes the doubling: a point at 50.5 arrives as 101, and 101 / 2 is exact in a float.
OutlinePoint point_of(const FT_Vector* v) {
  return {static_cast<float>(v->x) / (1 << kOutlineShift), static_cast<float>(v->y) / (1 << kOutlineShift)};
}

// The state of one FT_Outline_Decompose call. FreeType takes plain function pointers, so the
// callbacks are static and reach the builder through the user pointer; returning 0 lets the walk
// go on.
struct OutlineBuilder {
  std::vector<OutlineSegment> segments;
  OutlinePoint pen;
  OutlinePoint contour_start;
  bool open = false;

  static OutlineBuilder& of(void* user) { return *static_cast<OutlineBuilder*>(user); }

  // FreeType closes a contour with a line only when its last point is on the
  // curve; a contour that ends in a curve still gets its closing line here,
  // so every contour ends the same way for the painter.
  void close_contour() {
    if (!open) return;
    open = false;
    const auto* last = segments.empty() ? nullptr : std::get_if<LineSegment>(&segments.back());
    // A contour whose last line reaches its start needs nothing more. After a curve last is null,
    // so a line is added even if the curve ended at the start; it then has length zero.
    if (last != nullptr && last->p1 == contour_start) return;
    segments.push_back(LineSegment{pen, contour_start});
    pen = contour_start;
  }

  static int move_to(const FT_Vector* to, void* user) {
    auto& b = of(user);
    // The old contour is closed before pen and contour_start are overwritten, since its closing
    // line needs both.
    b.close_contour();
    b.pen = b.contour_start = point_of(to);
    b.open = true;
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto& b = of(user);
    const OutlinePoint p1 = point_of(to);
    b.segments.push_back(LineSegment{b.pen, p1});
    b.pen = p1;
    return 0;
  }
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto& b = of(user);
    const OutlinePoint p2 = point_of(to);
    b.segments.push_back(QuadSegment{b.pen, point_of(control), p2});
    b.pen = p2;
    return 0;
  }
  static int cubic_to(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user) {
    auto& b = of(user);
    const OutlinePoint p3 = point_of(to);
    b.segments.push_back(CubicSegment{b.pen, point_of(control1), point_of(control2), p3});
    b.pen = p3;
    return 0;
  }
};

}  // namespace

struct FontFace::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<std::uint32_t> advances;  // by glyph index, read once
  std::uint64_t serial = 0;

  // The face goes before its library, because FT_Done_FreeType also frees the faces still in it.
  // The null checks cover an Impl that parse drops after a failed step.
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

// The constructors and the destructor are defined here, where Impl is complete, because unique_ptr
// needs the full type to delete it.
FontFace::FontFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

ov::expected<FontFace, FontError> FontFace::parse(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  if (FT_Error e = FT_Init_FreeType(&impl->library)) return ov::unexpected(FontError::parse(freetype_text(e)));
  if (FT_Error e = FT_New_Memory_Face(impl->library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &impl->face))
    return ov::unexpected(FontError::parse(freetype_text(e)));
  if (impl->face->units_per_EM == 0) return ov::unexpected(FontError::parse("no units per em"));
  if (FT_Select_Charmap(impl->face, FT_ENCODING_UNICODE) != 0) return ov::unexpected(FontError::no_unicode_map());
  const auto count = static_cast<std::uint32_t>(impl->face->num_glyphs);
  impl->advances.resize(count);
  for (std::uint32_t g = 0; g < count; ++g) {
    FT_Fixed advance = 0;
    // Without scaling the advance comes in whole font units, not in 16.16 pixels. One glyph that
    // fails refuses the whole face.
    if (FT_Error e = FT_Get_Advance(impl->face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance))
      return ov::unexpected(FontError::parse(freetype_text(e)));
    impl->advances[g] = advance > 0 ? static_cast<std::uint32_t>(advance) : 0;
  }
  // Counted across every thread, so no two faces of the process share one.
  static std::atomic<std::uint64_t> last_serial{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, as only the
  // uniqueness of the number matters.
  impl->serial = last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  return FontFace(std::move(impl));
}

std::uint64_t FontFace::serial() const { return impl_->serial; }
std::uint16_t FontFace::units_per_em() const { return impl_->face->units_per_EM; }
std::int16_t FontFace::ascender() const { return impl_->face->ascender; }
std::int16_t FontFace::descender() const { return impl_->face->descender; }
std::uint32_t FontFace::glyph_count() const { return static_cast<std::uint32_t>(impl_->advances.size()); }

GlyphIndex FontFace::glyph_index(char32_t c) const { return FT_Get_Char_Index(impl_->face, c); }

std::uint32_t FontFace::advance(GlyphIndex glyph) const {
  return glyph < impl_->advances.size() ? impl_->advances[glyph] : 0;
}

std::optional<GlyphOutline> FontFace::outline(GlyphIndex glyph) const {
  if (glyph >= impl_->advances.size()) return std::nullopt;
  FT_Face face = impl_->face;
  // No pixel size is ever set, so the glyph is loaded unscaled. The slot holds one glyph at a
  // time: the outline pointer taken below is good only until the next load.
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_contours <= 0) return std::nullopt;
  FT_Outline* outline = &face->glyph->outline;

  FT_Outline_Funcs funcs{};
  funcs.move_to = &OutlineBuilder::move_to;
  funcs.line_to = &OutlineBuilder::line_to;
  funcs.conic_to = &OutlineBuilder::conic_to;
  funcs.cubic_to = &OutlineBuilder::cubic_to;
  funcs.shift = kOutlineShift;
  funcs.delta = 0;
  OutlineBuilder builder;
  if (FT_Outline_Decompose(outline, &funcs, &builder) != 0) return std::nullopt;
  // FreeType makes no call at the end of the last contour, and no move_to follows that would close
  // it.
  builder.close_contour();
  if (builder.segments.empty()) return std::nullopt;

  FT_BBox box;
  // The box is read from the outline itself, not from the doubled points, so it needs no halving.
  FT_Outline_Get_CBox(outline, &box);
  GlyphOutline result;
  result.x_min = static_cast<std::int32_t>(box.xMin);
  result.y_min = static_cast<std::int32_t>(box.yMin);
  result.x_max = static_cast<std::int32_t>(box.xMax);
  result.y_max = static_cast<std::int32_t>(box.yMax);
  result.segments = std::move(builder.segments);
  return result;
}

}  // namespace ov
