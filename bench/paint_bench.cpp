// The painter's frame cost and the snapshot mode as a whole process.
//
//   paint_bench [--frames N] [--launcher PATH]
//
// Frames: the "ready" demo model built into a Scene and painted at 860 x 540
// and at 1920 x 1080 (canvas scale 2, letterboxed), warm (the cached
// background reused) and cold (the background made again), median of N
// frames of this one thread's CPU time (so other work on a shared machine
// does not count; on an idle one it equals the wall time). Their peer is one plain copy of a frame of the
// same size: the floor a warm frame cannot go below.
//
// Snapshot: every demo state rendered to a PNG by a process of its own, timed
// from the spawn to the exit; the figure is the slowest state. With
// --launcher the program's own "--snapshot" runs; without it this benchmark
// re-runs itself in the same mode function the program calls. Its peer is a
// process that does nothing (/bin/true): the cost of a process at all.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "paint/canvas.h"
#include "paint/scene_painter.h"
#include "scene/build_scene.h"
#include "snapshot/preview.h"
#include "snapshot/snapshot_mode.h"

extern char** environ;

namespace {

using namespace ov;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void figure(const char* name, double ours, double peer, double target) {
  fmt::print("figure: {} ours={:.6f} peer={:.6f} ratio={:.2f} target={:.6f}\n", name, ours, peer, ours / peer, target);
}

struct FrameTimes {
  double warm, cold, copy;
};

FrameTimes time_frames(Skin& skin, const UiModel& model, std::uint32_t w, std::uint32_t h, int frames) {
  RgbaImage frame(w, h);
  const PaintContext context = paint_context(model);
  auto one = [&] {
    const double start = thread_seconds();
    const Scene scene = build_scene(skin, context);
    paint_scene(skin, context, scene, frame);
    return thread_seconds() - start;
  };
  one();  // the background and the news layout, once
  std::vector<double> warm, cold, copy;
  for (int i = 0; i < frames; ++i) warm.push_back(one());
  for (int i = 0; i < std::max(frames / 4, 5); ++i) {
    skin.background = BackgroundCache{};
    cold.push_back(one());
  }
  const RgbaImage source = skin.background.image;
  for (int i = 0; i < frames; ++i) {
    const double start = thread_seconds();
    std::memcpy(frame.pixels.data(), source.pixels.data(), source.pixels.size());
    copy.push_back(thread_seconds() - start);
  }
  return {median(warm), median(cold), median(copy)};
}

// Wall time of one child process from its spawn to its exit; status in `ok`.
double time_process(const std::vector<std::string>& args, bool& ok) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    ok = false;
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double t = seconds_since(start);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

int snapshot_child(const char* out, const char* state) {
  SnapshotRequest request;
  request.output = out;
  request.state = state;
  request.language = Language::En;
  return run_snapshot_mode(request);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--snapshot-child") == 0) return snapshot_child(argv[2], argv[3]);
  int frames = 200;
  std::string launcher;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(std::atoi(argv[i + 1]), 5);
    if (std::strcmp(argv[i], "--launcher") == 0) launcher = argv[i + 1];
  }

  Skin skin = load_default_skin();
  const UiModel model = *preview_model("ready", Language::En, PlatformLook::Linux);
  const FrameTimes small = time_frames(skin, model, 860, 540, frames);
  const FrameTimes large = time_frames(skin, model, 1920, 1080, frames);
  const CanvasTransform placed = place_canvas(1920, 1080);
  fmt::print("frames: median of {} warm and {} cold; 1920 x 1080 paints the canvas at scale {}\n", frames,
             std::max(frames / 4, 5), placed.scale);
  figure("frame-860-warm", small.warm, small.copy, 0.004);
  figure("frame-860-cold", small.cold, small.copy, 0.040);
  figure("frame-1080p-warm", large.warm, large.copy, 0.004);
  figure("frame-1080p-cold", large.cold, large.copy, 0.040);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / fmt::format("paint-bench-{}.png", getpid());
  const std::string self_path = std::filesystem::read_symlink("/proc/self/exe");
  double slowest = 0;
  std::string slowest_state;
  for (const std::string_view state : kPreviewStates) {
    const std::vector<std::string> args =
        launcher.empty()
            ? std::vector<std::string>{self_path, "--snapshot-child", out.string(), std::string(state)}
            : std::vector<std::string>{launcher, "--snapshot", out.string(), "--state", std::string(state)};
    bool ok = false;
    const double t = time_process(args, ok);
    if (!ok) {
      fmt::print(stderr, "paint_bench: the snapshot of {} failed\n", state);
      return 1;
    }
    if (t > slowest) {
      slowest = t;
      slowest_state = state;
    }
  }
  std::filesystem::remove(out);
  std::vector<double> empty;
  for (int i = 0; i < 19; ++i) {
    bool ok = false;
    empty.push_back(time_process({"/bin/true"}, ok));
  }
  fmt::print("snapshot: the slowest of the {} states ({}), by {}\n", kPreviewStates.size(), slowest_state,
             launcher.empty() ? "this benchmark's own snapshot mode" : launcher);
  figure("snapshot", slowest, median(empty), 0.150);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  fmt::print("peak memory: frames {:.1f} MiB, largest snapshot process {:.1f} MiB\n", self.ru_maxrss / 1024.0,
             children.ru_maxrss / 1024.0);
  return 0;
}
