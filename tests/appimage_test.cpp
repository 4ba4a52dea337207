// The launcher as players get it: the AppImage this build makes. Its form
// (the runtime's magic, the squashfs at the runtime's end, the AppDir, a
// launcher that needs nothing beyond glibc's libraries and libgcc_s), and the
// image run on a bare root that holds glibc and nothing else a desktop has:
// mounted as root, mounted through the host's setuid fusermount by a user,
// and extracted when the root has no /dev/fuse. There it prints its build
// settings as a packaged launcher, draws the same snapshot as the build
// tree's launcher, shows its window under weston with the Wayland client
// libraries and no libX11, and with neither display library ends with its
// reason. Every wait has a limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.h"
#include "wayland_fixture.h"
#include "xvfb_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::uint64_t read_le(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Where the runtime's ELF file ends: past its section table or its last
// segment, whichever lies further.
std::uint64_t elf_end(const std::string& image) {
  const std::uint64_t phoff = read_le(image, 0x20, 8), shoff = read_le(image, 0x28, 8);
  const std::uint64_t phentsize = read_le(image, 0x36, 2), phnum = read_le(image, 0x38, 2);
  const std::uint64_t shentsize = read_le(image, 0x3a, 2), shnum = read_le(image, 0x3c, 2);
  std::uint64_t end = shoff + shentsize * shnum;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + i * phentsize;
    end = std::max(end, read_le(image, ph + 8, 8) + read_le(image, ph + 0x20, 8));
  }
  return end;
}

// A command's standard output, or nothing when it fails; for the tools that
// read the image (unsquashfs, readelf, objdump).
std::optional<std::string> output_of(const std::string& shell_command, const fs::path& streams,
                                     const std::string& name) {
  LauncherProcess run("/bin/sh", {"-c", shell_command}, bare_environment(), streams, name);
  ProgramEnd end = run.wait(60s);
  if (end.code != 0) return std::nullopt;
  return end.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

TEST(AppImage, HasTheTypeTwoFormAroundASelfContainedLauncher) {
  ScratchDir tmp;
  const std::string image = read_whole_file(OV_APPIMAGE_PATH);
  ASSERT_GT(image.size(), 4096u);
  EXPECT_EQ(image.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(image.substr(8, 3), std::string("AI\x02", 3));
  const std::uint64_t offset = elf_end(image);
  ASSERT_LT(offset + 4, image.size());
  EXPECT_EQ(image.substr(offset, 4), "hsqs") << "no squashfs at the runtime's end, " << offset;

  // The runtime says where its squashfs starts, as users of the format ask it.
  LauncherProcess asked(OV_APPIMAGE_PATH, {"--appimage-offset"}, bare_environment(), tmp.path(), "offset");
  const ProgramEnd said = asked.wait(30s);
  EXPECT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.out, fmt::format("{}\n", offset));

  // The AppDir: what a desktop and an AppImage tool look for, the launcher,
  // and the licences of what the image holds.
  auto listing = output_of(fmt::format("unsquashfs -o {} -lc '{}'", offset, OV_APPIMAGE_PATH), tmp.path(), "list");
  ASSERT_TRUE(listing);
  std::set<std::string> names;
  for (const std::string& line : lines_of(*listing))
    if (line.rfind("squashfs-root/", 0) == 0) names.insert(line.substr(14));
  for (const char* wanted : {"AppRun", "ovclient.desktop", "ovclient.png", ".DirIcon", "usr/bin/launcher"})
    EXPECT_TRUE(names.contains(wanted)) << wanted << " is not in the image:\n" << *listing;
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind("usr/share/licenses/", 0) == 0;
  })) << *listing;

  const fs::path unpacked = tmp / "unpacked";
  ASSERT_TRUE(output_of(
      fmt::format("unsquashfs -q -no-progress -o {} -d '{}' '{}'", offset, unpacked.string(), OV_APPIMAGE_PATH),
      tmp.path(), "unpack"));
  const fs::path shipped = unpacked / "usr" / "bin" / "launcher";
  ASSERT_TRUE(fs::is_regular_file(shipped));
  EXPECT_TRUE(fs::is_symlink(unpacked / "AppRun"));
  EXPECT_TRUE(fs::equivalent(unpacked / "AppRun", unpacked / "usr" / "bin" / "launcher"));
  EXPECT_EQ(read_whole_file(unpacked / ".DirIcon"), read_whole_file(unpacked / "ovclient.png"));
  const std::string desktop = read_whole_file(unpacked / "ovclient.desktop");
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nIcon=ovclient\n",
                           "\nStartupWMClass=ovclient\n", "\nExec=launcher\n", "\nCategories=Game;\n"})
    EXPECT_NE(desktop.find(line), std::string::npos) << line << " is not in:\n" << desktop;

  // The loader needs glibc's own libraries and libgcc_s, nothing else, and
  // no glibc symbol newer than Ubuntu 22.04's and Fedora 35's have.
  auto dynamic = output_of(fmt::format("readelf -d '{}'", shipped.string()), tmp.path(), "readelf");
  ASSERT_TRUE(dynamic);
  const std::set<std::string> allowed{
      "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libgcc_s.so.1", "libdl.so.2", "libpthread.so.0", "librt.so.1"};
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int count = 0;
  for (std::sregex_iterator it(dynamic->begin(), dynamic->end(), needed), end; it != end; ++it, ++count)
    EXPECT_TRUE(allowed.contains((*it)[1].str())) << "the launcher needs " << (*it)[1].str();
  EXPECT_GT(count, 0) << *dynamic;
  auto symbols = output_of(fmt::format("objdump -T '{}'", shipped.string()), tmp.path(), "objdump");
  ASSERT_TRUE(symbols);
  const std::regex version(R"(GLIBC_2\.([0-9]+))");
  int newest = 0;
  std::string newest_line;
  for (const std::string& line : lines_of(*symbols)) {
    std::smatch m;
    if (std::regex_search(line, m, version) && std::stoi(m[1].str()) > newest) {
      newest = std::stoi(m[1].str());
      newest_line = line;
    }
  }
  EXPECT_LE(newest, 34) << newest_line;
}

