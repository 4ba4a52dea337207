// The engine thread: the one owner of the install. It runs a check at its
// start, then handles EngineCommand messages strictly one at a time, watches
// a running game every 2 s, and reports only through the EventSink. Nothing
// here touches the window.
//
// Start-up builds the Engine record, hands it to run_engine on a detached
// thread and waits for the one message on the done channel, which every end
// of the engine sends (after the record, and with it the install store, the
// single-instance guard and any child handle, has been released).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag.h"
#include "base/json.h"
#include "config/build_config.h"
#include "engine/commands.h"
#include "engine/fetch_outcome.h"
#include "engine/state.h"
#include "errors/errors.h"
#include "fetch/fetch.h"
#include "launch/instance.h"
#include "launch/process.h"
#include "launch/selfupdate.h"
#include "launch/watchdog.h"
#include "store/install_store.h"
#include "store/step_hook.h"

namespace ov {

// Present only in a self-update trial run, taken out when the engine starts.
struct TrialContext {
  WatchdogRelease watchdog;  // releasing (or dropping) it stops the trial watchdog
  std::string token;         // the token of the trial's command line
  Path target;               // the real launcher file the trial replaces
  std::shared_ptr<StepHook> hook;
};

// The fixed waits and retry values of the engine; tests shorten them.
struct EngineTiming {
  std::chrono::nanoseconds game_watch = std::chrono::seconds(2);
  // The art download gets this long to stop before an uninstall.
  std::chrono::nanoseconds art_stop_limit = std::chrono::seconds(9);
  std::chrono::nanoseconds art_stop_poll = std::chrono::milliseconds(20);
  std::chrono::nanoseconds panel_wait = kPanelWait;
  ManifestFetchTiming fetch;
  DownloadPolicy download;  // the check's and the repair's download policy
  TrialTiming trial_start;
  EngineTiming();
};

// The environment lookup used to name the menu entry and the picture
// folders; empty reads the process's own environment (tests fill it in).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The record the engine thread owns. Not movable (it holds the published
// state's mutex): start-up builds it on the heap and hands it over.
class Engine {
 public:
  explicit Engine(std::shared_ptr<EventSink> sink);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The channel: the receiver, and one sender used to put commands back
  // after a refused uninstall (and lent to the art thread).
  EngineChannel::Receiver commands;
  EngineChannel::Sender own_sender;

  // The install, or the error opening it last failed with.
  std::optional<InstallStore> store;
  InstallError open_error;

  std::optional<SelfLocation> self;
  std::optional<TrialContext> trial;
  std::optional<InstanceServer> instance;
  BuildConfig config;
  Path data_root;

  std::optional<std::string> art_key;
  PublishedState published;
  std::shared_ptr<EventSink> sink;

  SharedFlag closing = std::make_shared<std::atomic<bool>>(false);
  SharedFlag uninstalling = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PanelLinks> links = std::make_shared<PanelLinks>();
  // The stop flags of the art downloads still running (never joined).
  ArtStops art_stops;

  // Only a game this engine started; one found running is watched by its
  // game-process record alone.
  std::optional<ChildProcess> game;
  std::uint32_t min_build = 0;

  bool close_after_start = false;
  // What the player set while no install was open, by key (the last value
  // counts): stored once the install opens.
  json::Value unsaved_settings = json::Value{json::Object{}};
  // Set once a late opening showed the stored close-after-start: a change the
  // player made while it ran was queued behind it and shown before it, so
  // from then on the engine shows every value it takes.
  bool show_close_after_start = false;
  bool self_update_offered = false;
  bool maintenance = false;
  bool needs_repair = false;
  bool game_running = false;

  EngineTiming timing;
  EnvLookup env_lookup;

  // The publisher and the borrowed view the state operations take.
  StatePublisher& publisher() { return publisher_; }
  EngineFacts facts();
  std::optional<std::string> env(const char* name) const;

 private:
  StatePublisher publisher_;
};

// Whether the loop goes on after a command.
enum class Next { Continue, End };

// The thread's body: returns when the engine ends, after releasing the record
// and sending the done message.
void run_engine(std::unique_ptr<Engine> engine, DoneChannel::Sender done);

// A blocking receive; nothing once every sender is gone.
std::optional<EngineCommand> recv_engine_command(EngineChannel::Receiver& receiver);

// Handles one command of the loop (the thread's own dispatch, exposed so a
// test can drive the engine without a thread).
Next handle_command(Engine& engine, const EngineCommand& command);
// The 2 s watch of a running game.
Next watch_game(Engine& engine);

// Stores one setting; with no install open it is kept for the opening.
void save_setting(Engine& engine, std::string_view key, const json::Value& value);
// True when an install is open, opening it again when needed; a failure is
// published as OpenFailed. An install that opens here (start-up could not
// open it) has its stored settings applied as start-up applies them, and
// shown to the window, except those the player set meanwhile: their values
// are stored instead.
bool ensure_install_open(Engine& engine);

// Whether a Start may go ahead from this published state: "ready" or a
// playable "update-failed" with a build at or above the minimum and no
// maintenance; "no-host" with a build installed whatever those say.
bool start_allowed(const EngineState& shown, std::optional<std::uint32_t> build, std::uint32_t min_build,
                   bool maintenance);

}  // namespace ov
