/*
 * Runs the dialog search against shell scripts that stand in for the desktop tools, and checks
 * which of them ran, with what arguments and in what environment. Each test makes its own
 * FakeTools folder, adds scripts, makes the call with that folder as PATH and then reads what the
 * scripts wrote. Real child processes run in real time, so the timings passed in decide how long a
 * test takes.
 */
#include "window/fallback_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace ov {
namespace {

namespace fs = std::filesystem;

// A folder of fake tools that record their arguments, one per line after a
// line naming the tool, and then behave as each case says. PATH names only
// this folder, so no real tool on the machine is found.
class FakeTools {
 public:
  FakeTools() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/ov-dialog-XXXXXX";
    root_ = ::mkdtemp(name);
  }
  ~FakeTools() { fs::remove_all(root_); }

  // `behaviour` is shell code run after the arguments were recorded.
  void add(const std::string& tool, const std::string& behaviour) {
    const fs::path file = root_ / tool;
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(file) << "#!/bin/sh\n"
                        << "{ echo '[" << tool << "]'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                        << log().string() << "'\n"
                        << behaviour << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  fs::path log() const { return root_ / "calls.log"; }
  // Without a log file this gives an empty string, which is how a test sees that no tool ran.
  std::string calls() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  EnvPairs env(EnvPairs extra) const {
    // Added last, while the lookup takes the first match: a PATH in `extra` would win over this
    // one.
    extra.emplace_back("PATH", root_.string());
    return extra;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

constexpr DialogTimings kQuick{std::chrono::milliseconds(10), std::chrono::seconds(1), std::chrono::seconds(1)};

TEST(FallbackDialog, StartsNothingWithoutADisplay) {
  FakeTools tools;
  for (const char* t : {"zenity", "kdialog", "xmessage"}) tools.add(t, "exit 0");
  // DISPLAY is set but empty, which has to count as no display.
  show_fallback_error_in("boom", tools.env({{"DISPLAY", ""}}), kQuick);
  EXPECT_EQ(tools.calls(), "");
}

TEST(FallbackDialog, ZenityShowsTheMessageLiterallyAndEndsTheSearch) {
  FakeTools tools;
  for (const char* t : {"zenity", "kdialog", "xmessage"}) tools.add(t, "exit 0");
  show_fallback_error_in("a <b>bold</b> & more", tools.env({{"WAYLAND_DISPLAY", "wayland-0"}}), kQuick);
  EXPECT_EQ(tools.calls(), "[zenity]\n--error\n--no-markup\n--title=Orvalis\n--text=a <b>bold</b> & more\n");
}

TEST(FallbackDialog, ToolsThatCannotShowTheBoxHandOnToTheNext) {
  FakeTools tools;
  // No zenity is added, so the search skips it; kdialog fails within the first second and hands
  // on. The message stays one argument, though the log shows it as three lines.
  tools.add("kdialog", "exit 1");
  tools.add("xmessage", "exit 0");
  show_fallback_error_in("line one\n\nline two", tools.env({{"DISPLAY", ":5"}}), kQuick);
  EXPECT_EQ(tools.calls(),
            "[kdialog]\n--title\nOrvalis\n--error\nline one\n\nline two\n"
            "[xmessage]\n-center\n-buttons\nOK\n-default\nOK\nline one\n\nline two\n");
}

TEST(FallbackDialog, AToolThatFailsLateWasClosedByThePlayer) {
  FakeTools tools;
  // 1.3 s rounds down to 1, which reaches the early limit of 1, so the failure counts as a closed
  // box. The 30 s limit keeps the kill out of this case.
  tools.add("zenity", "/bin/sleep 1.3; exit 1");
  tools.add("kdialog", "exit 0");
  show_fallback_error_in("boom", tools.env({{"DISPLAY", ":5"}}),
                         {std::chrono::milliseconds(10), std::chrono::seconds(1), std::chrono::seconds(30)});
  EXPECT_EQ(tools.calls().find("[kdialog]"), std::string::npos);
}

TEST(FallbackDialog, ABoxLeftOpenIsKilledAndTheCallReturns) {
  FakeTools tools;
  // With exec the sleep takes the shell's place, so the kill ends the sleep itself and leaves no
  // process behind.
  tools.add("zenity", "exec /bin/sleep 60");
  tools.add("kdialog", "exit 0");
  const auto start = std::chrono::steady_clock::now();
  show_fallback_error_in("boom", tools.env({{"DISPLAY", ":5"}}), kQuick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(tools.calls().find("[kdialog]"), std::string::npos);
}

TEST(FallbackDialog, TheToolGetsTheCleanedEnvironment) {
  FakeTools tools;
  tools.add("zenity", "export -p >> '" + (tools.root() / "env").string() + "'; exit 0");
  show_fallback_error_in("boom",
                         tools.env({{"DISPLAY", ":5"},
                                    {"APPDIR", "/tmp/.mount_x"},
                                    {"APPIMAGE", "/home/p/launcher.AppImage"},
                                    {"ARGV0", "launcher"},
                                    {"OWD", "/home/p"},
                                    {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/opt/lib"}}),
                         kQuick);
  std::ifstream in(tools.root() / "env");
  const std::string env(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(env.find("DISPLAY"), std::string::npos);
  // The whole dump is searched, values included: .mount_x must be gone from LD_LIBRARY_PATH while
  // /opt/lib, from the same value, stays.
  for (const char* gone : {"APPDIR", "APPIMAGE", "ARGV0", "OWD", ".mount_x"})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  EXPECT_NE(env.find("/opt/lib"), std::string::npos);
}

}  // namespace
}  // namespace ov
