/*
 * Checks the escaping rules and the data home lookup with tables, then writes real entries into
 * temporary folders. To prove that a file was left alone, a test sets its time back with age,
 * repeats the write and compares mtime. The failure tests look at the disk as well as at the
 * error: no leftover temporary, nothing written after a refusal. The last test decodes the
 * embedded mascot itself.
 */
#include "desktop/menu_entry.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <utime.h>

#include "desktop/mascot.h"
#include "launch_fixture.h"

namespace ov {
namespace {

using test::exists_nofollow;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(DesktopText, QuotingAndEscaping) {
  struct Case {
    std::string in, exec, value;
  };
  // The columns are the input, its Exec form and its plain value form. The Exec column includes
  // the surrounding quotes that the function adds, so empty input gives two quote characters.
  const Case cases[] = {
      {"", R"("")", ""},
      {"/opt/Orvalis/launcher", R"("/opt/Orvalis/launcher")", "/opt/Orvalis/launcher"},
      {R"(/a "b" $c `d`)", R"("/a \\"b\\" \\$c \\`d\\`")", R"(/a "b" $c `d`)"},
      {R"(C:\x)", R"("C:\\\\x")", R"(C:\\x)"},
      {"/games/50%", R"("/games/50%%")", "/games/50%"},
      {"/é ü/'q'", R"("/é ü/'q'")", "/é ü/'q'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_quote(c.in), c.exec) << c.in;
    EXPECT_EQ(desktop_value_escape(c.in), c.value) << c.in;
  }
  EXPECT_TRUE(has_no_line_break(""));
  // A tab is allowed; only newline and carriage return count as line breaks.
  EXPECT_TRUE(has_no_line_break("/a b\t"));
  EXPECT_FALSE(has_no_line_break("/a\n"));
  EXPECT_FALSE(has_no_line_break("/a\r"));
}

TEST(DesktopText, DataHome) {
  // The byte 0xff never occurs in UTF-8. The lookup still returns such a folder, because encoding
  // is checked later, in write_menu_entry_at.
  const std::string bad = "/x\xff";
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"/data", "/home/p", fs::path("/data")},
      {"relative", "/home/p", fs::path("/home/p/.local/share")},
      {"", "/home/p", fs::path("/home/p/.local/share")},
      {bad, "/home/p", fs::path(bad)},
      {std::nullopt, "/home/p", fs::path("/home/p/.local/share")},
      {std::nullopt, "home/p", std::nullopt},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_data_home(c.xdg, c.home), c.want) << c.xdg.value_or("<unset>");
}

// Sets a fixed time far in the past, so that any rewrite shows as a different mtime. It returns
// void because ASSERT macros need that.
void age(const fs::path& p) {
  struct utimbuf t {
    1000000000, 1000000000
  };
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

std::time_t mtime(const fs::path& p) {
  struct stat st {};
  // EXPECT, since a function with a result cannot use ASSERT. If stat fails, the zeroed record
  // yields 0, which does not equal the aged time.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtime;
}

TEST(WriteIfChanged, WritesOnlyChangesAndCleansUp) {
  TempDir dir;
  const fs::path file = dir / "a" / "b" / "entry.desktop";
  ASSERT_TRUE(write_if_changed(file, "one").has_value()) << "missing parents are created";
  EXPECT_EQ(read_file(file), "one");
  age(file);
  ASSERT_TRUE(write_if_changed(file, "one").has_value());
  EXPECT_EQ(mtime(file), 1000000000) << "same bytes: untouched";
  EXPECT_FALSE(exists_nofollow(dir / "a" / "b" / "entry.desktop.tmp"));
  ASSERT_TRUE(write_if_changed(file, "two").has_value());
  EXPECT_EQ(read_file(file), "two");

  // A folder stands where the file should go. The temporary can be written but not renamed over
  // it, so this takes the path where the temporary has to be removed again.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = write_if_changed(blocked, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MenuEntryError::Kind::Write);
  EXPECT_EQ(r.error().path, blocked);
  EXPECT_FALSE(exists_nofollow(dir / "blocked.tmp"));

  // Here a regular file stands where a parent folder is needed, so creating the parents fails. The
  // error names the file asked for, not the parent.
  write_file(dir / "file", "x");
  auto parent = write_if_changed(dir / "file" / "child", "x");
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().path, dir / "file" / "child");
}

TEST(MenuEntry, GoldenTextForAnAwkwardPath) {
  TempDir dir;
  const fs::path home = dir / "share";
  const fs::path data = dir / "data" / "ovclient";
  // Holds each character that the escaping changes: quote, dollar, backtick, backslash and
  // percent. The launcher itself need not exist, as only its name is checked.
  const fs::path launcher = dir / R"(My "Games" $HOME `x` \ 50%)" / "Orvalis.AppImage";
  ASSERT_TRUE(write_menu_entry_at(home, data, launcher).has_value());
  const std::string L = launcher.string();
  // Goes into the expected text as it is, so the temporary folder's own path must contain none of
  // the escaped characters.
  const std::string d = dir.path().string();
  const std::string want =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvalis\n"
      "Exec=\"" +
      d +
      R"(/My \\"Games\\" \\$HOME \\`x\\` \\\\ 50%%/Orvalis.AppImage")"
      "\n"
      "TryExec=" +
      d +
      R"(/My "Games" $HOME `x` \\ 50%/Orvalis.AppImage)"
      "\n"
      "Icon=" +
      (data / "ovclient.png").string() +
      "\n"
      "Terminal=false\n"
      "Categories=Game;\n"
      "StartupWMClass=ovclient\n";
  const fs::path entry = home / "applications" / "ovclient.desktop";
  EXPECT_EQ(read_file(entry), want);
  auto png = resources::mascot_png();
  EXPECT_EQ(read_file(data / "ovclient.png"), std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is private";

  // Unchanged inputs touch neither file; a hand-edited entry is put back.
  age(entry);
  age(data / "ovclient.png");
  ASSERT_TRUE(write_menu_entry_at(home, data, launcher).has_value());
  EXPECT_EQ(mtime(entry), 1000000000);
  EXPECT_EQ(mtime(data / "ovclient.png"), 1000000000);
  write_file(entry, "[Desktop Entry]\nExec=/bin/evil\n");
  ASSERT_TRUE(write_menu_entry_at(home, data, launcher).has_value());
  EXPECT_EQ(read_file(entry), want);
  // Only the entry is rewritten; the icon keeps its aged time because each file is compared on its
  // own.
  EXPECT_EQ(mtime(data / "ovclient.png"), 1000000000);
}

// A link waits at both temporary names and points to a file elsewhere. Opening the temporary
// through the link would overwrite "precious"; the write has to replace the link itself.
TEST(MenuEntry, LinksPlantedAtTheTemporariesAreNotWrittenThrough) {
  TempDir dir;
  const fs::path home = dir / "share";
  const fs::path data = dir / "data" / "ovclient";
  const fs::path entry = home / "applications" / "ovclient.desktop";
  const fs::path icon = data / "ovclient.png";
  write_file(dir / "outside", "precious");
  for (const fs::path& target : {entry, icon}) {
    fs::create_directories(target.parent_path());
    // The suffix is appended to the whole name, giving "ovclient.desktop.tmp" rather than a
    // changed extension.
    fs::create_symlink(dir / "outside", fs::path(target.native() + ".tmp"));
  }
  ASSERT_TRUE(write_menu_entry_at(home, data, dir / "Orvalis.AppImage").has_value());
  EXPECT_EQ(read_file(dir / "outside"), "precious");
  for (const fs::path& target : {entry, icon}) {
    // symlink_status does not follow links, so a link renamed into place would fail here even if
    // it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << target;
    EXPECT_FALSE(exists_nofollow(fs::path(target.native() + ".tmp"))) << target;
  }
}

TEST(MenuEntry, RefusedNames) {
  TempDir dir;
  const fs::path home = dir / "share";
  const fs::path data = dir / "ovclient";
  // One broken rule per name: empty, relative, newline, carriage return, invalid UTF-8.
  const fs::path launchers[] = {"", "relative/Orvalis.AppImage", "/opt/a\nb", "/opt/a\rb", "/opt/\xff"};
  for (const auto& l : launchers) {
    auto r = write_menu_entry_at(home, data, l);
    ASSERT_FALSE(r.has_value()) << l;
    EXPECT_EQ(r.error().kind, MenuEntryError::Kind::CantName) << l;
    EXPECT_EQ(r.error().path, l);
  }
  // The launcher is acceptable here, but the data folder's line break ends up in the icon path, so
  // the error names the icon.
  auto icon = write_menu_entry_at(home, dir / "data\nfolder", "/opt/Orvalis.AppImage");
  ASSERT_FALSE(icon.has_value());
  EXPECT_EQ(icon.error().path, dir / "data\nfolder" / "ovclient.png");
  // Holds because both names are checked before the first folder is created.
  EXPECT_FALSE(exists_nofollow(home)) << "nothing written";
  EXPECT_FALSE(exists_nofollow(data));
}

TEST(MenuEntry, FailuresAreLoggedNotReturned) {
  TempDir dir;
  {
    // With neither variable set there is no data home, so the call stops before looking at the
    // launcher.
    test::ScopedEnv x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    testing::internal::CaptureStderr();
    write_menu_entry(dir / "ovclient", "/opt/Orvalis.AppImage");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no menu entry: no home folder"), std::string::npos) << err;
  }
  {
    // An absolute XDG_DATA_HOME takes precedence, so HOME does not matter in this block.
    test::ScopedEnv x("XDG_DATA_HOME", (dir / "share").string());
    // The icon's place is taken by a folder: the entry is not written either.
    fs::create_directories(dir / "ovclient" / "ovclient.png" / "x");
    testing::internal::CaptureStderr();
    write_menu_entry(dir / "ovclient", "/opt/Orvalis.AppImage");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no menu entry: could not write " + (dir / "ovclient" / "ovclient.png").string() + ": "),
              std::string::npos)
        << err;
    // The icon is written first, and its failure returns before the entry is reached.
    EXPECT_FALSE(exists_nofollow(dir / "share" / "applications" / "ovclient.desktop"));
  }
}

