/*
 * Checks how the model starts, which events derive the view again and which leave it alone, and
 * that a PaintContext reads from the model instead of holding copies of its strings.
 */
#include "ui/model.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(UiModel, StartsCheckingWithNewsLoading) {
  const UiModel model = new_ui_model(Language::PtBr);
  EXPECT_EQ(model.view, derive_view(EngineState::checking(), std::nullopt, NewsFeed::loading()));
  EXPECT_EQ(model.language, Language::PtBr);
  EXPECT_TRUE(model.close_after_start);
  EXPECT_FALSE(model.links_enabled);
  EXPECT_EQ(model.platform, PlatformLook::Linux);
  EXPECT_EQ(model.hovered.kind, HitKind::None);
  EXPECT_EQ(model.pressed.kind, HitKind::None);
  EXPECT_EQ(model.overlay, OverlayLevel::None);
}

TEST(UiModel, StateStatusAndNewsDeriveTheViewAgain) {
  UiModel model = new_ui_model(Language::En);
  update_model(model, UiEvent::of_state(EngineState::ready()));
  EXPECT_TRUE(model.view.start_enabled);
  // The state is still ready, so only the maintenance status can turn Start off here.
  update_model(model, UiEvent::of_status(ServerStatus::maintenance("later")));
  EXPECT_FALSE(model.view.start_enabled);
  EXPECT_EQ(model.view.status.message, "later");

  // Starts away from zero, so the check below can tell a reset from an offset that was never
  // touched.
  model.news_scroll = 75;
  const NewsFeed feed = NewsFeed::of_posts({{"t", "c", "a", "d"}});
  update_model(model, UiEvent::of_news(feed));
  EXPECT_EQ(model.news, feed);
  EXPECT_EQ(model.view.news, feed);
  EXPECT_EQ(model.news_scroll, 0);
}

TEST(UiModel, SettingsEchoesLeaveTheViewAlone) {
  UiModel model = new_ui_model(Language::En);
  // A state changed behind the model's back stays underived until something
  // that derives the view arrives.
  model.state = EngineState::ready();
  // This is still the view of the checking state. If one of the events below derived the view, it
  // would turn into the ready view and the comparison would fail.
  const ViewState before = model.view;

  update_model(model, UiEvent::of_game_version("2026.11.0"));
  update_model(model, UiEvent::of_flag(UiEvent::Kind::CloseAfterStart, false));
  update_model(model, UiEvent::of_flag(UiEvent::Kind::LinksEnabled, true));
  update_model(model, UiEvent::of_flag(UiEvent::Kind::DiscordLink, true));
  update_model(model, UiEvent::of(UiEvent::Kind::ComeForward));
  update_model(model, UiEvent::of(UiEvent::Kind::Quit));
  update_model(model, UiEvent::of_art(RgbaImage(2, 2)));

  EXPECT_EQ(model.view, before);
  EXPECT_EQ(model.game_version, "2026.11.0");
  EXPECT_FALSE(model.close_after_start);
  EXPECT_TRUE(model.links_enabled);
  EXPECT_TRUE(model.discord_link);

  // Deriving by hand now picks up the ready state, which shows that the change really was waiting
  // all along.
  refresh_view(model);
  EXPECT_EQ(model.view.screen.kind, ScreenView::Kind::Ready);
}

TEST(PaintContext, BorrowsTheModelsValues) {
  UiModel model = new_ui_model(Language::PtBr);
  model.game_version = "1.2";
  model.news_scroll = 12.5F;
  model.hovered = {HitKind::Link, 2};
  model.pressed = {HitKind::Start, 0};
  model.overlay = OverlayLevel::UninstallDialog;
  model.discord_link = true;
  model.platform = PlatformLook::Windows;

  const PaintContext context = paint_context(model);
  EXPECT_FALSE(context.install_location.has_value());
  ASSERT_TRUE(context.game_version.has_value());
  // Equal data pointers show that both share one buffer; comparing the text would pass for a copy
  // too.
  EXPECT_EQ(context.game_version->data(), model.game_version->data());
  EXPECT_EQ(&context.model, &model);
  EXPECT_EQ(context.news_scroll, 12.5F);
  EXPECT_EQ(context.hovered, (HitTarget{HitKind::Link, 2}));
  EXPECT_EQ(context.pressed, (HitTarget{HitKind::Start, 0}));
  EXPECT_EQ(context.overlay, OverlayLevel::UninstallDialog);
  EXPECT_EQ(context.language, Language::PtBr);
  // The model's default is true and the context's own default is false, so this passes only if the
  // value came from the model.
  EXPECT_TRUE(context.close_after_start);
  EXPECT_TRUE(context.discord_link);
  EXPECT_EQ(context.platform, PlatformLook::Windows);
}

}  // namespace
}  // namespace ov
