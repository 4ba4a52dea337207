#include "window/wayland_presenter.h"

#include <fmt/format.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "base/posix_io.h"

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

// Buffers of one size: one on screen, one being painted, and a third while
// the compositor is slow to give the first back.
constexpr std::size_t kMostBuffers = 3;
// How long a present waits for the compositor to give a buffer back, or to
// answer at start, before it fails: a compositor that stalls must not stop
// the window's loop for good.
constexpr auto kAnswerLimit = std::chrono::seconds(2);

ShellError connection_error(wl_display* display, std::string_view what) {
  const int code = wl_display_get_error(display);
  if (code == 0) return ShellError::refused(fmt::format("{}: the Wayland connection failed", what));
  return ShellError::refused(fmt::format("{}: {}", what, IoError::from_errno(code).text()));
}

}  // namespace

struct WaylandPresenter::State {
  struct Buffer {
    wl_buffer* buffer = nullptr;
    SharedMapping memory;
    PixelSize size;
    bool held = false;   // attached and not yet given back by the compositor
    bool stale = false;  // of a size no longer in use: dropped once given back
    ~Buffer() {
      if (buffer != nullptr) wl_buffer_destroy(buffer);
    }
  };

  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  // The display and the surface as proxies of this queue, so the objects
  // made from them deliver their events here.
  wl_display* display_here = nullptr;
  wl_surface* surface_here = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_callback* frame = nullptr;
  PixelSize size;
  std::vector<std::unique_ptr<Buffer>> buffers;
  Buffer* handed_out = nullptr;

  ~State() {
    handed_out = nullptr;
    buffers.clear();
    if (frame != nullptr) wl_callback_destroy(frame);
    if (shm != nullptr) wl_shm_destroy(shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (surface_here != nullptr) wl_proxy_wrapper_destroy(surface_here);
    if (display_here != nullptr) wl_proxy_wrapper_destroy(display_here);
    if (queue != nullptr) wl_event_queue_destroy(queue);
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* state = static_cast<State*>(data);
    if (state->shm == nullptr && std::strcmp(interface, wl_shm_interface.name) == 0)
      state->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

  static void on_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->held = false; }
  static constexpr wl_buffer_listener kBufferListener{on_release};

  static void on_frame_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* state = static_cast<State*>(data);
    wl_callback_destroy(callback);
    if (state->frame == callback) state->frame = nullptr;
  }
  static constexpr wl_callback_listener kFrameListener{on_frame_done};