// The image tells no player where it was built (a path in the launcher
// comes from __FILE__ in a library's macros), and packing it again from the
// same launcher and runtime, in another folder and at another time, gives
// the same bytes: with the build itself made independent of its folders,
// two builds of one commit give the same image.
TEST(AppImage, NamesNoFolderOfItsBuildAndPacksToTheSameBytes) {
  ScratchDir tmp;
  const std::string image = read_whole_file(OV_APPIMAGE_PATH);
  const std::uint64_t offset = elf_end(image);
  ASSERT_LT(offset, image.size());
  const fs::path unpacked = tmp / "unpacked";
  ASSERT_TRUE(output_of(
      fmt::format("unsquashfs -q -no-progress -o {} -d '{}' '{}'", offset, unpacked.string(), OV_APPIMAGE_PATH),
      tmp.path(), "unpack"));
  const std::string launcher = read_whole_file(unpacked / "usr" / "bin" / "launcher");
  ASSERT_FALSE(launcher.empty());
  const std::string runtime = image.substr(0, offset);
  for (const char* folder : {OV_SOURCE_FOLDER, OV_BUILD_FOLDER, OV_THIRD_PARTY_FOLDER}) {
    const std::string named = fs::weakly_canonical(folder).string() + "/";
    EXPECT_EQ(launcher.find(named), std::string::npos) << "the shipped launcher names " << named;
    EXPECT_EQ(runtime.find(named), std::string::npos) << "the runtime names " << named;
  }

  // A work folder of another name and length than the build's, and a
  // packager's umask that lets the group write.
  const fs::path work = tmp / "another-packing-folder";
  const fs::path again = tmp / "again.AppImage";
  auto packed = output_of(fmt::format("umask 0002 && '{}' '{}' '{}' '{}' '{}' '{}'", OV_PACK_IMAGE, OV_LAUNCHER_PATH,
                                      OV_APPIMAGE_RUNTIME, OV_SOURCE_FOLDER, work.string(), again.string()),
                          tmp.path(), "pack");
  ASSERT_TRUE(packed);
  const std::string repacked = read_whole_file(again);
  ASSERT_EQ(repacked.size(), image.size());
  EXPECT_TRUE(repacked == image) << "the image packed again differs from the build's";
}

// How the image gets at its files on the bare root.
enum class Mount { AsRoot, ThroughFusermount, Extracted };

