// Removing the game and everything the launcher put under the data folder,
// with or without the player's own files; every path is tried and reported.
#pragma once
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "launch/selfupdate.h"

namespace ov {

struct UninstallOptions {
  std::vector<Path> screenshot_folders;
  std::optional<SelfLocation> launcher;
  std::optional<Path> menu_entry;
  bool keep_user_files = false;
};

struct UninstallReport {
  std::vector<Path> removed;
  std::vector<Path> kept;
  std::vector<std::pair<Path, IoError>> failed;
  std::vector<Path> other_launcher_files;
  bool launcher_removed = false;
  bool folder_removed = false;
};

// lock_folder: the folder whose "launcher.lock" this process holds.
ov::expected<UninstallReport, UninstallError> uninstall(const Path& lock_folder, const Path& data_root,
                                                        UninstallOptions options);

}  // namespace ov
