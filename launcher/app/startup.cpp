#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "art/decode.h"
#include "base/log.h"
#include "base/posix_io.h"
#include "base/text.h"
#include "config/build_config.h"
#include "desktop/menu_entry.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "launch/instance.h"
#include "launch/launch.h"
#include "launch/selfupdate.h"
#include "launch/watchdog.h"
#include "skin/locale_language.h"
#include "skin/skin.h"
#include "store/install_store.h"
#include "store/step_hook.h"
#include "text/text_table.h"
#include "ui/model.h"
#include "window/fallback_dialog.h"
#include "window/first_paint.h"
#include "window/presenter.h"
#include "window/shell.h"
#include "window/window_app.h"

namespace ov {

namespace {

using namespace std::chrono_literals;

bool absolute_text(const std::optional<std::string>& value) { return value && !value->empty() && (*value)[0] == '/'; }

// A failure that ends the run: shown in the dialog, returned for `main`.
ov::unexpected<RunFailure> fatal(std::string text, const std::string& dialog) {
  show_fallback_error(dialog);
  return ov::unexpected(RunFailure{std::move(text)});
}
ov::unexpected<RunFailure> fatal(std::string text) {
  const std::string dialog = text;
  return fatal(std::move(text), dialog);
}

// In a trial run the line is written and the watchdog let go before the
// dialog: a player may leave the dialog open past the trial's limit, and the
// watchdog would then end the process with status 70 and no word of why.
// Without a watchdog, the run no longer holds it (the engine lets it go as
// it ends) and only the line goes first.
ov::unexpected<RunFailure> trial_fatal(std::string text, const std::string& dialog, WatchdogRelease* watchdog) {
  eprint_line(text);
  if (watchdog != nullptr) watchdog->release();
  show_fallback_error(dialog);
  return ov::unexpected(RunFailure{std::move(text), true});
}
ov::unexpected<RunFailure> trial_fatal(std::string text, WatchdogRelease& watchdog) {
  const std::string dialog = text;
  return trial_fatal(std::move(text), dialog, &watchdog);
}

std::string lock_error(const IoError& error) { return "can't lock the install folder: " + error.text(); }

std::string trial_error(const IoError& error) { return SelfUpdateError::failed(error).text(); }

bool same_file(int fd, const Path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// One come-forward try: whether the byte was sent, or whether another try
// may still help (the socket missing, or nobody accepting on it).
enum class TryOutcome { Told, TryAgain, GiveUp };

TryOutcome try_come_forward(const Path& socket_path, std::string_view activation_token) {
  if (!check_socket_path_len(socket_path)) return TryOutcome::GiveUp;
  auto sent = send_come_forward(socket_path, activation_token);
  if (sent) return TryOutcome::Told;
  const int code = sent.error().code;
  return code == ENOENT || code == ECONNREFUSED ? TryOutcome::TryAgain : TryOutcome::GiveUp;
}

// The running launcher gets this one's activation token: on Wayland only
// a token from the desktop lets it raise its window.
bool tell_running_launcher(const Path& data_root, std::string_view activation_token) {
  const Path socket_path = data_root / "launcher.sock";
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    switch (try_come_forward(socket_path, activation_token)) {
      case TryOutcome::Told:
        return true;
      case TryOutcome::GiveUp:
        return false;
      case TryOutcome::TryAgain:
        break;
    }
  }
  return false;
}

struct Instance {
  std::optional<InstanceServer> server;  // none: another launcher runs; leave
  bool took_over = false;
};

// The lock is held elsewhere: ask that launcher to come forward, then give it
// a second to end, and take over only the very file this run locked.
ov::expected<Instance, RunFailure> wait_for_other(const Path& data_root, LockFile lock,
                                                  std::string_view activation_token) {
  const bool told = tell_running_launcher(data_root, activation_token);
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < 1s) {
    std::this_thread::sleep_for(50ms);
    auto got = lock.try_lock();
    if (!got) return fatal(lock_error(got.error()));
    if (!*got) continue;
    if (!same_file(lock.fd.get(), data_root / "launcher.lock")) break;
    return Instance{start_instance_server(data_root, std::move(lock)), true};
  }
  eprint_line(fmt::format("already running, told it to come forward: {}", told));
  return Instance{};
}

ov::expected<Instance, RunFailure> single_instance(const Path& data_root, std::string_view activation_token) {
  auto lock = open_lock_file(data_root);
  if (!lock) return fatal(lock_error(lock.error()));
  auto got = lock->try_lock();
  if (!got) return fatal(lock_error(got.error()));
  if (!*got) return wait_for_other(data_root, std::move(*lock), activation_token);
  return Instance{start_instance_server(data_root, std::move(*lock)), false};
}

struct TrialStart {
  InstanceServer server;
  WatchdogRelease watchdog;
  std::shared_ptr<StepHook> hook;
};

// Tester builds let the tests see the watchdog end a trial without waiting a
// whole minute; a shipped build has no way to change the limit.
std::chrono::steady_clock::duration trial_limit() {
  if (!tester_build()) return kTrialLimit;
  const std::optional<std::string> text = process_env("OV_TEST_TRIAL_LIMIT_MS");
  if (!text || text->size() > 9 || text->starts_with('+')) return kTrialLimit;
  const auto ms = parse_decimal(*text, DecimalForm::Lenient);
  return ms ? std::chrono::milliseconds(*ms) : kTrialLimit;
}

void write_ready_marker(const Path& target) {
  const Path marker = Path(target.native() + ".trial-ready");
  (void)open_fd(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

ov::expected<TrialStart, RunFailure> trial_instance(const Path& data_root, const TrialHandOff& trial) {
  WatchdogRelease watchdog = start_exit_watchdog(trial_limit());
  const Path target(trial.target);
  write_ready_marker(target);
  auto hook = std::make_shared<NoFaultHook>();
  if (auto r = hook->step("selfupdate.trial_started"); !r) return trial_fatal(trial_error(r.error()), watchdog);
  auto lock = open_lock_file(data_root);
  if (!lock) return trial_fatal(trial_error(lock.error()), watchdog);
  if (auto r = lock->lock(); !r) return trial_fatal(trial_error(r.error()), watchdog);
  std::optional<InstanceServer> server = start_instance_server(data_root, std::move(*lock));
  // The guard goes before the dialog, as it would on the way out.
  auto refuse = [&](std::string text) {
    server.reset();
    return trial_fatal(std::move(text), watchdog);
  };
  if (auto r = hook->step("selfupdate.trial_locked"); !r) return refuse(trial_error(r.error()));
  const selfupdate::State record = read_update_state(target);
  if (!record.trial || record.trial->token != trial.token) {
    return refuse(SelfUpdateError::of(SelfUpdateError::Kind::NothingWaiting).text());
  }
  return TrialStart{std::move(*server), std::move(watchdog), std::move(hook)};
}

void open_log(const Path& data_root, bool took_over, const InstanceServer& server) {
  if (auto r = open_log_file(data_root / "logs"); !r) eprint_line("no log file: " + r.error().text());
  log_info("launcher 0.1.0 starting in {}", path_text(data_root));
  if (took_over) log_warn("took over from a launcher that had just ended");
  if (server.setup_error()) log_warn("no focus signal: {}", *server.setup_error());
}

// The launcher's own file, an interrupted self-update settled, and the menu
// entry; a trial run proves `target` and skips all of this.
std::optional<SelfLocation> settle_own_file(const Path& data_root) {
  auto self = locate_self();
  if (!self) {
    log_warn("running without self-update: {}", self.error().text());
    return std::nullopt;
  }
  auto recovered = recover_self_update(self->path);
  if (recovered) {
    log_info("self-update: {}", recovered->text());
  } else {
    log_warn("self-update recovery failed: {}", recovered.error().text());
  }
  if (self->is_appimage()) write_menu_entry(data_root, self->path);
  return *self;
}

void record_launcher_path(InstallStore& store, const std::optional<TrialHandOff>& trial) {
  Path path;
  if (trial) {
    path = Path(trial->target);
  } else {
    auto found = launcher_file_path();
    if (!found) {
      log_warn("launcher-path not written: {}", found.error().text());
      return;
    }
    path = *found;
  }
  if (auto r = write_launcher_path(store, path); !r) log_warn("launcher-path not written: {}", r.error().text());
}

UiModel first_model(Language language, const LauncherSettings& saved) {
  UiModel model = new_ui_model(language);
  update_model(model, UiEvent::of_flag(UiEvent::Kind::CloseAfterStart, saved.close_after_start));
  update_model(model, UiEvent::of_game_version(saved.game_version));
  return model;
}

// Once the log is open, the reason a run ends goes there too: the log is
// what a player sends when asking for help. Before the dialog, which may
// stay up until the player kills the launcher.
void log_ending(std::string_view text) { log_warn("ending on an error: {}", text); }

struct Opened {
  std::optional<InstallStore> store;
  InstallError error;
};

Opened open_the_install(const Path& data_root) {
  auto store = open_install(data_root);
  if (!store) {
    log_warn("the install can't be opened: {}", store.error().text());
    return Opened{std::nullopt, store.error()};
  }
  if (store->recovery()) log_warn("the install was recovered: {}", store->recovery()->text());
  return Opened{std::move(*store), {}};
}

}  // namespace

std::optional<std::string> take_activation_token() {
  std::optional<std::string> token = process_env("XDG_ACTIVATION_TOKEN");
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  if (token && token->empty()) return std::nullopt;
  return token;
}

void relay_come_forward(EventLoopProxy proxy, ComeForwardReceiver receiver) {
  while (auto request = receiver.recv()) {
    log_info("asked to come forward");
    post_ui_event(proxy, UiEvent::of_come_forward(std::move(request->activation_token).value_or("")));
  }
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool shut_down_workers(RunningWorkers& workers, const ShutdownTiming& timing) {
  // The worker's outcome is not looked at: Close goes to the engine anyway.
  (void)workers.worker_done.recv_for(timing.worker);
  workers.closing->store(true);
  workers.engine.send(EngineCommand::of(EngineCommand::Kind::Close));
  const bool uninstall_running = workers.uninstalling->load();
  const auto limit = uninstall_running ? timing.engine_uninstalling : timing.engine;
  if (std::holds_alternative<WorkerDone>(workers.engine_done.recv_for(limit))) return true;
  log_warn("stopped with work still running");
  return false;
}

std::optional<Path> data_root_from_env(const EnvGetter& env) {
  const auto xdg = env("XDG_DATA_HOME");
  if (absolute_text(xdg)) return Path(*xdg) / "ovclient";
  const auto home = env("HOME");
  if (absolute_text(home)) return Path(*home) / ".local" / "share" / "ovclient";
  return std::nullopt;
}

ov::expected<void, RunFailure> run_launcher(const CliOptions& options, const std::optional<TrialHandOff>& trial,
                                            const ShutdownTiming& timing) {
  const std::optional<std::string> activation_token = take_activation_token();
  auto config = load_build_config();
  if (!config) return fatal(config.error().text());
  const auto found_root = data_root_from_env(process_env);
  if (!found_root) return fatal(InstallError::no_home().text());
  const Path data_root = *found_root;

  std::optional<InstanceServer> server;
  std::optional<TrialContext> trial_context;
  bool took_over = false;
  if (trial) {
    auto started = trial_instance(data_root, *trial);
    if (!started) return ov::unexpected(started.error());
    server.emplace(std::move(started->server));
    trial_context = TrialContext{std::move(started->watchdog), trial->token, Path(trial->target), started->hook};
  } else {
    auto instance = single_instance(data_root, activation_token.value_or(""));
    if (!instance) return ov::unexpected(instance.error());
    if (!instance->server) return {};
    server.emplace(std::move(*instance->server));
    took_over = instance->took_over;
  }

  open_log(data_root, took_over, *server);
  std::optional<SelfLocation> self;
  if (trial) {
    self = SelfLocation{SelfLocation::Kind::AppImage, Path(trial->target)};
  } else {
    self = settle_own_file(data_root);
  }
  Opened opened = open_the_install(data_root);
  if (opened.store) record_launcher_path(*opened.store, trial);
  const LauncherSettings saved =
      opened.store ? read_launcher_settings(opened.store->state().launcher_settings) : LauncherSettings{};
  const Language language = window_language(options.lang, saved.language);

  // The art and the first frame are made while SDL connects to the display;
  // a run that goes no further waits for them as it leaves.
  std::optional<Path> art_root;
  if (opened.store && saved.art) art_root = opened.store->root();
  FirstPaint first_paint = FirstPaint::start(
      first_model(language, saved),
      [art_root, art_key = saved.art] {
        std::optional<RgbaImage> cached_art;
        if (art_root) cached_art = read_cached_art(*art_root, *art_key);
        return cached_art ? load_skin(std::move(*cached_art)) : load_default_skin();
      },
      kLauncherWindowSize);

  auto shell = create_sdl_shell();
  if (!shell) {
    std::string error = WindowError::event_loop(shell.error()).text();
    log_ending(error);
    if (trial_context) return trial_fatal(std::move(error), trial_context->watchdog);
    return fatal(std::move(error));
  }
  const EventLoopProxy proxy = (*shell)->proxy();
  // SDL activates a new window on Wayland with the token it finds in the
  // environment; taken out of it, the token reaches the window this way,
  // handled once the window exists.
  if (activation_token) post_ui_event(proxy, UiEvent::of_come_forward(*activation_token));
  if (auto receiver = server->take_receiver()) std::thread(relay_come_forward, proxy, std::move(*receiver)).detach();

  auto [command_sender, command_receiver] = CommandChannel::make();
  auto sink = std::make_shared<ProxyEventSink>([proxy](UiEvent&& e) { return post_ui_event(proxy, std::move(e)); });
  SharedFlag closing = std::make_shared<std::atomic<bool>>(false);
  SharedFlag uninstalling = std::make_shared<std::atomic<bool>>(false);
  auto links = std::make_shared<PanelLinks>();
  auto [engine_sender, engine_receiver] = EngineChannel::make();
  auto [engine_done_sender, engine_done] = DoneChannel::make();
  auto [worker_done_sender, worker_done] = DoneChannel::make();

  CommandWorker worker{.engine = engine_sender,
                       .data_root = data_root,
                       .closing = closing,
                       .links = links,
                       .uninstalling = uninstalling,
                       .commands = std::move(command_receiver),
                       .done = std::move(worker_done_sender),
                       .environment = std::nullopt};
  std::thread(run_command_worker, std::move(worker)).detach();

  auto engine = std::make_unique<Engine>(sink);
  engine->commands = std::move(engine_receiver);
  engine->own_sender = engine_sender;
  engine->store = std::move(opened.store);
  engine->open_error = opened.error;
  engine->self = self;
  engine->trial = std::move(trial_context);
  engine->instance = std::move(server);
  engine->config = *config;
  engine->data_root = data_root;
  engine->art_key = saved.art;
  engine->close_after_start = saved.close_after_start;
  engine->closing = closing;
  engine->uninstalling = uninstalling;
  engine->links = links;
  std::thread(run_engine, std::move(engine), std::move(engine_done_sender)).detach();

  RunOptions run_options;
  if (options.exit_after_ms) run_options.run_limit = RunLimit(*options.exit_after_ms);
  run_options.fail_surface = options.fail_surface;
  auto ran = run_window(std::move(*shell), std::move(first_paint), std::move(command_sender), run_options);

  RunningWorkers workers{.worker_done = std::move(worker_done),
                         .engine_done = std::move(engine_done),
                         .engine = std::move(engine_sender),
                         .closing = std::move(closing),
                         .uninstalling = std::move(uninstalling)};
  (void)shut_down_workers(workers, timing);
  if (ran) return {};
  std::string error = ran.error().text();
  log_ending(error);
  const std::string dialog = fmt::format("{}\n\n{}", ui_text(TextKey::WindowCouldNotOpen, language), error);
  if (!trial) return fatal(std::move(error), dialog);
  return trial_fatal(std::move(error), dialog, nullptr);
}

}  // namespace ov
