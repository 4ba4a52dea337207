// The window's start and idle costs on a private X server (Xvfb with
// openbox) and on a private Wayland compositor (weston, with no X display
// given to the clients): the time from process start to the first presented
// frame of the preview window in state "ready" (the median of several
// starts, each a first start with a home of its own), the CPU time of that
// window left idle for 5 s, and its resident memory.
//
// Peer: the smallest SDL2 program that opens an 860 x 540 window and
// presents one frame (sdl_window_peer), a process of its own started on the
// same display and measured the same way: the first frame when it says so on
// standard error, then its idle CPU and memory. On Wayland it shows its frame
// the only way SDL offers there, through GL.
//
// One line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// with ratio = ours / peer. For the first frame and memory the target is the
// most the ratio may be; idle CPU keeps its absolute target in seconds (the
// peer idles at next to nothing, so its ratio says little). The last figure
// sets our memory on Wayland against ours on X11 from the same run.
//
//   window_bench [PROGRAM]   (default: the launcher, or the window_preview
//                             program in a build without the launcher)
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "first_frame.h"
#include "wayland_fixture.h"
#include "xvfb_fixture.h"

namespace {

using namespace ov::bench;

// Both programs on one display.
struct Contest {
  ov::EnvPairs env;
  std::vector<std::string> ours, peer;
};

struct Outcome {
  double ours_frame = 0, peer_frame = 0;  // medians, seconds
  Measured ours, peer;                    // the idle runs
};

std::optional<Outcome> run(const Contest& contest) {
  // Starts taken in turns, so a change in the machine's load falls on both.
  std::vector<double> ours_frames, peer_frames;
  for (int i = 0; i < kStarts; ++i) {
    const auto a = measure(contest.ours, contest.env, "command FirstFrame", false);
    const auto b = measure(contest.peer, contest.env, "first frame", false);
    if (!a || !b) return std::nullopt;
    ours_frames.push_back(a->first_frame);
    peer_frames.push_back(b->first_frame);
  }
  const auto ours = measure(contest.ours, contest.env, "command FirstFrame", true);
  const auto peer = measure(contest.peer, contest.env, "first frame", true);
  if (!ours || !peer) return std::nullopt;
  return Outcome{median(ours_frames), median(peer_frames), *ours, *peer};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : OV_WINDOW_PROGRAM;
  const std::vector<std::string> ours{program, "--state", "ready"};

  std::optional<Outcome> x11;
  {
    auto x = ov::XvfbSession::start();
    if (!x) {
      fmt::print(stderr, "window_bench: {}\n", x.error());
      return 1;
    }
    x11 = run({(*x)->environment(), ours, {OV_SDL_PEER_PATH}});
    if (!x11) return 1;
  }
  fmt::print("first frames: median of {} starts each\n", kStarts);
  figure("window-first-frame", x11->ours_frame, x11->peer_frame, 1.0);
  figure("window-idle-cpu", x11->ours.idle, x11->peer.idle, 0.050);
  figure("window-rss", x11->ours.rss, x11->peer.rss, 1.2);
  std::fflush(stdout);

  auto weston = ov::WaylandSession::start();
  if (!weston) {
    fmt::print(stderr, "window_bench: {}\n", weston.error());
    return 1;
  }
  const std::optional<Outcome> wayland = run({(*weston)->environment(), ours, {OV_SDL_PEER_PATH, "--wayland"}});
  if (!wayland) {
    fmt::print(stderr, "window_bench: weston's log:\n{}\n", (*weston)->log());
    return 1;
  }
  figure("wayland_first_frame", wayland->ours_frame, wayland->peer_frame, 1.5);
  figure("wayland_idle_cpu", wayland->ours.idle, wayland->peer.idle, 0.050);
  figure("wayland_rss", wayland->ours.rss, wayland->peer.rss, 1.0);
  figure("wayland_rss_vs_x11", wayland->ours.rss, x11->ours.rss, 1.25);
  return 0;
}
