/*
 * Turns the server status in the view into a finished card. The status kind picks the title, the
 * colour and any lines below it; the box is sized last, because it depends on all the text chosen.
 * Maintenance is the one kind whose text is wrapped, and maintenance_lines limits how many lines
 * it takes.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene_parts.h"
#include "text/format.h"

namespace ov {
namespace {

// The ellipsis and the space before it that end a status card cut short.
constexpr std::string_view kCutMark = " \u2026";
constexpr std::size_t kMaxMaintenanceLines = 4;
constexpr float kStatusCardTextWidth = 256.0F;

// A message of nothing but white space wraps to empty lines only; the card
// then says when Start returns instead.
std::vector<std::string> maintenance_lines(const SceneInputs& in, const std::string& message) {
  std::vector<std::string> lines = wrap_text(in.skin, FontWeight::Regular, message, 12, kStatusCardTextWidth);
  // all_of is also true for an empty vector, so a wrap that gives no lines at all gets the
  // fallback text too.
  if (std::all_of(lines.begin(), lines.end(), [](const std::string& line) { return line.empty(); })) {
    lines = wrap_text(in.skin, FontWeight::Regular, ui_text(TextKey::StartReturnsAfterMaintenance, in.language), 12,
                      kStatusCardTextWidth);
  }
  if (lines.size() > kMaxMaintenanceLines) {
    lines.resize(kMaxMaintenanceLines);
    // The mark goes on before shortening, so the width limit applies to the line with its mark. Of
    // six wrapped lines the first four stay and the fourth takes the mark.
    lines.back() = in.shorten(FontWeight::Regular, lines.back() + std::string(kCutMark), 12, kStatusCardTextWidth);
  }
  return lines;
}

}  // namespace

StatusCard status_card(const SceneInputs& in) {
  const StatusView& status = in.view.status;
  StatusCard card;
  switch (status.kind) {
    case StatusView::Kind::Checking:
      card.title = in.text(TextKey::CheckingServer);
      card.colour = kStatusNeutralColour;
      break;
    case StatusView::Kind::Online:
      card.title = in.text(TextKey::Online);
      // A count of exactly 1 takes the singular text; 0 takes the plural one.
      card.lines.push_back(
          fill_placeholders(ui_text(status.players == 1 ? TextKey::OnePlayer : TextKey::Players, in.language),
                            {std::to_string(status.players)}));
      card.colour = kStatusOnlineColour;
      break;
    case StatusView::Kind::Offline:
      card.title = in.text(TextKey::Offline);
      card.colour = kStatusOfflineColour;
      break;
    case StatusView::Kind::Maintenance:
      card.title = in.text(TextKey::Maintenance);
      card.lines = maintenance_lines(in, status.message);
      card.colour = kStatusMaintenanceColour;
      break;
    case StatusView::Kind::Unavailable:
      card.title = in.text(TextKey::StatusUnavailable);
      card.colour = kStatusNeutralColour;
      break;
  }
  // The 20 belongs to the title alone: a title of 50 and a line of 100 give max(70, 100) = 100 and
  // a box 130 wide.
  float width = in.measure(FontWeight::Bold, card.title, 13) + 20;
  for (const std::string& line : card.lines) width = std::max(width, in.measure(FontWeight::Regular, line, 12));
  const auto n = static_cast<float>(card.lines.size());
  // No lines give 34, one gives 34 + 16 + 2 = 52 and four give 100.
  const float height = 34 + 16 * n + (card.lines.empty() ? 0 : 2);
  card.box = rounded(16, 96, 112, width + 30, height);
  return card;
}

}  // namespace ov
