// The launcher's shown state and how the engine derives it.
//
// The engine never builds a shown state by hand: it sets an EngineStatus and
// derive_state() turns it, with four facts of the open install (StateFlags),
// into the EngineState the window words by. publish_state() logs a change,
// keeps a copy for the engine's own Start check and posts it to the window.
// Progress reports of long downloads pass through ProgressThrottle, which
// may be called from any download thread and publishes a report it held
// back from a timer thread of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"
#include "net/download.h"
#include "store/install_store.h"

namespace ov {

class EventSink;

// Why an update, start or uninstall failed; the window words by it.
enum class FailureKind : std::uint8_t { Network, DiskFull, Corrupt, NotFinished, StartFailed, UninstallFailed, Other };
// The variant name, as the log writes it.
std::string_view debug_name(FailureKind kind);

// What the install holds compared with the release.
enum class BuildState : std::uint8_t {
  None,          // no build installed
  BelowMinimum,  // older than the release's minimum build
  Playable,
  Unfinished,  // the last update's pending files are not all in place
};
std::string_view debug_name(BuildState state);

// The detail of the three progress states.
struct Progress {
  std::optional<std::uint64_t> rate;  // bytes per second; absent when the reporter gave 0
  std::optional<std::uint64_t> eta;   // seconds left; absent when it cannot be estimated
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // 0 first install, 1 update, anything else repair (the engine uses 2).
  // The kind alone chooses between installing, updating and repairing.
  std::uint8_t kind = 0;
  bool operator==(const Progress&) const = default;
};

inline constexpr std::uint8_t kInstallProgress = 0;
inline constexpr std::uint8_t kUpdateProgress = 1;
inline constexpr std::uint8_t kRepairProgress = 2;

// The one-line summary of a finished uninstall.
struct UninstallOutcome {
  enum class Kind : std::uint8_t {
    Clean,
    Kept,           // text: a folder whose files were kept
    LeftBehind,     // text: a folder in which older launcher files stayed
    NotAllRemoved,  // count entries failed; text: the first of them
  };
  Kind kind = Kind::Clean;
  std::string text;
  std::uint64_t count = 0;

  static UninstallOutcome clean() { return {}; }
  static UninstallOutcome kept(std::string folder) { return {Kind::Kept, std::move(folder), 0}; }
  static UninstallOutcome left_behind(std::string folder) { return {Kind::LeftBehind, std::move(folder), 0}; }
  static UninstallOutcome not_all_removed(std::uint64_t count, std::string first) {
    return {Kind::NotAllRemoved, std::move(first), count};
  }

  // `Clean`, `Kept("/x")`, `NotAllRemoved { count: 2, first: "/x/a" }`.
  std::string debug_text() const;
  bool operator==(const UninstallOutcome&) const = default;
};

// The published state: exactly one of eleven, each with at most one detail.
// Fields that do not belong to the kind keep their defaults, so whole states
// compare with ==.
struct EngineState {
  // The ordinals are fixed (0 to 10).
  enum class Kind : std::uint8_t {
    Checking = 0,
    Installing = 1,
    Updating = 2,
    Repairing = 3,
    Ready = 4,
    UpdateFailed = 5,
    NoHost = 6,
    NeedsRepair = 7,
    GameRunning = 8,
    Uninstalling = 9,
    Uninstalled = 10,
  };
  Kind kind = Kind::Checking;
  Progress progress;                         // Installing, Updating, Repairing
  FailureKind failure = FailureKind::Other;  // UpdateFailed
  BuildState build = BuildState::None;       // UpdateFailed
  bool installed = false;                    // NoHost: a build is installed
  bool known = false;                        // GameRunning: false when the launcher cannot tell for sure
  UninstallOutcome outcome;                  // Uninstalled

  static EngineState of(Kind kind) {
    EngineState s;
    s.kind = kind;
    return s;
  }
  static EngineState checking() { return of(Kind::Checking); }
  static EngineState ready() { return of(Kind::Ready); }
  static EngineState needs_repair() { return of(Kind::NeedsRepair); }
  static EngineState uninstalling() { return of(Kind::Uninstalling); }
  // Installing, updating or repairing, by the progress kind.
  static EngineState with_progress(const Progress& p);
  static EngineState update_failed(FailureKind failure, BuildState build) {
    EngineState s = of(Kind::UpdateFailed);
    s.failure = failure;
    s.build = build;
    return s;
  }
  static EngineState no_host(bool installed) {
    EngineState s = of(Kind::NoHost);
    s.installed = installed;
    return s;
  }
  static EngineState game_running(bool known) {
    EngineState s = of(Kind::GameRunning);
    s.known = known;
    return s;
  }
  static EngineState uninstalled(UninstallOutcome outcome) {
    EngineState s = of(Kind::Uninstalled);
    s.outcome = std::move(outcome);
    return s;
  }

