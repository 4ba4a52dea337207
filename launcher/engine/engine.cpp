/*
 * Runs the engine's life on one record: an optional trial confirmation, a first check, then
 * commands taken one at a time until a handler returns End or the channel closes. While
 * game_running is set, the wait for a command has a time limit, and a timeout looks at the game
 * instead; once the game is gone, the check runs again. Handlers report by publishing a state or
 * posting an event, and Start is judged against the state published last. The install may be
 * missing throughout, so code that needs it tests the store first or opens it through
 * ensure_install_open.
 */
#include "engine/engine.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "base/log.h"
#include "engine/check_update.h"
#include "engine/repair_run.h"
#include "engine/settings.h"
#include "engine/trial_confirm.h"
#include "engine/uninstall_run.h"
#include "launch/launch.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {

EngineTiming::EngineTiming() : download(update_download_policy()) {}

// The publisher is built from published and sink, which are declared before it and so already
// exist; sink_in has been moved from by then.
Engine::Engine(std::shared_ptr<EventSink> sink_in) : sink(std::move(sink_in)), publisher_{published, *sink} {}

EngineFacts Engine::facts() {
  // The store pointer and the game flag's address point into the record, so the result must not
  // outlive it. The closing flag is read at this call, which is why callers ask for new facts at
  // each publish.
  return EngineFacts{.publisher = publisher_,
                     .store = store ? &*store : nullptr,
                     .needs_repair = needs_repair,
                     .game_running = &game_running,
                     .min_build = min_build,
                     .closing = flag_is_set(closing)};
}

