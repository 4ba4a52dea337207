/*
 * Turns the current view state into a Scene: texts already translated and fitted, boxes in layout
 * units, and the regions that react to the pointer. build_scene gathers its inputs in a Builder,
 * and one helper per area (link row, status message, overlay, status card) reads from it and
 * returns a finished record. Widths come from measuring the translated labels, so boxes follow the
 * language. The hit regions are derived last, from the boxes already stored in the scene, which
 * keeps what is drawn and what can be clicked in step.
 */
#include "skin/scene/build_scene.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "skin/scene/news_layout.h"
#include "skin/scene/one_line.h"
#include "text/format.h"
#include "text/text_layout.h"
#include "text/text_table.h"

namespace ov {
namespace {

// LayoutBox takes its four corner radii first and then position and size, so one radius is
// repeated here.
constexpr LayoutBox rounded(float radius, float x, float y, float width, float height) {
  return {radius, radius, radius, radius, x, y, width, height};
}

// The ellipsis and the space before it that end a status card cut short.
constexpr std::string_view kCutMark = " \u2026";
constexpr std::size_t kMaxMaintenanceLines = 4;
// Message text starts at 152, so this width ends it at 596, the same right edge that action_button
// uses.
constexpr float kMessageWidth = 444.0F;
// The card adds 30 around its text, so full lines make it 286 wide.
constexpr float kStatusCardTextWidth = 256.0F;
// Leaves 32 of the dialog's 340 units for the margins.
constexpr float kDialogTextWidth = 308.0F;

// Everything one build reads, so that the steps below stay one-liners.
struct Builder {
  Skin& skin;
  // Must stay declared before view and language, which are initialised from it. The struct holds
  // references, so it must not outlive the skin or the context it was made from.
  const PaintContext& context;
  const ViewState& view = context.model.view;
  Language language = context.language;

