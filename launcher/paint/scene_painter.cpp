/*
 * Draws a Scene with coordinates in fixed canvas units, which one CanvasTransform from
 * place_canvas maps to the frame's pixels. paint_scene copies in a background layer kept in the
 * Skin, while paint_scene_once paints the background straight into the frame; both then hand over
 * to paint_frame_layers. From there the parts are painted back to front, so the order of calls
 * decides what covers what. The helpers share one PaintTarget, which carries the frame, the Skin
 * and the transform. Looks that depend on the pointer come from the context's hovered and pressed
 * targets, mostly through target_state, and are worked out afresh on each call.
 */
#include "paint/scene_painter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "paint/background.h"
#include "paint/fill.h"
#include "paint/text_draw.h"
#include "paint/window_palette.h"
#include "text/text_layout.h"
#include "text/text_table.h"

namespace ov {
namespace {

// The palette. Colours shared by several parts of the window first, then
// those with one role each.
using paint_detail::kShapeOutline;
using paint_detail::kThinOutline;
using paint_detail::kWhite;
constexpr PackedColor kTitleBlue = rgb(0x4c6aa3);
constexpr PackedColor kLabelDark = rgb(0x33405e);
constexpr PackedColor kSecondary = rgb(0x6d7894);
constexpr PackedColor kTrack = rgb(0xdfe5f1);
constexpr PackedColor kProgressStart = rgb(0x7fc3f5);
constexpr PackedColor kHeaderTop = rgb(0xcfe6fa);
constexpr PackedColor kHeaderBottom = rgb(0xaabce0);

// The second argument is the opacity out of 255: at 238 about 7% of the background still shows
// through the card.
constexpr PackedColor kStatusCardFill = rgb(0xffffff, 238);
constexpr PackedColor kNewsCardFill = rgb(0xffffff, 240);
// Both ends of the fade are the same white and differ only in opacity, so the news text dissolves
// into the card without a tint.
constexpr PackedColor kNewsFadeTop = rgb(0xffffff, 0);
constexpr PackedColor kNewsFadeBottom = rgb(0xffffff, 245);
constexpr PackedColor kProgressEnd = rgb(0x9aa6f0);

// The Start face's gradient stops, and the colours its states mix them with.
constexpr PackedColor kStartFaceTop = rgb(0xa9dcf8);
constexpr PackedColor kStartFaceUpper = rgb(0x9fc8f6);
constexpr PackedColor kStartFaceLower = rgb(0x9aa6f0);
constexpr PackedColor kStartFaceBottom = rgb(0xd9c2f2);
constexpr PackedColor kStartHoveredMix = rgb(0xffffff);
constexpr PackedColor kStartPressedMix = rgb(0x4c6aa3);
constexpr PackedColor kStartDisabledMix = rgb(0xc3cadb);
constexpr PackedColor kStartHighlightTop = rgb(0xffffff, 190);
constexpr PackedColor kStartHighlightBottom = rgb(0xffffff, 0);
constexpr PackedColor kStartLabelDisabled = rgb(0x7f8ba6);

constexpr PackedColor kWindowButton = rgb(0xd6cdf0);
constexpr PackedColor kWindowButtonHovered = rgb(0xe8e4f7);
constexpr PackedColor kWindowButtonPressed = rgb(0xb2b0d2);

constexpr PackedColor kOverlayShadow = rgb(0x10162a, 70);
constexpr PackedColor kOverlayLine = rgb(0x56627e);
constexpr PackedColor kRowHover = rgb(0xeef3fb);
constexpr PackedColor kRowLabelDisabled = rgb(0x9fa8bc);
constexpr PackedColor kRowLabelDanger = rgb(0xb3535c);
constexpr PackedColor kButtonBottom = rgb(0xe4e9f4);

// The centre of the Start disc, in canvas units. The face gradient, the highlight ellipse and its
// gradient are written as plain numbers that fit this centre, so moving it means changing those in
// paint_start as well.
constexpr float kStartX = 698, kStartY = 440;

bool look_is_linux(const PaintContext& context) { return context.platform != PlatformLook::Windows; }
std::uint8_t platform_byte(const PaintContext& context) { return static_cast<std::uint8_t>(context.platform); }

void fill(RgbaView frame, const CanvasTransform& t, const ShapePath& path, PackedColor colour) {
  fill_path(frame, path, solid_paint(colour), t);
}

// A box filled with a vertical two-colour gradient from its top to its bottom.
void fill_vertical(RgbaView frame, const CanvasTransform& t, const LayoutBox& box, PackedColor top, PackedColor bottom,
                   float y0, float y1) {
  const GradientStop stops[] = {{0, top}, {1, bottom}};
  fill_path(frame, box_path(box), linear_gradient(stops, y0, y1), t);
}

void text(const PaintTarget& target, FontWeight weight, PackedColor colour, float size, float x, float y,
          std::string_view s) {
  draw_text(target.skin, target.frame, target.transform, weight, colour, std::nullopt, size, x, y, s);
}

// ---- the background layer

const RgbaImage& background(Skin& skin, const PaintContext& context, const CanvasTransform& t, std::uint32_t w,
                            std::uint32_t h) {
  // The transform is not part of the key because paint_scene derives it from the same width and
  // height. An empty image counts as a miss, which covers the first call and a rebuild that was
  // cut short after the cache was cleared.
  BackgroundCache& cache = skin.background;
  const bool reusable = !cache.image.empty() && cache.width == w && cache.platform == platform_byte(context) &&
                        cache.height == h && cache.art_generation == skin.art_generation;
  if (!reusable) {
    // The stale layer goes before the new one is made, so two are never held.
    cache = BackgroundCache{};
    RgbaImage layer(w, h);
    paint_detail::paint_background(layer, t, decoded_art(skin), look_is_linux(context));
    // The image and its key are stored only once painting has finished, so a key never describes a
    // half-painted layer.
    cache.image = std::move(layer);
    cache.width = w;
    cache.height = h;
    cache.platform = platform_byte(context);
    cache.art_generation = skin.art_generation;
    // The layer holds the art scaled; what decodes it again is kept instead.
    release_decoded_art(skin);
  }
  // The reference points into the Skin's cache and is good only until the next rebuild;
  // paint_scene copies from it at once.
  return cache.image;
}

// ---- the per-frame layers

void paint_status_card(const PaintTarget& target, const StatusCard& card) {
  const CanvasTransform& t = target.transform;
  const ShapePath box = box_path(card.box);
  fill(target.frame, t, box, kStatusCardFill);
  stroke_path(target.frame, t, box, kThinOutline, 1);
  const float x = card.box.x, y = card.box.y;
  // The dot's rings are made by painting the widest first. The 3.5 stroke goes down, the 2 wide
  // white stroke covers its middle, and the fill then covers the inner half of both, leaving a
  // coloured dot, a white ring and a thin outer line. Another order would hide a ring.
  const ShapePath dot = circle_path(x + 22, y + 17, 5.5F);
  stroke_path(target.frame, t, dot, kThinOutline, 3.5F);
  stroke_path(target.frame, t, dot, kWhite, 2);
  fill(target.frame, t, dot, card.colour);
  text(target, FontWeight::Bold, kLabelDark, 13, x + 36, y + 22, card.title);
  for (std::size_t i = 0; i < card.lines.size(); ++i) {
    // Lines sit 16 units apart, the first at 42 below the card's top, so the third is at 42 + 32 =
    // 74.
    text(target, FontWeight::Regular, kSecondary, 12, x + 15, y + 42 + 16 * static_cast<float>(i), card.lines[i]);
  }
}

// Paints the part of the news that the scroll position brings into view. Item and divider
// positions are measured from the top of the content, so each is moved by the viewport's top less
// the scroll: with the viewport at 100 and a scroll of 50, an item at 80 lands at 130.
void paint_news_list(const PaintTarget& target, const Scene& scene, const NewsLayout& news) {
  const LayoutBox& v = scene.news_viewport;
  const ClipRect clip{v.x, v.y, v.x + v.width, v.y + v.height};
  for (const TextItem& item : news.items) {
    const float yy = v.y + item.y - scene.news_scroll;
    // The margins of 4 above and 16 below keep text whose position is just outside the viewport
    // but which may still reach into it; the clip cuts off the rest. Items further out are skipped
    // before any text work.
    if (v.y - 4 <= yy && yy <= v.y + v.height + 16) {
      draw_text(target.skin, target.frame, target.transform, item.face, item.colour, clip, item.size, v.x, yy,
                item.text);
    }
  }
  for (const float d : news.dividers) {
    const float yy = v.y + d - scene.news_scroll;
    // Dividers are stroked without a clip, so unlike the text they get no margin here: one outside
    // the viewport would be drawn over the header or below the list.
    if (v.y <= yy && yy <= v.y + v.height) {
      if (auto line = line_path(v.x, yy, v.x + v.width - 8, yy)) {
        stroke_path(target.frame, target.transform, *line, kTrack, 1);
      }
    }
  }
}

// Paints the fade over the list's lower edge, then the track and the thumb. The scene must have a
// scrollbar, since it is dereferenced unchecked; paint_news_card tests for it first.
void paint_scrollbar(const PaintTarget& target, const Scene& scene, const NewsLayout& news) {
  const LayoutBox& v = scene.news_viewport;
  const CanvasTransform& t = target.transform;
  // The fade shows only while content remains below the viewport. With 500 of content in a height
  // of 180 the furthest scroll is 320: at 319 the fade is drawn, at 320 it is gone, so the last
  // lines are read clearly.
  if (news.content_height - v.height > scene.news_scroll) {
    // The fade starts 24 above the viewport's end, and its height is chosen so that it always ends
    // at 317 - 24 = 293, one unit inside the card's bottom edge at 66 + 228 = 294. Its lower
    // corners are rounded by 15 against the card's 16 to follow the same curve.
    const LayoutBox fade{0, 0, 15, 15, 517, v.y + v.height - 24, 272, 317 - v.y - v.height};
    fill_vertical(target.frame, t, fade, kNewsFadeTop, kNewsFadeBottom, fade.y, fade.y + fade.height);
  }
  fill(target.frame, t, box_path(scene.scrollbar->track), kTrack);
  fill(target.frame, t, box_path(scene.scrollbar->thumb), kThinOutline);
}

void paint_news_card(const PaintTarget& target, const PaintContext& context, const Scene& scene) {
  const CanvasTransform& t = target.transform;
  const ShapePath card = box_path({16, 22, 16, 16, 516, 66, 274, 228});
  fill(target.frame, t, card, kNewsCardFill);
  stroke_path(target.frame, t, card, kThinOutline, 1);
  // The header is inset by half a unit, half the outline's width, and its radii shrink by the same
  // amount, so it fills the card's top without covering the outline.
  fill_vertical(target.frame, t, {15.5F, 21.5F, 0, 0, 516.5F, 66.5F, 273, 27}, kHeaderTop, kHeaderBottom, 66.5F, 93.5F);
  text(target, FontWeight::Bold, kTitleBlue, 12.5F, 530, 85, ui_text(TextKey::News, context.language));
  // Without news the card stays empty under its header. A message takes the place of the list and
  // scrollbar.
  if (!scene.news) return;
  const NewsLayout& news = *scene.news;
  const LayoutBox& v = scene.news_viewport;
  if (news.message) {
    draw_text_centred(target, FontWeight::Regular, kSecondary, *news.message, v.x + v.width / 2, v.y + v.height / 2);
    return;
  }
  paint_news_list(target, scene, news);
  if (scene.scrollbar) paint_scrollbar(target, scene, news);
}

void paint_progress(const PaintTarget& target, float p) {
  const CanvasTransform& t = target.transform;
  const ShapePath track = box_path({5.5F, 5.5F, 5.5F, 5.5F, 152, 482, 444, 11});
  fill(target.frame, t, track, kTrack);
  if (p > 0) {
    // The bar is never narrower than its height of 11, so its 5.5 radii still fit and a small
    // value shows as a full dot: 0.01 would give 4.44 and is drawn as 11. Half gives 222.
    const ShapePath bar = box_path({5.5F, 5.5F, 5.5F, 5.5F, 152, 482, std::max(p * 444, 11.0F), 11});
    const GradientStop stops[] = {{0, kProgressStart}, {1, kProgressEnd}};
    // The gradient spans the whole track, 152 to 596, rather than the filled part, so a colour
    // stays at its place as the bar grows. If no gradient can be made, the bar falls back to its
    // start colour.
    const std::optional<Paint> gradient = linear_paint(152, 0, 596, 0, stops);
    fill_path(target.frame, bar, gradient ? *gradient : solid_paint(kProgressStart), t);
  }
  stroke_path(target.frame, t, track, kThinOutline, 1);
}

void paint_message(const PaintTarget& target, const PaintContext& context, const MessageRow& row) {
  // The title moves up by 12 when a progress bar or a body line needs the room beneath it.
  const float y = (row.progress || row.body) ? 472.0F : 484.0F;
  text(target, FontWeight::Bold, row.colour, 13, 152, y, row.title);
  if (!row.detail.empty()) {
    const float w = measure_text(target.skin, FontWeight::Regular, row.detail, 12);
    // Measured first so that the detail ends at 596, the right end of the progress track, whatever
    // its length.
    text(target, FontWeight::Regular, kSecondary, 12, 596 - w, y, row.detail);
  }
  if (row.body) text(target, FontWeight::Regular, kSecondary, 12, 152, y + 19, *row.body);
  if (row.progress) paint_progress(target, *row.progress);
  if (row.button) paint_button(target, *row.button, context);
}

enum class StartLook { Enabled, Hovered, Pressed, Disabled };

// Picks the look by priority: a disabled button ignores the pointer, and a press counts only while
// the pointer is also over the button. Pressing and then dragging off therefore shows Enabled
// again.
StartLook start_look(const PaintContext& context, const Scene& scene) {
  if (!scene.start_enabled) return StartLook::Disabled;
  if (context.hovered.kind != HitKind::Start) return StartLook::Enabled;
  return context.pressed.kind == HitKind::Start ? StartLook::Pressed : StartLook::Hovered;
}

// Mixes one gradient stop towards the state's colour, so the face keeps its gradient in every
// state. Hovering moves a channel of 0xa9 (169) 24% of the way to 255, to about 190; disabling
// goes 82% of the way to grey, leaving little of the original hue.
PackedColor start_stop(PackedColor stop, StartLook look) {
  switch (look) {
    case StartLook::Enabled:
      return stop;
    case StartLook::Hovered:
      return lerp_color(stop, kStartHoveredMix, 0.24F);
    case StartLook::Pressed:
      return lerp_color(stop, kStartPressedMix, 0.14F);
    case StartLook::Disabled:
      return lerp_color(stop, kStartDisabledMix, 0.82F);
  }
  return stop;
}

void paint_start_label(const PaintTarget& target, const Scene& scene, StartLook look) {
  const float w40 = measure_text(target.skin, FontWeight::Black, scene.start_label, 40);
  // Shrinks a label wider than 124 units at size 40 to fit, as 4960 is 40 * 124: a width of 155
  // gives size 32. It is then measured again at the final size so that centring uses the real
  // width.
  const float size = w40 <= 124 ? 40.0F : 4960.0F / w40;
  const float w = measure_text(target.skin, FontWeight::Black, scene.start_label, size);
  const bool enabled = look != StartLook::Disabled;
  // An enabled label sits at 462 and a pressed one at 463, which makes it sink by a unit; a
  // disabled one sits at 460.
  const float y = (enabled ? 462.0F : 460.0F) + (look == StartLook::Pressed ? 1.0F : 0.0F);
  // The outline grows with the text, 6.8 at size 40, but never drops below 4, which takes over
  // under a size of about 23.5.
  draw_outlined_text(target, scene.start_label, enabled ? kTitleBlue : kStartLabelDisabled, size, kStartX - w / 2, y,
                     std::max(0.17F * size, 4.0F));
}

void paint_start(const PaintTarget& target, const PaintContext& context, const Scene& scene) {
  const CanvasTransform& t = target.transform;
  const StartLook look = start_look(context, scene);
  fill(target.frame, t, circle_path(kStartX, kStartY, 88), kShapeOutline);
  fill(target.frame, t, circle_path(kStartX, kStartY, 81), kWhite);
  const GradientStop face[] = {{0, start_stop(kStartFaceTop, look)},
                               {0.38F, start_stop(kStartFaceUpper, look)},
                               {0.72F, start_stop(kStartFaceLower, look)},
                               {1, start_stop(kStartFaceBottom, look)}};
  // The gradient runs over the face's own height, 440 - 77 = 363 to 440 + 77 = 517. The larger
  // discs beneath remain visible as an outer ring 7 wide and a white ring 4 wide.
  fill_path(target.frame, circle_path(kStartX, kStartY, 77), linear_gradient(face, 363, 517), t);
  const GradientStop highlight[] = {{0, kStartHighlightTop}, {1, kStartHighlightBottom}};
  fill_path(target.frame, ellipse_path(641.02F, 370.7F, 754.98F, 423.06F), linear_gradient(highlight, 369.16F, 424.6F),
            t);
  paint_start_label(target, scene, look);
}

void paint_mascot(const PaintTarget& target, const RgbaImage& mascot) {
  if (mascot.empty()) return;
  const CanvasTransform& t = target.transform;
  // The image pattern is placed in frame pixels, so the canvas box of 124 x 76 is converted here
  // by hand and filled with kPixelTransform. Passing the canvas transform as well would scale it
  // twice.
  const float x0 = 636 * t.scale + t.offset_x, y0 = 300 * t.scale + t.offset_y;
  const float x1 = 760 * t.scale + t.offset_x, y1 = 376 * t.scale + t.offset_y;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  // The last two values are frame pixels per image pixel on each axis: an image 248 wide in a box
  // 124 pixels wide gives 0.5. The axes are scaled separately, so the image is stretched to the
  // box. The empty check above keeps these divisions from being by zero.
  const ImagePaint pattern{&mascot, x0, y0, (x1 - x0) / static_cast<float>(mascot.width),
                           (y1 - y0) / static_cast<float>(mascot.height)};
  fill_path(target.frame, box_path({0, 0, 0, 0, x0, y0, x1 - x0, y1 - y0}), pattern, kPixelTransform);
}

// One stroke of a window button's symbol, as offsets from the button's centre.
struct GlyphLine {
  float x0, y0, x1, y1;
};

void paint_window_button(const PaintTarget& target, const PaintContext& context, float cx, float cy, HitKind kind,
                         std::span<const GlyphLine> glyph) {
  const CanvasTransform& t = target.transform;
  const ShapePath disc = circle_path(cx, cy, 12);
  PackedColor colour = kWindowButton;
  switch (target_state(context, kind, 0)) {
    case TargetState::Normal:
      break;
    case TargetState::Hovered:
      colour = kWindowButtonHovered;
      break;
    case TargetState::Pressed:
      colour = kWindowButtonPressed;
      break;
  }
  fill(target.frame, t, disc, colour);
  stroke_path(target.frame, t, disc, kShapeOutline, 1.5F);
  for (const GlyphLine& g : glyph) {
    // A line that yields no path is skipped, and the rest of the symbol is still drawn.
    if (auto line = line_path(cx + g.x0, cy + g.y0, cx + g.x1, cy + g.y1)) {
      stroke_path(target.frame, t, *line, kLabelDark, 2);
    }
  }
}

void paint_window_buttons(const PaintTarget& target, const PaintContext& context) {
  const GlyphLine minimise[] = {{-4, 2.8F, 4, 2.8F}};
  const GlyphLine close[] = {{-4, -4, 4, 4}, {-4, 4, 4, -4}};
  paint_window_button(target, context, 768, 37, HitKind::Minimise, minimise);
  paint_window_button(target, context, 806, 44, HitKind::Close, close);
}

// Disabled wins over danger, so a dangerous row that cannot be used is grey rather than red.
PackedColor row_label_colour(const OverlayRow& row) {
  if (!row.enabled) return kRowLabelDisabled;
  return row.value.kind == RowValue::Kind::Danger ? kRowLabelDanger : kLabelDark;
}

// Paints what stands at the right end of a row. Plain and danger rows have nothing there, and
// language chips are painted by paint_overlay from its own list, after all the rows.
void paint_row_value(const PaintTarget& target, const OverlayRow& row, float yb) {
  const LayoutBox& b = row.box;
  const CanvasTransform& t = target.transform;
  switch (row.value.kind) {
    case RowValue::Kind::Plain:
    case RowValue::Kind::Danger:
    case RowValue::Kind::LanguageChips:
      return;
    case RowValue::Kind::Text: {
      // The room left for the value: the row's width less the label and 28 for the padding of 10
      // at each side and a gap of 8. A row of 300 with a label of 120 leaves 152, and longer text
      // is shortened to fit.
      const float m = b.width - measure_text(target.skin, FontWeight::Bold, row.label, 12.5F) - 28;
      const std::string s = ellipsize(target.skin, FontWeight::Regular, row.value.text, 11, m);
      const float w = measure_text(target.skin, FontWeight::Regular, s, 11);
      text(target, FontWeight::Regular, kSecondary, 11, b.x + b.width - 10 - w, yb, s);
      return;
    }
    case RowValue::Kind::Toggle: {
      const bool on = row.value.on;
      const ShapePath track = box_path({9, 9, 9, 9, b.x + b.width - 46, b.y + 7, 36, 18});
      fill(target.frame, t, track, on ? kProgressStart : kTrack);
      stroke_path(target.frame, t, track, kThinOutline, 1);
      // The knob's centre is 9, the track's end radius, in from whichever end it rests at: the
      // track runs from 46 to 10 short of the row's right edge, giving 37 when off and 19 when on.
      // A radius of 7 leaves 2 of track around it.
      const ShapePath knob = circle_path(on ? b.x + b.width - 19 : b.x + b.width - 37, b.y + 16, 7);
      fill(target.frame, t, knob, kWhite);
      stroke_path(target.frame, t, knob, kThinOutline, 1);
      return;
    }
  }
}

void paint_overlay_row(const PaintTarget& target, const PaintContext& context, const OverlayRow& row) {
  const LayoutBox& b = row.box;
  // A disabled row gets no highlight, even under the pointer.
  if (row.enabled && target_state(context, row.kind, row.index) != TargetState::Normal) {
    fill(target.frame, target.transform, box_path(b), kRowHover);
  }
  const float yb = b.y + b.height / 2 + 4.5F;
  text(target, FontWeight::Bold, row_label_colour(row), 12.5F, b.x + 10, yb, row.label);
  paint_row_value(target, row, yb);
}

void paint_overlay(const PaintTarget& target, const PaintContext& context, const OverlayView& overlay) {
  const CanvasTransform& t = target.transform;
  const LayoutBox& p = overlay.panel;
  // The shadow is a hard-edged box, one unit wider on each side and reaching 4 below the panel,
  // with its top 2 lower. It must come before the panel, which hides all but that rim.
  fill(target.frame, t,
       box_path({p.radius_top_left + 1, p.radius_top_right + 1, p.radius_bottom_right + 1, p.radius_bottom_left + 1,
                 p.x - 1, p.y + 2, p.width + 2, p.height + 2}),
       kOverlayShadow);
  const ShapePath panel = box_path(p);
  fill(target.frame, t, panel, kWhite);
  stroke_path(target.frame, t, panel, kShapeOutline, 1.5F);
  // Inset by 0.75, half the outline's width, so the header leaves the outline's inner edge clear.
  // The radii shrink equally and stop at zero, since a panel with square corners would otherwise
  // get negative ones.
  const LayoutBox header{std::max(p.radius_top_left - 0.75F, 0.0F),
                         std::max(p.radius_top_right - 0.75F, 0.0F),
                         0,
                         0,
                         p.x + 0.75F,
                         p.y + 0.75F,
                         p.width - 1.5F,
                         30.5F};
  fill_vertical(target.frame, t, header, kHeaderTop, kHeaderBottom, p.y + 0.75F, p.y + 31.25F);
  text(target, FontWeight::Bold, kTitleBlue, 13, p.x + 16, p.y + 21, overlay.title);
  for (std::size_t i = 0; i < overlay.lines.size(); ++i) {
    text(target, FontWeight::Regular, kOverlayLine, 12, p.x + 16, p.y + 54 + 17 * static_cast<float>(i),
         overlay.lines[i]);
  }
  for (const OverlayRow& row : overlay.rows) paint_overlay_row(target, context, row);
  for (const ButtonRecord& chip : overlay.chips) paint_button(target, chip, context);
  if (!overlay.footer.empty()) {
    text(target, FontWeight::Regular, kSecondary, 11, p.x + 16, p.y + p.height - 11, overlay.footer);
  }
}

struct ButtonColours {
  PackedColor top, bottom;
};

// An active button looks the same hovered or not. A press reverses the header gradient for active
// and inactive buttons alike.
ButtonColours button_colours(TargetState state, bool active) {
  switch (state) {
    case TargetState::Normal:
      return active ? ButtonColours{kHeaderTop, kHeaderBottom} : ButtonColours{kWhite, kButtonBottom};
    case TargetState::Hovered:
      return active ? ButtonColours{kHeaderTop, kHeaderBottom} : ButtonColours{kWhite, kHeaderTop};
    case TargetState::Pressed:
      return {kHeaderBottom, kHeaderTop};
  }
  return {kWhite, kButtonBottom};
}

// Everything over the background, drawn for every frame.
void paint_frame_layers(Skin& skin, const PaintContext& context, const Scene& scene, RgbaView frame,
                        const CanvasTransform& t) {
  const PaintTarget target{frame, skin, t};
  draw_outlined_text(target, "Orvalis", kTitleBlue, 32, 112, 92, 6);
  paint_status_card(target, scene.status_card);
  paint_news_card(target, context, scene);
  for (const ButtonRecord& button : scene.link_buttons) paint_button(target, button, context);
  paint_message(target, context, scene.message);
  paint_start(target, context, scene);
  // Must follow paint_start: the mascot's box reaches down to 376 while the Start disc begins at
  // 440 - 88 = 352, so its lowest 24 units lie over the disc.
  paint_mascot(target, skin.mascot);
  paint_window_buttons(target, context);
  // Last, so the overlay covers everything else, the window buttons included where they meet.
  if (scene.overlay) paint_overlay(target, context, *scene.overlay);
}

}  // namespace

std::uint32_t shadow_blur_radius(float scale) {
  const float r = std::round(5 * scale);
  // Comparing before the cast also matters for a scale that is negative or not a number: the
  // comparison fails and gives 1, where converting such a value to unsigned would be undefined. A
  // scale of 1.5 gives 7.5 and so 8; 0.05 gives 0 and so 1.
  return r >= 1 ? static_cast<std::uint32_t>(r) : 1;
}

TargetState target_state(const PaintContext& context, HitKind kind, std::uint8_t index) {
  // Passes only kind and index on to the shared rule, so whatever else the context holds cannot
  // affect the state.
  return target_state(PointerTarget{context.hovered.kind, context.hovered.index},
                      PointerTarget{context.pressed.kind, context.pressed.index}, kind, index);
}

void paint_button(const PaintTarget& target, const ButtonRecord& button, const PaintContext& context) {
  const LayoutBox& b = button.box;
  // The enabled flag affects only the label's colour below; the gradient follows the pointer even
  // on a disabled button.
  const ButtonColours colours = button_colours(target_state(context, button.kind, button.index), button.active);
  fill_vertical(target.frame, target.transform, b, colours.top, colours.bottom, b.y, b.y + b.height);
  stroke_path(target.frame, target.transform, box_path(b), kThinOutline, 1);
  draw_text_centred(target, FontWeight::Bold, button.enabled ? kLabelDark : kThinOutline, button.label,
                    b.x + b.width / 2, b.y + b.height / 2 + 4.5F);
}

void paint_scene(Skin& skin, const PaintContext& context, const Scene& scene, RgbaView frame) {
  if (frame.empty()) return;
  const CanvasTransform t = place_canvas(frame.width, frame.height);
  const RgbaImage& layer = background(skin, context, t, frame.width, frame.height);
  // The layer was made with the frame's own width and height, so the copy replaces all earlier
  // pixels and the frame needs no clearing.
  std::copy(layer.pixels.begin(), layer.pixels.end(), frame.pixels.begin());
  paint_frame_layers(skin, context, scene, frame, t);
}

void paint_scene_once(Skin& skin, const PaintContext& context, const Scene& scene, RgbaImage& frame) {
  if (frame.empty()) return;
  const CanvasTransform t = place_canvas(frame.width, frame.height);
  // The frame may hold old pixels, and no finished layer is copied over them here, so it is
  // cleared to transparent before the background is painted into it.
  std::fill(frame.pixels.begin(), frame.pixels.end(), std::uint8_t{0});
  // Unlike background(), this leaves the decoded art in place, since no scaled copy has been
  // cached to stand in for it.
  paint_detail::paint_background(frame, t, decoded_art(skin), look_is_linux(context));
  paint_frame_layers(skin, context, scene, frame, t);
}

}  // namespace ov
