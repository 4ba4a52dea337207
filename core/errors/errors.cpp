/*
 * Turns errors from installing, unpacking, updating, starting and uninstalling the game, and from
 * the launcher's own update and menu entry, into readable messages. It also sorts raw disk errors
 * and game-data errors into kinds. Errors nest: an outer one may hold an inner one and pass its
 * text on, whole or after a prefix, so a changed wording can show up in several messages. Where
 * the inner error is absent, an empty string takes its place.
 */
#include "errors/errors.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"

namespace ov {

std::string InstallError::text() const {
  const std::string p = path_text(path);
  switch (kind) {
    case Kind::NotWritable:
      return fmt::format("The game folder can't be written: {}. Check its permissions.", p);
    case Kind::DiskFull:
      return fmt::format("There is not enough disk space for {}. Free some space and try again.", p);
    case Kind::FolderGone:
      return fmt::format("The game folder is gone: {}. If it was moved, move it back.", p);
    case Kind::NoHome:
      return "Can't find a place for the game: HOME is not set.";
    case Kind::BuildIncomplete:
      return fmt::format("Build {} was not fully unpacked, so it was not installed.", build);
    case Kind::BuildInUse:
      return fmt::format("Build {} is already installed and in use.", build);
    case Kind::NoEarlierVersion:
      return "There is no earlier version to go back to.";
    case Kind::UnsafePath:
      // This kind prints the name held in detail, not path, so p goes unused.
      return fmt::format("Unsafe file path: {}.", quoted_name(detail));
    case Kind::InTheWay:
      return fmt::format("Something is in the way of a game file: {}. Move it away and try again.", p);
    case Kind::UpdateUnfinished:
      return "The last update has not finished. Restart the launcher to finish it.";
    case Kind::FileLost:
      return fmt::format("A file of the last update was lost: {}. Repair the game to fix it.", p);
    case Kind::InvalidUpdate:
      return fmt::format("Invalid install update: {}.", detail);
    case Kind::Unsupported:
      return fmt::format("Not supported on this system: {}.", detail);
    case Kind::LosesRenamedFolders:
      return fmt::format(
          "The disk that holds {} loses what a renamed folder holds, so the game can't be installed there. Keep the "
          "game on another disk.",
          p);
    case Kind::Io:
      // detail stands in the place of a verb: with "open" the message starts "Could not open",
      // then come the path and the cause.
      return fmt::format("Could not {} {}: {}.", detail, p, io.text());
  }
  return {};
}

// Sorts a failed disk operation by its errno value. The two specific kinds keep just the path, so
// op and err are lost there, and their messages give advice in place of the system's reason.
InstallError store_io_error(std::string op, const Path& path, const IoError& err) {
  switch (err.code) {
    case ENOSPC:
    case EDQUOT:
    // A used-up quota and a file over the size limit count as a full disk too, even if the disk
    // itself has room left.
    case EFBIG:
      return InstallError::disk_full(path);
    case EACCES:
    case EPERM:
    case EROFS:
      return InstallError::not_writable(path);
    default:
      // Anything else keeps the operation and the system error, so the message can show both.
      return InstallError::io_error(std::move(op), path, err);
  }
}

std::string PackError::text() const {
  // An install error passes through without the "game data is not valid" prefix, since the data
  // isn't at fault.
  if (kind == Kind::Install) return install ? install->text() : std::string{};
  return fmt::format("game data is not valid: {}", message);
}

std::string ArchiveError::text() const {
  switch (kind) {
    case Kind::Unsafe:
      return fmt::format("the game archive is unsafe: {}", message);
    case Kind::TooMuch:
      return "the game archive unpacks to too much";
    case Kind::Read:
      return fmt::format("the game archive can't be read: {}", io.text());
    case Kind::Install:
      return install ? install->text() : std::string{};
  }
  return {};
}

// Takes an install error out of its pack wrapper, if there is one, and hands it to the matching
// overload. Everything else stays wrapped as GameData, including an Install kind that holds no
// error, whose text is then empty.
UpdateError UpdateError::from(PackError p) {
  if (p.kind == PackError::Kind::Install && p.install) return from(std::move(*p.install));
  auto e = of(Kind::GameData);
  e.pack = std::move(p);
  return e;
}

std::string UpdateError::text() const {
  constexpr std::uint64_t mib = 1048576;
  switch (kind) {
    case Kind::NoPlatform:
      return fmt::format("This release has no version for your system ({}).", detail);
    case Kind::GameRunning:
      return "The game is running. Close it and try again.";
    case Kind::RepairFirst:
    case Kind::PatchNumbersUsedUp:
      return "The game files need a repair first.";
    case Kind::GameChanged:
      return "The game changed during the update. Try again.";
    case Kind::NoSpace:
      // The need is rounded up and the free space down: 1048577 bytes needed shows as 2 MiB,
      // 2097151 bytes free as 1 MiB. So whenever needed is larger than free, the figures shown
      // differ too. Testing the remainder also avoids adding to needed, which could wrap near the
      // top of its range.
      return fmt::format("There is not enough disk space: {} MiB needed, {} MiB free.",
                         needed / mib + (needed % mib != 0 ? 1 : 0), free / mib);
    case Kind::ReleaseIncomplete:
      return "This release is incomplete on the server.";
    case Kind::ServerFilesDisagree:
      return fmt::format("The server's files disagree: {}.", detail);
    case Kind::BadServerFile:
      return fmt::format("The server sent a bad file: {}.", quoted_name(detail));
    case Kind::DamagedFile:
      return fmt::format("A game file is damaged: {}. Repair the game.", quoted_name(detail));
    case Kind::CouldNotFinish:
      // No full stop is added, because the InstallError messages end with their own. The
      // DownloadError messages don't, so the Download case below adds one.
      return fmt::format("The update could not finish: {}", install ? install->text() : "");
    case Kind::Untrusted:
      return fmt::format("The release can't be trusted: {}.", manifest ? manifest->text() : "");
    case Kind::Download:
      return fmt::format("Download failed: {}.", download ? download->text() : "");
    case Kind::Install:
      return install ? install->text() : std::string{};
    case Kind::GameData:
      return pack ? pack->text() : std::string{};
    case Kind::FileList:
      return fmt::format("the release's file list is not valid: {}", detail);
    case Kind::Archive:
      return archive ? archive->text() : std::string{};
  }
  return {};
}

std::string LaunchError::text() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "The game is already running.";
    case Kind::NotInstalled:
      return "The game is not installed yet.";
    case Kind::ProgramMissing:
      return fmt::format("The game's program is missing from {}. Repair the game.", path_text(path));
    case Kind::SeveralPrograms:
      return fmt::format("There is more than one game program in {}. Repair the game.", path_text(path));
    case Kind::StartFailed:
      return fmt::format("Could not start {}: {}", path_text(path), io.text());
    case Kind::Install:
      // Passed on whole, so an install problem reads the same here as during an install.
      return install ? install->text() : std::string{};
  }
  return {};
}

