/*
 * Builds the panel for the current overlay level: none, the settings or the uninstall dialog. Both
 * panels make their rows with overlay_row, 32 units high, but settings rows are stacked downwards
 * from a running y while the dialog's rows have fixed places. The repair, uninstall and
 * install-location rows, and both uninstall choices, are enabled only while the view's actions
 * are; the install location must also be known.
 */
#include <array>
#include <string>
#include <vector>

#include "scene/build_scene.h"
#include "scene/one_line.h"
#include "scene/scene_parts.h"
#include "text/format.h"

namespace ov {
namespace {

constexpr float kDialogTextWidth = 308.0F;

OverlayRow overlay_row(const SceneInputs& in, TextKey key, HitKind kind, RowValue value, bool enabled, float y) {
  return OverlayRow{in.text(key), std::move(value), rounded(10, 98, y, 328, 32), kind, 0, enabled};
}

// Chips are placed from the right edge inwards, so the first label ends at 418 and each later one
// sits 6 units to the left of the one before.
std::vector<ButtonRecord> language_chips(const SceneInputs& in, float row_y) {
  static constexpr std::array<std::string_view, 2> kLabels{kEnglishChip, kPortugueseChip};
  std::vector<ButtonRecord> chips;
  float right = 418;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    ButtonRecord chip;
    chip.label = std::string(kLabels[i]);
    const float width = in.measure(FontWeight::Bold, chip.label, 12) + 22;
    chip.box = rounded(12, right - width, row_y + 4, width, 24);
    chip.kind = HitKind::LanguageChip;
    chip.index = static_cast<std::uint8_t>(i);
    // Matches the label's position against the numeric value of Language, so kLabels must keep the
    // order of that enum.
    chip.active = static_cast<std::size_t>(in.language) == i;
    chip.enabled = true;
    right = chip.box.x - 6;
    chips.push_back(std::move(chip));
  }
  return chips;
}

OverlayView settings_panel(const SceneInputs& in) {
  const bool actions = in.view.actions_enabled;
  const auto& location = in.context.install_location;
  OverlayView panel;
  panel.title = in.text(TextKey::Settings);
  float y = 150;
  auto add = [&](TextKey key, HitKind kind, RowValue value, bool enabled) {
    // Must run before the value is moved into the row and before y advances, so that the chips
    // share their row's y.
    if (value.kind == RowValue::Kind::LanguageChips) panel.chips = language_chips(in, y);
    panel.rows.push_back(overlay_row(in, key, kind, std::move(value), enabled, y));
    y += 32;
  };
  add(TextKey::RepairGame, HitKind::Repair, RowValue::plain(), actions);
  add(TextKey::Uninstall, HitKind::Uninstall, RowValue::plain(), actions);
  add(TextKey::InstallLocation, HitKind::InstallLocation,
      RowValue::value_text(location ? one_line(std::string(*location)) : in.text(TextKey::NotAvailableYet)),
      location.has_value() && actions);
  add(TextKey::LanguageRow, HitKind::Inert, RowValue::language_chips(), true);
  add(TextKey::OpenLogsFolder, HitKind::OpenLogs, RowValue::plain(), true);
  add(TextKey::CloseAfterStart, HitKind::CloseAfterStart, RowValue::toggle(in.context.close_after_start), true);
  const auto& version = in.context.game_version;
  panel.footer = version ? fill_placeholders(ui_text(TextKey::LauncherAndGameVersion, in.language),
                                             {kLauncherVersion, one_line(std::string(*version))})
                         : fill_placeholders(ui_text(TextKey::LauncherVersion, in.language), {kLauncherVersion});
  // Six rows from 150 end at 342, and the panel ends at 374, which leaves 32 units under them.
  // Another row would need a taller panel.
  panel.panel = rounded(16, 92, 112, 340, 262);
  return panel;
}

OverlayView uninstall_dialog(const SceneInputs& in) {
  const bool actions = in.view.actions_enabled;
  OverlayView dialog;
  dialog.title = fill_placeholders(ui_text(TextKey::UninstallGame, in.language), {kGameName});
  dialog.lines = wrap_text(in.skin, FontWeight::Regular, ui_text(TextKey::UninstallExplanation, in.language), 12,
                           kDialogTextWidth);
  // The bottom edge stays at 374 and the panel grows upwards with the text. Three lines give a
  // height of 209 and a top of 165, so the first row at 270 has 105 units above it: 51 for the
  // lines and 54 that stay the same for any count.
  const float height = 17.0F * static_cast<float>(dialog.lines.size()) + 158;
  dialog.panel = rounded(16, 92, 374 - height, 340, height);
  dialog.rows.push_back(
      overlay_row(in, TextKey::UninstallKeepFiles, HitKind::UninstallKeepFiles, RowValue::plain(), actions, 270));
  dialog.rows.push_back(
      overlay_row(in, TextKey::UninstallEverything, HitKind::UninstallEverything, RowValue::danger(), actions, 302));
  dialog.rows.push_back(overlay_row(in, TextKey::Cancel, HitKind::Cancel, RowValue::plain(), true, 334));
  return dialog;
}

}  // namespace

std::optional<OverlayView> overlay_view(const SceneInputs& in) {
  switch (in.context.overlay) {
    case OverlayLevel::None:
      return std::nullopt;
    case OverlayLevel::Settings:
      return settings_panel(in);
    case OverlayLevel::UninstallDialog:
      return uninstall_dialog(in);
  }
  return std::nullopt;
}

}  // namespace ov
