/*
 * Runs uninstall on real folders under a temporary directory and checks both the report it returns
 * and what is left on disk. Fixture lays out a full install for the two whole-run tests, one
 * without and one with the player's files kept; the other tests build small trees of their own for
 * the state rewrite, the refusals and the odd leftovers. Whole lists are compared, so the tests
 * pin the order in which paths are handled as well as the set of them. The data folder doubles as
 * the lock folder except where the lock check itself is under test.
 */
#include "launch/uninstall.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "launch/launch.h"
#include "launch_fixture.h"
#include "store/file_ops.h"
#include "store/paths.h"
#include "store/state_file.h"

namespace ov {
namespace {

using test::exists_nofollow;
using test::read_file;
using test::TempDir;
using test::try_read_file;
using test::write_file;
namespace fs = std::filesystem;

// Exactly 32 hex digits in mixed case, the middle part of a temporary preferences name that
// uninstall must recognise. Dropping the first digit gives 31, which must no longer match.
const std::string kHex32 = "0123456789abcdefABCDEF0123456789";

// A data folder with everything the launcher and the game leave in it, a
// launcher AppImage with side files, another launcher recorded in
// "launcher-path", a menu entry and a second picture folder.
struct Fixture {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir dir;
  fs::path root = dir / "ovclient";
  fs::path launcher = dir / "bin" / "Orvalis.AppImage";
  fs::path other = dir / "other" / "Old.AppImage";
  fs::path entry = dir / "apps" / "ovclient.desktop";
  fs::path pictures = dir / "Pictures" / "Orvalis";

  Fixture() {
    // One build number and three settings, so that the run that keeps files can show which parts
    // of the state survive.
    write_file(
        root / "state.json",
        R"({"schema":1,"current_build":3,"launcher_settings":{"volume":3,"language":"pt-BR","close_after_start":true}})");
    // The contents do not matter here, only the names. Entries with a slash make folders, which
    // uninstall reports as one path each, such as "client" for "client/3/g.x86_64".
    for (const char* f : {"state.json.tmp",  "sequence",           "client/3/g.x86_64",
                          "packs/index.bin", "music/a.ogg",        "config/endpoints.conf",
                          "staging/files/x", "downloads/client/y", "audio-cache/z",
                          "launch-token",    "ovclient.png",       "ovclient.png.tmp",
                          ".write-probe",    "asset-usage.log",    "prefs.json",
                          "prefs-dev.json",  "logs/launcher.log",  "screenshots/screenshot_20240131_235959.png",
                          "launcher.sock",   "launcher.lock"})
      write_file(root / f, "x");
    write_file(root / ("prefs.json." + kHex32 + ".tmp"), "x");
    // A process id and a start time, both zero: a record that must not count as a running game, or
    // both whole runs would be refused.
    write_file(root / "game-process", "0 0\n");
    // The path is wrapped in an em space (the three UTF-8 bytes) in front and a space and newline
    // behind. The report must show the bare path, so trimming has to cover more than ASCII blanks.
    write_file(root / "launcher-path", "\xe2\x80\x83" + other.string() + " \n");
    write_file(launcher, "elf");
    write_file(with_suffix(launcher, ".new"), "elf2");
    write_file(with_suffix(launcher, ".old"), "elf0");
    write_file(other, "elf");
    write_file(with_suffix(other, ".update-state"), "{}");
    write_file(entry, "[Desktop Entry]\n");
    // Only the first name has the screenshot form. The notes file must survive, and with it the
    // folder.
    write_file(pictures / "screenshot_20240101_000000.png", "png");
    write_file(pictures / "notes.txt", "mine");
  }

