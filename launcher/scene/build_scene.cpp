/*
 * Assembles one frame's Scene: helpers lay out the news, links, message, overlay and status card
 * from the skin and the paint context, and the hit regions are then derived from those finished
 * parts. The region list runs from front to back, overlay first and window body last, so
 * overlapping shapes depend on their place in it.
 */
#include "scene/build_scene.h"

#include <vector>

#include "scene/news_layout.h"
#include "scene/scene_parts.h"

namespace ov {
namespace {

TextKey start_key(StartLabel label) {
  switch (label) {
    case StartLabel::Start:
      return TextKey::Start;
    case StartLabel::Wait:
      return TextKey::Wait;
    case StartLabel::Installing:
      return TextKey::Installing;
    case StartLabel::Updating:
      return TextKey::Updating;
    case StartLabel::Repairing:
      return TextKey::Repairing;
  }
  // Reached only by a value outside the enumerators; running off the end instead would be
  // undefined behaviour.
  return TextKey::Wait;
}

void add_overlay_regions(std::vector<HitRegion>& regions, const OverlayView& overlay) {
  for (const ButtonRecord& chip : overlay.chips) regions.push_back({chip.box, HitKind::LanguageChip, chip.index, true});
  for (const OverlayRow& row : overlay.rows) {
    if (row.kind != HitKind::Inert) regions.push_back({row.box, row.kind, row.index, row.enabled});
  }
  // The panel follows its own chips and rows but precedes the rest of the window. It also covers
  // the inert rows, which were skipped above.
  regions.push_back({overlay.panel, HitKind::Inert, 0, true});
}

std::vector<HitRegion> hit_regions(const Scene& scene, PlatformLook platform) {
  std::vector<HitRegion> regions;
  if (scene.overlay) add_overlay_regions(regions, *scene.overlay);
  regions.push_back({HitCircle{806, 44, 19}, HitKind::Close, 0, true});
  regions.push_back({HitCircle{768, 37, 19}, HitKind::Minimise, 0, true});
  regions.push_back({HitCircle{698, 440, 81}, HitKind::Start, 0, scene.start_enabled});
  // Same centre as Start but 10 wider, so it must come after Start or it would cover the button.
  regions.push_back({HitCircle{698, 440, 91}, HitKind::WindowBody, 0, true});
  if (const auto& button = scene.message.button) regions.push_back({button->box, button->kind, 0, true});
  for (const ButtonRecord& link : scene.link_buttons)
    regions.push_back({link.box, link.kind, link.index, link.enabled});
  regions.push_back({LayoutBox{16, 22, 16, 16, 516, 66, 274, 228}, HitKind::NewsCard, 0, true});
  regions.push_back({LayoutBox{173, 43, 173, 43, 33, 31, 794, 402}, HitKind::WindowBody, 0, true});
  regions.push_back({rounded(38, 117, 441, 626, 76), HitKind::WindowBody, 0, true});
  if (platform == PlatformLook::Linux) regions.push_back({WholeWindow{}, HitKind::WindowBody, 0, true});
  return regions;
}

}  // namespace

Scene build_scene(Skin& skin, const PaintContext& context) {
  const SceneInputs in{skin, context};
  Scene scene;
  scene.news = layout_news(skin, in.view.news, context.language);
  // Needs the content height, so the news must be laid out first.
  NewsScroll scroll = scroll_news(scene.news->content_height, context.news_scroll);
  scene.news_scroll = scroll.news_scroll;
  scene.scrollbar = scroll.scrollbar;
  scene.link_buttons = link_buttons(in);
  scene.message = status_message(in);
  scene.overlay = overlay_view(in);
  scene.status_card = status_card(in);
  scene.start_label = in.text(start_key(in.view.start_label));
  scene.start_enabled = in.view.start_enabled;
  // Must stay last: it reads the overlay, message, link buttons and start_enabled set above.
  scene.hit_regions = hit_regions(scene, context.platform);
  return scene;
}

}  // namespace ov
