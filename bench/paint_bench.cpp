// The painter's frame cost and the snapshot mode as a whole process.
//
//   paint_bench [--frames N] [--launcher PATH]
//
// Frames: the "ready" demo model built into a Scene and painted at 860 x 540
// and at 1920 x 1080 (canvas scale 2, letterboxed), warm (every cache of the
// frames before reused: the median of N frames) and cold (the first frame of
// a fresh process that has just loaded the skin, so that no cache is there:
// the median of N / 4 such processes), in the painting thread's CPU time (so
// other work on a shared machine does not count; on an idle one it equals
// the wall time). The skin's load before a cold frame, and a frame of a warm
// process with its background made again, are printed beside them. Nothing
// outside the launcher paints this picture, so these have no peer
// ("peer=none") and their targets are in seconds.
//
// Effects: each effect of the background layer on its own at both sizes
// (the shadow's mask and blur; the body, glow and shadow laid in one pass;
// the window shapes; the art with its outline and vignette), median thread
// CPU time of N runs, so a slow effect shows by itself. One line per size.
//
// Snapshot: every demo state rendered to a PNG by a process of its own, timed
// from the spawn to the exit, the median of a few runs; the figure is the
// slowest state. The launcher's own "--snapshot" runs (of --launcher PATH, or
// of the launcher of this build); in a build without it this benchmark re-runs
// itself in the same mode function the program calls. Its peer is
// png_write_peer, a plain libpng program of its own writing the same pixels
// (read back from the launcher's PNG) at the launcher's compression settings,
// run in turns with it; the target is the most the ratio may be.
//
// One line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T    (or peer=none target=T)
#include <fcntl.h>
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
#include <optional>
#include <string>
#include <vector>

#include "paint/background.h"
#include "paint/canvas.h"
#include "paint/scene_painter.h"
#include "scene/build_scene.h"
#include "snapshot/png_read_for_test.h"
#include "snapshot/png_writer.h"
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
  fmt::print("figure: {} ours={:.6f} peer={:.6f} ratio={:.2f} target={:.2f}\n", name, ours, peer, ours / peer, target);
}

void figure_without_peer(const char* name, double ours, double target) {
  fmt::print("figure: {} ours={:.6f} peer=none target={:.6f}\n", name, ours, target);
}

// Warm: every cache a frame leaves reused. Background: the cached
// background dropped before each frame (as a resize does), the other caches
// kept.
struct FrameTimes {
  double warm, background;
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
  std::vector<double> warm, background;
  for (int i = 0; i < frames; ++i) warm.push_back(one());
  for (int i = 0; i < std::max(frames / 4, 5); ++i) {
    // As in a fresh process: no background yet, the art decoded at start.
    skin.background = BackgroundCache{};
    (void)decoded_art(skin);
    background.push_back(one());
  }
  return {median(warm), median(background)};
}

// The child's side of a cold frame: a process that has painted nothing yet
// loads the skin and paints its first frame, and prints the seconds of both.
int first_frame_child(std::uint32_t w, std::uint32_t h) {
  const double loading = thread_seconds();
  Skin skin = load_default_skin();
  const double loaded = thread_seconds();
  const UiModel model = *preview_model("ready", Language::En, PlatformLook::Linux);
  RgbaImage frame(w, h);
  const PaintContext context = paint_context(model);
  const double start = thread_seconds();
  const Scene scene = build_scene(skin, context);
  paint_scene(skin, context, scene, frame);
  const double painted = thread_seconds();
  std::printf("%.9f %.9f\n", loaded - loading, painted - start);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

struct ColdFrame {
  double skin = 0, frame = 0;  // medians, seconds
};

// Cold frames: each the first frame of a fresh process, so that no cache of
// an earlier frame (text, layout, background, resampling) is there.
std::optional<ColdFrame> time_cold_frames(const std::string& self, std::uint32_t w, std::uint32_t h, int runs) {
  std::vector<double> skins, frames;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string width = std::to_string(w), height = std::to_string(h);
    const char* args[] = {self.c_str(), "--first-frame-child", width.c_str(), height.c_str(), nullptr};
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, args[0], &actions, nullptr, const_cast<char* const*>(args), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; spawned && (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (spawned)
      while (::waitpid(pid, &status, 0) < 0) {
      }
    double skin = 0, frame = 0;
    if (!spawned || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(said.c_str(), "%lf %lf", &skin, &frame) != 2)
      return std::nullopt;
    skins.push_back(skin);
    frames.push_back(frame);
  }
  return ColdFrame{median(skins), median(frames)};
}

struct EffectTimes {
  double shadow_mask, body, shapes, art;
};

template <typename F>
double median_run(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_seconds();
    f();
    times.push_back(thread_seconds() - start);
  }
  return median(times);
}

