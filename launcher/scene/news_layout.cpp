/*
 * Turns a news feed into positioned lines of text, or into one message when there are no posts to
 * list, and works out the scroll bar. layout_news answers from the Skin's cache or calls
 * build_news_layout, which picks a message or runs PostWriter over the posts. PostWriter keeps one
 * running y that is moved down before each line is added, so posts must be written in display
 * order. scroll_news stands apart and needs only the content height.
 */
#include "scene/news_layout.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "scene/one_line.h"
#include "text/text_layout.h"
#include "text/text_table.h"

namespace ov {
namespace {

constexpr float kTrackX = 774.0F;
constexpr float kTrackY = 100.0F;
constexpr float kTrackHeight = 184.0F;
constexpr float kBarWidth = 5.0F;
constexpr float kBarRadius = 2.5F;
constexpr float kMinThumbHeight = 18.0F;

constexpr std::string_view kMiddleDot = " \u00b7 ";

bool same_feed(const NewsFeed& a, const NewsFeed& b) {
  if (a.kind != b.kind) return false;
  // Posts count only for the Posts kind, so two Loading feeds are the same whatever else they
  // hold.
  return a.kind != NewsFeed::Kind::Posts || a.posts == b.posts;
}

// Counts a character at every byte that is not a UTF-8 continuation byte, so
// the cut never falls inside a character.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    // Cuts only when a further character begins, so a text of exactly count characters comes back
    // whole.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

NewsLayout message_layout(TextKey key, Language language) {
  NewsLayout layout;
  layout.message = std::string(ui_text(key, language));
  return layout;
}

class PostWriter {
 public:
  PostWriter(const Skin& skin, Language language, NewsLayout& out) : skin_(skin), language_(language), out_(out) {}

  void write(const NewsPost& post, bool first) {
    if (!first) divider();
    title(post.title);
    meta(post);
    body(post.content);
  }

  float y() const { return y_; }

 private:
  void divider() {
    y_ += 7;
    out_.dividers.push_back(y_);
    y_ += 9;
  }

  void title(std::string_view text) {
    for (std::string& line : wrap_text(skin_, FontWeight::Bold, text, 13, kNewsTextWidth)) {
      y_ += 18;
      add(std::move(line), 13, kNewsTitleColour, FontWeight::Bold);
    }
  }

  void meta(const NewsPost& post) {
    std::string line = news_date(post.created_at, language_);
    if (!post.author.empty()) {
      if (!line.empty()) line += kMiddleDot;
      line += post.author;
    }
    // Returning before y_ moves leaves no gap: the body then follows the title directly.
    if (line.empty()) return;
    y_ += 15;
    // One line even when the panel's texts hold line breaks or tabs.
    add(ellipsize(skin_, FontWeight::Regular, one_line(std::move(line)), 11, kNewsTextWidth), 11, kNewsMetaColour,
        FontWeight::Regular);
  }

  void body(std::string_view text) {
    y_ += 2;
    for (std::string& line : wrap_text(skin_, FontWeight::Regular, text, 12, kNewsTextWidth)) {
      y_ += 17;
      add(std::move(line), 12, kNewsBodyColour, FontWeight::Regular);
    }
  }

  void add(std::string text, float size, std::uint32_t colour, FontWeight face) {
    out_.items.push_back(TextItem{std::move(text), y_, size, colour, face});
  }

  // The Skin and the layout are held by reference and must outlive the writer.
  const Skin& skin_;
  Language language_;
  NewsLayout& out_;
  float y_ = 4;
};

NewsLayout posts_layout(const Skin& skin, const std::vector<NewsPost>& posts, Language language) {
  if (posts.empty()) return message_layout(TextKey::NoNewsYet, language);
  NewsLayout layout;
  PostWriter writer(skin, language, layout);
  for (std::size_t i = 0; i < posts.size(); ++i) writer.write(posts[i], i == 0);
  // Leaves 6 units under the last baseline. Message layouts keep a height of 0 and so never get a
  // scroll bar.
  layout.content_height = writer.y() + 6;
  return layout;
}

}  // namespace

std::string news_date(std::string_view created_at, Language language) {
  const std::string_view date = first_characters(created_at, 10);
  if (language != Language::PtBr) return std::string(date);
  const std::size_t first_dash = date.find('-');
  if (first_dash != 4) return std::string(date);
  const std::size_t second_dash = date.find('-', first_dash + 1);
  // Only the length and the places of the dashes are checked. "2026-3-09" has its second dash at 6
  // and is returned as it stands.
  if (second_dash != 7 || date.size() != 10 || date.find('-', second_dash + 1) != std::string_view::npos) {
    return std::string(date);
  }
  std::string out;
  out.reserve(10);
  out.append(date.substr(8, 2)).append("/").append(date.substr(5, 2)).append("/").append(date.substr(0, 4));
  return out;
}

NewsLayout build_news_layout(const Skin& skin, const NewsFeed& news, Language language) {
  switch (news.kind) {
    case NewsFeed::Kind::Loading:
      return message_layout(TextKey::LoadingNews, language);
    case NewsFeed::Kind::Unavailable:
      return message_layout(TextKey::NewsUnavailable, language);
    case NewsFeed::Kind::Posts:
      return posts_layout(skin, news.posts, language);
  }
  return message_layout(TextKey::NewsUnavailable, language);
}

std::shared_ptr<const NewsLayout> layout_news(Skin& skin, const NewsFeed& news, Language language) {
  const NewsCache* cache = skin.news_cache.get();
  if (cache && cache->layout && cache->language == language && same_feed(cache->feed, news)) return cache->layout;
  auto layout = std::make_shared<const NewsLayout>(build_news_layout(skin, news, language));
  // The old cache object is replaced, not edited, so a layout already handed out lives on with its
  // holders.
  skin.news_cache = std::make_shared<NewsCache>(NewsCache{news, layout, language});
  return layout;
}

NewsScroll scroll_news(float content_height, float offset) {
  const float max = std::max(content_height - kNewsViewportHeight, 0.0F);
  // std::clamp would pass a NaN through, because every comparison with it is false.
  if (std::isnan(offset)) offset = 0;
  NewsScroll out;
  // Laid-out heights are sums of whole steps, so max is whole too and rounding cannot leave the
  // range.
  out.news_scroll = std::round(std::clamp(offset, 0.0F, max));
  if (max <= 0) return out;
  // The thumb's share of the track is the viewport's share of the content: 188 * 184 / 400 is
  // about 86.5. For 5000 it would be about 6.9, so the minimum of 18 applies.
  const float thumb_height = std::max(kNewsViewportHeight * kTrackHeight / content_height, kMinThumbHeight);
  const float thumb_y = out.news_scroll / max * (kTrackHeight - thumb_height) + kTrackY;
  out.scrollbar = Scrollbar{
      .track = {kBarRadius, kBarRadius, kBarRadius, kBarRadius, kTrackX, kTrackY, kBarWidth, kTrackHeight},
      .thumb = {kBarRadius, kBarRadius, kBarRadius, kBarRadius, kTrackX, thumb_y, kBarWidth, thumb_height},
  };
  return out;
}

}  // namespace ov
