// The news card's list: the posts laid out into lines with fixed vertical
// steps, kept in the Skin's news cache so that the list is laid out again only
// when the posts or the language change, and the clamped scroll offset with
// its scroll bar. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/language.h"
#include "common/layout.h"
#include "engine/feed.h"
#include "skin/skin.h"

namespace ov {

inline constexpr float kNewsTextWidth = 238.0F;
inline constexpr float kNewsViewportHeight = 188.0F;

inline constexpr std::uint32_t kNewsTitleColour = 0xff5e4033;
inline constexpr std::uint32_t kNewsMetaColour = 0xffa6887b;
inline constexpr std::uint32_t kNewsBodyColour = 0xff816459;

// One laid-out line. Every line starts at the left edge of the news viewport,
// so an item has no x; y is the baseline from the top of the news content.
struct TextItem {
  std::string text;
  float y = 0;
  float size = 0;
  std::uint32_t colour = 0;
  FontWeight face = FontWeight::Regular;

  friend bool operator==(const TextItem&, const TextItem&) = default;
};

// Never changed once built: shared by the Skin's cache and every Scene built
// from it.
struct NewsLayout {
  std::vector<TextItem> items;
  std::vector<float> dividers;         // y of the lines between posts
  std::optional<std::string> message;  // shown centred instead of the list
  float content_height = 0;

  friend bool operator==(const NewsLayout&, const NewsLayout&) = default;
};

// The Skin's news cache: the feed last laid out, its layout and the language
// it was laid out in.
struct NewsCache {
  NewsFeed feed;
  std::shared_ptr<const NewsLayout> layout;
  Language language = Language::En;
};

struct Scrollbar {
  LayoutBox track;
  LayoutBox thumb;

  friend bool operator==(const Scrollbar&, const Scrollbar&) = default;
};

struct NewsScroll {
  float news_scroll = 0;               // clamped to the scroll range, whole units
  std::optional<Scrollbar> scrollbar;  // only when there is room to scroll
};

// The layout of the feed in the language, from the Skin's cache when the
// cache holds the same feed (texts compared byte for byte) in the same
// language; otherwise laid out anew and cached.
std::shared_ptr<const NewsLayout> layout_news(Skin& skin, const NewsFeed& news, Language language);

// Lays the feed out without looking at or touching the cache.
NewsLayout build_news_layout(const Skin& skin, const NewsFeed& news, Language language);

// The model's scroll offset clamped to 0..max(content_height - 188, 0) and
// rounded half away from zero, and the scroll bar when that range is not
// empty. An offset that is not a number counts as the top.
NewsScroll scroll_news(float content_height, float offset);

// The first ten characters of created_at; in Portuguese a year-month-day date
// of 4, 2 and 2 digits' width becomes day/month/year.
std::string news_date(std::string_view created_at, Language language);

}  // namespace ov
