// The news card and the status card on whatever the panel sends. The first
// byte chooses the language, whether the answer counts as cut and how far the
// list is scrolled; the rest is the "api/news" answer, and also, cleaned as
// the manifest's notice is, the maintenance message. Whatever the posts, the
// scene is built, the lines go down the list in order and stay one line each,
// and the card keeps at most four lines.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fetch/panel.h"
#include "scene/build_scene.h"
#include "ui/model.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

ov::Skin& skin() {
  static ov::Skin* const kSkin = new ov::Skin(ov::load_default_skin());
  return *kSkin;
}

void check_news(const ov::Scene& scene) {
  const ov::NewsLayout& news = *scene.news;
  float last = 0;
  for (const ov::TextItem& item : news.items) {
    require(item.y > last);
    require(item.text.find('\n') == std::string::npos);
    last = item.y;
  }
  require(std::isfinite(news.content_height) && news.content_height >= last);
  require(scene.news_scroll >= 0 && scene.news_scroll <= std::max(news.content_height - 188.0F, 0.0F));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ov::Language language = (data[0] & 1) != 0 ? ov::Language::PtBr : ov::Language::En;
  const ov::PanelBody answer{std::string(reinterpret_cast<const char*>(data + 1), size - 1), (data[0] & 2) != 0};

  ov::UiModel model = ov::new_ui_model(language);
  model.state = ov::EngineState::ready();
  model.status = ov::ServerStatus::maintenance(ov::sanitize_text(answer.body, 4000));
  auto posts = ov::parse_news(answer);
  model.news = posts ? ov::NewsFeed::of_posts(std::move(*posts)) : ov::NewsFeed::unavailable();
  model.news_scroll = static_cast<float>(data[0] >> 2) * 97.0F;
  ov::refresh_view(model);

  const ov::Scene scene = ov::build_scene(skin(), ov::paint_context(model));
  check_news(scene);
  require(scene.status_card.lines.size() <= 4);
  require(!scene.hit_regions.empty());
  return 0;
}