  static void on_synced(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
  static constexpr wl_callback_listener kSyncListener{on_synced};

  // Reads what the compositor has sent and runs this queue's handlers;
  // waits until `until` for something to arrive when there was nothing.
  // Events for SDL's queue are only queued there, for SDL to handle when it
  // next looks.
  ov::expected<void, ShellError> pump(std::optional<Clock::time_point> until) {
    while (wl_display_prepare_read_queue(display, queue) != 0)
      if (wl_display_dispatch_queue_pending(display, queue) < 0)
        return ov::unexpected(connection_error(display, "could not read the compositor's events"));
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return ov::unexpected(connection_error(display, "could not send to the compositor"));
    }
    auto left = std::chrono::milliseconds(0);
    if (until) left = std::max(left, std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()));
    auto ready = readable_within(wl_display_get_fd(display), left);
    if (!ready) {
      wl_display_cancel_read(display);
      return ov::unexpected(
          ShellError::refused(fmt::format("could not wait for the compositor: {}", ready.error().text())));
    }
    if (!*ready) {
      wl_display_cancel_read(display);
    } else if (wl_display_read_events(display) < 0) {
      return ov::unexpected(connection_error(display, "could not read the compositor's events"));
    }
    if (wl_display_dispatch_queue_pending(display, queue) < 0)
      return ov::unexpected(connection_error(display, "could not read the compositor's events"));
    return {};
  }

  // Every request sent so far answered, within the limit.
  ov::expected<void, ShellError> round_trip() {
    bool synced = false;
    wl_callback* sync = wl_display_sync(display_here);
    if (sync == nullptr) return ov::unexpected(connection_error(display, "could not ask the compositor"));
    wl_callback_add_listener(sync, &kSyncListener, &synced);
    const auto until = Clock::now() + kAnswerLimit;
    ov::expected<void, ShellError> outcome;
    while (!synced && outcome && Clock::now() < until) outcome = pump(until);
    wl_callback_destroy(sync);
    if (!outcome) return outcome;
    if (!synced)
      return ov::unexpected(ShellError::refused(
          fmt::format("the compositor did not answer within {} ms", std::chrono::milliseconds(kAnswerLimit).count())));
    return {};
  }

  void drop_stale() {
    std::erase_if(buffers,
                  [&](const std::unique_ptr<Buffer>& b) { return b->stale && !b->held && b.get() != handed_out; });
  }

  ov::expected<Buffer*, ShellError> make_buffer() {
    const std::size_t stride = std::size_t{size.width} * 4;
    const std::size_t bytes = stride * size.height;
    if (stride > INT32_MAX || bytes > INT32_MAX)
      return ov::unexpected(ShellError::refused(
          fmt::format("a frame of {} x {} pixels is too large to share with the compositor", size.width, size.height)));
    auto fd = open_memory_file("ovclient-frame", bytes);
    if (!fd)
      return ov::unexpected(ShellError::refused(fmt::format("could not make a frame buffer of {} x {} pixels: {}",
                                                            size.width, size.height, fd.error().text())));
    auto memory = SharedMapping::map(fd->get(), bytes);
    if (!memory)
      return ov::unexpected(ShellError::refused(fmt::format("could not map a frame buffer of {} x {} pixels: {}",
                                                            size.width, size.height, memory.error().text())));
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd->get(), static_cast<std::int32_t>(bytes));
    if (pool == nullptr) return ov::unexpected(connection_error(display, "could not share a frame buffer"));
    wl_buffer* made = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(size.width),
                                                static_cast<std::int32_t>(size.height),
                                                static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the memory shared; the pool is needed no more.
    wl_shm_pool_destroy(pool);
    if (made == nullptr) return ov::unexpected(connection_error(display, "could not share a frame buffer"));
    auto buffer = std::make_unique<Buffer>();
    buffer->buffer = made;
    buffer->memory = std::move(*memory);
    buffer->size = size;
    wl_buffer_add_listener(made, &kBufferListener, buffer.get());
    buffers.push_back(std::move(buffer));
    return buffers.back().get();
  }

  Buffer* free_buffer() {
    for (auto& b : buffers)
      if (!b->stale && !b->held) return b.get();
    return nullptr;
  }
};

WaylandPresenter::WaylandPresenter(std::unique_ptr<State> state) : state_(std::move(state)) {}
WaylandPresenter::~WaylandPresenter() = default;

ov::expected<std::unique_ptr<WaylandPresenter>, ShellError> WaylandPresenter::create(wl_display* display,
                                                                                     wl_surface* surface) {
  if (display == nullptr || surface == nullptr)
    return ov::unexpected(ShellError::refused("the window has no Wayland surface"));
  auto state = std::make_unique<State>();
  state->display = display;
  state->queue = wl_display_create_queue(display);
  if (state->queue == nullptr) return ov::unexpected(connection_error(display, "could not make an event queue"));
  state->display_here = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  state->surface_here = static_cast<wl_surface*>(wl_proxy_create_wrapper(surface));
  if (state->display_here == nullptr || state->surface_here == nullptr)
    return ov::unexpected(ShellError::refused("could not take the window's surface for presenting"));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(state->display_here), state->queue);
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(state->surface_here), state->queue);
  state->registry = wl_display_get_registry(state->display_here);
  if (state->registry == nullptr) return ov::unexpected(connection_error(display, "could not list the globals"));
  wl_registry_add_listener(state->registry, &State::kRegistryListener, state.get());
  if (auto answered = state->round_trip(); !answered) return ov::unexpected(answered.error());
  if (state->shm == nullptr)
    return ov::unexpected(ShellError::refused("the compositor offers no shared memory for the window's frames"));
  return std::unique_ptr<WaylandPresenter>(new WaylandPresenter(std::move(state)));
}

