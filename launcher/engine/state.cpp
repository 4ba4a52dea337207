/*
 * Works out the one state the window shows from the install's flags and the engine's latest
 * status, then stores, logs and posts it. A status first passes a check for a running game, which
 * overrides it; then the flags are gathered, the state derived and the result published. Download
 * progress takes a second path through a throttle, which numbers its reports and holds back those
 * that come too soon, with a timer thread to pass on the last one held. One mutex guards the
 * throttle's bookkeeping and another the posting, so a slow sink does not hold up that
 * bookkeeping.
 */
#include "engine/state.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "engine/commands.h"
#include "launch/launch.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {

// The switch has no default, so a compiler can warn when a new kind is left out; the return after
// it covers a value outside the enum. The other switches here follow the same pattern.
std::string_view debug_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Network:
      return "Network";
    case FailureKind::DiskFull:
      return "DiskFull";
    case FailureKind::Corrupt:
      return "Corrupt";
    case FailureKind::NotFinished:
      return "NotFinished";
    case FailureKind::StartFailed:
      return "StartFailed";
    case FailureKind::UninstallFailed:
      return "UninstallFailed";
    case FailureKind::Other:
      return "Other";
  }
  return "Other";
}

std::string_view debug_name(BuildState state) {
  switch (state) {
    case BuildState::None:
      return "None";
    case BuildState::BelowMinimum:
      return "BelowMinimum";
    case BuildState::Playable:
      return "Playable";
    case BuildState::Unfinished:
      return "Unfinished";
  }
  return "None";
}

std::string UninstallOutcome::debug_text() const {
  switch (kind) {
    case Kind::Clean:
      return "Clean";
    case Kind::Kept:
      return fmt::format("Kept({})", quoted_name(text));
    case Kind::LeftBehind:
      return fmt::format("LeftBehind({})", quoted_name(text));
    case Kind::NotAllRemoved:
      // Doubled braces are fmt's escape for single ones, so a count of 3 prints as "NotAllRemoved
      // { count: 3, ...".
      return fmt::format("NotAllRemoved {{ count: {}, first: {} }}", count, quoted_name(text));
  }
  return "Clean";
}

EngineState EngineState::with_progress(const Progress& p) {
  // Any kind other than install or update is shown as a repair.
  EngineState s = of(p.kind == kInstallProgress  ? Kind::Installing
                     : p.kind == kUpdateProgress ? Kind::Updating
                                                 : Kind::Repairing);
  s.progress = p;
  return s;
}

// Must return string literals: PublishedState::replace hands out the old state's name after that
// state has been overwritten.
std::string_view EngineState::name() const {
  switch (kind) {
    case Kind::Checking:
      return "checking";
    case Kind::Installing:
      return "installing";
    case Kind::Updating:
      return "updating";
    case Kind::Repairing:
      return "repairing";
    case Kind::Ready:
      return "ready";
    case Kind::UpdateFailed:
      return "update-failed";
    case Kind::NoHost:
      return "no-host";
    case Kind::NeedsRepair:
      return "needs-repair";
    case Kind::GameRunning:
      return "game-running";
    case Kind::Uninstalling:
      return "uninstalling";
    case Kind::Uninstalled:
      return "uninstalled";
  }
  return "checking";
}

// Each text starts with a space because the log puts it straight after the name, as in "state:
// no-host (installed: true)". States without details give an empty string.
std::string EngineState::detail_text() const {
  switch (kind) {
    case Kind::UpdateFailed:
      return fmt::format(" ({}, build {})", debug_name(failure), debug_name(build));
    case Kind::NoHost:
      return fmt::format(" (installed: {})", installed);
    case Kind::GameRunning:
      return fmt::format(" (known: {})", known);
    case Kind::Uninstalled:
      return " " + outcome.debug_text();
    case Kind::Checking:
    case Kind::Installing:
    case Kind::Updating:
    case Kind::Repairing:
    case Kind::Ready:
    case Kind::NeedsRepair:
    case Kind::Uninstalling:
      return {};
  }
  return {};
}