EffectTimes time_effects(Skin& skin, std::uint32_t w, std::uint32_t h, int runs) {
  using namespace ov::paint_detail;
  const CanvasTransform t = place_canvas(w, h);
  EffectTimes e{};
  e.shadow_mask = median_run(runs, [&] { (void)shadow_mask(t, w, h); });
  const CoverageMask mask = shadow_mask(t, w, h);
  RgbaImage layer(w, h);
  e.body = median_run(runs, [&] { paint_body(layer, t, mask, CoveredRuns(t, w, h), true); });
  e.shapes = median_run(runs, [&] { paint_window_shapes(layer, t); });
  const RgbaImage& art = decoded_art(skin);
  e.art = median_run(runs, [&] { paint_art(layer, t, art); });
  return e;
}

void print_effects(const char* size, const EffectTimes& e) {
  fmt::print("effects {}: shadow-mask={:.6f} body-glow-shadow={:.6f} shapes={:.6f} art-outline-vignette={:.6f}\n", size,
             e.shadow_mask, e.body, e.shapes, e.art);
}

// One child process from its spawn to its exit: its wall time, and the CPU
// time (user and system) it used, which the machine's load does not inflate.
struct ProcessTime {
  double wall = 0, cpu = 0;
  bool ok = false;
};

ProcessTime time_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  ProcessTime t;
  t.wall = seconds_since(start);
  t.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

constexpr int kSnapshotRuns = 5;

// The straight RGBA rows as they are, for the peer to encode.
bool write_raw(const std::filesystem::path& path, const RgbaImage& image) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(image.pixels.data(), 1, image.pixels.size(), f) == image.pixels.size();
  return std::fclose(f) == 0 && written;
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
  if (argc == 4 && std::strcmp(argv[1], "--first-frame-child") == 0)
    return first_frame_child(static_cast<std::uint32_t>(std::atoi(argv[2])),
                             static_cast<std::uint32_t>(std::atoi(argv[3])));
  int frames = 200;
#ifdef OV_LAUNCHER_PATH
  std::string launcher = OV_LAUNCHER_PATH;
