/*
 * Reads typed launcher settings out of their JSON object, stores one changed setting through the
 * install's commit steps, and writes the game's endpoint file. Reading drops a value of the wrong
 * form and keeps the default. Writing compares first, then edits a copy of the store's fields and
 * saves that. The game-config writer uses the same path to record the version once the endpoint
 * file is in place, and sets the engine status last.
 */
#include "engine/settings.h"

#include <algorithm>
#include <cmath>

#include "art/decode.h"
#include "base/log.h"
#include "base/text.h"
#include "launch/launch.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"

namespace ov {

namespace {

// The fixed length and alphabet keep separators and dots out of a key; art_cache_path puts a key
// into a file name without checking it.
bool is_art_key(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

const std::string* string_setting(const json::Value& settings, std::string_view key) {
  const json::Value* v = setting(settings, key);
  return v ? std::get_if<std::string>(&v->v) : nullptr;
}

// The kind is compared first because each kind keeps its value in its own field. Big numbers
// compare as text, so two spellings of one value differ.
bool numbers_equal(const json::Number& a, const json::Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Number::Kind::Unsigned:
      return a.u == b.u;
    case json::Number::Kind::Negative:
      return a.i == b.i;
    case json::Number::Kind::Float:
      return a.f == b.f;  // a NaN equals nothing
    case json::Number::Kind::Big:
      return a.text == b.text;
  }
  return false;
}

const json::Value* find_key(const json::Object& object, const std::string& key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : object)
    if (k == key) found = &v;  // the last of duplicates counts, as the store keeps it
  return found;
}

// Both sides are looked up by their last duplicate: {"a":1,"a":2} equals {"a":2}, since the
// earlier 1 is not compared.
bool objects_equal(const json::Object& a, const json::Object& b) {
  for (const auto& [k, v] : a) {
    const json::Value* other = find_key(b, k);
    if (!other || !json_equal(*find_key(a, k), *other)) return false;
  }
  // Finds keys that only b has. Comparing sizes would not do: {"a":1,"a":1} and {"a":1,"b":2} both
  // hold two entries and pass the first loop.
  for (const auto& [k, v] : b)
    if (!find_key(a, k)) return false;
  return true;
}

}  // namespace

LauncherSettings read_launcher_settings(const json::Value& settings) {
  LauncherSettings out;
  if (const std::string* code = string_setting(settings, kLanguageSetting)) out.language = language_from_code(*code);
  if (const json::Value* v = setting(settings, kCloseAfterStartSetting))
    if (const bool* b = std::get_if<bool>(&v->v)) out.close_after_start = *b;
  if (const std::string* version = string_setting(settings, kGameVersionSetting)) out.game_version = *version;
  if (const std::string* art = string_setting(settings, kArtSetting); art && is_art_key(*art)) out.art = *art;
  return out;
}

bool json_equal(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::Null:
      return true;
    case json::Type::Bool:
      return std::get<bool>(a.v) == std::get<bool>(b.v);
    case json::Type::Number:
      return numbers_equal(std::get<json::Number>(a.v), std::get<json::Number>(b.v));
    case json::Type::String:
      return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    case json::Type::Array: {
      const auto& x = std::get<json::Array>(a.v);
      const auto& y = std::get<json::Array>(b.v);
      // With both ends given, arrays of different lengths are unequal instead of being read past
      // the shorter one.
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), json_equal);
    }
    case json::Type::Object:
      return objects_equal(std::get<json::Object>(a.v), std::get<json::Object>(b.v));
  }
  return false;
}

InstallResult set_launcher_setting(InstallStore& store, std::string_view key, json::Value value) {
  const json::Value& stored = store.state().launcher_settings;
  // This comes before the folder check, so storing an unchanged value succeeds even when the
  // install folder is gone.
  if (const json::Value* old = setting(stored, key); old && json_equal(*old, value)) return {};
  if (auto ok = check_root(store); !ok) return ok;
  if (auto ok = place_pending_files(store); !ok) return ok;

  // The edit is made on a copy: a step that fails before the state file is renamed leaves the
  // store's own settings as they were.
  StateFields fields = store.state().fields();
  // Must be asked before set_setting, which turns a non-object into an object.
  const bool repaired = !std::holds_alternative<json::Object>(fields.launcher_settings.v);
  set_setting(fields.launcher_settings, key, std::move(value));
  // The pending lists are saved back unchanged, so storing a setting does not drop the work of an
  // unfinished update.
  const PendingLists pending = clone_pending(store);
  if (auto ok = check_save_invariants(store, fields); !ok) return ok;
  if (auto ok = report_step(store, "commit.staged_synced"); !ok) return ok;
  if (auto ok = report_step(store, "commit.build_placed"); !ok) return ok;
  if (auto ok = save_state(store, fields, pending.files, pending.removals); !ok) return ok;
  if (repaired) log_warn("the launcher settings were not a JSON object; they now hold only {}", quoted_name(key));
  // A failure from here on is returned although the new value is already in the file and in
  // memory.
  if (auto ok = report_step(store, "commit.switched"); !ok) return ok;
  return finish_commit(store);
}

Path art_cache_path(const Path& root, std::string_view art_key) {
  return root / "config" / ("art-" + std::string(art_key));
}

std::optional<RgbaImage> read_cached_art(const Path& root, std::string_view art_key) {
  const Path path = art_cache_path(root, art_key);
  auto art = read_art_file(path);
  if (art) return std::move(*art);
  log_warn("art {}: {}", path_text(path), art.error().text());
  return std::nullopt;
}

void write_game_config(InstallStore* store, const EngineFacts& engine, const RawManifest& manifest, EventSink& sink) {
  if (!store) return set_status(engine, EngineStatus::idle());
  const std::string text = endpoints_conf_text(manifest.endpoints);
  InstallResult written = check_root(*store);
  if (written) written = write_atomic_synced(*store, endpoints_conf_path(store->root()), text);
  // Returning here keeps the stored version from naming a manifest whose endpoints were not
  // written.
  if (!written) return warn_update_failed(engine, UpdateError::from(std::move(written.error())));

  const StateFile& state = store->state();
  // The same rule as in gather_flags: a build without an asset version needs repair, even if the
  // engine's flag is not set.
  const bool needs_repair = engine.needs_repair || (state.current_build && !state.asset_version);
  if (!needs_repair) {
    // A version that can't be saved is only logged; the window is still told of it and the status
    // still becomes Idle.
    if (auto saved =
            set_launcher_setting(*store, kGameVersionSetting, json::Value::of_string(manifest.display_version));
        !saved)
      log_warn("version not saved: {}", saved.error().text());
    sink.post(UiEvent::of_game_version(manifest.display_version));
  }
  set_status(engine, EngineStatus::idle());
}

}  // namespace ov
