/*
 * Turns a demo state name into a filled UiModel using fixed sample data, with no engine or network
 * taking part. preview_model looks the name up through demo_of, which returns a Demo holding just
 * what differs between states, then sets the fields the demos share on a fresh model and lets
 * demo_news choose the feed. A name that no branch matches comes back as a PreviewError. The
 * branches in demo_of and the name list in the header are separate, so a new state has to be added
 * to both.
 */
#include "snapshot/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace ov {
namespace {

constexpr std::string_view kSampleGameVersion = "2026.11.0";
constexpr std::string_view kSampleAuthor = "GM Team";
constexpr std::uint32_t kSamplePlayers = 128;

// Both wordings of one sample text, held as views so that the tables below can be constexpr. pick
// copies the chosen one into an owned string; a language other than PtBr gets the English text.
struct Localised {
  std::string_view en;
  std::string_view pt;
  std::string pick(Language language) const { return std::string(language == Language::PtBr ? pt : en); }
};

constexpr Localised kMaintenanceMessage{
    "Scheduled restart for the new event. Back around 18:00.",
    "Reinício programado para o novo evento. Voltamos por volta das 18:00.",
};

struct SamplePost {
  Localised title;
  Localised body;
  std::string_view created_at;
};

// Ordered from newest to oldest, and sample_news hands the posts on in this same order.
constexpr std::array<SamplePost, 3> kSamplePosts{{
    {{"Sample post: patch notes", "Exemplo: notas da atualização"},
     {"This text stands in for the panel's news feed: new event quests are open in Mossbrook, and the drop "
      "tables were reviewed.",
      "Este texto substitui as novidades do painel: novas missões de evento estão abertas em Mossbrook, e as "
      "tabelas de itens foram revisadas."},
     "2026-11-03T12:00:00.000Z"},
    {{"Sample post: Lantern Festival", "Exemplo: Festival das Lanternas"},
     {"Saturdays at 21:00. Older posts scroll further down.",
      "Sábados às 21:00. As postagens antigas ficam mais abaixo."},
     "2026-10-29T12:00:00.000Z"},
    {{"Sample post: server rules", "Exemplo: regras do servidor"},
     {"If the panel is down, this card says news is unavailable and nothing else changes.",
      "Se o painel cair, este cartão avisa que as novidades estão indisponíveis e nada mais muda."},
     "2026-10-20T12:00:00.000Z"},
}};

// What distinguishes one demo model from another.
struct Demo {
  EngineState state;
  // Empty is not the same as ServerStatus::unavailable(): "checking" leaves it empty and the card
  // reads "Checking server", while unavailable() gives "Status unavailable".
  std::optional<ServerStatus> status;
  // When false, demo_news supplies a loading or unavailable feed in place of the posts.
  bool sample_posts = true;
  OverlayLevel overlay = OverlayLevel::None;
};

// Amounts are in bytes, the rate in bytes per second and eta in seconds. Four neighbouring
// parameters share one type, so swapped arguments still compile; the initialiser below names its
// fields in the order Progress declares them, which differs from the order here.
Progress demo_progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate, std::uint64_t eta,
                       std::uint8_t kind) {
  return Progress{.rate = rate, .eta = eta, .done = done, .total = total, .kind = kind};
}