void WaylandPresenter::request_frame() {
  State& s = *state_;
  (void)s.pump(std::nullopt);
  if (s.frame != nullptr) return;
  s.frame = wl_surface_frame(s.surface_here);
  if (s.frame != nullptr) wl_callback_add_listener(s.frame, &State::kFrameListener, &s);
}

ov::expected<void, ShellError> WaylandPresenter::set_size(PixelSize size) {
  State& s = *state_;
  if (size.width == 0 || size.height == 0)
    return ov::unexpected(ShellError::refused(fmt::format("no frame of {} x {} pixels", size.width, size.height)));
  if (size == s.size) return {};
  s.size = size;
  s.handed_out = nullptr;
  for (auto& b : s.buffers) b->stale = true;
  s.drop_stale();
  return {};
}

ov::expected<std::span<std::uint32_t>, ShellError> WaylandPresenter::buffer() {
  State& s = *state_;
  if (s.size.width == 0) return ov::unexpected(ShellError::refused("the frame's size was never set"));
  if (auto read = s.pump(std::nullopt); !read) return ov::unexpected(read.error());
  s.handed_out = nullptr;
  s.drop_stale();
  State::Buffer* chosen = s.free_buffer();
  if (chosen == nullptr && s.buffers.size() < kMostBuffers) {
    auto made = s.make_buffer();
    if (!made) return ov::unexpected(made.error());
    chosen = *made;
  }
  const auto until = Clock::now() + kAnswerLimit;
  while (chosen == nullptr && Clock::now() < until) {
    if (auto read = s.pump(until); !read) return ov::unexpected(read.error());
    s.drop_stale();
    chosen = s.free_buffer();
  }
  if (chosen == nullptr)
    return ov::unexpected(
        ShellError::refused(fmt::format("the compositor gave back none of the window's {} frame "
                                        "buffers within {} ms",
                                        s.buffers.size(), std::chrono::milliseconds(kAnswerLimit).count())));
  s.handed_out = chosen;
  const auto bytes = chosen->memory.bytes();
  return std::span(reinterpret_cast<std::uint32_t*>(bytes.data()), bytes.size() / 4);
}

ov::expected<void, ShellError> WaylandPresenter::present() {
  State& s = *state_;
  State::Buffer* b = s.handed_out;
  if (b == nullptr) return ov::unexpected(ShellError::refused("no frame was painted for the present"));
  s.handed_out = nullptr;
  wl_surface_attach(s.surface_here, b->buffer, 0, 0);
  if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(s.surface_here)) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
    wl_surface_damage_buffer(s.surface_here, 0, 0, INT32_MAX, INT32_MAX);
  else
    wl_surface_damage(s.surface_here, 0, 0, INT32_MAX, INT32_MAX);
  wl_surface_commit(s.surface_here);
  b->held = true;
  if (wl_display_flush(s.display) < 0 && errno != EAGAIN)
    return ov::unexpected(connection_error(s.display, "could not send the frame to the compositor"));
  return {};
}

void set_wayland_app_id(wl_display* display, void* xdg_toplevel, const std::string& app_id) {
  auto* toplevel = static_cast<wl_proxy*>(xdg_toplevel);
  if (display == nullptr || toplevel == nullptr) return;
  constexpr std::uint32_t kSetAppId = 3;  // xdg_toplevel.set_app_id in the xdg-shell protocol
  wl_proxy_marshal_flags(toplevel, kSetAppId, nullptr, wl_proxy_get_version(toplevel), 0, app_id.c_str());
  wl_display_flush(display);
}

std::optional<std::string> wayland_connection_error(wl_display* display) {
  if (display == nullptr) return std::nullopt;
  const int code = wl_display_get_error(display);
  if (code == 0) return std::nullopt;
  return IoError::from_errno(code).text();
}

}  // namespace ov