std::string mount_name(const ::testing::TestParamInfo<Mount>& info) {
  switch (info.param) {
    case Mount::AsRoot:
      return "MountedAsRoot";
    case Mount::ThroughFusermount:
      return "MountedByAUser";
    case Mount::Extracted:
      return "ExtractedWithoutDevFuse";
  }
  return "unknown";
}

class BareRoot : public ::testing::TestWithParam<Mount> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a bare root needs root (a mount namespace and chroot)";
    fs::create_directories(streams_);
    fs::create_directories(app_);
    fs::copy_file(OV_APPIMAGE_PATH, image_);
    // The user of a user's run reaches the image through the scratch folder.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(app_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  bool as_user() const { return GetParam() == Mount::ThroughFusermount; }

  // A fresh root for one run: its home and runtime folder belong to whoever
  // runs there.
  fs::path new_root(const std::string& name) {
    const fs::path root = tmp_ / ("root-" + name);
    for (const char* d : {"home", "run"}) {
      fs::create_directories(root / d);
      if (as_user() && ::chown((root / d).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown failed";
      fs::permissions(root / d, fs::perms::owner_all);
    }
    return root;
  }

  // The image run inside a root, with the given extra libraries and host
  // folders, arguments and environment.
  std::unique_ptr<LauncherProcess> start(const fs::path& root, const std::vector<std::string>& args, const EnvList& env,
                                         const std::vector<std::string>& libs = {},
                                         const std::vector<std::string>& binds = {}) {
    std::vector<std::string> command;
    if (as_user()) command.insert(command.end(), {"--user", std::to_string(kNobody)});
    if (GetParam() == Mount::Extracted) command.push_back("--no-fuse");
    if (without_mtab_) command.push_back("--no-mtab");
    for (const auto& lib : libs) command.insert(command.end(), {"--lib", lib});
    for (const auto& dir : binds) {
      command.insert(command.end(), {"--bind", dir});
      // The folder a host folder is seen at, and the ones made for it.
      for (fs::path p = root / fs::path(dir).relative_path(); p.has_relative_path() && p != root; p = p.parent_path())
        seen_inside_.insert(p);
    }
    command.insert(command.end(), {"--file", image_.string(), root.string(), "--", image_.string()});
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<LauncherProcess>(OV_BARE_ROOT_PATH, command, env, streams_, root.filename().string());
  }

  // Only what a desktop session gives a program it starts.
  EnvList base_env(const EnvList& more = {}) const {
    return with(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home"}, {"XDG_RUNTIME_DIR", "/run"}, {"TMPDIR", "/tmp"}, {"LANG", "C"}},
        more);
  }

  // Nothing of the image is left in the root once it has ended: no mount
  // folder, no extracted copy; only the image's own folder.
  void expect_nothing_left(const fs::path& root) const {
    const std::string own = tmp_.path().filename().string();
    for (const char* dir : {"run", "tmp"}) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(root / dir))
        if (e.path().filename() != own && !seen_inside_.contains(root / dir / e.path().filename()))
          left.push_back(e.path().filename().string());
      EXPECT_TRUE(left.empty()) << "left in /" << dir << ": " << fmt::format("{}", fmt::join(left, " "));
    }
  }

  ScratchDir tmp_;
  bool without_mtab_ = false;
  std::set<fs::path> seen_inside_;
  fs::path streams_ = tmp_ / "streams";
  fs::path app_ = tmp_ / "app";
  fs::path image_ = app_ / "ovclient-x86_64.AppImage";
};

TEST_P(BareRoot, PrintsItsSettingsAsAPackagedLauncherAndDrawsTheBuildTreesSnapshot) {
  const fs::path root = new_root("info");
  const ProgramEnd info = start(root, {"--build-info"}, base_env())->wait(60s);
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find(fmt::format("\"appimage\":\"{}\"", image_.string())), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(fmt::format("\"launcher_file\":\"{}\"", image_.string())), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"packaged\":true"), std::string::npos) << info.out;
  const std::regex appdir(GetParam() == Mount::Extracted ? R"("appdir":"/tmp/[^"]+")"
                                                         : R"("appdir":"/run/\.mount_[A-Za-z0-9]+")");
  EXPECT_TRUE(std::regex_search(info.out, appdir)) << info.out;
  expect_nothing_left(root);

  const fs::path shot_root = new_root("snapshot");
  const ProgramEnd shot =
      start(shot_root, {"--snapshot", "/home/ready.png", "--state", "ready"}, base_env())->wait(60s);
  ASSERT_EQ(shot.code, 0) << shot.err;
  const ProgramEnd tree =
      LauncherProcess(OV_LAUNCHER_PATH, {"--snapshot", (tmp_ / "tree.png").string(), "--state", "ready"},
                      base_env({{"HOME", (tmp_ / "home").string()}}), streams_, "tree")
          .wait(60s);
  ASSERT_EQ(tree.code, 0) << tree.err;
  const std::string ours = read_whole_file(shot_root / "home" / "ready.png");
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(ours == read_whole_file(tmp_ / "tree.png")) << "the image's snapshot differs from the build tree's";
  expect_nothing_left(shot_root);
}

