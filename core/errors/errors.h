// The error types of the install, update, launch, self-update, uninstall and
// menu-entry operations. Each has one display text per variant (text()).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/path.h"
#include "errors/download_error.h"
#include "errors/manifest_error.h"

namespace ov {

// A tagged record: kind tells which of the other fields carry meaning, and the factories fill just
// those. Make errors through the factories, because the defaulted comparison looks at the unused
// fields too, and a stray value there would make two errors of the same kind unequal.
struct InstallError {
  // The order is relied on by the tests, which match case positions with the numeric values and
  // count up to Io. A new kind goes before Io, with its test case at the same position.
  enum class Kind {
    NotWritable,
    DiskFull,
    FolderGone,
    NoHome,
    BuildIncomplete,
    BuildInUse,
    NoEarlierVersion,
    UnsafePath,
    InTheWay,
    UpdateUnfinished,
    FileLost,
    InvalidUpdate,
    Unsupported,
    LosesRenamedFolders,
    Io,
  };
  Kind kind = Kind::Io;
  Path path;                // NotWritable, DiskFull, FolderGone, InTheWay, FileLost, LosesRenamedFolders, Io
  std::uint32_t build = 0;  // BuildIncomplete, BuildInUse
  std::string detail;       // UnsafePath (quoted when shown), InvalidUpdate, Unsupported, Io's op
  IoError io;               // Io

  static InstallError not_writable(Path p) { return make(Kind::NotWritable, std::move(p)); }
  static InstallError disk_full(Path p) { return make(Kind::DiskFull, std::move(p)); }
  static InstallError folder_gone(Path p) { return make(Kind::FolderGone, std::move(p)); }
  static InstallError no_home() { return make(Kind::NoHome, {}); }
  // The shared make() knows nothing of builds, so the number is filled in afterwards; path stays
  // empty.
  static InstallError build_incomplete(std::uint32_t b) {
    auto e = make(Kind::BuildIncomplete, {});
    e.build = b;
    return e;
  }
  static InstallError build_in_use(std::uint32_t b) {
    auto e = make(Kind::BuildInUse, {});
    e.build = b;
    return e;
  }
  static InstallError no_earlier_version() { return make(Kind::NoEarlierVersion, {}); }
  // Takes the raw text. Quoting and escaping happen in text(), so a caller that quotes first would
  // have its quotes escaped on display.
  static InstallError unsafe_path(std::string t) {
    auto e = make(Kind::UnsafePath, {});
    e.detail = std::move(t);
    return e;
  }
  static InstallError in_the_way(Path p) { return make(Kind::InTheWay, std::move(p)); }
  static InstallError update_unfinished() { return make(Kind::UpdateUnfinished, {}); }
  static InstallError file_lost(Path p) { return make(Kind::FileLost, std::move(p)); }
  static InstallError invalid_update(std::string t) {
    auto e = make(Kind::InvalidUpdate, {});
    e.detail = std::move(t);
    return e;
  }
  static InstallError unsupported(std::string t) {
    auto e = make(Kind::Unsupported, {});
    e.detail = std::move(t);
    return e;
  }
  // The disk holding the folder empties a folder it renames (fusefat does).
  static InstallError loses_renamed_folders(Path p) { return make(Kind::LosesRenamedFolders, std::move(p)); }
  // op is a verb phrase that text() puts in the middle of a sentence: "move into place" with
  // /d/state.json reads "Could not move into place /d/state.json: " and then the system's message.
  static InstallError io_error(std::string op, Path p, IoError err) {
    auto e = make(Kind::Io, std::move(p));
    e.detail = std::move(op);
    e.io = std::move(err);
    return e;
  }

  std::string text() const;
  bool operator==(const InstallError&) const = default;