std::optional<std::string> Engine::env(const char* name) const {
  // A lookup that is set has the last word: a name it doesn't know is not searched for in the
  // process's environment.
  if (env_lookup) return env_lookup(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<EngineCommand> recv_engine_command(EngineChannel::Receiver& receiver) { return receiver.recv(); }

namespace {

// ---- settings and the install -------------------------------------------

InstallStore* open_store(Engine& e) { return e.store ? &*e.store : nullptr; }

// An install with a build but no asset version counts as needing repair, and handle_start refuses
// it; with no store or no build the answer is false.
bool build_without_assets(const InstallStore* store) {
  return store && store->state().current_build && !store->state().asset_version;
}

void store_setting(InstallStore& store, std::string_view key, const json::Value& value) {
  if (auto saved = set_launcher_setting(store, key, value); !saved)
    log_warn("setting {} not saved: {}", key, saved.error().text());
}

// Start-up could not open the install, so it took the settings from an empty
// set: what it would have taken from the stored ones is taken now. A setting
// the player changed before the opening is already obeyed and shown, and its
// value wins over the stored one; one changed while the opening ran comes
// after it and is shown again when taken (`show_close_after_start`). The
// stored language stays unused until the next start: nothing tells a running
// window to change its language.
void adopt_stored_settings(Engine& e) {
  // Read before the unsaved values are written at the end, so this holds what the store had when
  // it opened.
  const LauncherSettings saved = read_launcher_settings(e.store->state().launcher_settings);
  if (!setting(e.unsaved_settings, kCloseAfterStartSetting)) {
    e.close_after_start = saved.close_after_start;
    e.sink->post(UiEvent::of_flag(UiEvent::Kind::CloseAfterStart, saved.close_after_start));
    e.show_close_after_start = true;
  }
  if (saved.game_version) e.sink->post(UiEvent::of_game_version(saved.game_version));
  e.art_key = saved.art;
  if (saved.art)
    if (auto art = read_cached_art(e.store->root(), *saved.art)) e.sink->post(UiEvent::of_art(std::move(*art)));
  // Emptying the record's set as it is taken leaves nothing to be stored a second time.
  const json::Value unsaved = std::exchange(e.unsaved_settings, json::Value{json::Object{}});
  for (const auto& [key, value] : std::get<json::Object>(unsaved.v)) store_setting(*e.store, key, value);
}

}  // namespace

bool ensure_install_open(Engine& e) {
  if (e.store) return true;
  log_warn("the install can't be opened: {}", e.open_error.text());
  auto opened = open_install(e.data_root);
  if (opened) {
    e.store.emplace(std::move(*opened));
    adopt_stored_settings(e);
    return true;
  }
  republish_state(e.facts(), EngineStatus::open_failed(opened.error()));
  return false;
}

void save_setting(Engine& e, std::string_view key, const json::Value& value) {
  if (key == kCloseAfterStartSetting) {
    const bool* b = std::get_if<bool>(&value.v);
    // A value that is not a boolean counts as true.
    e.close_after_start = b ? *b : true;
    if (e.show_close_after_start) e.sink->post(UiEvent::of_flag(UiEvent::Kind::CloseAfterStart, e.close_after_start));
  }
  if (!e.store) return set_setting(e.unsaved_settings, key, value);
  store_setting(*e.store, key, value);
}

namespace {

// ---- Start ----------------------------------------------------------------

bool is_unfinished_update(const LaunchError& error) {
  return error.kind == LaunchError::Kind::Install && error.install &&
         error.install->kind == InstallError::Kind::UpdateUnfinished;
}

ov::expected<ChildProcess, LaunchError> launch_finishing_commit(InstallStore& store) {
  auto launched = launch_game(store);
  // Only an unfinished update is worth a second try. The commit is finished and the game launched
  // once more, and that second result stands whatever it is; if finishing fails, the caller gets
  // the first refusal.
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
    // Set before publishing, since the facts carry this flag. It also moves the loop to the timed
    // watch, although there is no child handle for a game found running.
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

// ---- Art ------------------------------------------------------------------

void switch_art(Engine& e, const std::string& key) {
  if (!e.store) return;
  // The new key is in place before the old file goes. Going from key "a" to "b" removes the cached
  // file of "a"; getting "a" again removes nothing, as that file is still in use.
  std::optional<std::string> earlier = std::exchange(e.art_key, key);
  if (earlier && *earlier != key) (void)remove_file_if_present(art_cache_path(e.store->root(), *earlier));
  if (auto saved = set_launcher_setting(*e.store, "art", json::Value{key}); !saved)
    log_warn("art not saved: {}", saved.error().text());
}

Next ended_if(bool end) { return end ? Next::End : Next::Continue; }

}  // namespace

bool start_allowed(const EngineState& shown, std::optional<std::uint32_t> build, std::uint32_t min_build,
                   bool maintenance) {
  // With a minimum of 12, build 12 is playable and build 11 is not; an absent build fails before
  // the comparison.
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
      // A true result from the check means that the engine has to end.
      return ended_if(check_and_update(e));
    case EngineCommand::Kind::Start:
      return handle_start(e);
    case EngineCommand::Kind::Repair:
      run_repair(e);
      return Next::Continue;
    case EngineCommand::Kind::Uninstall:
      return run_uninstall(e, c.keep_user_files);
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
    // A failed poll drops the handle just as an exit does; a game still running keeps it for the
    // next look.
    if (!ended || *ended) e.game.reset();
  }
  // This call decides whether the game goes on, not the handle above, so a game started elsewhere
  // is watched the same way. Without a store the watch ends at once.
  if (e.store && game_is_running(e.store->root())) return Next::Continue;
  log_info("the game ended");
  // Cleared before the check, so that the check sees no running game and the loop returns to its
  // untimed wait.
  e.game_running = false;
  return ended_if(check_and_update(e));
}

namespace {

// The next command, or none when the channel closed; a running game turns the
// wait into the 2 s watch.
Next loop(Engine& e) {
  for (;;) {
    std::optional<EngineCommand> command;
    // Looked at again each round because handlers change it.
    if (e.game_running) {
      // The limit starts anew each round: if a command arrives after 1.5 s, the next look at the
      // game comes 2 s after that command was handled, not 0.5 s.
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
  // Taken out of the record so that the confirmation owns the context and its watchdog release. It
  // runs before the first check, and an End from it skips both the check and the loop.
  if (std::optional<TrialContext> trial = std::exchange(e.trial, std::nullopt)) {
    if (confirm_trial_run(e, std::move(*trial)) == Next::End) return;
  }
  if (check_and_update(e)) return;
  loop(e);
}

}  // namespace

void run_engine(std::unique_ptr<Engine> engine, DoneChannel::Sender done) {
  // Every return in there leads back here, so the release and the done message below follow
  // whichever way the engine ended.
  run_until_end(*engine);
  // Everything the record holds goes first: the store, the lock and socket,
  // the art handle (never joined) and the game's handle (the game keeps
  // running, its reaper waits for it).
  engine.reset();
  done.send(WorkerDone{});
  done.reset();
}

}  // namespace ov
