// The launcher's own update: locating its file, the ".update-state" record,
// the offer, the staging of the ".new" file, the trial start and the
// recovery that every normal start runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "launch/process.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "store/step_hook.h"

namespace ov {

struct SelfLocation {
  enum class Kind { AppImage, PlainExecutable };
  Kind kind = Kind::PlainExecutable;
  Path path;  // canonical absolute
  bool is_appimage() const { return kind == Kind::AppImage; }
  bool operator==(const SelfLocation&) const = default;
};

namespace selfupdate {

struct Attempts {
  std::string sha256;
  std::uint32_t count = 0;
  bool operator==(const Attempts&) const = default;
};

struct TrialRecord {
  std::string token;
  std::string old_sha256;
  std::string new_sha256;
  bool proven = false;
  bool operator==(const TrialRecord&) const = default;
};

// The ".update-state" record beside the launcher file.
struct State {
  std::optional<std::string> failed;
  std::optional<Attempts> attempts;
  std::optional<TrialRecord> trial;
  bool empty() const { return !failed && !attempts && !trial; }
  bool operator==(const State&) const = default;
};

}  // namespace selfupdate

struct SelfUpdateRecovery {
  enum class Kind { Clean, Finished, RolledBack, Interrupted, Discarded };
  Kind kind = Kind::Clean;
  std::string sha256;   // RolledBack
  bool failed = false;  // RolledBack
  // "Clean", "RolledBack { sha256: \"…\", failed: true }", … for the log.
  std::string text() const;
  bool operator==(const SelfUpdateRecovery&) const = default;
};

struct StagedLauncher {
  Path launcher;
  std::string token;
  std::shared_ptr<StepHook> hook;
};

// The side files beside the launcher, in the order the uninstall removes them.
extern const char* const kLauncherSideSuffixes[7];  // ".new" … ".update-state.tmp"
std::vector<Path> join_names_onto(const Path& path, const std::vector<std::string>& names);

// The running executable, and whether it is the AppImage named by APPIMAGE.
struct ExePath {
  Path path;
  bool appimage = false;
};
ov::expected<ExePath, IoError> current_exe_path(const std::optional<std::string>& appimage,
                                                const std::optional<std::string>& appdir);
// Same, with the executable's path given (what /proc/self/exe would say).
ExePath exe_path_from(Path exe, const std::optional<std::string>& appimage, const std::optional<std::string>& appdir);

ov::expected<SelfLocation, SelfUpdateError> locate_self();

selfupdate::State read_update_state(const Path& launcher);
ov::expected<void, IoError> write_update_state(const selfupdate::State& state, const Path& launcher);
// The compact JSON form of the record.
std::string serialize_update_state(const selfupdate::State& state);
std::optional<selfupdate::State> parse_update_state(std::string_view text);
// True when this call marked the release failed.
bool settle_trial_attempts(selfupdate::State& state, const selfupdate::TrialRecord& trial);
ov::expected<std::string, IoError> hash_file_hex(const Path& path);
ov::expected<void, IoError> copy_mode_and_sync(const Path& source, const Path& target);

const PlatformFiles* find_launcher_platform(const PlatformMap& platforms);
std::optional<FileRef> find_launcher_update(const PlatformMap& platforms, const Path& launcher);

ov::expected<StagedLauncher, SelfUpdateError> stage_launcher_update(const FileRef& file, const SelfLocation& location,
                                                                    const DownloadClient& client,
                                                                    ProgressSink& progress, bool game_running,
                                                                    std::shared_ptr<StepHook> hook);

// How long the trial start waits for the ready marker; tests shorten it.
struct TrialTiming {
  std::chrono::milliseconds ready_wait{30000};
  std::chrono::milliseconds poll{10};
  std::chrono::milliseconds busy_retry{10};
  int busy_retries = 50;
};
ov::expected<ChildProcess, SelfUpdateError> start_update_trial(StagedLauncher staged, const TrialTiming& timing = {});
void abandon_update_trial(const Path& launcher);
void discard_new_launcher(const Path& launcher, const selfupdate::State& state);

ov::expected<SelfUpdateRecovery, SelfUpdateError> recover_self_update(const Path& launcher);

std::string new_trial_token();

SelfUpdateError folder_not_writable_error(const Path& launcher, const IoError& error);

}  // namespace ov
