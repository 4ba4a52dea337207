/*
 * Tests two path lookups that get their variables through a callable from a name to an optional
 * value, so each case supplies an environment of its own. The picture folder table can also put a
 * user-dirs file under a temporary home, and compares the whole list that comes back. The menu
 * entry checks need no files and compare one optional path at a time.
 */
#include "engine/uninstall_run.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace ov {
namespace {

TEST(EngineUninstall, PictureFoldersFromTheEnvironmentAndTheUserDirsFile) {
  test::TempDir dir;
  const std::string home = (dir.path() / "home").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> user_dirs;  // the file's text under $HOME/.config
    std::vector<std::string> want;
  };
  // A wanted list puts the configured folder before the one under $HOME/Pictures. In "a folder of
  // its own", indentation and CRLF line ends are tolerated and the first of two settings wins:
  // Bilder, not /later.
  const Case cases[] = {
      {"home only", {{"HOME", home}}, std::nullopt, {home + "/Pictures/Orvalis"}},
      {"$HOME/ quoted names no folder",
       {{"HOME", home}},
       "XDG_PICTURES_DIR=\"$HOME/\"\n",
       {home + "/Pictures/Orvalis"}},
      {"$HOME/ bare names no folder", {{"HOME", home}}, "XDG_PICTURES_DIR=$HOME/\n", {home + "/Pictures/Orvalis"}},
      {"a folder of its own",
       {{"HOME", home}},
       "# comment\r\n  XDG_PICTURES_DIR=\"$HOME/Bilder\"\r\nXDG_PICTURES_DIR=\"/later\"\n",
       {home + "/Bilder/Orvalis", home + "/Pictures/Orvalis"}},
      {"a line between Unicode spaces",
       {{"HOME", home}},
       "\u3000\u00a0XDG_PICTURES_DIR=\"$HOME/Fotos\"\u2003\n",
       {home + "/Fotos/Orvalis", home + "/Pictures/Orvalis"}},
      {"the same as Pictures, once",
       {{"HOME", home}},
       "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n",
       {home + "/Pictures/Orvalis"}},
      {"relative values count for nothing",
       {{"HOME", home}, {"XDG_PICTURES_DIR", "pics"}},
       "XDG_PICTURES_DIR=\"Bilder\"\n",
       {home + "/Pictures/Orvalis"}},
      {"the variable first",
       {{"HOME", home}, {"XDG_PICTURES_DIR", "/p"}},
       std::nullopt,
       {"/p/Orvalis", home + "/Pictures/Orvalis"}},
      {"no home", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so it is emptied first; otherwise a case without a file would read
    // the one an earlier case wrote.
    std::filesystem::remove_all(dir.path() / "home");
    if (c.user_dirs) test::write_file(dir.path() / "home" / ".config" / "user-dirs.dirs", *c.user_dirs);
    auto env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::vector<std::string> got;
    for (const Path& p : picture_folders(env)) got.push_back(p.string());
    // Comparing whole vectors checks order and repeats too: Pictures named by the file must give
    // one entry, not two.
    EXPECT_EQ(got, c.want);
  }
}

TEST(EngineUninstall, MenuEntryPathNeedsAnAbsoluteDataHomeOrHome) {
  auto lookup = [](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned callable outlives the parameter m.
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(menu_entry_file_path(lookup({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})),
            Path("/d/applications/ovclient.desktop"));
  EXPECT_EQ(menu_entry_file_path(lookup({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            Path("/h/.local/share/applications/ovclient.desktop"));
  // An empty data home and a relative home leave nothing absolute to build on, so there is no
  // path.
  EXPECT_EQ(menu_entry_file_path(lookup({{"XDG_DATA_HOME", ""}, {"HOME", "h"}})), std::nullopt);
}

}  // namespace
}  // namespace ov