std::optional<Demo> demo_of(std::string_view name, Language language) {
  const ServerStatus online = ServerStatus::online(kSamplePlayers);
  // The eta is given, not computed, so it has to be kept in step by hand: 310 MB less 192 MB
  // leaves 118 MB, which at 18 MB/s takes about 6.6 s, hence 7.
  const Progress update_figures = demo_progress(192000000, 310000000, 18000000, 7, kUpdateProgress);
  Progress repair_figures = update_figures;
  repair_figures.kind = kRepairProgress;
  if (name == "checking") return Demo{EngineState::checking(), std::nullopt, false};
  if (name == "first-install") {
    // 4300 MB less 1240 MB leaves 3060 MB, about 139 s at 22 MB/s.
    return Demo{EngineState::with_progress(demo_progress(1240000000, 4300000000, 22000000, 139, kInstallProgress)),
                online};
  }
  if (name == "updating") return Demo{EngineState::with_progress(update_figures), online};
  if (name == "repairing") return Demo{EngineState::with_progress(repair_figures), online};
  if (name == "ready") return Demo{EngineState::ready(), online};
  if (name == "server-offline") return Demo{EngineState::ready(), ServerStatus::offline(0)};
  if (name == "maintenance") {
    // The one branch that depends on the language; for the other states it matters later, in the
    // news and the interface texts.
    return Demo{EngineState::ready(), ServerStatus::maintenance(kMaintenanceMessage.pick(language))};
  }
  if (name == "update-failed") {
    // The second argument decides whether the player can still start the game: Playable keeps the
    // start button enabled after the failure, BelowMinimum below disables it.
    return Demo{EngineState::update_failed(FailureKind::Network, BuildState::Playable), online};
  }
  if (name == "update-failed-below-minimum") {
    return Demo{EngineState::update_failed(FailureKind::DiskFull, BuildState::BelowMinimum), online};
  }
  if (name == "no-host") return Demo{EngineState::no_host(true), ServerStatus::unavailable()};
  if (name == "no-host-not-installed") return Demo{EngineState::no_host(false), ServerStatus::unavailable()};
  if (name == "needs-repair") return Demo{EngineState::needs_repair(), online};
  if (name == "game-running") return Demo{EngineState::game_running(true), online};
  if (name == "game-check-blocked") return Demo{EngineState::game_running(false), online};
  if (name == "uninstalling") return Demo{EngineState::uninstalling(), online};
  if (name == "uninstalled") {
    return Demo{EngineState::uninstalled(UninstallOutcome::kept(std::string(sample_kept_folder()))), online};
  }
  if (name == "panel-down") return Demo{EngineState::ready(), ServerStatus::unavailable(), false};
  if (name == "settings") return Demo{EngineState::ready(), online, true, OverlayLevel::Settings};
  if (name == "uninstall") return Demo{EngineState::ready(), online, true, OverlayLevel::UninstallDialog};
  return std::nullopt;
}

NewsFeed demo_news(std::string_view name, const Demo& demo, Language language) {
  if (demo.sample_posts) return NewsFeed::of_posts(sample_news(language));
  // Of the states without posts, "checking" is still waiting for its news, while "panel-down" has
  // failed to get any.
  return name == "checking" ? NewsFeed::loading() : NewsFeed::unavailable();
}

}  // namespace

std::string PreviewError::text() const {
  switch (kind) {
    case Kind::UnknownState:
      return fmt::format("no state {}. States: {}", name, fmt::join(kPreviewStates, ", "));
  }
  return {};
}

NewsPost new_news_post(std::string title, std::string body, std::string created_at) {
  return NewsPost{std::move(title), std::move(body), std::string(kSampleAuthor), std::move(created_at)};
}

std::vector<NewsPost> sample_news(Language language) {
  std::vector<NewsPost> posts;
  for (const SamplePost& post : kSamplePosts) {
    posts.push_back(new_news_post(post.title.pick(language), post.body.pick(language), std::string(post.created_at)));
  }
  return posts;
}

// The view refers to a string literal, so it stays valid for the whole run. The path is the same
// for both platform looks.
std::string_view sample_kept_folder() { return "/home/player/.local/share/ovclient"; }

ov::expected<UiModel, PreviewError> preview_model(std::string_view name, Language language, PlatformLook platform) {
  const std::optional<Demo> demo = demo_of(name, language);
  // The name is copied because the caller's view may not outlive the returned error.
  if (!demo) return ov::unexpected(PreviewError{PreviewError::Kind::UnknownState, std::string(name)});
  UiModel model = new_ui_model(language);
  model.game_version = std::string(kSampleGameVersion);
  model.close_after_start = true;
  model.links_enabled = true;
  model.discord_link = true;
  model.platform = platform;
  model.overlay = demo->overlay;
  model.state = demo->state;
  model.status = demo->status;
  model.news = demo_news(name, *demo, language);
  // Has to stay after the assignments above: the view is derived from state, status and news, and
  // would be stale if one of them changed afterwards.
  refresh_view(model);
  return model;
}

}  // namespace ov