// These messages, and those of the two types below, start in lower case and have no full stop,
// unlike the install and launch messages. Code that puts them into a sentence has to allow for
// that.
std::string SelfUpdateError::text() const {
  switch (kind) {
    case Kind::NotAppImage:
      return "the launcher isn't running from an AppImage, so it can't update itself";
    case Kind::WaitForGame:
      return "the launcher will update itself once the game has closed";
    case Kind::LauncherMoved:
      return fmt::format("the launcher is no longer at {}, so it was left as it is", path_text(path));
    case Kind::FolderNotWritable:
      return fmt::format("can't write to the launcher's folder {}: {}", path_text(path), io.text());
    case Kind::Download:
      // No prefix here, unlike in UpdateError: a stalled download reads "download stalled", not
      // "Download failed: download stalled."
      return download ? download->text() : std::string{};
    case Kind::CantStart:
      return fmt::format("can't start the new launcher: {}", io.text());
    case Kind::ChangedAfterVerify:
      return "the new launcher changed on disk after it was verified";
    case Kind::BrokenArguments:
      return "the launcher was started with broken update arguments";
    case Kind::NothingWaiting:
      return "no launcher update is waiting";
    case Kind::Failed:
      return fmt::format("launcher update failed: {}", io.text());
  }
  return {};
}

std::string UninstallError::text() const {
  switch (kind) {
    case Kind::GameRunning:
      return "the game is running, so it can't be uninstalled";
    case Kind::NotAnInstall:
      return fmt::format("{} is not an install", path_text(path));
    case Kind::NotOurLock:
      return "this launcher doesn't hold that install's lock";
  }
  return {};
}

// Only Write uses io, since the other two kinds concern a path or name that an entry can't
// express, not a failed disk operation.
std::string MenuEntryError::text() const {
  switch (kind) {
    case Kind::CantName:
      return fmt::format("a menu entry can't name {}", path_text(path));
    case Kind::CantHold:
      return "a menu entry can't hold this name";
    case Kind::Write:
      return fmt::format("could not write {}: {}", path_text(path), io.text());
  }
  return {};
}

}  // namespace ov
