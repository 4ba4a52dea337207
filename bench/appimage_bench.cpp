// The AppImage as a player starts it, on a private X server (Xvfb with
// openbox): the image's size, and the time from starting the image to its
// window's first presented frame in state "ready" (the median of several
// starts), against the smallest SDL2 program that opens an 860 x 540 window
// and presents one frame (sdl_window_peer) started on the same display. The
// runtime's share of that time is the image's first frame less that of the
// launcher inside it started directly, as a part of the image's.
//
// One line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// image-size: ours is the image's bytes, peer the launcher it holds (as
// packed, without debugging sections), and the target the most the image may
// weigh in bytes. appimage-first-frame: the
// target is the most the ratio may be. appimage-mount-share: ours is the
// runtime's time, peer the image's first frame, and the target the most the
// share may be.
//
//   appimage_bench [IMAGE]
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "first_frame.h"
#include "temp_dir.h"
#include "xvfb_fixture.h"

namespace {

using namespace ov::bench;

// The runtime's share is the difference of two medians, which the noise of
// a shared machine moves more than either: more starts than the window's
// figures take.
constexpr int kImageStarts = 2 * kStarts + 1;

// The first frames of each program, started in turns so that a change in
// the machine's load falls on all of them.
std::optional<std::vector<double>> first_frames(const std::vector<std::vector<std::string>>& programs,
                                                const std::vector<std::string>& lines, const ov::EnvPairs& env) {
  std::vector<std::vector<double>> frames(programs.size());
  for (int i = 0; i < kImageStarts; ++i)
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const auto m = measure(programs[p], env, lines[p], false);
      if (!m) return std::nullopt;
      frames[p].push_back(m->first_frame);
    }
  std::vector<double> medians;
  for (auto& f : frames) medians.push_back(median(f));
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : OV_APPIMAGE_PATH;
  figure("image-size", static_cast<double>(std::filesystem::file_size(image)),
         static_cast<double>(std::filesystem::file_size(OV_SHIPPED_LAUNCHER_PATH)), 8388608);
  std::fflush(stdout);

  auto x = ov::XvfbSession::start();
  if (!x) {
    fmt::print(stderr, "appimage_bench: {}\n", x.error());
    return 1;
  }
  // The image mounts itself under a runtime folder of its own here.
  ov::test::TempDir runtime("ov-appimage-bench");
  ov::EnvPairs env = (*x)->environment();
  std::erase_if(env, [](const auto& kv) { return kv.first == "XDG_RUNTIME_DIR"; });
  env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
  const auto frames =
      first_frames({{image, "--state", "ready"}, {OV_SDL_PEER_PATH}, {OV_SHIPPED_LAUNCHER_PATH, "--state", "ready"}},
                   {"command FirstFrame", "first frame", "command FirstFrame"}, env);
  if (!frames) return 1;
  const double ours = (*frames)[0], peer = (*frames)[1], inside = (*frames)[2];
  fmt::print("first frames: median of {} starts each, each a first start\n", kImageStarts);
  figure("appimage-first-frame", ours, peer, 1.5);
  figure("appimage-mount-share", std::max(ours - inside, 0.0), ours, 0.5);
  return 0;
}