// Pending work outranks the rest, so an unfinished update reports Unfinished even when its build
// number is high enough. The minimum itself is playable: with a minimum of 7, build 7 passes and
// build 6 does not.
BuildState build_state(const StateFlags& flags, std::uint32_t min_build) {
  if (!flags.complete) return BuildState::Unfinished;
  if (!flags.has_build) return BuildState::None;
  if (flags.build < min_build) return BuildState::BelowMinimum;
  return BuildState::Playable;
}

namespace {

// A used-up disk quota counts as a full disk, since both stop a write for want of room.
bool is_no_space(const IoError& io) { return io.code == ENOSPC || io.code == EDQUOT; }

// Only disk errors and failed verification have kinds of their own; the rest, a cancelled download
// included, count as Network.
FailureKind download_failure(const DownloadError& error) {
  switch (error.kind) {
    case DownloadError::Kind::Disk:
      return is_no_space(error.io) ? FailureKind::DiskFull : FailureKind::Other;
    case DownloadError::Kind::VerificationFailed:
      return FailureKind::Corrupt;
    case DownloadError::Kind::BadAddress:
    case DownloadError::Kind::Cancelled:
    case DownloadError::Kind::EndedEarly:
    case DownloadError::Kind::Stalled:
    case DownloadError::Kind::Busy:
    case DownloadError::Kind::RangeRefused:
    case DownloadError::Kind::TooMuch:
    case DownloadError::Kind::Redirect:
    case DownloadError::Kind::Status:
    case DownloadError::Kind::Tls:
    case DownloadError::Kind::Network:
      return FailureKind::Network;
  }
  return FailureKind::Network;
}

bool holds_install(const std::optional<InstallError>& install, InstallError::Kind kind) {
  return install && install->kind == kind;
}

const EngineState kUnfinished = EngineState::update_failed(FailureKind::NotFinished, BuildState::Unfinished);

}  // namespace

FailureKind failure_kind(const UpdateError& error) {
  using K = UpdateError::Kind;
  switch (error.kind) {
    case K::NoSpace:
      return FailureKind::DiskFull;
    case K::Download:
      // A download error that arrives without its details counts as Network.
      return error.download ? download_failure(*error.download) : FailureKind::Network;
    case K::Install:
      return holds_install(error.install, InstallError::Kind::DiskFull) ? FailureKind::DiskFull : FailureKind::Other;
    case K::CouldNotFinish:
      // A file that found no room after the switch waits for room, not for
      // another try on the same full disk.
      return holds_install(error.install, InstallError::Kind::DiskFull) ? FailureKind::DiskFull
                                                                        : FailureKind::NotFinished;
    case K::ReleaseIncomplete:
    case K::ServerFilesDisagree:
    case K::BadServerFile:
    case K::DamagedFile:
    case K::Untrusted:
    case K::FileList:
    case K::Archive:
      return FailureKind::Corrupt;
    case K::NoPlatform:
    case K::GameRunning:
    case K::RepairFirst:
    case K::GameChanged:
    case K::PatchNumbersUsedUp:
    case K::GameData:
      return FailureKind::Other;
  }
  return FailureKind::Other;
}

// An update stopped by the running game is not shown as a failure but as the game running.
EngineState failure_of(const StateFlags& flags, const UpdateError& error, std::uint32_t min_build) {
  if (error.kind == UpdateError::Kind::GameRunning) return EngineState::game_running(true);
  return EngineState::update_failed(failure_kind(error), build_state(flags, min_build));
}

