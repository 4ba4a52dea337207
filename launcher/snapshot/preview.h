// Demo models of every screen the window can show, so each one can be
// reviewed without an install, a network or a running engine. A demo model
// goes through the same view derivation, scene building and painting as the
// live window.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "common/language.h"
#include "fetch/panel.h"
#include "ui/model.h"

namespace ov {

// The demo state names, in the order they are listed to the user.
inline constexpr std::array<std::string_view, 19> kPreviewStates{
    "checking",
    "first-install",
    "updating",
    "repairing",
    "ready",
    "server-offline",
    "maintenance",
    "update-failed",
    "update-failed-below-minimum",
    "no-host",
    "no-host-not-installed",
    "needs-repair",
    "game-running",
    "game-check-blocked",
    "uninstalling",
    "uninstalled",
    "panel-down",
    "settings",
    "uninstall",
};

struct PreviewError {
  enum class Kind { UnknownState };
  Kind kind = Kind::UnknownState;
  std::string name;  // as given

  // "no state {}. States: {}" with the name and every state name, joined by ", ".
  std::string text() const;
  friend bool operator==(const PreviewError&, const PreviewError&) = default;
};

// The demo model of a state name (compared exactly, case included).
ov::expected<UiModel, PreviewError> preview_model(std::string_view name, Language language, PlatformLook platform);

// Three sample posts in the language, by "GM Team".
std::vector<NewsPost> sample_news(Language language);

NewsPost new_news_post(std::string title, std::string body, std::string created_at);

// The folder the "uninstalled" demo says the player's files stayed in.
std::string_view sample_kept_folder();

}  // namespace ov
