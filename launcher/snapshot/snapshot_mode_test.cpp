/*
 * Runs the snapshot mode from request to written file and checks the exit status, both streams and
 * the images on disk. The fixture gives each test an empty folder and builds requests that write
 * into it, and run captures what one call printed. Two short tests for the licence notice and the
 * fixed message texts follow, without the fixture.
 */
#include "snapshot/snapshot_mode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "png_read_for_test.h"
#include "resources/resources.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const SnapshotRequest& request) {
  std::ostringstream out, err;
  const int status = run_snapshot_mode(request, out, err);
  return {status, out.str(), err.str()};
}

class SnapshotMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders;
    // the removal clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("ov-snapshot-mode-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Scale and platform keep their defaults, 1 and Linux, unless the test changes them afterwards.
  SnapshotRequest request(std::string file, std::optional<std::string> state) const {
    SnapshotRequest r;
    r.output = dir_ / file;
    r.state = std::move(state);
    r.language = Language::En;
    return r;
  }

  fs::path dir_;
};

TEST_F(SnapshotMode, RuntimeErrorsTable) {
  const std::string all_states =
      "checking, first-install, updating, repairing, ready, server-offline, maintenance, update-failed, "
      "update-failed-below-minimum, no-host, no-host-not-installed, needs-repair, game-running, "
      "game-check-blocked, uninstalling, uninstalled, panel-down, settings, uninstall";
  fs::create_directories(dir_ / "taken.png");
  struct Case {
    SnapshotRequest request;
    std::string err;
  };
  // The first three requests are refused before anything is rendered, the last two only when the
  // file is written. The name "ready " keeps its trailing space in the message.
  const Case cases[] = {
      {request("a.png", std::nullopt), "launcher: --snapshot needs --state\n"},
      {request("a.png", "Ready"), "launcher: no state Ready. States: " + all_states + "\n"},
      {request("a.png", "ready "), "launcher: no state ready . States: " + all_states + "\n"},
      {request("missing/a.png", "ready"), "launcher: No such file or directory (os error 2)\n"},
      {request("taken.png", "ready"), "launcher: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.request);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // A refused request must not even leave an empty file.
  EXPECT_FALSE(fs::exists(dir_ / "a.png"));
}

TEST_F(SnapshotMode, WritesThePngSilently) {
  SnapshotRequest r = request("shot.png", "first-install");
  r.scale = 1.25F;
  r.language = Language::PtBr;
  const Outcome o = run(r);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  const auto png = test::read_png_file(r.output);
  ASSERT_TRUE(png);
  // 860 x 540 at scale 1.25.
  EXPECT_EQ(png->width, 1075U);
  EXPECT_EQ(png->height, 675U);
  EXPECT_FALSE(fs::exists(dir_ / "shot.checker.png"));  // only the Windows look has transparent parts
}

TEST_F(SnapshotMode, WindowsLookAlsoWritesTheOpaqueCheckerCompanion) {
  // The second dot shows that only the last extension is moved: a.b.png gives a.b.checker.png.
  SnapshotRequest r = request("a.b.png", "ready");
  r.platform = PlatformLook::Windows;
  const Outcome o = run(r);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto shot = test::read_png_file(r.output);
  const auto checker = test::read_png_file(dir_ / "a.b.checker.png");
  ASSERT_TRUE(shot && checker);
  EXPECT_EQ(shot->pixels[3], 0);  // the corner of the window is see-through
  for (std::size_t i = 3; i < checker->pixels.size(); i += 4) ASSERT_EQ(checker->pixels[i], 255);
  EXPECT_EQ(checker->pixels[0], 184);  // the light square in the corner
  // Pixels take four bytes, so this is the red value 16 columns along the top row, where a dark
  // square shows.
  EXPECT_EQ(checker->pixels[16 * 4], 136);
}

TEST(LicensesMode, PrintsTheNoticeUnchanged) {
  std::ostringstream out;
  EXPECT_EQ(run_licenses_mode(out), 0);
  EXPECT_EQ(out.str(), resources::licence_notice_text());
  // The mode adds no line break of its own, so the notice has to end with one.
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(ModeTexts, AreTheCommandLinesOwn) {
  EXPECT_EQ(no_platform_error("macos"), "no platform macos");
  EXPECT_EQ(snapshot_failed_error(), "could not make the image");
}

}  // namespace
}  // namespace ov