namespace {

// Idle does not mean ready by itself: pending work or a missing build still shows as a failure.
EngineState derive_idle(const StateFlags& flags) {
  if (!flags.complete) return kUnfinished;
  if (!flags.has_build) return EngineState::update_failed(FailureKind::Other, BuildState::None);
  return EngineState::ready();
}

// Trouble with the install is tested first, since "no host" would hide it. An unfinished update
// comes next; only a complete install reports the missing host, along with whether a build is
// there.
EngineState derive_no_manifest(const StateFlags& flags, const UpdateError& error, std::uint32_t min_build) {
  if (error.kind == UpdateError::Kind::CouldNotFinish || error.kind == UpdateError::Kind::Install)
    return failure_of(flags, error, min_build);
  if (!flags.complete) return kUnfinished;
  return EngineState::no_host(flags.has_build);
}

// Two launch errors are no start failures: a game already running shows as running, and an
// unfinished update shows as that.
EngineState derive_launch_failed(const StateFlags& flags, const LaunchError& error) {
  if (error.kind == LaunchError::Kind::AlreadyRunning) return EngineState::game_running(true);
  if (error.kind == LaunchError::Kind::Install && holds_install(error.install, InstallError::Kind::UpdateUnfinished))
    return kUnfinished;
  return EngineState::update_failed(FailureKind::StartFailed,
                                    flags.has_build ? BuildState::Playable : BuildState::None);
}

EngineState derive_uninstall_failed(const StateFlags& flags, const UninstallError& error, std::uint32_t min_build) {
  if (error.kind == UninstallError::Kind::GameRunning) return EngineState::game_running(true);
  return EngineState::update_failed(FailureKind::UninstallFailed, build_state(flags, min_build));
}

// A status that arrives without the error it names is a caller's slip; it
// is shown as an unexplained failure rather than dereferenced.
const UpdateError kMissingUpdateError = UpdateError::of(UpdateError::Kind::RepairFirst);

}  // namespace

// Works in two passes around the repair flag. Progress, a failed opening, uninstalling and a
// running game are shown whatever the flag says; the statuses left for the second switch give way
// to it. So Idle with the flag set becomes NeedsRepair, while progress with the flag set stays
// progress.
EngineState derive_state(const StateFlags& flags, const EngineStatus& status) {
  using K = EngineStatus::Kind;
  switch (status.kind) {
    case K::Progress:
      return EngineState::with_progress(status.progress);
    case K::OpenFailed: {
      const bool full = status.install_error && status.install_error->kind == InstallError::Kind::DiskFull;
      // The install did not open, so there is no build to report.
      return EngineState::update_failed(full ? FailureKind::DiskFull : FailureKind::Other, BuildState::None);
    }
    case K::Uninstalling:
      return EngineState::uninstalling();
    case K::GameRunning:
      return EngineState::game_running(status.known);
    case K::Idle:
    case K::NoManifest:
    case K::UpdateFailed:
    case K::LaunchFailed:
    case K::UninstallFailed:
      break;
  }
  if (flags.needs_repair) return EngineState::needs_repair();
  const UpdateError& update_error = status.update_error ? *status.update_error : kMissingUpdateError;
  switch (status.kind) {
    case K::Idle:
      return derive_idle(flags);
    case K::NoManifest:
      return derive_no_manifest(flags, update_error, status.min_build);
    case K::UpdateFailed:
      return failure_of(flags, update_error, status.min_build);
    case K::LaunchFailed:
      return status.launch_error ? derive_launch_failed(flags, *status.launch_error)
                                 : EngineState::update_failed(FailureKind::StartFailed, BuildState::None);
    case K::UninstallFailed:
      return status.uninstall_error
                 ? derive_uninstall_failed(flags, *status.uninstall_error, status.min_build)
                 : EngineState::update_failed(FailureKind::UninstallFailed, build_state(flags, status.min_build));
    case K::Progress:
    case K::OpenFailed:
    case K::Uninstalling:
    case K::GameRunning:
      break;
  }
  return EngineState::needs_repair();  // not reached: the first switch returned
}

// Without a store the flags keep their defaults apart from the repair flag passed in.
StateFlags gather_flags(const InstallStore* store, bool needs_repair_flag) {
  StateFlags flags;
  flags.needs_repair = needs_repair_flag;
  if (!store) return flags;
  const StateFile& state = store->state();
  flags.has_build = state.current_build.has_value();
  // The 0 stands in for a missing build; build_state looks at has_build before it uses the number.
  flags.build = state.current_build.value_or(0);
  // Either list holding an entry means that a commit has not been finished.
  flags.complete = state.pending_files.empty() && state.pending_removals.empty();
  // A build whose assets were never completed needs repair whatever the
  // engine last concluded.
  if (flags.has_build && !state.asset_version) flags.needs_repair = true;
  return flags;
}