  std::string text(TextKey key) const { return std::string(ui_text(key, language)); }
  float measure(FontWeight weight, std::string_view s, float size) const { return measure_text(skin, weight, s, size); }
  std::string shorten(FontWeight weight, std::string_view s, float size, float width) const {
    return ellipsize(skin, weight, s, size, width);
  }
};

// ---- link row --------------------------------------------------------------

struct LinkEntry {
  TextKey key;
  HitKind kind;
  // Tells entries of the same kind apart; the three links use 0, 1 and 2.
  std::uint8_t index;
};

// Buttons are laid out from left to right, each as wide as its label plus 28. A label 40 wide
// makes a button of 68, and the next one starts at 92 + 68 + 8 = 168.
std::vector<ButtonRecord> link_buttons(const Builder& b) {
  std::vector<LinkEntry> entries{{TextKey::CreateAccount, HitKind::Link, 0}, {TextKey::Website, HitKind::Link, 1}};
  // The optional entry has the highest link index, so leaving it out does not renumber the others;
  // Settings moves left to close the gap.
  if (b.context.discord_link) entries.push_back({TextKey::Discord, HitKind::Link, 2});
  entries.push_back({TextKey::Settings, HitKind::Settings, 0});
  std::vector<ButtonRecord> buttons;
  float x = 92;
  for (const LinkEntry& entry : entries) {
    ButtonRecord button;
    button.label = b.text(entry.key);
    const float width = b.measure(FontWeight::Bold, button.label, 12) + 28;
    button.box = rounded(14, x, 382, width, 28);
    button.kind = entry.kind;
    button.index = entry.index;
    // Settings is shown as active under every overlay, the uninstall dialog included, and it stays
    // enabled when the links are not.
    button.active = b.context.overlay != OverlayLevel::None && entry.kind == HitKind::Settings;
    button.enabled = entry.kind == HitKind::Settings || b.context.links_enabled;
    buttons.push_back(std::move(button));
    x += width + 8;
  }
  return buttons;
}

// ---- status message ----------------------------------------------------------

ButtonRecord action_button(const Builder& b, TextKey key, HitKind kind) {
  ButtonRecord button;
  button.label = b.text(key);
  const float width = b.measure(FontWeight::Bold, button.label, 12) + 28;
  // The right edge is fixed at 596 and the button grows to the left: a label 32 wide gives a width
  // of 60 and x = 536.
  button.box = rounded(14, 596 - width, 465, width, 28);
  button.kind = kind;
  button.enabled = true;
  return button;
}

// Title and body are shortened separately, each in the weight and size it is measured for, so one
// can be cut while the other stays whole.
MessageRow text_row(const Builder& b, std::string_view title, std::string_view body, std::uint32_t colour,
                    float width) {
  MessageRow row;
  row.title = b.shorten(FontWeight::Bold, title, 13, width);
  row.body = b.shorten(FontWeight::Regular, body, 12, width);
  row.colour = colour;
  return row;
}

MessageRow message_row(const Builder& b, TextKey title, TextKey body, std::uint32_t colour) {
  return text_row(b, b.text(title), b.text(body), colour, kMessageWidth);
}

MessageRow message_row_with_button(const Builder& b, TextKey title, TextKey body, std::uint32_t colour,
                                   ButtonRecord button) {
  // The text may run from 152 to 12 units before the button. With the button at x = 536 that
  // leaves 372, so a longer button label means less text.
  MessageRow row = text_row(b, b.text(title), b.text(body), colour, button.box.x - 152 - 12);
  row.button = std::move(button);
  return row;
}

// Each kind passes its own number of values, in the order in which they fill the placeholders:
// ItemsStayed takes the count first and then the text.
std::string filled_outcome_text(const Builder& b, const UninstallOutcome& outcome) {
  switch (outcome.kind) {
    case UninstallOutcome::Kind::Clean:
      return b.text(TextKey::YouCanCloseThisWindow);
    case UninstallOutcome::Kind::Kept:
      return fill_placeholders(ui_text(TextKey::FilesStayedIn, b.language), {outcome.text});
    case UninstallOutcome::Kind::LeftBehind:
      return fill_placeholders(ui_text(TextKey::OlderLauncherFilesStayedIn, b.language), {outcome.text});
    case UninstallOutcome::Kind::NotAllRemoved:
      return fill_placeholders(ui_text(TextKey::ItemsStayed, b.language),
                               {std::to_string(outcome.count), outcome.text});
  }
  return {};
}

std::string duration_left(const Builder& b, std::uint64_t seconds) {
  return fill_placeholders(ui_text(TextKey::TimeLeft, b.language), {format_duration(seconds)});
}

MessageRow progress_row(const Builder& b, const ScreenView& screen) {
  static constexpr std::array<TextKey, 3> kKinds{TextKey::Installing, TextKey::Updating, TextKey::Repairing};
  const Progress& p = screen.progress;
  // progress_kind indexes kKinds; anything above 2 is shown as Repairing rather than read past the
  // array.
  const std::string line = fill_placeholders(ui_text(TextKey::ProgressLine, b.language),
                                             {b.text(kKinds[std::min<std::size_t>(screen.progress_kind, 2)]),
                                              format_bytes(p.done, b.language), format_bytes(p.total, b.language)});
  const std::string rate = p.rate ? format_bytes(*p.rate, b.language) + "/s" : std::string();
  const std::string left = p.eta ? duration_left(b, *p.eta) : std::string();
  MessageRow row;
  // Rate and time left are each optional. Both together use a combined phrase, one alone stands by
  // itself, and with neither the detail is empty.
  if (p.rate && p.eta) {
    row.detail = fill_placeholders(ui_text(TextKey::RateAndTimeLeft, b.language), {rate, left});
  } else {
    row.detail = p.rate ? rate : left;
  }
  // The detail is kept whole and the title gives way: a detail 100 wide leaves 444 - 100 - 12 =
  // 332 for the title. The detail therefore has to be complete before this line.
  row.title =
      b.shorten(FontWeight::Bold, line, 13, kMessageWidth - b.measure(FontWeight::Regular, row.detail, 12) - 12);
  // An unknown or empty total shows an empty bar instead of dividing by zero, and the cap keeps
  // the bar at full when done exceeds total.
  const double fraction =
      p.total == 0 ? 0.0 : std::min(static_cast<double>(p.done) / static_cast<double>(p.total), 1.0);
  row.progress = static_cast<float>(fraction);
  return row;
}

struct FailureKeys {
  TextKey title;
  TextKey body;
};

// There is no default label, so a compiler can warn when a new FailureKind is not handled; the
// last return covers values outside the enumeration.
FailureKeys failure_keys(FailureKind kind) {
  switch (kind) {
    case FailureKind::Network:
      return {TextKey::UpdateFailed, TextKey::ConnectionLost};
    case FailureKind::DiskFull:
      return {TextKey::UpdateFailed, TextKey::NotEnoughDiskSpace};
    case FailureKind::Corrupt:
      return {TextKey::UpdateFailed, TextKey::DownloadDamaged};
    case FailureKind::NotFinished:
      return {TextKey::UpdateFailed, TextKey::UpdateDidNotFinish};
    case FailureKind::StartFailed:
      return {TextKey::GameDidNotStart, TextKey::TryAgainOrRepair};
    case FailureKind::UninstallFailed:
      return {TextKey::UninstallStopped, TextKey::NothingWasRemoved};
    case FailureKind::Other:
      return {TextKey::UpdateFailed, TextKey::SomethingWentWrong};
  }
  return {TextKey::UpdateFailed, TextKey::SomethingWentWrong};
}

// Runs after the placeholders are filled, so the inserted text goes through one_line as well.
std::string outcome_text(const Builder& b, const UninstallOutcome& outcome) {
  return one_line(filled_outcome_text(b, outcome));
}

MessageRow plain_title_row(const Builder& b, TextKey title) {
  MessageRow row;
  row.title = b.text(title);
  row.colour = kMessageNormalColour;
  return row;
}

// Maps each screen kind to one row. The rows for a failure, an unreachable host and a needed
// repair carry a button, and its HitKind is what hit_regions later registers for it.
MessageRow status_message(const Builder& b) {
  const ScreenView& screen = b.view.screen;
  switch (screen.kind) {
    case ScreenView::Kind::Checking:
      return plain_title_row(b, TextKey::CheckingForUpdates);
    case ScreenView::Kind::Progress:
      return progress_row(b, screen);
    case ScreenView::Kind::Ready: {
      MessageRow row = plain_title_row(b, TextKey::UpToDate);
      // The bar is full whenever the game is up to date, but the ready text waits until Start can
      // really be pressed.
      if (b.view.start_enabled) row.detail = b.text(TextKey::ReadyToPlay);
      row.progress = 1.0F;
      return row;
    }
    case ScreenView::Kind::UpdateFailed: {
      const FailureKeys keys = failure_keys(screen.failure);
      return message_row_with_button(b, keys.title, keys.body, kMessageWarningColour,
                                     action_button(b, TextKey::Retry, HitKind::Retry));
    }
    case ScreenView::Kind::NoHost:
      return message_row_with_button(b, TextKey::CantCheckForUpdates,
                                     screen.installed ? TextKey::YouCanStillPlay : TextKey::DownloadServerUnreachable,
                                     kMessageNormalColour, action_button(b, TextKey::Retry, HitKind::Retry));
    case ScreenView::Kind::NeedsRepair:
      return message_row_with_button(b, TextKey::GameFilesNeedRepair, TextKey::StartReturnsAfterRepair,
                                     kMessageWarningColour, action_button(b, TextKey::RepairGame, HitKind::Repair));
    case ScreenView::Kind::GameRunning:
      if (screen.known) {
        return message_row(b, TextKey::GameIsRunning, TextKey::UpdatesWaitUntilClosed, kMessageNormalColour);
      }
      return message_row(b, TextKey::CantTellIfGameRuns, TextKey::UpdatesAndStartWait, kMessageWarningColour);
    case ScreenView::Kind::Uninstalling:
      return message_row(b, TextKey::Uninstalling, TextKey::UninstallCantBeStopped, kMessageNormalColour);
    case ScreenView::Kind::Uninstalled:
      return text_row(b, b.text(TextKey::Uninstalled), outcome_text(b, screen.outcome), kMessageNormalColour,
                      kMessageWidth);
  }
  return plain_title_row(b, TextKey::CheckingForUpdates);
}

// ---- overlays ----------------------------------------------------------------

OverlayRow overlay_row(const Builder& b, TextKey key, HitKind kind, RowValue value, bool enabled, float y) {
  // Rows are 32 high and 328 wide, inset by 6 on both sides of a panel that spans 92 to 432. Their
  // index is 0, as the kind alone identifies them.
  return OverlayRow{b.text(key), std::move(value), rounded(10, 98, y, 328, 32), kind, 0, enabled};
}

// Chips are placed from right to left, so the first label ends up rightmost, at 418, which is 8
// inside the row's right edge. The next chip ends 6 before it.
std::vector<ButtonRecord> language_chips(const Builder& b, float row_y) {
  // The order must match the values of Language, since the position is compared with the current
  // language and also stored as the chip's index.
  static constexpr std::array<std::string_view, 2> kLabels{kEnglishChip, kPortugueseChip};
  std::vector<ButtonRecord> chips;
  float right = 418;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    ButtonRecord chip;
    chip.label = std::string(kLabels[i]);
    const float width = b.measure(FontWeight::Bold, chip.label, 12) + 22;
    // Offset 4 centres a chip 24 high in a row of 32.
    chip.box = rounded(12, right - width, row_y + 4, width, 24);
    chip.kind = HitKind::LanguageChip;
    chip.index = static_cast<std::uint8_t>(i);
    chip.active = static_cast<std::size_t>(b.language) == i;
    chip.enabled = true;
    right = chip.box.x - 6;
    chips.push_back(std::move(chip));
  }
  return chips;
}

// Six rows of 32 starting at 150 end at 342, and the panel ends at 374, which leaves 32 for the
// footer. Another row would need a taller panel or a higher start.
OverlayView settings_panel(const Builder& b) {
  const bool actions = b.view.actions_enabled;
  const auto& location = b.context.install_location;
  OverlayView panel;
  panel.title = b.text(TextKey::Settings);
  float y = 150;
  auto add = [&](TextKey key, HitKind kind, RowValue value, bool enabled) {
    // The kind is checked before value is moved into the row, and y is still this row's top, so
    // the chips line up with it.
    if (value.kind == RowValue::Kind::LanguageChips) panel.chips = language_chips(b, y);
    panel.rows.push_back(overlay_row(b, key, kind, std::move(value), enabled, y));
    y += 32;
  };
  add(TextKey::RepairGame, HitKind::Repair, RowValue::plain(), actions);
  add(TextKey::Uninstall, HitKind::Uninstall, RowValue::plain(), actions);
  add(TextKey::InstallLocation, HitKind::InstallLocation,
      RowValue::value_text(location ? one_line(std::string(*location)) : b.text(TextKey::NotAvailableYet)),
      location.has_value() && actions);
  // The row itself is inert: its chips are the targets, and add_overlay_regions registers them
  // separately.
  add(TextKey::LanguageRow, HitKind::Inert, RowValue::language_chips(), true);
  add(TextKey::OpenLogsFolder, HitKind::OpenLogs, RowValue::plain(), true);
  add(TextKey::CloseAfterStart, HitKind::CloseAfterStart, RowValue::toggle(b.context.close_after_start), true);
  const auto& version = b.context.game_version;
  panel.footer = version ? fill_placeholders(ui_text(TextKey::LauncherAndGameVersion, b.language),
                                             {kLauncherVersion, one_line(std::string(*version))})
                         : fill_placeholders(ui_text(TextKey::LauncherVersion, b.language), {kLauncherVersion});
  panel.panel = rounded(16, 92, 112, 340, 262);
  return panel;
}

OverlayView uninstall_dialog(const Builder& b) {
  const bool actions = b.view.actions_enabled;
  OverlayView dialog;
  dialog.title = fill_placeholders(ui_text(TextKey::UninstallGame, b.language), {kGameName});
  dialog.lines =
      wrap_text(b.skin, FontWeight::Regular, ui_text(TextKey::UninstallExplanation, b.language), 12, kDialogTextWidth);
  // The bottom edge stays at 374 and the dialog grows upwards with its text. Three lines give a
  // height of 51 + 158 = 209 and a top at 165, while the rows keep their places at 270, 302 and
  // 334.
  const float height = 17.0F * static_cast<float>(dialog.lines.size()) + 158;
  dialog.panel = rounded(16, 92, 374 - height, 340, height);
  dialog.rows.push_back(
      overlay_row(b, TextKey::UninstallKeepFiles, HitKind::UninstallKeepFiles, RowValue::plain(), actions, 270));
  dialog.rows.push_back(
      overlay_row(b, TextKey::UninstallEverything, HitKind::UninstallEverything, RowValue::danger(), actions, 302));
  // Cancel stays enabled when actions are not, so the dialog can still be left.
  dialog.rows.push_back(overlay_row(b, TextKey::Cancel, HitKind::Cancel, RowValue::plain(), true, 334));
  return dialog;
}

std::optional<OverlayView> overlay(const Builder& b) {
  switch (b.context.overlay) {
    case OverlayLevel::None:
      return std::nullopt;
    case OverlayLevel::Settings:
      return settings_panel(b);
    case OverlayLevel::UninstallDialog:
      return uninstall_dialog(b);
  }
  return std::nullopt;
}

// ---- status card ---------------------------------------------------------------

// A message of nothing but white space wraps to empty lines only; the card
// then says when Start returns instead.
std::vector<std::string> maintenance_lines(const Builder& b, const std::string& message) {
  std::vector<std::string> lines = wrap_text(b.skin, FontWeight::Regular, message, 12, kStatusCardTextWidth);
  // all_of is true for an empty list too, so a message that wraps to no lines at all also gets the
  // replacement text.
  if (std::all_of(lines.begin(), lines.end(), [](const std::string& line) { return line.empty(); })) {
    lines = wrap_text(b.skin, FontWeight::Regular, ui_text(TextKey::StartReturnsAfterMaintenance, b.language), 12,
                      kStatusCardTextWidth);
  }
  if (lines.size() > kMaxMaintenanceLines) {
    lines.resize(kMaxMaintenanceLines);
    // The mark is added first and the line shortened afterwards, because the mark may push a full
    // line past the card's width.
    lines.back() = b.shorten(FontWeight::Regular, lines.back() + std::string(kCutMark), 12, kStatusCardTextWidth);
  }
  return lines;
}

StatusCard status_card(const Builder& b) {
  const StatusView& status = b.view.status;
  StatusCard card;
  switch (status.kind) {
    case StatusView::Kind::Checking:
      card.title = b.text(TextKey::CheckingServer);
      card.colour = kStatusNeutralColour;
      break;
    case StatusView::Kind::Online:
      card.title = b.text(TextKey::Online);
      // Exactly one player takes the singular text; zero uses the plural.
      card.lines.push_back(
          fill_placeholders(ui_text(status.players == 1 ? TextKey::OnePlayer : TextKey::Players, b.language),
                            {std::to_string(status.players)}));
      card.colour = kStatusOnlineColour;
      break;
    case StatusView::Kind::Offline:
      card.title = b.text(TextKey::Offline);
      card.colour = kStatusOfflineColour;
      break;
    case StatusView::Kind::Maintenance:
      card.title = b.text(TextKey::Maintenance);
      card.lines = maintenance_lines(b, status.message);
      card.colour = kStatusMaintenanceColour;
      break;
    case StatusView::Kind::Unavailable:
      card.title = b.text(TextKey::StatusUnavailable);
      card.colour = kStatusNeutralColour;
      break;
  }
  // The card is as wide as its widest part, where the title counts 20 more than its own text, plus
  // 30. The lines must be filled in before this point.
  float width = b.measure(FontWeight::Bold, card.title, 13) + 20;
  for (const std::string& line : card.lines) width = std::max(width, b.measure(FontWeight::Regular, line, 12));
  const auto n = static_cast<float>(card.lines.size());
  // Without lines the card is 34 high; each line adds 16, and having any adds 2 once, so two lines
  // give 34 + 32 + 2 = 68.
  const float height = 34 + 16 * n + (card.lines.empty() ? 0 : 2);
  card.box = rounded(16, 96, 112, width + 30, height);
  return card;
}

// ---- start button and hit regions ------------------------------------------------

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
  return TextKey::Wait;
}