#else
  std::string launcher;
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(std::atoi(argv[i + 1]), 5);
    if (std::strcmp(argv[i], "--launcher") == 0) launcher = argv[i + 1];
  }

  const std::string self_path = std::filesystem::read_symlink("/proc/self/exe");
  Skin skin = load_default_skin();
  const UiModel model = *preview_model("ready", Language::En, PlatformLook::Linux);
  const FrameTimes small = time_frames(skin, model, 860, 540, frames);
  const FrameTimes large = time_frames(skin, model, 1920, 1080, frames);
  const int cold_runs = std::max(frames / 4, 5);
  const auto small_cold = time_cold_frames(self_path, 860, 540, cold_runs);
  const auto large_cold = time_cold_frames(self_path, 1920, 1080, cold_runs);
  if (!small_cold || !large_cold) {
    fmt::print(stderr, "paint_bench: a process painting its first frame failed\n");
    return 1;
  }
  const CanvasTransform placed = place_canvas(1920, 1080);
  fmt::print(
      "frames: median of {} warm, and of {} cold (each the first frame of a fresh process); 1920 x 1080 paints the "
      "canvas at scale {}\n",
      frames, cold_runs, placed.scale);
  fmt::print("before the cold frame, the skin's load (its art decoded): {:.6f} s at 860, {:.6f} s at 1080p\n",
             small_cold->skin, large_cold->skin);
  fmt::print("the background made again in a warm process: {:.6f} s at 860, {:.6f} s at 1080p\n", small.background,
             large.background);
  figure_without_peer("frame-860-warm", small.warm, 0.004);
  figure_without_peer("frame-860-cold", small_cold->frame, 0.010);
  figure_without_peer("frame-1080p-warm", large.warm, 0.004);
  figure_without_peer("frame-1080p-cold", large_cold->frame, 0.025);
  print_effects("860", time_effects(skin, 860, 540, std::max(frames / 4, 5)));
  print_effects("1080p", time_effects(skin, 1920, 1080, std::max(frames / 4, 5)));
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / fmt::format("paint-bench-{}.png", getpid());
  const std::filesystem::path raw = std::filesystem::path(out).replace_extension(".rgba");
  const std::filesystem::path peer_out = std::filesystem::path(out).replace_extension(".peer.png");
  const PngSettings png = snapshot_png_settings();
  struct Slowest {
    std::string state;
    double ours_wall = 0, peer_wall = 0, ours_cpu = 0, peer_cpu = 0;
  } slowest;
  for (const std::string_view state : kPreviewStates) {
    const std::vector<std::string> ours =
        launcher.empty()
            ? std::vector<std::string>{self_path, "--snapshot-child", out.string(), std::string(state)}
            : std::vector<std::string>{launcher, "--snapshot", out.string(), "--state", std::string(state)};
    // The first run writes the picture the peer is handed.
    const bool written = time_process(ours).ok;
    const std::optional<RgbaImage> pixels = written ? test::read_png_file(out) : std::nullopt;
    if (!pixels || !write_raw(raw, *pixels)) {
      fmt::print(stderr, "paint_bench: the snapshot of {} failed\n", state);
      return 1;
    }
    const std::vector<std::string> peer{OV_PNG_PEER_PATH,
                                        raw.string(),
                                        std::to_string(pixels->width),
                                        std::to_string(pixels->height),
                                        peer_out.string(),
                                        std::to_string(png.level),
                                        std::to_string(png.strategy),
                                        std::to_string(png.filters)};
    std::vector<double> ours_wall, peer_wall, ours_cpu, peer_cpu;
    for (int i = 0; i < kSnapshotRuns; ++i) {
      const ProcessTime a = time_process(ours);
      const ProcessTime b = time_process(peer);
      if (!a.ok || !b.ok) {
        fmt::print(stderr, "paint_bench: the snapshot of {} failed ({})\n", state, a.ok ? "peer" : "ours");
        return 1;
      }
      ours_wall.push_back(a.wall);
      peer_wall.push_back(b.wall);
      ours_cpu.push_back(a.cpu);
      peer_cpu.push_back(b.cpu);
    }
    if (median(ours_wall) > slowest.ours_wall) {
      slowest = {std::string(state), median(ours_wall), median(peer_wall), median(ours_cpu), median(peer_cpu)};
    }
  }
  for (const auto& path : {out, raw, peer_out}) std::filesystem::remove(path);
  fmt::print(
      "snapshot: the slowest of the {} states ({}), median of {} runs, by {}; CPU seconds ours={:.6f} "
      "peer={:.6f} ratio={:.2f}\n",
      kPreviewStates.size(), slowest.state, kSnapshotRuns,
      launcher.empty() ? "this benchmark's own snapshot mode" : launcher, slowest.ours_cpu, slowest.peer_cpu,
      slowest.ours_cpu / slowest.peer_cpu);
  figure("snapshot", slowest.ours_wall, slowest.peer_wall, 1.5);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  fmt::print("peak memory: frames {:.1f} MiB, largest cold frame or snapshot process {:.1f} MiB\n",
             self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0);
  return 0;
}