EngineState PublishedState::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Reading the old name and storing the new state under one lock means that no other thread can
// change the state in between.
std::string_view PublishedState::replace(EngineState state) {
  std::lock_guard lock(mutex_);
  const std::string_view previous = state_.name();  // names are literals: safe past the lock
  state_ = std::move(state);
  return previous;
}

void publish_state(StatePublisher& publisher, EngineState state) {
  const std::string_view previous = publisher.published.replace(state);
  // Only a change of name is logged, so repeated progress under "updating" does not fill the log.
  // New details under the same name are not logged either. Checking is logged each time.
  if (previous != state.name() || state.kind == EngineState::Kind::Checking)
    log_info("state: {}{}", state.name(), state.detail_text());
  publisher.sink.post(UiEvent::of_state(std::move(state)));
}

// Publishes the status without asking whether the game runs; set_status does that first.
void republish_state(const EngineFacts& engine, const EngineStatus& status) {
  publish_state(engine.publisher, derive_state(gather_flags(engine.store, engine.needs_repair), status));
}

namespace {

// Why the game-process record cannot tell whether the game runs; none when
// it can (missing, unparsable, process gone or readable).
std::optional<std::string> game_record_doubt(const Path& root) {
  const Path file = root / "game-process";
  auto bytes = read_whole_file(file);
  if (!bytes) {
    // No record at all means no doubt, unlike a record that exists but can't be read.
    if (bytes.error().code == ENOENT) return std::nullopt;
    return fmt::format("{} can't be read: {}", path_text(file), bytes.error().text());
  }
  const std::optional<GameProcess> game = parse_game_process(*bytes);
  if (!game) return std::nullopt;
  const ProcStatus proc = read_proc_stat(game->pid);
  if (proc.kind == ProcStatus::Kind::Unreadable)
    return fmt::format("process {} can't be read: {}", game->pid, proc.error.text());
  return std::nullopt;
}

}  // namespace

// A running game takes the place of whatever status the caller passed, and that status is not kept
// here. When the record can't settle the question, the game still counts as running but is
// published with known set to false. Without a store there is nothing to check, and the flag is
// cleared.
void set_status(const EngineFacts& engine, const EngineStatus& status) {
  if (engine.store && game_is_running(engine.store->root())) {
    const std::optional<std::string> doubt = game_record_doubt(engine.store->root());
    if (doubt) log_warn("can't tell if the game is running: {}", *doubt);
    if (engine.game_running) *engine.game_running = true;
    republish_state(engine, EngineStatus::game_running(!doubt));
    return;
  }
  if (engine.game_running) *engine.game_running = false;
  republish_state(engine, status);
}

void warn_update_failed(const EngineFacts& engine, const UpdateError& error) {
  log_warn("update failed: {}", error.text());
  // While the engine is closing, the failure goes to the log only.
  if (!engine.closing) set_status(engine, EngineStatus::update_failed(error, engine.min_build));
}

ProgressThrottle::ProgressThrottle(StatePublisher& publisher, std::uint8_t kind, Clock now, Timer timer)
    : publisher_(publisher), kind_(kind), now_(std::move(now)), timer_kind_(timer) {
  // A steady clock does not jump when the system time is set, so the interval between reports
  // stays true.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

ProgressThrottle::~ProgressThrottle() { stop(); }

// With a rate of 0 and work left, neither rate nor remaining time is set.
Progress make_progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate, std::uint8_t kind) {
  Progress p;
  if (rate != 0) p.rate = rate;
  // Also keeps the unsigned subtraction below from wrapping when done is past the total.
  if (done >= total) {
    p.eta = 0;
  } else if (rate != 0) {
    const std::uint64_t left = total - done;
    // Rounds up without adding to left first, which could overflow: 1000 bytes at 300 a second
    // give 3, and the remainder makes it 4.
    p.eta = left / rate + (left % rate != 0 ? 1 : 0);
  }
  p.done = done;
  p.total = total;
  p.kind = kind;
  return p;
}

