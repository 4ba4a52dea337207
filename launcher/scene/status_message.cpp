/*
 * Turns the current screen state into the message row: title, body or detail, colour, progress and
 * an optional button. status_message picks the texts by screen kind and hands them to a row
 * builder. A button is built before its row, since its measured width decides how much room the
 * text keeps; in the progress row the detail is set before the title for the same reason. No state
 * is kept between calls.
 */
#include <algorithm>
#include <array>
#include <string>

#include "scene/one_line.h"
#include "scene/scene_parts.h"
#include "text/format.h"

namespace ov {
namespace {

// Text starts at x 152, and 152 + 444 = 596, the right edge the buttons align to.
constexpr float kMessageWidth = 444.0F;

ButtonRecord action_button(const SceneInputs& in, TextKey key, HitKind kind) {
  ButtonRecord button;
  button.label = in.text(key);
  // The right edge stays at 596 and the button grows to the left: a label 40 wide gives a width of
  // 68 and x = 528.
  const float width = in.measure(FontWeight::Bold, button.label, 12) + 28;
  button.box = rounded(14, 596 - width, 465, width, 28);
  button.kind = kind;
  button.enabled = true;
  return button;
}

MessageRow text_row(const SceneInputs& in, std::string_view title, std::string_view body, std::uint32_t colour,
                    float width) {
  MessageRow row;
  row.title = in.shorten(FontWeight::Bold, title, 13, width);
  row.body = in.shorten(FontWeight::Regular, body, 12, width);
  row.colour = colour;
  return row;
}

MessageRow message_row(const SceneInputs& in, TextKey title, TextKey body, std::uint32_t colour) {
  return text_row(in, in.text(title), in.text(body), colour, kMessageWidth);
}

MessageRow message_row_with_button(const SceneInputs& in, TextKey title, TextKey body, std::uint32_t colour,
                                   ButtonRecord button) {
  // The text ends 12 before the button: with the button at x 528 it gets 528 - 152 - 12 = 364. The
  // box is read here, before the next line moves from button.
  MessageRow row = text_row(in, in.text(title), in.text(body), colour, button.box.x - 152 - 12);
  row.button = std::move(button);
  return row;
}

std::string filled_outcome_text(const SceneInputs& in, const UninstallOutcome& outcome) {
  switch (outcome.kind) {
    case UninstallOutcome::Kind::Clean:
      return in.text(TextKey::YouCanCloseThisWindow);
    case UninstallOutcome::Kind::Kept:
      return fill_placeholders(ui_text(TextKey::FilesStayedIn, in.language), {outcome.text});
    case UninstallOutcome::Kind::LeftBehind:
      return fill_placeholders(ui_text(TextKey::OlderLauncherFilesStayedIn, in.language), {outcome.text});
    case UninstallOutcome::Kind::NotAllRemoved:
      return fill_placeholders(ui_text(TextKey::ItemsStayed, in.language),
                               {std::to_string(outcome.count), outcome.text});
  }
  return {};
}

std::string duration_left(const SceneInputs& in, std::uint64_t seconds) {
  return fill_placeholders(ui_text(TextKey::TimeLeft, in.language), {format_duration(seconds)});
}

MessageRow progress_row(const SceneInputs& in, const ScreenView& screen) {
  // progress_kind is an index into this array, so the order matters. Values above 2 are clamped to
  // Repairing instead of reading past the end.
  static constexpr std::array<TextKey, 3> kKinds{TextKey::Installing, TextKey::Updating, TextKey::Repairing};
  const Progress& p = screen.progress;
  const std::string line = fill_placeholders(ui_text(TextKey::ProgressLine, in.language),
                                             {in.text(kKinds[std::min<std::size_t>(screen.progress_kind, 2)]),
                                              format_bytes(p.done, in.language), format_bytes(p.total, in.language)});
  const std::string rate = p.rate ? format_bytes(*p.rate, in.language) + "/s" : std::string();
  const std::string left = p.eta ? duration_left(in, *p.eta) : std::string();
  MessageRow row;
  // Both values use the combined text; a single one stands alone, and with neither the detail
  // stays empty.
  if (p.rate && p.eta) {
    row.detail = fill_placeholders(ui_text(TextKey::RateAndTimeLeft, in.language), {rate, left});
  } else {
    row.detail = p.rate ? rate : left;
  }
  // The title gets what the detail leaves: a detail 120 wide leaves 444 - 120 - 12 = 312.
  // row.detail must be final before this line.
  row.title =
      in.shorten(FontWeight::Bold, line, 13, kMessageWidth - in.measure(FontWeight::Regular, row.detail, 12) - 12);
  // A total of 0 counts as no progress, which avoids dividing by zero, and done beyond total stops
  // at 1. 150 of 200 gives 0.75.
  const double fraction =
      p.total == 0 ? 0.0 : std::min(static_cast<double>(p.done) / static_cast<double>(p.total), 1.0);
  row.progress = static_cast<float>(fraction);
  return row;
}

struct FailureKeys {
  TextKey title;
  TextKey body;
};

// StartFailed and UninstallFailed have their own titles; the other kinds differ in the body alone.
// A value outside the cases gets the texts of Other.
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

// one_line runs after the placeholders are filled, so it covers the inserted text as well as the
// template.
std::string outcome_text(const SceneInputs& in, const UninstallOutcome& outcome) {
  return one_line(filled_outcome_text(in, outcome));
}

// The title is used as it is, unlike in text_row, which shortens it to a width.
MessageRow plain_title_row(const SceneInputs& in, TextKey title) {
  MessageRow row;
  row.title = in.text(title);
  row.colour = kMessageNormalColour;
  return row;
}

}  // namespace

MessageRow status_message(const SceneInputs& in) {
  const ScreenView& screen = in.view.screen;
  switch (screen.kind) {
    case ScreenView::Kind::Checking:
      return plain_title_row(in, TextKey::CheckingForUpdates);
    case ScreenView::Kind::Progress:
      return progress_row(in, screen);
    case ScreenView::Kind::Ready: {
      MessageRow row = plain_title_row(in, TextKey::UpToDate);
      // The detail appears only while Start is enabled; the progress is full either way.
      if (in.view.start_enabled) row.detail = in.text(TextKey::ReadyToPlay);
      row.progress = 1.0F;
      return row;
    }
    case ScreenView::Kind::UpdateFailed: {
      const FailureKeys keys = failure_keys(screen.failure);
      return message_row_with_button(in, keys.title, keys.body, kMessageWarningColour,
                                     action_button(in, TextKey::Retry, HitKind::Retry));
    }
    case ScreenView::Kind::NoHost:
      // Whether the game is installed changes the body only; the colour and the Retry button stay
      // the same.
      return message_row_with_button(in, TextKey::CantCheckForUpdates,
                                     screen.installed ? TextKey::YouCanStillPlay : TextKey::DownloadServerUnreachable,
                                     kMessageNormalColour, action_button(in, TextKey::Retry, HitKind::Retry));
    case ScreenView::Kind::NeedsRepair:
      return message_row_with_button(in, TextKey::GameFilesNeedRepair, TextKey::StartReturnsAfterRepair,
                                     kMessageWarningColour, action_button(in, TextKey::RepairGame, HitKind::Repair));
    case ScreenView::Kind::GameRunning:
      // known separates a game found running from one whose state can't be told; the second is
      // shown as a warning.
      if (screen.known) {
        return message_row(in, TextKey::GameIsRunning, TextKey::UpdatesWaitUntilClosed, kMessageNormalColour);
      }
      return message_row(in, TextKey::CantTellIfGameRuns, TextKey::UpdatesAndStartWait, kMessageWarningColour);
    case ScreenView::Kind::Uninstalling:
      return message_row(in, TextKey::Uninstalling, TextKey::UninstallCantBeStopped, kMessageNormalColour);
    case ScreenView::Kind::Uninstalled:
      return text_row(in, in.text(TextKey::Uninstalled), outcome_text(in, screen.outcome), kMessageNormalColour,
                      kMessageWidth);
  }
  // A kind outside the cases shows the same row as Checking.
  return plain_title_row(in, TextKey::CheckingForUpdates);
}

}  // namespace ov