  std::uint8_t ordinal() const { return static_cast<std::uint8_t>(kind); }
  // "checking", "installing", …, "uninstalled": the text the log writes.
  std::string_view name() const;
  // What the log adds after the name: " (Network, build Playable)",
  // " (installed: true)", " (known: false)", " Kept(\"…\")", or nothing.
  std::string detail_text() const;
  bool operator==(const EngineState&) const = default;
};

// The engine's internal status, the input of the derivation. The error it
// carries is borrowed from the caller for one publication: an EngineStatus
// is never stored.
struct EngineStatus {
  enum class Kind : std::uint8_t {
    Progress,
    Idle,
    NoManifest,    // update error, minimum build
    UpdateFailed,  // update error, minimum build
    OpenFailed,    // install error
    LaunchFailed,  // launch error
    Uninstalling,
    UninstallFailed,  // uninstall error, minimum build
    GameRunning,      // known
  };
  Kind kind = Kind::Idle;
  ov::Progress progress;
  const UpdateError* update_error = nullptr;
  const InstallError* install_error = nullptr;
  const LaunchError* launch_error = nullptr;
  const UninstallError* uninstall_error = nullptr;
  std::uint32_t min_build = 0;
  bool known = false;

  static EngineStatus idle() { return of(Kind::Idle); }
  static EngineStatus uninstalling() { return of(Kind::Uninstalling); }
  static EngineStatus of_progress(const ov::Progress& p) {
    EngineStatus s = of(Kind::Progress);
    s.progress = p;
    return s;
  }
  static EngineStatus no_manifest(const UpdateError& e, std::uint32_t min_build) {
    EngineStatus s = of(Kind::NoManifest);
    s.update_error = &e;
    s.min_build = min_build;
    return s;
  }
  static EngineStatus update_failed(const UpdateError& e, std::uint32_t min_build) {
    EngineStatus s = of(Kind::UpdateFailed);
    s.update_error = &e;
    s.min_build = min_build;
    return s;
  }
  static EngineStatus open_failed(const InstallError& e) {
    EngineStatus s = of(Kind::OpenFailed);
    s.install_error = &e;
    return s;
  }
  static EngineStatus launch_failed(const LaunchError& e) {
    EngineStatus s = of(Kind::LaunchFailed);
    s.launch_error = &e;
    return s;
  }
  static EngineStatus uninstall_failed(const UninstallError& e, std::uint32_t min_build) {
    EngineStatus s = of(Kind::UninstallFailed);
    s.uninstall_error = &e;
    s.min_build = min_build;
    return s;
  }
  static EngineStatus game_running(bool known) {
    EngineStatus s = of(Kind::GameRunning);
    s.known = known;
    return s;
  }

 private:
  static EngineStatus of(Kind kind) {
    EngineStatus s;
    s.kind = kind;
    return s;
  }
};

// The four facts the derivation reads besides the status.
struct StateFlags {
  bool has_build = false;   // the state file names a current build (false: no install open)
  std::uint32_t build = 0;  // that build; meaningless without has_build
  bool complete = true;     // both pending lists empty (true: no install open)
  bool needs_repair = false;

  // What progress states are derived with.
  static StateFlags fixed() { return {}; }
};

// Pure. The first four statuses (progress, open failure, uninstalling, game
// running) ignore needs_repair; every other one gives "needs-repair" when it
// is set.
EngineState derive_state(const StateFlags& flags, const EngineStatus& status);
// The update-error part of derive_state.
EngineState failure_of(const StateFlags& flags, const UpdateError& error, std::uint32_t min_build);
// The kind an update error is worded by.
FailureKind failure_kind(const UpdateError& error);
// Unfinished, None, BelowMinimum or Playable, in that order of precedence.
BuildState build_state(const StateFlags& flags, std::uint32_t min_build);

// The facts of an install for the derivation: none open gives no build and
// complete; a build without an asset version needs repair whatever the
// engine's flag says.
StateFlags gather_flags(const InstallStore* store, bool needs_repair_flag);

// The last published state, behind a mutex. Starts as "checking".
class PublishedState {
 public:
  EngineState get() const;
  // Stores the new state; gives back the name of the one it replaced.
  std::string_view replace(EngineState state);

