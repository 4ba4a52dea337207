/*
 * Checks the news list's line positions, meta line, dates, messages, caching and scroll bar. The
 * layout tests share one Skin and go through build_news_layout, which takes it as const, while the
 * cache test loads a Skin of its own. Positions are compared as exact numbers, so a changed step
 * in the layout shows up here. Where a result depends on glyph widths, the expected value comes
 * from wrap_text or ellipsize instead of a fixed number.
 */
#include "scene/news_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "text/text_layout.h"
#include "text/text_table.h"

namespace ov {
namespace {

class NewsLayoutTest : public ::testing::Test {
 protected:
  // The Skin is loaded once for the whole suite and freed after its last test, so tests must not
  // leave changes in it.
  static void SetUpTestSuite() { skin_ = new Skin(load_default_skin()); }
  static void TearDownTestSuite() {
    delete skin_;
    skin_ = nullptr;
  }
  static Skin& skin() { return *skin_; }

  static std::vector<float> ys(const NewsLayout& layout) {
    std::vector<float> out;
    for (const TextItem& item : layout.items) out.push_back(item.y);
    return out;
  }

 private:
  static Skin* skin_;
};

Skin* NewsLayoutTest::skin_ = nullptr;

TEST_F(NewsLayoutTest, PostsAdvanceByFixedSteps) {
  const NewsFeed feed = NewsFeed::of_posts({
      {"First", "one", "GM", "2026-03-09T10:00:00Z"},
      {"Second", "two", "GM", "2026-03-10T10:00:00Z"},
  });
  const NewsLayout layout = build_news_layout(skin(), feed, Language::En);
  // Title 4 + 18, meta + 15, body + 2 + 17; between posts + 7, divider, + 9.
  EXPECT_EQ(ys(layout), (std::vector<float>{22, 37, 56, 90, 105, 124}));
  // The first body's baseline is 56, so the divider is at 56 + 7 = 63 and the next title at 63 + 9
  // + 18 = 90.
  EXPECT_EQ(layout.dividers, (std::vector<float>{63}));
  // The last baseline, 124, plus the 6 units left under it.
  EXPECT_EQ(layout.content_height, 130);
  EXPECT_FALSE(layout.message.has_value());

  const TextItem& title = layout.items[0];
  EXPECT_EQ(title.text, "First");
  EXPECT_EQ(title.size, 13);
  EXPECT_EQ(title.colour, kNewsTitleColour);
  EXPECT_EQ(title.face, FontWeight::Bold);
  const TextItem& meta = layout.items[1];
  EXPECT_EQ(meta.text, "2026-03-09 \u00b7 GM");
  EXPECT_EQ(meta.size, 11);
  EXPECT_EQ(meta.colour, kNewsMetaColour);
  EXPECT_EQ(meta.face, FontWeight::Regular);
  const TextItem& body = layout.items[2];
  EXPECT_EQ(body.text, "one");
  EXPECT_EQ(body.size, 12);
  EXPECT_EQ(body.colour, kNewsBodyColour);
  EXPECT_EQ(body.face, FontWeight::Regular);
}

TEST_F(NewsLayoutTest, WrappedTitlesAndBodiesTakeOneStepPerLine) {
  const std::string long_text(60, 'm');  // far wider than one 238-unit line
  const NewsFeed feed = NewsFeed::of_posts({{long_text, long_text + "\n\nend", "", ""}});
  const NewsLayout layout = build_news_layout(skin(), feed, Language::En);
  // Asking wrap_text for the counts ties the test to the steps per line, not to where the font
  // happens to break.
  const std::size_t title_lines = wrap_text(skin(), FontWeight::Bold, long_text, 13, 238).size();
  const std::size_t body_lines = wrap_text(skin(), FontWeight::Regular, long_text + "\n\nend", 12, 238).size();
  // Without a title of several lines the test would not show that each line takes its own step.
  ASSERT_GT(title_lines, 1U);
  ASSERT_EQ(layout.items.size(), title_lines + body_lines);
  // No date and no author: no meta line, the body follows the title.
  const float title_end = 4 + 18.0F * static_cast<float>(title_lines);
  EXPECT_EQ(layout.items[title_lines - 1].y, title_end);
  EXPECT_EQ(layout.items[title_lines].y, title_end + 2 + 17);
  EXPECT_EQ(layout.items.back().text, "end");
  EXPECT_EQ(layout.content_height, title_end + 2 + 17.0F * static_cast<float>(body_lines) + 6);
}

TEST_F(NewsLayoutTest, MetaLineJoinsWhatIsThere) {
  struct Case {
    std::string author;
    std::string created_at;
    std::string meta;  // empty: no meta line
  };
  const std::vector<Case> cases{
      {"GM Team", "2026-11-03T12:00:00.000Z", "2026-11-03 \u00b7 GM Team"},
      {"", "2026-11-03T12:00:00.000Z", "2026-11-03"},
      {"GM Team", "", "GM Team"},
      {"", "", ""},
      // One line whatever line breaks the panel let through.
      {"GM\tTeam\r\n\u2028x", "2026\n11-03Z", "2026 11-03 \u00b7 GM Team   x"},
  };
  for (const Case& c : cases) {
    const NewsLayout layout =
        build_news_layout(skin(), NewsFeed::of_posts({{"T", "B", c.author, c.created_at}}), Language::En);
    SCOPED_TRACE(c.meta);
    // Title and body are one line each, so a third item can only be the meta line between them.
    ASSERT_EQ(layout.items.size(), c.meta.empty() ? 2U : 3U);
    if (!c.meta.empty()) {
      EXPECT_EQ(layout.items[1].text, c.meta);
    }
  }
  const std::string author(80, 'W');
  const NewsLayout cut = build_news_layout(skin(), NewsFeed::of_posts({{"T", "B", author, ""}}), Language::En);
  EXPECT_EQ(cut.items[1].text, ellipsize(skin(), FontWeight::Regular, author, 11, 238));
  // Shows that the author really was too wide; otherwise the check above could pass with nothing
  // cut.
  EXPECT_NE(cut.items[1].text, author);
}

TEST(NewsDate, PortugueseTurnsFullDatesAround) {
  struct Case {
    std::string created_at;
    Language language;
    std::string date;
  };
  // The Portuguese cases that stay unturned each miss one condition: "2026-3-9 e" has its second
  // dash at 6, "20260309T1" has no dash, and "1-2026-03-" has its first dash at 1.
  const std::vector<Case> cases{
      {"2026-03-09T12:00:00Z", Language::PtBr, "09/03/2026"},
      {"2026-03-09T12:00:00Z", Language::En, "2026-03-09"},
      {"2026-3-9 extra", Language::PtBr, "2026-3-9 e"},
      {"2026-3-9", Language::PtBr, "2026-3-9"},
      {"20260309T1200", Language::PtBr, "20260309T1"},
      {"1-2026-03-0", Language::PtBr, "1-2026-03-"},
      {"", Language::PtBr, ""},
      // Ten characters, not ten bytes: the cut never splits a character.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", Language::En,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(news_date(c.created_at, c.language), c.date) << c.created_at;
}

TEST_F(NewsLayoutTest, FeedsWithoutPostsShowAMessage) {
  struct Case {
    NewsFeed feed;
    TextKey key;
  };
  const std::vector<Case> cases{
      {NewsFeed::loading(), TextKey::LoadingNews},
      {NewsFeed::unavailable(), TextKey::NewsUnavailable},
      {NewsFeed::of_posts({}), TextKey::NoNewsYet},
  };
  // Message layouts must be empty apart from the text, in both languages, so that nothing is drawn
  // or scrolled behind it.
  for (const Language language : {Language::En, Language::PtBr}) {
    for (const Case& c : cases) {
      const NewsLayout layout = build_news_layout(skin(), c.feed, language);
      EXPECT_EQ(layout.message, std::string(ui_text(c.key, language)));
      EXPECT_TRUE(layout.items.empty());
      EXPECT_TRUE(layout.dividers.empty());
      EXPECT_EQ(layout.content_height, 0);
    }
  }
}

TEST_F(NewsLayoutTest, CacheIsReusedOnlyForTheSameFeedAndLanguage) {
  // layout_news writes to the Skin's cache, so this test uses its own Skin and leaves the shared
  // one alone.
  Skin fresh = load_default_skin();
  const std::vector<NewsPost> posts{{"Title", "Body", "Author", "2026-01-02"}, {"T2", "B2", "A2", "2026-01-01"}};
  const NewsFeed feed = NewsFeed::of_posts(posts);
  const auto first = layout_news(fresh, feed, Language::En);
  // Compares pointers, not contents: a feed built separately from equal posts must give back the
  // very same layout object.
  EXPECT_EQ(layout_news(fresh, NewsFeed::of_posts(posts), Language::En), first);

  auto changed = [&](auto edit) {
    std::vector<NewsPost> copy = posts;
    edit(copy);
    return NewsFeed::of_posts(copy);
  };
  // Each feed differs from the cached one in a single field of the second post, or lacks that
  // post, so a comparison that skipped a field or stopped at the first post would fail.
  const std::vector<NewsFeed> others{
      changed([](auto& p) { p[1].title += "!"; }),  changed([](auto& p) { p[1].content += "!"; }),
      changed([](auto& p) { p[1].author += "!"; }), changed([](auto& p) { p[1].created_at += "!"; }),
      changed([](auto& p) { p.pop_back(); }),
  };
  for (const NewsFeed& other : others) {
    // Puts the base feed back, since the previous round left another feed in the cache.
    layout_news(fresh, feed, Language::En);
    // Holding this pointer keeps the old layout alive, so a new layout cannot land at the same
    // address and look equal.
    const auto held = layout_news(fresh, feed, Language::En);
    EXPECT_NE(layout_news(fresh, other, Language::En), held);
  }
  // Only the language differs between these two calls, so a cache that compared the feed alone
  // would return the English layout twice.
  const auto english = layout_news(fresh, feed, Language::En);
  const auto portuguese = layout_news(fresh, feed, Language::PtBr);
  EXPECT_NE(portuguese, english);
  EXPECT_EQ(portuguese->items[1].text, "02/01/2026 \u00b7 Author");
  // A Scene holding the old layout keeps it after the cache moved on.
  EXPECT_EQ(english->items[1].text, "2026-01-02 \u00b7 Author");

  // From Loading to no posts at all.
  EXPECT_EQ(layout_news(fresh, NewsFeed::loading(), Language::En)->message, "Loading news");
  const auto none = layout_news(fresh, NewsFeed::of_posts({}), Language::En);
  EXPECT_EQ(none->message, "No news yet");
  EXPECT_FALSE(scroll_news(none->content_height, 0).scrollbar.has_value());
}

TEST(ScrollNews, ClampsRoundsAndSizesTheThumb) {
  // Content exactly as tall as the viewport leaves a range of 0: no bar, and any offset becomes 0.
  EXPECT_FALSE(scroll_news(188, 50).scrollbar.has_value());
  EXPECT_EQ(scroll_news(188, 50).news_scroll, 0);
  EXPECT_FALSE(scroll_news(0, 0).scrollbar.has_value());

  // One unit over the viewport is enough for a bar. The thumb is 188 * 184 / 189, about 183, and
  // fills nearly the whole track.
  const NewsScroll just = scroll_news(189, 0);
  ASSERT_TRUE(just.scrollbar.has_value());
  EXPECT_EQ(just.scrollbar->track, (LayoutBox{2.5F, 2.5F, 2.5F, 2.5F, 774, 100, 5, 184}));
  EXPECT_FLOAT_EQ(just.scrollbar->thumb.height, 34592.0F / 189);
  EXPECT_EQ(just.scrollbar->thumb.y, 100);

  struct Case {
    float offset;
    float scroll;
  };
  // With content of 400 the range is 0 to 212. The 2.5 case tells rounding half away from zero,
  // which gives 3, from rounding half to even, which gives 2.
  const std::vector<Case> cases{{3.5F, 4}, {2.5F, 3}, {-5, 0}, {1000, 212}, {212, 212}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(scroll_news(400, c.offset).news_scroll, c.scroll) << c.offset;

  // A tall list has the shortest thumb, and at the bottom it touches the
  // track's end.
  const NewsScroll tall = scroll_news(5000, 1e9F);
  ASSERT_TRUE(tall.scrollbar.has_value());
  EXPECT_EQ(tall.scrollbar->thumb.height, 18);
  // The offset is clamped to 5000 - 188 = 4812, the full range, so the thumb starts at 100 + 184 -
  // 18 = 266 and ends at 284.
  EXPECT_FLOAT_EQ(tall.scrollbar->thumb.y + tall.scrollbar->thumb.height, 284);
  // 106 is half of the range of 212, so the thumb has moved through half of the track it leaves
  // free.
  const NewsScroll middle = scroll_news(400, 106);
  EXPECT_FLOAT_EQ(middle.scrollbar->thumb.y, 100 + 0.5F * (184 - 34592.0F / 400));
}

}  // namespace
}  // namespace ov
