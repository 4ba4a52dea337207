// Every display text of the install, update, launch, self-update, uninstall
// and menu-entry errors, and the conversions between them.
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/text.h"

namespace ov {
namespace {

// Expected comes first here, the reverse of the usual habit, so the long literal leads and the
// call that makes the text follows it. Swapping the two still compares correctly but mislabels a
// failure.
struct TextCase {
  std::string expected;
  std::string actual;
};

// Uses EXPECT, so one wrong text doesn't hide the later ones. The number in the message counts
// from 0 in the order of the list.
void expect_texts(const std::vector<TextCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
}

// The system's wording for an error number differs between C libraries, so the expected texts are
// built from kEioText rather than from a fixed string.
const IoError kEio = IoError::from_errno(EIO);
const std::string kEioText = os_error_text(EIO);

// Goes through the variants in enum order, so that the index of a case is also the numeric value
// of its kind.
TEST(ErrorTexts, InstallErrorEveryVariant) {
  using K = InstallError::Kind;
  const std::vector<std::pair<InstallError, std::string>> cases = {
      {InstallError::not_writable("/d/x"), "The game folder can't be written: /d/x. Check its permissions."},
      {InstallError::disk_full("/d/x"), "There is not enough disk space for /d/x. Free some space and try again."},
      {InstallError::folder_gone("/d"), "The game folder is gone: /d. If it was moved, move it back."},
      {InstallError::no_home(), "Can't find a place for the game: HOME is not set."},
      {InstallError::build_incomplete(12), "Build 12 was not fully unpacked, so it was not installed."},
      {InstallError::build_in_use(4294967295u), "Build 4294967295 is already installed and in use."},
      {InstallError::no_earlier_version(), "There is no earlier version to go back to."},
      {InstallError::unsafe_path("a\"b\\c\td"), "Unsafe file path: \"a\\\"b\\\\c\\td\"."},
      {InstallError::in_the_way("/d/packs"),
       "Something is in the way of a game file: /d/packs. Move it away and try again."},
      {InstallError::update_unfinished(), "The last update has not finished. Restart the launcher to finish it."},
      {InstallError::file_lost("/d/music/a.ogg"),
       "A file of the last update was lost: /d/music/a.ogg. Repair the game to fix it."},
      {InstallError::invalid_update("the build only changes through a commit"),
       "Invalid install update: the build only changes through a commit."},
      {InstallError::unsupported("hard links"), "Not supported on this system: hard links."},
      {InstallError::loses_renamed_folders("/media/fat/client"),
       "The disk that holds /media/fat/client loses what a renamed folder holds, so the game can't be installed "
       "there. Keep the game on another disk."},
      {InstallError::io_error("move into place", "/d/state.json", kEio),
       "Could not move into place /d/state.json: " + kEioText + "."},
  };
  // One case per variant, in variant order.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(K::Io) + 1);
  // The count alone would accept a list that has one kind twice and another not at all. Comparing
  // the kind with the index rules that out and also catches a reordered enum.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

// Paths on Linux are plain bytes and need not be UTF-8, while a display text must be. The bad byte
// is replaced and the rest of the path stays readable.
TEST(ErrorTexts, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // The byte E9 opens a three-byte UTF-8 sequence, but the slash after it can't continue one, so
  // that single byte becomes EF BF BD, the encoding of U+FFFD. The slash also ends the hex escape
  // in the literal; a hex digit there would be read as part of it.
  const Path p(std::string("/d/caf\xe9/x"));
  EXPECT_EQ(InstallError::in_the_way(p).text(),
            "Something is in the way of a game file: /d/caf\xef\xbf\xbd/x. Move it away and try again.");
  // A second type with the same path shows that the replacement isn't special to InstallError.
  UninstallError u{UninstallError::Kind::NotAnInstall, p};
  EXPECT_EQ(u.text(), "/d/caf\xef\xbf\xbd/x is not an install");
}

// Same scheme as for InstallError: position equals kind. The nested errors also show which
// wrappers add a lead-in and which pass the inner text on unchanged.
TEST(ErrorTexts, UpdateErrorEveryVariant) {
  using K = UpdateError::Kind;
  // Used twice below: CouldNotFinish puts a sentence start before this text, while Install shows
  // it as it is.
  const auto no_home = InstallError::no_home();
  // Details are not treated alike. BadServerFile and DamagedFile quote and escape theirs, whereas
  // NoPlatform, ServerFilesDisagree and FileList insert the text unchanged.
  const std::vector<std::pair<UpdateError, std::string>> cases = {
      {UpdateError::with_text(K::NoPlatform, "linux-x86_64"),
       "This release has no version for your system (linux-x86_64)."},
      {UpdateError::of(K::GameRunning), "The game is running. Close it and try again."},
      {UpdateError::of(K::RepairFirst), "The game files need a repair first."},
      {UpdateError::of(K::GameChanged), "The game changed during the update. Try again."},
      {UpdateError::no_space(1, 1048575), "There is not enough disk space: 1 MiB needed, 0 MiB free."},
      {UpdateError::of(K::ReleaseIncomplete), "This release is incomplete on the server."},
      {UpdateError::of(K::PatchNumbersUsedUp), "The game files need a repair first."},
      {UpdateError::with_text(K::ServerFilesDisagree, "index.bin names x.pack twice"),
       "The server's files disagree: index.bin names x.pack twice."},
      {UpdateError::with_text(K::BadServerFile, "a\"b.pack"), "The server sent a bad file: \"a\\\"b.pack\"."},
      {UpdateError::with_text(K::DamagedFile, "packs/x.pack"),
       "A game file is damaged: \"packs/x.pack\". Repair the game."},
      {UpdateError::could_not_finish(no_home),
       "The update could not finish: Can't find a place for the game: HOME is not set."},
      {UpdateError::from(ManifestError::bad_signature()),
       "The release can't be trusted: manifest signature is not valid."},
      {UpdateError::from(DownloadError::of(DownloadError::Kind::Stalled)), "Download failed: download stalled."},
      {UpdateError::from(no_home), "Can't find a place for the game: HOME is not set."},
      {UpdateError::from(PackError::invalid("an index is cut short")), "game data is not valid: an index is cut short"},
      {UpdateError::with_text(K::FileList, "missing field `files`"),
       "the release's file list is not valid: missing field `files`"},
      {UpdateError::from(ArchiveError::too_much()), "the game archive unpacks to too much"},
  };
  // Archive has the value 16, so 17 cases are expected. The check is fatal because a wrong count
  // would make the index comparison below meaningless. A kind added after Archive would not be
  // noticed here, so new kinds go before it.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(K::Archive) + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
  // Same text, distinct variants: the engine tells them apart by variant.
  EXPECT_NE(UpdateError::of(K::RepairFirst), UpdateError::of(K::PatchNumbersUsedUp));
}

// The rounding directions keep the message from claiming that enough is free when it isn't: a
// shortfall of a few bytes never shows as equal or better numbers.
TEST(ErrorTexts, NoSpaceRoundsNeededUpAndFreeDown) {
  // One MiB is 1048576 bytes, so 1048577 needed rounds up to 2 while 2097151 free, one byte short
  // of 2 MiB, rounds down to 1. The last row guards against overflow: adding 1048575 to UINT64_MAX
  // before dividing would wrap and show 0 instead of 17592186044416.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> cases = {
      {1, 1048575, "1 MiB needed, 0 MiB free"},
      {1048576, 1048576, "1 MiB needed, 1 MiB free"},
      {1048577, 2097151, "2 MiB needed, 1 MiB free"},
      {0, 0, "0 MiB needed, 0 MiB free"},
      {UINT64_MAX, UINT64_MAX, "17592186044416 MiB needed, 17592186044415 MiB free"},
  };
  // The comma and full stop around the numbers are part of the comparison, since the whole
  // sentence is checked and not just the part listed.
  for (const auto& [needed, free, part] : cases)
    EXPECT_EQ(UpdateError::no_space(needed, free).text(), "There is not enough disk space: " + part + ".");
}

TEST(ErrorTexts, PackAndArchiveErrorsEveryVariant) {
  // Wrapped by both types. The first case spells the text out and the last compares with
  // lost.text(), which together pin that wrapping adds nothing.
  const auto lost = InstallError::file_lost("/d/packs/a.pack");
  expect_texts({
      {"A file of the last update was lost: /d/packs/a.pack. Repair the game to fix it.", PackError::from(lost).text()},
      {"game data is not valid: a blob names no pack", PackError::invalid("a blob names no pack").text()},
      {"the game archive is unsafe: ../x", ArchiveError::unsafe("../x").text()},
      {"the game archive unpacks to too much", ArchiveError::too_much().text()},
      {"the game archive can't be read: " + kEioText, ArchiveError::read(kEio).text()},
      {lost.text(), ArchiveError::from(lost).text()},
  });
}

// These four types have few variants and no index check, so a new variant is not missed by a
// failing count; its case has to be added by hand.
TEST(ErrorTexts, LaunchSelfUpdateUninstallMenuEntryEveryVariant) {
  using L = LaunchError::Kind;
  using S = SelfUpdateError::Kind;
  using U = UninstallError::Kind;
  using M = MenuEntryError::Kind;
  // StartFailed ends with the system's message and no full stop, unlike InstallError's Io text,
  // which adds one. The nested cases, build_in_use and Cancelled, expect the inner text without a
  // lead-in.
  expect_texts({
      {"The game is already running.", LaunchError::of(L::AlreadyRunning).text()},
      {"The game is not installed yet.", LaunchError::of(L::NotInstalled).text()},
      {"The game's program is missing from /d/client/3. Repair the game.",
       LaunchError::of(L::ProgramMissing, "/d/client/3").text()},
      {"There is more than one game program in /d/client/3. Repair the game.",
       LaunchError::of(L::SeveralPrograms, "/d/client/3").text()},
      {"Could not start /d/client/3/game: " + kEioText, LaunchError::start_failed("/d/client/3/game", kEio).text()},
      {"Build 3 is already installed and in use.", LaunchError::from(InstallError::build_in_use(3)).text()},

      {"the launcher isn't running from an AppImage, so it can't update itself",
       SelfUpdateError::of(S::NotAppImage).text()},
      {"the launcher will update itself once the game has closed", SelfUpdateError::of(S::WaitForGame).text()},
      {"the launcher is no longer at /a/L.AppImage, so it was left as it is",
       SelfUpdateError::launcher_moved("/a/L.AppImage").text()},
      {"can't write to the launcher's folder /a: " + kEioText, SelfUpdateError::folder_not_writable("/a", kEio).text()},
      {"download cancelled", SelfUpdateError::from(DownloadError::of(DownloadError::Kind::Cancelled)).text()},
      {"can't start the new launcher: " + kEioText, SelfUpdateError::cant_start(kEio).text()},
      {"the new launcher changed on disk after it was verified", SelfUpdateError::of(S::ChangedAfterVerify).text()},
      {"the launcher was started with broken update arguments", SelfUpdateError::of(S::BrokenArguments).text()},
      {"no launcher update is waiting", SelfUpdateError::of(S::NothingWaiting).text()},
      {"launcher update failed: " + kEioText, SelfUpdateError::failed(kEio).text()},

      {"the game is running, so it can't be uninstalled", UninstallError{U::GameRunning, {}}.text()},
      {"/d is not an install", UninstallError{U::NotAnInstall, "/d"}.text()},
      {"this launcher doesn't hold that install's lock", UninstallError{U::NotOurLock, {}}.text()},

      {"a menu entry can't name /a/b", MenuEntryError{M::CantName, "/a/b", {}}.text()},
      {"a menu entry can't hold this name", MenuEntryError{M::CantHold, {}, {}}.text()},
      {"could not write /a/b.desktop: " + kEioText, MenuEntryError{M::Write, "/a/b.desktop", kEio}.text()},
  });
  // An input/output error without a number shows its own message.
  EXPECT_EQ(SelfUpdateError::failed(IoError::other("stream did not contain valid UTF-8")).text(),
            "launcher update failed: stream did not contain valid UTF-8");
}

// Compares whole errors, not just kinds: the path must be kept throughout, and Io must also keep
// the operation and the error number.
TEST(ErrorConversions, StoreIoErrorMapsByKind) {
  const Path p = "/d/x";
  // Three numbers lead to each of the two special kinds. EIO and ENOENT cover the fallback; ENOENT
  // is worth its row because a missing path must not turn into FolderGone here.
  const std::vector<std::pair<int, InstallError>> cases = {
      {EACCES, InstallError::not_writable(p)},
      {EPERM, InstallError::not_writable(p)},
      {EROFS, InstallError::not_writable(p)},
      {ENOSPC, InstallError::disk_full(p)},
      {EDQUOT, InstallError::disk_full(p)},
      {EFBIG, InstallError::disk_full(p)},
      {EIO, InstallError::io_error("write", p, kEio)},
      {ENOENT, InstallError::io_error("write", p, IoError::from_errno(ENOENT))},
  };
  // The number is printed on failure, since the expected error alone doesn't tell which of three
  // rows failed.
  for (const auto& [err, expected] : cases) EXPECT_EQ(store_io_error("write", p, err), expected) << err;
}

// The nested InstallError is lifted out of the PackError, so code that looks for kind Install
// finds it without knowing that a pack operation was involved.
TEST(ErrorConversions, PackErrorsBecomeInstallOrGameData) {
  const auto inner = InstallError::folder_gone("/d");
  const auto from_install = UpdateError::from(PackError::from(inner));
  EXPECT_EQ(from_install.kind, UpdateError::Kind::Install);
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that install was filled.
  EXPECT_EQ(from_install.install, inner);
  const auto from_invalid = UpdateError::from(PackError::invalid("paths are out of order or repeated"));
  EXPECT_EQ(from_invalid.kind, UpdateError::Kind::GameData);
  EXPECT_EQ(from_invalid.text(), "game data is not valid: paths are out of order or repeated");
}

}  // namespace
}  // namespace ov