 private:
  // Starts from a default-built error, so whatever a factory doesn't set stays at build 0, an
  // empty detail and a default io. That is what makes two errors from the same factory and
  // arguments compare equal.
  static InstallError make(Kind k, Path p) {
    InstallError e;
    e.kind = k;
    e.path = std::move(p);
    return e;
  }
};

// The one mapping of an operating-system failure to an InstallError:
// ENOSPC/EDQUOT/EFBIG -> DiskFull, EACCES/EPERM/EROFS -> NotWritable, else Io.
InstallError store_io_error(std::string op, const Path& path, const IoError& err);
// For callers that hold a bare errno value. Read errno straight after the failing call, since
// later calls may overwrite it.
inline InstallError store_io_error(std::string op, const Path& path, int errnum) {
  return store_io_error(std::move(op), path, IoError::from_errno(errnum));
}

// Tells bad pack data (Invalid, with a message) from a failure of the install itself, which is
// kept whole in install so that its kind and path survive the wrapping.
struct PackError {
  enum class Kind { Install, Invalid };
  Kind kind = Kind::Invalid;
  std::optional<InstallError> install;
  std::string message;  // Invalid

  // The braces fill the fields by position: kind, install, message. Reordering the fields, or
  // giving the struct a constructor, breaks both factories here.
  static PackError invalid(std::string m) { return {Kind::Invalid, std::nullopt, std::move(m)}; }
  static PackError from(InstallError e) { return {Kind::Install, std::move(e), {}}; }
  std::string text() const;
  bool operator==(const PackError&) const = default;
};

// Like PackError, it carries a nested InstallError unchanged, and its text is then the nested
// error's text.
struct ArchiveError {
  enum class Kind { Unsafe, TooMuch, Read, Install };
  Kind kind = Kind::Unsafe;
  std::string message;  // Unsafe
  IoError io;           // Read
  std::optional<InstallError> install;

  // Positional again, with four fields: kind, message, io, install. A new field belongs at the end
  // unless these four lines change with it.
  static ArchiveError unsafe(std::string m) { return {Kind::Unsafe, std::move(m), {}, std::nullopt}; }
  static ArchiveError too_much() { return {Kind::TooMuch, {}, {}, std::nullopt}; }
  static ArchiveError read(IoError e) { return {Kind::Read, {}, std::move(e), std::nullopt}; }
  static ArchiveError from(InstallError e) { return {Kind::Install, {}, {}, std::move(e)}; }
  std::string text() const;
  bool operator==(const ArchiveError&) const = default;
};

// The widest of these types: it holds the lower-level errors as they came, not just their texts.
// Code can therefore decide by the nested kind, as the manifest fetch does when it looks at
// download->kind or manifest->kind before trying again.
struct UpdateError {
  // As with InstallError, the tests tie positions to numeric values; Archive has to stay last.
  enum class Kind {
    NoPlatform,
    GameRunning,
    RepairFirst,
    GameChanged,
    NoSpace,
    ReleaseIncomplete,
    PatchNumbersUsedUp,
    ServerFilesDisagree,
    BadServerFile,
    DamagedFile,
    CouldNotFinish,
    Untrusted,
    Download,
    Install,
    GameData,
    FileList,
    Archive,
  };
  Kind kind = Kind::RepairFirst;
  std::string detail;                     // NoPlatform, ServerFilesDisagree, BadServerFile, DamagedFile, FileList
  // Both are byte counts. The text shows MiB with needed rounded up and free rounded down, so 1
  // and 1048575 read as "1 MiB needed, 0 MiB free".
  std::uint64_t needed = 0, free = 0;     // NoSpace
  std::optional<InstallError> install;    // CouldNotFinish, Install
  std::optional<ManifestError> manifest;  // Untrusted
  std::optional<DownloadError> download;  // Download
  std::optional<PackError> pack;          // GameData
  std::optional<ArchiveError> archive;    // Archive

  // Meant for kinds that need no further data. Given a kind such as Download it leaves the
  // matching optional empty, which is why readers test the optional as well as the kind.
  static UpdateError of(Kind k) {
    UpdateError e;
    e.kind = k;
    return e;
  }
  static UpdateError with_text(Kind k, std::string t) {
    auto e = of(k);
    e.detail = std::move(t);
    return e;
  }
  static UpdateError no_space(std::uint64_t needed, std::uint64_t free) {
    auto e = of(Kind::NoSpace);
    e.needed = needed;
    e.free = free;
    return e;
  }
  // Holds the same InstallError as from() would, but under its own kind, and the text gains the
  // lead-in "The update could not finish: ". It has to be called by name, since from() gives kind
  // Install.
  static UpdateError could_not_finish(InstallError i) {
    auto e = of(Kind::CouldNotFinish);
    e.install = std::move(i);
    return e;
  }
  // The from() overloads are picked by argument type, so one name serves to convert a
  // DownloadError, a ManifestError and the others where a call's error is passed up.
  static UpdateError from(InstallError i) {
    auto e = of(Kind::Install);
    e.install = std::move(i);
    return e;
  }
  static UpdateError from(ManifestError m) {
    auto e = of(Kind::Untrusted);
    e.manifest = std::move(m);
    return e;
  }
  static UpdateError from(DownloadError d) {
    auto e = of(Kind::Download);
    e.download = std::move(d);
    return e;
  }
  // Install stays Install; Invalid becomes GameData.
  static UpdateError from(PackError p);
  static UpdateError from(ArchiveError a) {
    auto e = of(Kind::Archive);
    e.archive = std::move(a);
    return e;
  }

