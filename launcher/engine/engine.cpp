#include "engine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "engine/check_update.h"
#include "engine/repair_run.h"
#include "engine/settings.h"
#include "engine/trial_confirm.h"
#include "launch/launch.h"
#include "launch/uninstall.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"

namespace ov {

EngineTiming::EngineTiming() : download(update_download_policy()) {}

Engine::Engine(std::shared_ptr<EventSink> sink_in) : sink(std::move(sink_in)), publisher_{published, *sink} {}

EngineFacts Engine::facts() {
  return EngineFacts{publisher_, store ? &*store : nullptr, needs_repair, &game_running,
                     min_build,  flag_is_set(closing)};
}

std::optional<std::string> Engine::env(const char* name) const {
  if (env_lookup) return env_lookup(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<EngineCommand> recv_engine_command(EngineChannel::Receiver& receiver) { return receiver.recv(); }

namespace {

// ---- settings and the install -------------------------------------------

InstallStore* open_store(Engine& e) { return e.store ? &*e.store : nullptr; }

bool build_without_assets(const InstallStore* store) {
  return store && store->state().current_build && !store->state().asset_version;
}

}  // namespace

bool ensure_install_open(Engine& e) {
  if (e.store) return true;
  log_warn("the install can't be opened: {}", e.open_error.text());
  auto opened = open_install(e.data_root);
  if (opened) {
    e.store.emplace(std::move(*opened));
    return true;
  }
  republish_state(e.facts(), EngineStatus::open_failed(opened.error()));
  return false;
}

void save_setting(Engine& e, std::string_view key, const json::Value& value) {
  if (key == "close_after_start") {
    const bool* b = std::get_if<bool>(&value.v);
    e.close_after_start = b ? *b : true;
  }
  if (!e.store) return;
  if (auto saved = set_launcher_setting(*e.store, key, value); !saved)
    log_warn("setting {} not saved: {}", key, saved.error().text());
}

namespace {

// ---- Start ----------------------------------------------------------------

bool is_unfinished_update(const LaunchError& error) {
  return error.kind == LaunchError::Kind::Install && error.install &&
         error.install->kind == InstallError::Kind::UpdateUnfinished;
}

ov::expected<ChildProcess, LaunchError> launch_finishing_commit(InstallStore& store) {
  auto launched = launch_game(store);
  if (launched || !is_unfinished_update(launched.error())) return launched;
  if (auto finished = finish_commit(store); !finished) {
    log_warn("the update can't finish: {}", finished.error().text());
    return launched;
  }
  return launch_game(store);
}

Next handle_start(Engine& e) {
  const EngineState shown = e.published.get();
  InstallStore* store = open_store(e);
  const bool needs_repair = e.needs_repair || build_without_assets(store);
  std::optional<std::uint32_t> build = store ? store->state().current_build : std::nullopt;
  if (needs_repair || !store || !start_allowed(shown, build, e.min_build, e.maintenance)) {
    log_warn("start ignored: state {}, maintenance {}", shown.name(), e.maintenance);
    return Next::Continue;
  }
  auto launched = launch_finishing_commit(*store);
  if (!launched) {
    const LaunchError& error = launched.error();
    log_warn("start refused: {}", error.text());
    if (error.kind == LaunchError::Kind::AlreadyRunning) e.game_running = true;
    republish_state(e.facts(), EngineStatus::launch_failed(error));
    return Next::Continue;
  }
  log_info("game started, process {}", launched->pid());
  if (e.close_after_start) {
    e.sink->post(UiEvent::of(UiEvent::Kind::Quit));
    return Next::End;  // the dropped handle is reaped by its own reaper; the game keeps running
  }
  e.game = std::move(*launched);
  set_status(e.facts(), EngineStatus::idle());
  return Next::Continue;
}

// ---- Uninstall ------------------------------------------------------------

// The art downloads get a bounded time to notice their stop flag; the
// uninstall goes on either way.
void stop_art_download(Engine& e) {
  e.art_stops.stop_all();
  const auto first = std::chrono::steady_clock::now();
  while (e.art_stops.running() != 0) {
    if (std::chrono::steady_clock::now() - first >= e.timing.art_stop_limit) {
      log_warn("the art download didn't stop");
      return;
    }
    std::this_thread::sleep_for(e.timing.art_stop_poll);
  }
}

UninstallOptions uninstall_options(Engine& e, bool keep_user_files) {
  UninstallOptions options;
  options.menu_entry = menu_entry_file_path([&e](const char* n) { return e.env(n); });
  options.screenshot_folders = picture_folders([&e](const char* n) { return e.env(n); });
  options.launcher = e.self;
  options.keep_user_files = keep_user_files;
  return options;
}

// Component-wise: "/a/bc" does not lie under "/a/b".
bool lies_under(const Path& path, const Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) return true;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

UninstallOutcome outcome_of(const UninstallReport& report, const Path& data_root) {
  if (!report.failed.empty())
    return UninstallOutcome::not_all_removed(report.failed.size(), path_text(report.failed.front().first));
  if (!report.other_launcher_files.empty()) {
    const Path& first = report.other_launcher_files.front();
    return UninstallOutcome::left_behind(path_text(first.has_parent_path() ? first.parent_path() : first));
  }
  for (const Path& kept : report.kept)
    if (!lies_under(kept, data_root)) return UninstallOutcome::kept(path_text(kept));
  if (!report.kept.empty()) return UninstallOutcome::kept(path_text(data_root));
  return UninstallOutcome::clean();
}

void log_uninstall_report(const UninstallReport& report) {
  log_info("uninstalled: {} removed, launcher file removed: {}, folder removed: {}", report.removed.size(),
           report.launcher_removed, report.folder_removed);
  for (const Path& p : report.kept) log_info("kept {}", path_text(p));
  for (const Path& p : report.other_launcher_files) log_warn("left behind {}", path_text(p));
  for (const auto& [p, error] : report.failed) log_warn("could not remove {}: {}", path_text(p), error.text());
}

// Commands that waited behind a refused uninstall go back in order; a Start
// among them is dropped so the game does not start unasked.
void hand_back_waiting_commands(Engine& e) {
  for (EngineCommand& c : e.commands.drain()) {
    if (c.kind == EngineCommand::Kind::Start) continue;
    e.own_sender.try_send(std::move(c));
  }
}

Next handle_uninstall(Engine& e, bool keep_user_files) {
  republish_state(e.facts(), EngineStatus::uninstalling());
  stop_art_download(e);
  UninstallOptions options = uninstall_options(e, keep_user_files);
  const Path lock_folder = e.instance ? e.instance->data_root() : Path{};
  auto done = uninstall(lock_folder, e.data_root, std::move(options));
  if (!done) {
    e.uninstalling->exchange(false);
    hand_back_waiting_commands(e);
    log_warn("uninstall refused: {}", done.error().text());
    e.game_running = done.error().kind == UninstallError::Kind::GameRunning;
    republish_state(e.facts(), EngineStatus::uninstall_failed(done.error(), e.min_build));
    return Next::Continue;
  }
  log_uninstall_report(*done);
  publish_state(e.publisher(), EngineState::uninstalled(outcome_of(*done, e.data_root)));
  return Next::End;
}

// ---- Art ------------------------------------------------------------------

void switch_art(Engine& e, const std::string& key) {
  if (!e.store) return;
  std::optional<std::string> earlier = std::exchange(e.art_key, key);
  if (earlier && *earlier != key) (void)remove_file_if_present(art_cache_path(e.store->root(), *earlier));
  if (auto saved = set_launcher_setting(*e.store, "art", json::Value{key}); !saved)
    log_warn("art not saved: {}", saved.error().text());
}

Next ended_if(bool end) { return end ? Next::End : Next::Continue; }

}  // namespace

bool start_allowed(const EngineState& shown, std::optional<std::uint32_t> build, std::uint32_t min_build,
                   bool maintenance) {
  const bool playable = build && *build >= min_build && !maintenance;
  switch (shown.kind) {
    case EngineState::Kind::Ready:
      return playable;
    case EngineState::Kind::UpdateFailed:
      return shown.build == BuildState::Playable && playable;
    case EngineState::Kind::NoHost:
      return shown.installed;
    default:
      return false;
  }
}

Next handle_command(Engine& e, const EngineCommand& c) {
  switch (c.kind) {
    case EngineCommand::Kind::Retry:
      return ended_if(check_and_update(e));
    case EngineCommand::Kind::Start:
      return handle_start(e);
    case EngineCommand::Kind::Repair:
      run_repair(e);
      return Next::Continue;
    case EngineCommand::Kind::Uninstall:
      return handle_uninstall(e, c.keep_user_files);
    case EngineCommand::Kind::Setting:
      save_setting(e, c.key, c.value);
      return Next::Continue;
    case EngineCommand::Kind::ArtReady:
      switch_art(e, c.art_key);
      return Next::Continue;
    case EngineCommand::Kind::FirstFrame:
      return Next::Continue;
    case EngineCommand::Kind::Close:
      return Next::End;
  }
  return Next::Continue;
}

Next watch_game(Engine& e) {
  if (e.game) {
    auto ended = e.game->try_wait();
    if (!ended || *ended) e.game.reset();
  }
  if (e.store && game_is_running(e.store->root())) return Next::Continue;
  log_info("the game ended");
  e.game_running = false;
  return ended_if(check_and_update(e));
}

namespace {

// The next command, or none when the channel closed; a running game turns the
// wait into the 2 s watch.
Next loop(Engine& e) {
  for (;;) {
    std::optional<EngineCommand> command;
    if (e.game_running) {
      auto got = e.commands.recv_for(e.timing.game_watch);
      if (std::holds_alternative<TimedOut>(got)) {
        if (watch_game(e) == Next::End) return Next::End;
        continue;
      }
      if (std::holds_alternative<Closed>(got)) return Next::End;
      command = std::move(std::get<EngineCommand>(got));
    } else {
      command = recv_engine_command(e.commands);
      if (!command) return Next::End;
    }
    if (handle_command(e, *command) == Next::End) return Next::End;
  }
}

void run_until_end(Engine& e) {
  if (std::optional<TrialContext> trial = std::exchange(e.trial, std::nullopt)) {
    if (confirm_trial_run(e, std::move(*trial)) == Next::End) return;
  }
  if (check_and_update(e)) return;
  loop(e);
}

}  // namespace

void run_engine(std::unique_ptr<Engine> engine, DoneChannel::Sender done) {
  run_until_end(*engine);
  // Everything the record holds goes first: the store, the lock and socket,
  // the art handle (never joined) and the game's handle (the game keeps
  // running, its reaper waits for it).
  engine.reset();
  done.send(WorkerDone{});
  done.reset();
}

// ---- the uninstall's folders ------------------------------------------------

namespace {

std::optional<Path> absolute_var(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return Path(*v);
}

std::string trim_blanks(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return std::string(s.substr(b, last - b + 1));
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The first "XDG_PICTURES_DIR=" line's value, its quotes removed.
std::optional<std::string> user_dirs_value(const Path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  std::string_view rest = *text;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = trim_blanks(line);
    if (trimmed.starts_with(kKey)) {
      std::string value = trimmed.substr(kKey.size());
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      return value;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

std::optional<Path> user_dirs_pictures(const EnvLookup& env, const std::optional<Path>& home) {
  std::optional<Path> config = absolute_var(env, "XDG_CONFIG_HOME");
  if (!config && home) config = *home / ".config";
  if (!config) return std::nullopt;
  std::optional<std::string> value = user_dirs_value(*config / "user-dirs.dirs");
  if (!value) return std::nullopt;
  if (home && is_valid_utf8(home->native())) {
    replace_all(*value, "$HOME", home->native());
    if (without_trailing_slashes(*value) == without_trailing_slashes(home->native())) return std::nullopt;
  }
  if (value->empty() || (*value)[0] != '/') return std::nullopt;
  return Path(*value);
}

}  // namespace

std::optional<Path> menu_entry_file_path(const EnvLookup& env) {
  std::optional<Path> data_home = absolute_var(env, "XDG_DATA_HOME");
  if (!data_home) {
    if (std::optional<Path> home = absolute_var(env, "HOME")) data_home = *home / ".local" / "share";
  }
  if (!data_home) return std::nullopt;
  return *data_home / "applications" / fmt::format("{}.desktop", "ovclient");
}

std::vector<Path> picture_folders(const EnvLookup& env) {
  const std::optional<Path> home = absolute_var(env, "HOME");
  std::vector<std::optional<Path>> candidates{absolute_var(env, "XDG_PICTURES_DIR"), user_dirs_pictures(env, home)};
  if (home) candidates.push_back(*home / "Pictures");
  std::vector<Path> out;
  for (const auto& c : candidates) {
    if (!c) continue;
    Path folder = *c / "Orvalis";
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace ov