// Bare containers and fresh roots have no /etc/mtab, and fusermount then
// cannot take a user's mount away: a user's image extracts itself there,
// root's mounts as ever (its unmount needs no mtab), and nothing is left.
TEST_P(BareRoot, WithoutEtcMtabLeavesNothingMounted) {
  without_mtab_ = true;
  const fs::path root = new_root("no-mtab");
  const ProgramEnd info = start(root, {"--build-info"}, base_env())->wait(60s);
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(info.err.find("could not be removed"), std::string::npos) << info.err;
  // A user's run says why it extracts, in the one line of any start that
  // could not mount; root's says nothing of it.
  const std::string why =
      "ovclient-x86_64.AppImage: cannot mount the image: a user's mount could not be taken away "
      "here: cannot open /etc/mtab: No such file or directory; it runs from an extracted copy "
      "instead\n";
  if (GetParam() == Mount::ThroughFusermount) {
    EXPECT_NE(("\n" + info.err).find("\n" + why), std::string::npos) << info.err;
  } else {
    EXPECT_EQ(info.err.find("/etc/mtab"), std::string::npos) << info.err;
  }
  const std::regex appdir(GetParam() == Mount::AsRoot ? R"("appdir":"/run/\.mount_[A-Za-z0-9]+")"
                                                      : R"("appdir":"/tmp/\.extract_[A-Za-z0-9]+")");
  EXPECT_TRUE(std::regex_search(info.out, appdir)) << info.out;
  expect_nothing_left(root);
}

// What a Wayland desktop without XWayland gives a program: the Wayland
// client libraries, the keyboard map library and its data, and no libX11.
const std::vector<std::string> kWaylandLibraries{"libwayland-client.so.0", "libwayland-cursor.so.0",
                                                 "libwayland-egl.so.1", "libxkbcommon.so.0", "libffi.so.8"};
constexpr const char* kKeyboardData = "/usr/share/X11/xkb";