  std::string text() const;
  bool operator==(const UpdateError&) const = default;
};

struct LaunchError {
  enum class Kind { AlreadyRunning, NotInstalled, ProgramMissing, SeveralPrograms, StartFailed, Install };
  Kind kind = Kind::NotInstalled;
  Path path;   // ProgramMissing, SeveralPrograms (the build folder), StartFailed (the program)
  IoError io;  // StartFailed
  std::optional<InstallError> install;

  // The path may be left out for the kinds that show none, such as AlreadyRunning.
  static LaunchError of(Kind k, Path p = {}) {
    LaunchError e;
    e.kind = k;
    e.path = std::move(p);
    return e;
  }
  static LaunchError start_failed(Path program, IoError err) {
    auto e = of(Kind::StartFailed, std::move(program));
    e.io = std::move(err);
    return e;
  }
  static LaunchError from(InstallError i) {
    auto e = of(Kind::Install);
    e.install = std::move(i);
    return e;
  }
  std::string text() const;
  bool operator==(const LaunchError&) const = default;
};

// FolderNotWritable fills both path and io, because its text names the folder and the system's
// reason; Failed and CantStart carry the reason alone.
struct SelfUpdateError {
  enum class Kind {
    NotAppImage,
    WaitForGame,
    LauncherMoved,
    FolderNotWritable,
    Download,
    CantStart,
    ChangedAfterVerify,
    BrokenArguments,
    NothingWaiting,
    Failed,
  };
  Kind kind = Kind::Failed;
  Path path;   // LauncherMoved, FolderNotWritable
  IoError io;  // FolderNotWritable, CantStart, Failed
  std::optional<DownloadError> download;

  static SelfUpdateError of(Kind k) {
    SelfUpdateError e;
    e.kind = k;
    return e;
  }
  static SelfUpdateError launcher_moved(Path p) {
    auto e = of(Kind::LauncherMoved);
    e.path = std::move(p);
    return e;
  }
  static SelfUpdateError folder_not_writable(Path folder, IoError err) {
    auto e = of(Kind::FolderNotWritable);
    e.path = std::move(folder);
    e.io = std::move(err);
    return e;
  }
  static SelfUpdateError cant_start(IoError err) {
    auto e = of(Kind::CantStart);
    e.io = std::move(err);
    return e;
  }
  static SelfUpdateError failed(IoError err) {
    auto e = of(Kind::Failed);
    e.io = std::move(err);
    return e;
  }
  static SelfUpdateError from(DownloadError d) {
    auto e = of(Kind::Download);
    e.download = std::move(d);
    return e;
  }
  std::string text() const;
  bool operator==(const SelfUpdateError&) const = default;
};

// Has no factories: callers fill it with braces as kind, then path, so the field order is part of
// its interface.
struct UninstallError {
  enum class Kind { GameRunning, NotAnInstall, NotOurLock };
  Kind kind = Kind::NotAnInstall;
  Path path;  // NotAnInstall
  std::string text() const;
  bool operator==(const UninstallError&) const = default;
};

// Also filled by position: kind, path, io. Kinds that don't use a field pass {} for it.
struct MenuEntryError {
  enum class Kind { CantName, CantHold, Write };
  Kind kind = Kind::CantHold;
  Path path;   // CantName, Write
  IoError io;  // Write
  std::string text() const;
  bool operator==(const MenuEntryError&) const = default;
};

}  // namespace ov