// Chips come before rows and rows before the panel, so that a search taking the first match finds
// the most specific target.
void add_overlay_regions(std::vector<HitRegion>& regions, const OverlayView& overlay) {
  for (const ButtonRecord& chip : overlay.chips) regions.push_back({chip.box, HitKind::LanguageChip, chip.index, true});
  for (const OverlayRow& row : overlay.rows) {
    if (row.kind != HitKind::Inert) regions.push_back({row.box, row.kind, row.index, row.enabled});
  }
  // Covers the gaps and the inert language row, so a press on the panel does not reach what lies
  // beneath it.
  regions.push_back({overlay.panel, HitKind::Inert, 0, true});
}

// The list runs from front to back, and its regions overlap. A new region must come before any
// larger one that contains it, and the overlay comes before everything else.
std::vector<HitRegion> hit_regions(const Scene& scene, PlatformLook platform) {
  std::vector<HitRegion> regions;
  if (scene.overlay) add_overlay_regions(regions, *scene.overlay);
  regions.push_back({HitCircle{806, 44, 19}, HitKind::Close, 0, true});
  regions.push_back({HitCircle{768, 37, 19}, HitKind::Minimise, 0, true});
  regions.push_back({HitCircle{698, 440, 81}, HitKind::Start, 0, scene.start_enabled});
  // Shares its centre with Start but is 10 larger, so it leaves a ring around the button that
  // belongs to the window body.
  regions.push_back({HitCircle{698, 440, 91}, HitKind::WindowBody, 0, true});
  if (const auto& button = scene.message.button) regions.push_back({button->box, button->kind, 0, true});
  for (const ButtonRecord& link : scene.link_buttons)
    regions.push_back({link.box, link.kind, link.index, link.enabled});
  regions.push_back({LayoutBox{16, 22, 16, 16, 516, 66, 274, 228}, HitKind::NewsCard, 0, true});
  regions.push_back({LayoutBox{173, 43, 173, 43, 33, 31, 794, 402}, HitKind::WindowBody, 0, true});
  regions.push_back({rounded(38, 117, 441, 626, 76), HitKind::WindowBody, 0, true});
  // Must stay last, since it matches everywhere and would hide any region after it.
  if (platform == PlatformLook::Linux) regions.push_back({WholeWindow{}, HitKind::WindowBody, 0, true});
  return regions;
}

}  // namespace

// The news is laid out first because scroll_news needs its content height, and the scroll position
// it returns is stored in place of the requested one. The Builder borrows skin and context for the
// length of this call.
Scene build_scene(Skin& skin, const PaintContext& context) {
  const Builder b{skin, context};
  Scene scene;
  scene.news = layout_news(skin, b.view.news, context.language);
  NewsScroll scroll = scroll_news(scene.news->content_height, context.news_scroll);
  scene.news_scroll = scroll.news_scroll;
  scene.scrollbar = scroll.scrollbar;
  scene.link_buttons = link_buttons(b);
  scene.message = status_message(b);
  scene.overlay = overlay(b);
  scene.status_card = status_card(b);
  scene.start_label = b.text(start_key(b.view.start_label));
  scene.start_enabled = b.view.start_enabled;
  // Reads the overlay, message button, link buttons and start_enabled from the scene, so it must
  // follow all of those assignments.
  scene.hit_regions = hit_regions(scene, context.platform);
  return scene;
}

}  // namespace ov