// The window under weston on such a root.
TEST_P(BareRoot, ShowsItsWindowOnWaylandWithoutLibX11) {
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  // The compositor's folder, seen inside the root at the same path; a user
  // reaches its socket through an absolute WAYLAND_DISPLAY.
  const fs::path socket_dir = (*weston)->runtime_dir();
  const fs::path socket = socket_dir / (*weston)->socket();
  fs::permissions(socket_dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(socket, fs::perms::all, fs::perm_options::add);
  // Half of what SDL's Wayland driver loads is a display it cannot use, said
  // so, not a crash.
  const fs::path half = new_root("wayland-client-only");
  const ProgramEnd refused =
      start(half, {}, base_env({{"WAYLAND_DISPLAY", socket.string()}, {"XDG_DATA_HOME", "/home/data"}}),
            {"libwayland-client.so.0", "libffi.so.8"}, {socket_dir.string()})
          ->wait(60s);
  EXPECT_EQ(refused.code, 1) << refused.err;
  const std::vector<std::string> said = lines_of(refused.err);
  EXPECT_TRUE(!said.empty() && said.back().rfind("launcher: ", 0) == 0 &&
              said.back().find("libxkbcommon.so.0") != std::string::npos)
      << refused.err;
  expect_nothing_left(half);

  const fs::path root = new_root("wayland");
  auto run = start(root, {}, base_env({{"WAYLAND_DISPLAY", socket.string()}, {"XDG_DATA_HOME", "/home/data"}}),
                   kWaylandLibraries, {socket_dir.string(), kKeyboardData});
  const bool shown = eventually(
      [&] {
        const auto picture = (*weston)->picture();
        const auto box = picture ? (*weston)->foreground(*picture) : std::nullopt;
        return (box && box->width == 860 && box->height == 540) || run->ended();
      },
      60s);
  ASSERT_TRUE(shown && !run->ended()) << "no window of 860 x 540 on the output: " << run->err()
                                      << read_whole_file(root / "home" / "data" / "ovclient" / "logs" / "launcher.log");
  ::kill(run->pid(), SIGTERM);
  const ProgramEnd end = run->wait(30s);
  EXPECT_FALSE(end.timed_out) << end.err;
  EXPECT_EQ(end.err.find("error while loading shared libraries"), std::string::npos) << end.err;
  expect_nothing_left(root);
}

// With no display library the launcher still starts, finds no display it can
// use and says so: standard error and status 1, never a loader's error. The
// snapshot needs no display and is drawn all the same (above).
TEST_P(BareRoot, WithoutUsableDisplayLibrariesEndsWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::string> libraries;
    const char* reason;  // in the last line
  };
  const std::vector<Case> cases{
      {"neither", {}, "the X11 display :0 cannot be used: libX11.so.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = new_root(c.name);
    const ProgramEnd end =
        start(root, {},
              base_env({{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"XDG_DATA_HOME", "/home/data"}}),
              c.libraries)
            ->wait(60s);
    EXPECT_EQ(end.code, 1) << end.err;
    EXPECT_EQ(end.err.find("error while loading shared libraries"), std::string::npos) << end.err;
    const std::vector<std::string> lines = lines_of(end.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().rfind("launcher: ", 0) == 0) << end.err;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << end.err;
    expect_nothing_left(root);
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, BareRoot, ::testing::Values(Mount::AsRoot, Mount::ThroughFusermount, Mount::Extracted),
                         mount_name);

// The libraries the loader opened at run time in the process `pid`, from
// its trace (LD_DEBUG=files): the name each was asked for.
std::set<std::string> opened_at_run_time(const fs::path& trace, pid_t pid) {
  std::set<std::string> opened;
  std::istringstream in(read_whole_file(fmt::format("{}.{}", trace.string(), pid)));
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("file=");
    if (at == std::string::npos || line.find("dynamically loaded by") == std::string::npos) continue;
    const std::size_t from = at + 5;
    opened.insert(line.substr(from, line.find_first_of(" [", from) - from));
  }
  return opened;
}

// A launcher as it ships opens the display libraries itself, and has its
// SDL open them: libwayland's and libxkbcommon only where a Wayland display
// is named or there, libX11 only where SDL may take X11. The loader's own
// trace of every library opened at run time tells.
TEST(ShippedLauncher, OpensOnlyTheDisplayLibrariesOfTheDisplaysNamed) {
  ScratchDir tmp;
  const fs::path runtime = tmp / "runtime";
  fs::create_directories(runtime);
  // A display named, not one that opens.
  const std::string unserved = unserved_x_display();
  struct Case {
    const char* what;
    EnvList given;
    bool x11;  // libX11 opened
  };
  const Case cases[] = {
      {"no display named", {}, false},
      {"only an X display named", {{"DISPLAY", unserved}}, true},
      {"Wayland asked for, with an X display named", {{"DISPLAY", unserved}, {"SDL_VIDEODRIVER", "wayland"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvList env = bare_environment();
    std::erase_if(env, [](const auto& e) { return e.first == "XDG_RUNTIME_DIR" || e.first.starts_with("LD_"); });
    env.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    env.emplace_back("LD_DEBUG", "files");
    env.emplace_back("LD_DEBUG_OUTPUT", (tmp / "trace").string());
    env.insert(env.end(), c.given.begin(), c.given.end());
    LauncherProcess run(OV_LAUNCHER_PATH, {"--state", "ready"}, env, tmp.path(), "display");
    const ProgramEnd end = run.wait(60s);
    EXPECT_EQ(end.code, 1) << end.err;
    const std::set<std::string> opened = opened_at_run_time(tmp / "trace", run.pid());
    const auto any = [&](std::string_view part) {
      return std::ranges::any_of(opened, [&](const std::string& file) { return file.find(part) != std::string::npos; });
    };
    EXPECT_FALSE(any("libwayland") || any("libxkbcommon")) << fmt::format("{}", fmt::join(opened, " "));
    EXPECT_EQ(any("libX11"), c.x11) << fmt::format("{}", fmt::join(opened, " "));
  }
}

}  // namespace
}  // namespace ov::test