// The first report and one that reaches the total pass at once. Others within the interval go into
// a single slot where the newest wins: with 250 ms and a report passed at 0, those at 100 and 200
// ms are held, and the one from 200 goes out at 250.
void ProgressThrottle::report(std::uint64_t done, std::uint64_t total, std::uint64_t rate) {
  Numbered report{0, make_progress(done, total, rate, kind_)};
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const auto now = now_();
    // Numbered under the lock, so the numbers follow the order in which reports were accepted;
    // publish relies on this.
    report.number = ++numbered_;
    if (done < total && last_ && now - *last_ < kInterval) {
      const bool was_empty = !kept_;
      kept_ = std::move(report);
      // When the slot was already full, the timer is waiting for a deadline that depends on last_
      // alone, so a newer report need not wake it.
      if (was_empty) start_timer();
      return;
    }
    last_ = now;
    kept_.reset();
  }
  // Called after mutex_ is released, so that posting does not block the timer or another report.
  publish(report);
}

// The caller must hold mutex_. A kept report implies that last_ is set, because report only keeps
// one after comparing with it.
std::optional<ProgressThrottle::Numbered> ProgressThrottle::take_due() {
  if (!kept_) return std::nullopt;
  const auto now = now_();
  if (now - *last_ < kInterval) return std::nullopt;
  // Published now, it counts as passed: the window is still told at most
  // once per interval.
  last_ = now;
  return std::exchange(kept_, std::nullopt);
}

// One round of the timer's work, which lets a throttle without a thread pass on its kept report.
void ProgressThrottle::publish_due() {
  std::optional<Numbered> due;
  {
    std::lock_guard lock(mutex_);
    due = take_due();
  }
  if (due) publish(*due);
}

// Called with mutex_ held. The thread is created at the first kept report; it then waits for that
// mutex, and later calls only wake it.
void ProgressThrottle::start_timer() {
  if (timer_kind_ == Timer::Thread && !timer_.joinable()) {
    try {
      timer_ = std::thread([this] { run_timer(); });
    } catch (const std::system_error& e) {
      // Without its timer the throttle still passes a report every 250 ms
      // while reports come; only a stall shows an older one.
      log_warn("progress timer not started: {}", e.what());
      // Keeps later reports from trying to start the thread again.
      timer_kind_ = Timer::Manual;
    }
  }
  wake_.notify_one();
}

// Each round checks the state again under the lock, so a spurious wake-up does no harm.
void ProgressThrottle::run_timer() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (std::optional<Numbered> due = take_due()) {
      // Released while posting; a stop or a new report may come in meanwhile, and the next round
      // sees it.
      lock.unlock();
      publish(*due);
      lock.lock();
    } else if (kept_) {
      // Sleeps for the rest of the interval: if the last report passed 100 ms ago, 150 of the 250
      // ms remain.
      wake_.wait_for(lock, *last_ + kInterval - now_());
    } else {
      wake_.wait(lock);
    }
  }
}

void ProgressThrottle::publish(const Numbered& report) {
  std::lock_guard lock(publish_mutex_);
  // Reports get here after leaving mutex_, so two threads can arrive out of order. If 5 is posted
  // first, 4 is dropped and the progress shown does not go backwards.
  if (report.number <= published_) return;
  published_ = report.number;
  // The flags have no effect on this result, since derive_state returns progress before it looks
  // at them. The sink is called with publish_mutex_ held, so it must not call back into this
  // throttle.
  publish_state(publisher_, derive_state(StateFlags::fixed(), EngineStatus::of_progress(report.progress)));
}

void ProgressThrottle::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    kept_.reset();
  }
  // Notified and joined without holding mutex_, which the timer thread needs to leave its wait and
  // see stopped_.
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  // A report that passed before the stop and is not yet posted stays unposted.
  std::lock_guard lock(publish_mutex_);
  // The highest number makes publish turn down any report. Taking publish_mutex_ first also waits
  // for a post in progress, so the throttle posts nothing after stop returns. A second call, such
  // as the destructor's, finds no thread left to join.
  published_ = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace ov
