// Starting the game client and the small files shared with it: the launch
// token, the game-process record, the launcher path and the server
// configuration text; and the cleaned environment of every child process.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "launch/process.h"
#include "manifest/manifest.h"
#include "store/install_store.h"

namespace ov {

// The child's environment from the launcher's: the AppImage's own variables
// removed, and the loader variables restored or stripped of the image's
// folders. Never fails.
EnvPairs clean_child_environment(EnvPairs env);

// The "game-process" record: the pid and its start time in clock ticks after
// boot. The pair, not the pid alone, names the game.
struct GameProcess {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const GameProcess&) const = default;
};

// What /proc/<pid>/stat says about a process.
struct ProcStatus {
  enum class Kind { Gone, Present, Unreadable };
  Kind kind = Kind::Gone;
  std::string state;        // Present: the state field
  std::uint64_t start = 0;  // Present: field 22
  IoError error;            // Unreadable
  // Zombies and dead processes do not count as alive.
  bool alive() const { return kind == Kind::Present && !(state == "Z" || state == "X" || state == "x"); }
};

ProcStatus read_proc_stat(std::uint32_t pid);
std::optional<GameProcess> parse_game_process(std::string_view bytes);

// True whenever the answer cannot be known.
bool game_is_running(const std::filesystem::path& data_root);

// Writes a fresh 64-hex-digit token (owner-only, created exclusively) and
// returns it.
ov::expected<std::string, InstallError> write_launch_token(const std::filesystem::path& data_root,
                                                           const std::filesystem::path& token_path);

// "--launch-token" T "--data-root" D "--log-asset-usage" D/asset-usage.log
std::vector<std::string> game_arguments(const std::filesystem::path& abs_data_root, std::string_view token);

ov::expected<void, InstallError> record_game_process(InstallStore& store, ChildProcess& child);

// Refusals in order: running, half-applied update, not installed, program
// missing or not single; then the start itself.
ov::expected<ChildProcess, LaunchError> launch_game(InstallStore& store);

std::string endpoints_conf_text(const Endpoints& endpoints);

// The launcher's own file (the AppImage when running from one).
ov::expected<std::filesystem::path, IoError> launcher_file_path();
ov::expected<void, InstallError> write_launcher_path(InstallStore& store, const std::filesystem::path& path);
// Lexical: joins onto the current folder and drops "." components only.
ov::expected<std::filesystem::path, InstallError> absolute_path(const std::filesystem::path& path);
// check_root, then an atomic write with the store's named steps.
ov::expected<void, InstallError> write_data_file(InstallStore& store, const std::filesystem::path& path,
                                                 std::string_view bytes);

}  // namespace ov
