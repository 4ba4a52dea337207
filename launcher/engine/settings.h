// The launcher's settings and the game's configuration.
//
// The player's preferences and what the launcher remembers between runs live
// in the install state file's launcher_settings object; a setting is stored
// through the same named commit steps as a game update, so it is as crash
// safe. Everything here runs on the engine thread, which owns the store
// (start-up reads the settings before that thread starts; when the install
// did not open then, the engine reads them once it opens it).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/language.h"
#include "common/rgba_image.h"
#include "engine/commands.h"
#include "engine/state.h"
#include "manifest/manifest.h"
#include "store/install_result.h"
#include "store/install_store.h"

namespace ov {

// The keys of launcher_settings that the engine and start-up use.
inline constexpr std::string_view kLanguageSetting = "language";                  // "en" or "pt-BR"
inline constexpr std::string_view kCloseAfterStartSetting = "close_after_start";  // boolean
inline constexpr std::string_view kGameVersionSetting = "game_version";           // the manifest's display_version
inline constexpr std::string_view kArtSetting = "art";                            // the art image's SHA-256 text

// The settings as start-up (or a late opening of the install) uses them:
// each one only in its expected form.
struct LauncherSettings {
  std::optional<Language> language;  // a code the language reader accepts
  bool close_after_start = true;     // true unless a boolean says otherwise
  std::optional<std::string> game_version;
  std::optional<std::string> art;  // exactly 64 characters 0-9, a-f or A-F
  bool operator==(const LauncherSettings&) const = default;
};
LauncherSettings read_launcher_settings(const json::Value& settings);

// Same JSON type and value; numbers only in the same form (so 1 and 1.0
// differ); objects by their keys regardless of order.
bool json_equal(const json::Value& a, const json::Value& b);

// Stores one setting through the commit steps; a value equal to the stored
// one writes nothing and reports no step. A launcher_settings that is not an
// object is replaced by one holding the new key (and the repair logged),
// rather than reporting success while storing nothing.
InstallResult set_launcher_setting(InstallStore& store, std::string_view key, json::Value value);

// The cached art: "config/art-" and the key with its letters as given.
Path art_cache_path(const Path& root, std::string_view art_key);
// The cached art decoded; nothing when it is missing or unusable, which is
// logged ("art {path}: {why}") and leaves the caller with the art it has.
std::optional<RgbaImage> read_cached_art(const Path& root, std::string_view art_key);

// Writes "config/endpoints.conf" from the manifest on every call, then,
// unless a repair is needed, stores "game_version" and posts GameVersion;
// ends with the status Idle. A failed write is reported as an update
// failure. `store` is the engine's open install (none: only Idle is set);
// `engine` lends the same store read-only.
void write_game_config(InstallStore* store, const EngineFacts& engine, const RawManifest& manifest, EventSink& sink);

}  // namespace ov