 private:
  mutable std::mutex mutex_;
  EngineState state_ = EngineState::checking();
};

// The engine's publisher: its PublishedState and its EventSink. Lent to
// ProgressThrottle, so publish_state may run on download threads too.
struct StatePublisher {
  PublishedState& published;
  EventSink& sink;
};

// Logs "state: {}{}" when the name changes (and on every "checking"), stores
// a copy and posts UiEvent State. The lock is never held while posting.
void publish_state(StatePublisher& publisher, EngineState state);

// What set_status and warn_update_failed read and write of the engine's
// record, lent for one call (the record itself belongs to the engine thread).
struct EngineFacts {
  StatePublisher& publisher;
  const InstallStore* store = nullptr;  // none: no install is open
  bool needs_repair = false;            // the engine's needs-repair flag
  bool* game_running = nullptr;         // the engine's game-running flag, set or cleared here
  std::uint32_t min_build = 0;
  bool closing = false;
};

// gather_flags, then publish_state of derive_state.
void republish_state(const EngineFacts& engine, const EngineStatus& status);
// Publishes the status, or game-running when the install's game runs (with
// known false and a warning when its record cannot be read).
void set_status(const EngineFacts& engine, const EngineStatus& status);
// Warns "update failed: {}" and, unless closing, publishes the failure.
void warn_update_failed(const EngineFacts& engine, const UpdateError& error);

// The engine's ProgressSink for one update, repair or launcher download:
// reports pass at most every 250 ms, and the first one and the report of
// completion always. A report that comes too soon is kept instead, the newest
// in place of an older one, and published once its 250 ms have passed unless
// a newer report passed first: a download held halfway then shows the bytes
// it has, not the first report of its burst. The kept report is published by
// the throttle's own timer thread, started with the first report it keeps;
// it sleeps until the report is due.
//
// Built on the stack around the run; stop() (or the destructor) drops a kept
// report and joins the timer, so nothing of the run is published after the
// engine has moved on to another state. The owner stops it before it
// publishes anything else.
class ProgressThrottle final : public ProgressSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{250};
  // Who publishes a kept report once it is due.
  enum class Timer : std::uint8_t {
    Thread,  // the throttle's own thread
    Manual,  // the owner, through publish_due (tests with a clock of their own)
  };

  // `now` defaults to the monotonic clock; tests inject their own, which the
  // timer thread calls too.
  ProgressThrottle(StatePublisher& publisher, std::uint8_t kind, Clock now = {}, Timer timer = Timer::Thread);
  ~ProgressThrottle() override;
  ProgressThrottle(const ProgressThrottle&) = delete;
  ProgressThrottle& operator=(const ProgressThrottle&) = delete;

  // report_progress: may be called from several download threads at once.
  // Dropped once the throttle is stopped.
  void report(std::uint64_t done, std::uint64_t total, std::uint64_t rate) override;
  // Publishes the kept report when its 250 ms have passed; the timer's step.
  void publish_due();
  // Drops a kept report and joins the timer; nothing is published after it
  // returns. Called by the engine thread, once the run's reports are over.
  void stop();

 private:
  // A report with its place in the order reports arrived in.
  struct Numbered {
    std::uint64_t number = 0;
    Progress progress;
  };
  std::optional<Numbered> take_due();  // mutex_ held
  void start_timer();                  // mutex_ held
  void run_timer();
  void publish(const Numbered& report);

  StatePublisher& publisher_;
  std::uint8_t kind_;
  Clock now_;
  Timer timer_kind_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<Numbered> kept_;
  std::uint64_t numbered_ = 0;
  bool stopped_ = false;
  std::thread timer_;
  // Held while publishing, so an older report that lost the race to a newer
  // one is never posted after it.
  std::mutex publish_mutex_;
  std::uint64_t published_ = 0;  // the number of the newest report posted
};

// The Progress a passed report publishes: rate 0 is absent; eta 0 when done,
// else the seconds left rounded up, absent without a rate.
Progress make_progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate, std::uint8_t kind);

}  // namespace ov