TEST(Mascot, IsA210By129RgbaPng) {
  auto png = resources::mascot_png();
  // An exact size, so a new picture in the resources needs a new number here.
  ASSERT_EQ(png.size(), 24977u);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  EXPECT_EQ(image.width, kMascotWidth);
  EXPECT_EQ(image.height, kMascotHeight);
  // The header's own bytes: 8-bit RGBA (colour type 6), not interlaced.
  EXPECT_EQ(png[24], 8);
  // Signature (8), chunk length (4), chunk type (4), width and height (8) fill bytes 0 to 23. Bit
  // depth is then byte 24, colour type 25 and, after compression and filter, interlace 28.
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
  // Set before PNG_IMAGE_SIZE, which computes the buffer from it: 210 * 129 * 4 = 108360 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without gaps, which the index below relies on.
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  // Alpha is the fourth byte of a pixel. The centre (105, 64) is pixel 64 * 210 + 105 = 13545, so
  // its alpha is at 54183.
  auto alpha = [&](unsigned x, unsigned y) { return pixels[(y * kMascotWidth + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "transparent around the figure";
  EXPECT_EQ(alpha(kMascotWidth - 1, kMascotHeight - 1), 0);
  EXPECT_EQ(alpha(kMascotWidth / 2, kMascotHeight / 2), 255) << "solid body";
}

}  // namespace
}  // namespace ov