  UninstallOptions options(bool keep) const {
    UninstallOptions o;
    o.screenshot_folders = {pictures};
    o.launcher = SelfLocation{SelfLocation::Kind::AppImage, launcher};
    o.menu_entry = entry;
    o.keep_user_files = keep;
    return o;
  }
};

TEST(Uninstall, EverythingGoesWithoutTheKeptFiles) {
  Fixture f;
  auto r = uninstall(f.root, f.root, f.options(false));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const fs::path& R = f.root;
  // The expected order, from the state file to the lock file, which goes last so that the lock's
  // file is there while the rest is removed. "screenshots" appears after its picture because
  // pictures are deleted one by one and the folder only once it is empty.
  std::vector<fs::path> removed = {
      R / "state.json",
      R / "state.json.tmp",
      R / "sequence",
      R / "client",
      R / "packs",
      R / "music",
      R / "config",
      R / "staging",
      R / "downloads",
      R / "audio-cache",
      R / "launch-token",
      R / "launcher-path",
      R / "game-process",
      R / "ovclient.png",
      R / "ovclient.png.tmp",
      R / ".write-probe",
      R / "asset-usage.log",
      f.entry,
      with_suffix(f.launcher, ".new"),
      with_suffix(f.launcher, ".old"),
      f.launcher,
      R / "prefs.json",
      R / "prefs-dev.json",
      R / "logs",
      R / ("prefs.json." + kHex32 + ".tmp"),
      R / "screenshots" / "screenshot_20240131_235959.png",
      R / "screenshots",
      f.pictures / "screenshot_20240101_000000.png",
      R / "launcher.sock",
      R / "launcher.lock",
  };
  EXPECT_EQ(r->removed, removed);
  EXPECT_EQ(r->kept, std::vector<fs::path>{f.pictures}) << "a picture folder with other files stays";
  EXPECT_TRUE(r->failed.empty());
  // The side file comes before the launcher it belongs to. Neither is in the removed list.
  EXPECT_EQ(r->other_launcher_files, (std::vector<fs::path>{with_suffix(f.other, ".update-state"), f.other}));
  EXPECT_TRUE(exists_nofollow(f.other)) << "another launcher is only reported";
  EXPECT_TRUE(r->launcher_removed);
  // The data folder itself is reported by this flag alone; the list above has no entry for it.
  EXPECT_TRUE(r->folder_removed);
  EXPECT_FALSE(exists_nofollow(f.root));
  EXPECT_TRUE(exists_nofollow(f.pictures / "notes.txt"));
}

TEST(Uninstall, KeepingThePlayersFiles) {
  Fixture f;
  auto r = uninstall(f.root, f.root, f.options(true));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const fs::path& R = f.root;
  // The state file counts as kept although its content is rewritten, which the checks further down
  // look at.
  EXPECT_EQ(r->kept, (std::vector<fs::path>{R / "state.json", R / "prefs.json", R / "prefs-dev.json", R / "logs",
                                            R / "screenshots", f.pictures}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(r->removed.front(), R / "sequence") << "the old temporary went with the rewrite";
  EXPECT_EQ(r->removed.back(), R / "launcher.lock");
  EXPECT_FALSE(r->folder_removed);

  auto text = try_read_file(R / "state.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->back(), '\n');
  auto state = parse_state(*text);
  ASSERT_TRUE(state.has_value()) << *text;
  // The expected state is built from nothing, so the build number 3 and the volume 3 of the
  // fixture must both be gone, leaving the schema and two settings.
  StateFile want;
  want.schema = 1;
  set_setting(want.launcher_settings, "close_after_start", json::Value{true});
  set_setting(want.launcher_settings, "language", json::Value::of_string("pt-BR"));
  EXPECT_EQ(*state, want) << *text;
  EXPECT_FALSE(exists_nofollow(tmp_sibling(R / "state.json")));
  for (const char* kept :
       {"prefs.json", "prefs-dev.json", "logs/launcher.log", "screenshots/screenshot_20240131_235959.png"})
    EXPECT_TRUE(exists_nofollow(R / kept)) << kept;
  EXPECT_TRUE(exists_nofollow(f.pictures / "screenshot_20240101_000000.png"));
  for (const char* gone : {"client", "packs", "sequence", "launch-token", "launcher.lock"})
    EXPECT_FALSE(exists_nofollow(R / gone)) << gone;
}

// With the player's files kept, the state file survives only if it yields a language or
// close_after_start setting; otherwise it is removed like any other file.
TEST(Uninstall, KeptStateNeedsOneOfTheTwoSettings) {
  struct Case {
    const char* state;
    bool rewritten;
  };
  // The second case has a setting, but not one worth keeping; the third has an array where an
  // object belongs; the last does not parse. All three end in removal, not in an error.
  const Case cases[] = {
      {R"({"schema":1,"launcher_settings":{"language":"en"}})", true},
      {R"({"schema":1,"launcher_settings":{"volume":1}})", false},
      {R"({"schema":1,"launcher_settings":[1]})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / "ovclient";
    write_file(root / "state.json", c.state);
    write_file(root / "prefs.json", "{}");
    UninstallOptions o;
    o.keep_user_files = true;
    auto r = uninstall(root, root, std::move(o));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(exists_nofollow(root / "state.json"), c.rewritten) << c.state;
    if (c.rewritten) {
      EXPECT_EQ(r->kept.front(), root / "state.json");
      auto s = parse_state(read_file(root / "state.json"));
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->launcher_settings, json::parse(R"({"language":"en"})").value());
      EXPECT_FALSE(s->current_build.has_value());
    } else {
      EXPECT_EQ(r->removed.front(), root / "state.json") << c.state;
    }
  }
}

// The first half tries which folders count as an install, the second the lock and running-game
// checks.
TEST(Uninstall, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* folder;
    int state;  // 0 none, 1 file, 2 link to a file, 3 dangling link
    bool install;
  };
  // The name "ovclient" is enough by itself, and any other name needs a state file that exists
  // once links are followed. With a trailing slash, a path's filename() is empty, so the name
  // check has to cope with that.
  const Case cases[] = {
      {"named ovclient without state", "ovclient", 0, true},
      {"named ovclient, trailing slash", "ovclient/", 0, true},
      {"other name with state", "games", 1, true},
      {"other name, state through a link", "games", 2, true},
      {"other name, dangling state link", "games", 3, false},
      {"other name without state", "games", 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / c.folder;
    fs::create_directories(root);
    write_file(root / "notes.txt", "mine");
    // A file that uninstall would delete, so finding it afterwards shows that a refusal came
    // before any removal.
    write_file(root / "launch-token", "t");
    if (c.state == 1) write_file(root / "state.json", "{}");
    if (c.state == 2) {
      write_file(dir / "elsewhere.json", "{}");
      fs::create_symlink(dir / "elsewhere.json", root / "state.json");
    }
    if (c.state == 3) fs::create_symlink(dir / "nothing.json", root / "state.json");
    auto r = uninstall(root, root, {});
    EXPECT_EQ(r.has_value(), c.install) << c.name;
    if (!c.install) {
      EXPECT_EQ(r.error().kind, UninstallError::Kind::NotAnInstall) << c.name;
      EXPECT_EQ(r.error().path, root) << c.name;
      EXPECT_TRUE(exists_nofollow(root / "launch-token")) << c.name;
    }
  }

  // This folder passes the install check by its name, so the refusals below come from the later
  // checks.
  TempDir dir;
  const fs::path root = dir / "ovclient";
  write_file(root / "launch-token", "t");
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(uninstall(dir / "elsewhere", root, {}).error().kind, UninstallError::Kind::NotOurLock);
  EXPECT_EQ(uninstall(dir / "missing", root, {}).error().kind, UninstallError::Kind::NotOurLock);

  // This test's own process id with its real start time stands for a live game.
  write_file(root / "game-process",
             fmt::format("{} {}\n", ::getpid(), read_proc_stat(static_cast<std::uint32_t>(::getpid())).start));
  EXPECT_EQ(uninstall(root, root, {}).error().kind, UninstallError::Kind::GameRunning);
  EXPECT_TRUE(exists_nofollow(root / "launch-token"));

  fs::remove(root / "game-process");
  // The lock folder is reached by another spelling here, so the two paths must be compared by the
  // folder they lead to, not by their text.
  fs::create_directory_symlink(root, dir / "lock-link");
  EXPECT_TRUE(uninstall(dir / "lock-link", root, {}).has_value()) << "a lock folder linked to the data folder is ours";
}

TEST(Uninstall, LeftoversAndStrangers) {
  TempDir dir;
  const fs::path root = dir / "ovclient";
  const fs::path exe = dir / "bin" / "launcher";
  write_file(exe, "elf");
  write_file(with_suffix(exe, ".new"), "x");
  write_file(with_suffix(exe, ".update-state"), "x");
  fs::create_directories(with_suffix(exe, ".old"));  // a folder where a side file belongs
  fs::create_directories(dir / "apps" / "ovclient.desktop");
  write_file(root / "launcher-path", exe.string() + "\n");
  // Too few digits for a screenshot name: the full form has eight, an underscore and six. It
  // stays, and so does its folder.
  write_file(root / "screenshots" / "screenshot_2024_1.png", "x");
  write_file(root / "screenshots" / "notes.txt", "x");
  write_file(root / ("prefs.json." + kHex32.substr(1) + ".tmp"), "x");
  // The name matches in full, but it is a folder, so it is kept and reported instead of deleted.
  fs::create_directories(root / ("prefs-dev.json." + kHex32 + ".tmp"));
  write_file(root / "unknown.dat", "x");

  UninstallOptions o;
  o.launcher = SelfLocation{SelfLocation::Kind::PlainExecutable, exe};
  o.menu_entry = dir / "apps" / "ovclient.desktop";
  auto r = uninstall(root, root, std::move(o));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->other_launcher_files.empty()) << "launcher-path names this very launcher";
  EXPECT_TRUE(exists_nofollow(exe)) << "a plain executable is never removed";
  EXPECT_FALSE(r->launcher_removed);
  EXPECT_FALSE(exists_nofollow(with_suffix(exe, ".new")));
  EXPECT_FALSE(exists_nofollow(with_suffix(exe, ".update-state")));
  // Folders found where files belong are listed as kept, not failed, in the order they were met:
  // menu entry, launcher side file, temporary, screenshots.
  EXPECT_EQ(r->kept, (std::vector<fs::path>{dir / "apps" / "ovclient.desktop", with_suffix(exe, ".old"),
                                            root / ("prefs-dev.json." + kHex32 + ".tmp"), root / "screenshots"}));
  EXPECT_TRUE(exists_nofollow(root / "screenshots" / "screenshot_2024_1.png"));
  EXPECT_TRUE(exists_nofollow(root / ("prefs.json." + kHex32.substr(1) + ".tmp")));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_FALSE(r->folder_removed) << "unknown files keep the folder";
  for (const auto& p : r->removed) EXPECT_NE(p, root / "client") << "a missing folder is not reported";
}

}  // namespace
}  // namespace ov
