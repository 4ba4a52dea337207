#include "window/wayland_presenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/posix_io.h"
#include "base/try.h"
#include "window/loaded_library.h"

// libwayland-client is opened at run time, as SDL opens it. Its functions
// are declared here under their own names; below, each name the window calls
// is made to mean the loaded table's pointer, before the protocol header's
// inline requests are read, so that they call through the table too and
// nothing here names a symbol of the library at link time.
#include <wayland-client-core.h>

namespace {

struct WaylandClientFunctions {
  decltype(&wl_display_connect) display_connect;
  decltype(&wl_display_disconnect) display_disconnect;
  decltype(&wl_display_create_queue) display_create_queue;
  decltype(&wl_event_queue_destroy) event_queue_destroy;
  decltype(&wl_display_prepare_read_queue) display_prepare_read_queue;
  decltype(&wl_display_dispatch_queue_pending) display_dispatch_queue_pending;
  decltype(&wl_display_read_events) display_read_events;
  decltype(&wl_display_cancel_read) display_cancel_read;
  decltype(&wl_display_flush) display_flush;
  decltype(&wl_display_get_fd) display_get_fd;
  decltype(&wl_display_get_error) display_get_error;
  decltype(&wl_proxy_create_wrapper) proxy_create_wrapper;
  decltype(&wl_proxy_wrapper_destroy) proxy_wrapper_destroy;
  decltype(&wl_proxy_set_queue) proxy_set_queue;
  decltype(&wl_proxy_get_version) proxy_get_version;
  // Since 1.20: every request of the protocol header goes through it.
  decltype(&wl_proxy_marshal_flags) proxy_marshal_flags;
  decltype(&wl_proxy_add_listener) proxy_add_listener;
  decltype(&wl_proxy_destroy) proxy_destroy;
};

// The protocol's interfaces the window's requests name: objects the library
// exports, taken by address like its functions.
struct WaylandInterfaces {
  const wl_interface* registry;
  const wl_interface* callback;
  const wl_interface* shm;
  const wl_interface* shm_pool;
  const wl_interface* buffer;
  const wl_interface* surface;
};

// Filled once the library is loaded; main thread only, as all of this file.
WaylandClientFunctions wayland_client{};

}  // namespace

#define wl_display_connect (*wayland_client.display_connect)
#define wl_display_disconnect (*wayland_client.display_disconnect)
#define wl_display_create_queue (*wayland_client.display_create_queue)
#define wl_event_queue_destroy (*wayland_client.event_queue_destroy)
#define wl_display_prepare_read_queue (*wayland_client.display_prepare_read_queue)
#define wl_display_dispatch_queue_pending (*wayland_client.display_dispatch_queue_pending)
#define wl_display_read_events (*wayland_client.display_read_events)
#define wl_display_cancel_read (*wayland_client.display_cancel_read)
#define wl_display_flush (*wayland_client.display_flush)
#define wl_display_get_fd (*wayland_client.display_get_fd)
#define wl_display_get_error (*wayland_client.display_get_error)
#define wl_proxy_create_wrapper (*wayland_client.proxy_create_wrapper)
#define wl_proxy_wrapper_destroy (*wayland_client.proxy_wrapper_destroy)
#define wl_proxy_set_queue (*wayland_client.proxy_set_queue)
#define wl_proxy_get_version (*wayland_client.proxy_get_version)
#define wl_proxy_marshal_flags (*wayland_client.proxy_marshal_flags)
#define wl_proxy_add_listener (*wayland_client.proxy_add_listener)
#define wl_proxy_destroy (*wayland_client.proxy_destroy)
// The header declares each of these as an extern pointer under the new
// name, defined just after it.
#define wl_registry_interface (*ov_wayland_registry_interface)
#define wl_callback_interface (*ov_wayland_callback_interface)
#define wl_shm_interface (*ov_wayland_shm_interface)
#define wl_shm_pool_interface (*ov_wayland_shm_pool_interface)
#define wl_buffer_interface (*ov_wayland_buffer_interface)
#define wl_surface_interface (*ov_wayland_surface_interface)

// The parentheses those declarations get are the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
#include <wayland-client-protocol.h>
#pragma GCC diagnostic pop

const wl_interface* ov_wayland_registry_interface = nullptr;
const wl_interface* ov_wayland_callback_interface = nullptr;
const wl_interface* ov_wayland_shm_interface = nullptr;
const wl_interface* ov_wayland_shm_pool_interface = nullptr;
const wl_interface* ov_wayland_buffer_interface = nullptr;
const wl_interface* ov_wayland_surface_interface = nullptr;

namespace ov {
namespace {

// The library SDL opens for Wayland too; a process with both has one copy,
// so the proxies SDL made are the library's own here.
constexpr const char* kWaylandClientFile = "libwayland-client.so.0";

struct WaylandClient {
  LoadedLibrary library;
  WaylandClientFunctions call;
  WaylandInterfaces interfaces;
};

ov::expected<WaylandClientFunctions, ShellError> take_functions(const LoadedLibrary& library) {
  WaylandClientFunctions f{};
  OV_TRY(library.take(f.display_connect, "wl_display_connect"));
  OV_TRY(library.take(f.display_disconnect, "wl_display_disconnect"));
  OV_TRY(library.take(f.display_create_queue, "wl_display_create_queue"));
  OV_TRY(library.take(f.event_queue_destroy, "wl_event_queue_destroy"));
  OV_TRY(library.take(f.display_prepare_read_queue, "wl_display_prepare_read_queue"));
  OV_TRY(library.take(f.display_dispatch_queue_pending, "wl_display_dispatch_queue_pending"));
  OV_TRY(library.take(f.display_read_events, "wl_display_read_events"));
  OV_TRY(library.take(f.display_cancel_read, "wl_display_cancel_read"));
  OV_TRY(library.take(f.display_flush, "wl_display_flush"));
  OV_TRY(library.take(f.display_get_fd, "wl_display_get_fd"));
  OV_TRY(library.take(f.display_get_error, "wl_display_get_error"));
  OV_TRY(library.take(f.proxy_create_wrapper, "wl_proxy_create_wrapper"));
  OV_TRY(library.take(f.proxy_wrapper_destroy, "wl_proxy_wrapper_destroy"));
  OV_TRY(library.take(f.proxy_set_queue, "wl_proxy_set_queue"));
  OV_TRY(library.take(f.proxy_get_version, "wl_proxy_get_version"));
  OV_TRY(library.take(f.proxy_add_listener, "wl_proxy_add_listener"));
  OV_TRY(library.take(f.proxy_destroy, "wl_proxy_destroy"));
  // Last: a library with all of the above and not this one is an older
  // release, not another library.
  OV_TRY(library.take_since(f.proxy_marshal_flags, "wl_proxy_marshal_flags", "libwayland-client 1.20"));
  return f;
}

ov::expected<WaylandInterfaces, ShellError> take_interfaces(const LoadedLibrary& library) {
  WaylandInterfaces i{};
  OV_TRY(library.take(i.registry, "wl_registry_interface"));
  OV_TRY(library.take(i.callback, "wl_callback_interface"));
  OV_TRY(library.take(i.shm, "wl_shm_interface"));
  OV_TRY(library.take(i.shm_pool, "wl_shm_pool_interface"));
  OV_TRY(library.take(i.buffer, "wl_buffer_interface"));
  OV_TRY(library.take(i.surface, "wl_surface_interface"));
  return i;
}

ov::expected<WaylandClient, ShellError> open_wayland_client(const char* file) {
  LoadedLibrary library = OV_TRY(LoadedLibrary::open("Wayland", file));
  const WaylandClientFunctions call = OV_TRY(take_functions(library));
  const WaylandInterfaces interfaces = OV_TRY(take_interfaces(library));
  return WaylandClient{std::move(library), call, interfaces};
}

// The process's library, which the table and the interfaces above come from.
// Never let go, not even at exit: SDL's connection lives on it.
LoadedLibrary* loaded_library = nullptr;

bool loaded() { return loaded_library != nullptr; }

using Clock = std::chrono::steady_clock;

// Buffers of one size: one on screen, one being painted, and a third while
// the compositor is slow to give the first back.
constexpr std::size_t kMostBuffers = 3;
// How long a present waits for the compositor to give a buffer back, or to
// answer once the window is there, before it fails: a compositor that
// stalls must not stop the window's loop for good. Its first answer, before
// there is a window, is waited for longer (kWaylandStartLimit).
constexpr auto kAnswerLimit = std::chrono::seconds(2);

// How long a compositor may leave the window without a frame callback
// before a frame goes all the same: at most one frame a second for a window
// it does not show.
constexpr auto kFrameFallback = std::chrono::seconds(1);

ShellError connection_error(wl_display* display, std::string_view what) {
  const int code = wl_display_get_error(display);
  if (code == 0) return ShellError::refused(fmt::format("{}: the Wayland connection failed", what));
  return ShellError::refused(fmt::format("{}: {}", what, IoError::from_errno(code).text()));
}

void on_synced(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener{on_synced};

// An event queue of our own on SDL's connection, with the display as a
// proxy of it, so what is asked through it is answered here and SDL's
// handlers never see it.
struct PrivateQueue {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_display* display_here = nullptr;

  PrivateQueue() = default;
  PrivateQueue(const PrivateQueue&) = delete;
  PrivateQueue& operator=(const PrivateQueue&) = delete;
  ~PrivateQueue() {
    if (display_here != nullptr) wl_proxy_wrapper_destroy(display_here);
    if (queue != nullptr) wl_event_queue_destroy(queue);
  }

  ov::expected<void, ShellError> open(wl_display* d) {
    display = d;
    queue = wl_display_create_queue(display);
    if (queue == nullptr) return ov::unexpected(connection_error(display, "could not make an event queue"));
    display_here = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    if (display_here == nullptr) return ov::unexpected(ShellError::refused("could not take the window's connection"));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(display_here), queue);
    return {};
  }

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

  // Every request sent so far answered, within the limit. `still_waiting`,
  // when given, runs once if no answer came within kAnswerLimit and the
  // wait goes on.
  ov::expected<void, ShellError> round_trip(std::chrono::milliseconds limit = kAnswerLimit,
                                            const std::function<void()>& still_waiting = {}) {
    bool synced = false;
    wl_callback* sync = wl_display_sync(display_here);
    if (sync == nullptr) return ov::unexpected(connection_error(display, "could not ask the compositor"));
    wl_callback_add_listener(sync, &kSyncListener, &synced);
    const auto now = Clock::now();
    const auto until = now + limit;
    std::optional<Clock::time_point> notice;
    if (still_waiting && limit > kAnswerLimit) notice = now + kAnswerLimit;
    ov::expected<void, ShellError> outcome;
    while (!synced && outcome && Clock::now() < until) {
      if (notice && Clock::now() >= *notice) {
        notice.reset();
        still_waiting();
      }
      outcome = pump(notice.value_or(until));
    }
    wl_callback_destroy(sync);
    if (!outcome) return outcome;
    if (!synced)
      return ov::unexpected(
          ShellError::refused(fmt::format("the compositor did not answer within {} ms", limit.count())));
    return {};
  }
};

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

  PrivateQueue events;  // on the window's connection
  // SDL's own proxy of the surface: the frame callback made from it is
  // delivered on SDL's queue.
  wl_surface* surface = nullptr;
  // The surface as a proxy of our queue, so the objects made from it
  // deliver their events here.
  wl_surface* surface_here = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_callback* frame = nullptr;
  std::function<void()> frame_shown;
  Clock::time_point last_present;
  bool confirmed = false;  // the compositor answered after the first present
  bool refuse_first = false;
  PixelSize size;
  std::vector<std::unique_ptr<Buffer>> buffers;
  Buffer* handed_out = nullptr;
  // Holds the frame on screen, which a present with nothing painted shows
  // again: nothing writes a buffer between its present and its next hand-out.
  Buffer* last_presented = nullptr;

  ~State() {
    handed_out = nullptr;
    last_presented = nullptr;
    buffers.clear();
    if (frame != nullptr) wl_callback_destroy(frame);
    if (shm != nullptr) wl_shm_destroy(shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (surface_here != nullptr) wl_proxy_wrapper_destroy(surface_here);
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
    if (state->frame != callback) return;
    state->frame = nullptr;
    if (state->frame_shown) state->frame_shown();
  }
  static constexpr wl_callback_listener kFrameListener{on_frame_done};

  void drop_stale() {
    if (last_presented != nullptr && last_presented->stale && !last_presented->held) last_presented = nullptr;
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
    if (pool == nullptr) return ov::unexpected(connection_error(events.display, "could not share a frame buffer"));
    wl_buffer* made = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(size.width),
                                                static_cast<std::int32_t>(size.height),
                                                static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the memory shared; the pool is needed no more.
    wl_shm_pool_destroy(pool);
    if (made == nullptr) return ov::unexpected(connection_error(events.display, "could not share a frame buffer"));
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

ov::expected<std::unique_ptr<WaylandPresenter>, ShellError> WaylandPresenter::create(
    wl_display* display, wl_surface* surface, std::function<void()> frame_shown) {
  OV_TRY(load_wayland_client());
  if (display == nullptr || surface == nullptr)
    return ov::unexpected(ShellError::refused("the window has no Wayland surface"));
  auto state = std::make_unique<State>();
  state->surface = surface;
  state->frame_shown = std::move(frame_shown);
  if (auto opened = state->events.open(display); !opened) return ov::unexpected(opened.error());
  state->surface_here = static_cast<wl_surface*>(wl_proxy_create_wrapper(surface));
  if (state->surface_here == nullptr)
    return ov::unexpected(ShellError::refused("could not take the window's surface for presenting"));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(state->surface_here), state->events.queue);
  state->registry = wl_display_get_registry(state->events.display_here);
  if (state->registry == nullptr) return ov::unexpected(connection_error(display, "could not list the globals"));
  wl_registry_add_listener(state->registry, &State::kRegistryListener, state.get());
  if (auto answered = state->events.round_trip(); !answered) return ov::unexpected(answered.error());
  if (state->shm == nullptr)
    return ov::unexpected(ShellError::refused("the compositor offers no shared memory for the window's frames"));
  return std::unique_ptr<WaylandPresenter>(new WaylandPresenter(std::move(state)));
}

void WaylandPresenter::request_frame() {
  State& s = *state_;
  (void)s.events.pump(std::nullopt);
  if (s.frame != nullptr) return;
  s.frame = wl_surface_frame(s.surface);
  if (s.frame != nullptr) wl_callback_add_listener(s.frame, &State::kFrameListener, &s);
}

std::optional<std::chrono::steady_clock::time_point> WaylandPresenter::next_frame_at() const {
  const State& s = *state_;
  if (s.frame == nullptr || !s.confirmed) return std::nullopt;
  const auto at = s.last_present + kFrameFallback;
  if (Clock::now() >= at) return std::nullopt;
  return at;
}

void WaylandPresenter::refuse_first_commit() { state_->refuse_first = true; }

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
  if (auto read = s.events.pump(std::nullopt); !read) return ov::unexpected(read.error());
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
    if (auto read = s.events.pump(until); !read) return ov::unexpected(read.error());
    s.drop_stale();
    chosen = s.free_buffer();
  }
  if (chosen == nullptr)
    return ov::unexpected(
        ShellError::refused(fmt::format("the compositor gave back none of the window's {} frame "
                                        "buffers within {} ms",
                                        s.buffers.size(), std::chrono::milliseconds(kAnswerLimit).count())));
  s.handed_out = chosen;
  if (chosen == s.last_presented) s.last_presented = nullptr;
  const auto bytes = chosen->memory.bytes();
  return std::span(reinterpret_cast<std::uint32_t*>(bytes.data()), bytes.size() / 4);
}

ov::expected<void, ShellError> WaylandPresenter::present() {
  State& s = *state_;
  State::Buffer* b = s.handed_out;
  if (b == nullptr && s.last_presented != nullptr && !s.last_presented->stale) b = s.last_presented;
  if (b == nullptr) return ov::unexpected(ShellError::refused("no frame was painted for the present"));
  s.handed_out = nullptr;
  s.last_presented = b;
  wl_surface_attach(s.surface_here, b->buffer, 0, 0);
  if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(s.surface_here)) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
    wl_surface_damage_buffer(s.surface_here, 0, 0, INT32_MAX, INT32_MAX);
  else
    wl_surface_damage(s.surface_here, 0, 0, INT32_MAX, INT32_MAX);
  // A buffer scale of 0 is a protocol error: the compositor kills the
  // connection in answer to this commit.
  if (s.refuse_first && !s.confirmed) wl_surface_set_buffer_scale(s.surface_here, 0);
  wl_surface_commit(s.surface_here);
  b->held = true;
  s.last_present = Clock::now();
  if (wl_display_flush(s.events.display) < 0 && errno != EAGAIN)
    return ov::unexpected(connection_error(s.events.display, "could not send the frame to the compositor"));
  if (!s.confirmed) {
    // A refusal of the first frame arrives after the commit; until the
    // compositor has answered, nothing says the window is on screen.
    if (auto answered = s.events.round_trip(); !answered) return ov::unexpected(answered.error());
    s.confirmed = true;
  }
  return {};
}

void describe_wayland_toplevel(wl_display* display, void* xdg_toplevel, const std::string& app_id,
                               PixelSize fixed_size) {
  auto* toplevel = static_cast<wl_proxy*>(xdg_toplevel);
  if (!loaded() || display == nullptr || toplevel == nullptr) return;
  // Request numbers of xdg_toplevel in the xdg-shell protocol.
  constexpr std::uint32_t kSetMaxSize = 7, kSetMinSize = 8, kSetAppId = 3;
  const std::uint32_t version = wl_proxy_get_version(toplevel);
  wl_proxy_marshal_flags(toplevel, kSetAppId, nullptr, version, 0, app_id.c_str());
  const auto w = static_cast<std::int32_t>(fixed_size.width), h = static_cast<std::int32_t>(fixed_size.height);
  if (w > 0 && h > 0) {
    wl_proxy_marshal_flags(toplevel, kSetMaxSize, nullptr, version, 0, w, h);
    wl_proxy_marshal_flags(toplevel, kSetMinSize, nullptr, version, 0, w, h);
  }
  wl_display_flush(display);
}

namespace {

// The activation protocol (xdg-activation-v1), of which the window needs
// one request; the token object it can make is never asked for.
// The surface's interface is the loaded library's, so it is filled in when
// the request is made.
const wl_interface* activate_types[] = {nullptr, nullptr};
const wl_interface* kNoTypes[] = {nullptr};
const wl_message kActivationRequests[] = {
    {"destroy", "", kNoTypes},
    {"get_activation_token", "n", kNoTypes},
    {"activate", "so", activate_types},
};
const wl_interface kActivationInterface = {"xdg_activation_v1", 1, 3, kActivationRequests, 0, nullptr};
constexpr std::uint32_t kActivationDestroy = 0, kActivate = 2;

void on_activation_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto*& activation = *static_cast<wl_proxy**>(data);
  if (activation == nullptr && std::strcmp(interface, kActivationInterface.name) == 0)
    activation = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kActivationInterface, 1));
}
void on_activation_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kActivationRegistryListener{on_activation_global, on_activation_global_remove};

}  // namespace

bool activate_wayland_surface(wl_display* display, wl_surface* surface, std::string_view token) {
  if (!loaded() || display == nullptr || surface == nullptr || token.empty()) return false;
  activate_types[1] = &wl_surface_interface;
  PrivateQueue events;
  if (!events.open(display)) return false;
  wl_registry* registry = wl_display_get_registry(events.display_here);
  if (registry == nullptr) return false;
  wl_proxy* activation = nullptr;
  wl_registry_add_listener(registry, &kActivationRegistryListener, &activation);
  const bool listed = events.round_trip().has_value();
  bool sent = false;
  if (listed && activation != nullptr) {
    const std::string text(token);
    wl_proxy_marshal_flags(activation, kActivate, nullptr, 1, 0, text.c_str(), surface);
    sent = true;
  }
  if (activation != nullptr)
    wl_proxy_marshal_flags(activation, kActivationDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  wl_registry_destroy(registry);
  wl_display_flush(display);
  return sent;
}

bool wayland_answers_within(wl_display* display, std::chrono::milliseconds limit) {
  if (!loaded() || display == nullptr || wl_display_get_error(display) != 0) return false;
  PrivateQueue events;
  if (!events.open(display)) return false;
  return events.round_trip(limit).has_value();
}

std::optional<std::string> wayland_connection_error(wl_display* display) {
  if (!loaded() || display == nullptr) return std::nullopt;
  const int code = wl_display_get_error(display);
  if (code == 0) return std::nullopt;
  return IoError::from_errno(code).text();
}

namespace {

void on_seat_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
}
void on_seat_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kSeatRegistryListener{on_seat_global, on_seat_global_remove};

// A connection of the probe's own, gone with it.
struct OwnConnection {
  wl_display* display = nullptr;
  ~OwnConnection() {
    if (display != nullptr) wl_display_disconnect(display);
  }
};

}  // namespace

std::optional<std::string> wayland_display_unusable(const std::string& display, std::chrono::milliseconds limit) {
  if (auto loaded_now = load_wayland_client(); !loaded_now) return loaded_now.error().text();
  OwnConnection connection{wl_display_connect(display.c_str())};
  if (connection.display == nullptr) return fmt::format("could not connect to it: {}", IoError::last().text());
  bool seat = false;
  {
    PrivateQueue events;
    if (auto opened = events.open(connection.display); !opened) return opened.error().text();
    wl_registry* registry = wl_display_get_registry(events.display_here);
    if (registry == nullptr) return connection_error(connection.display, "could not list its globals").text();
    wl_registry_add_listener(registry, &kSeatRegistryListener, &seat);
    auto answered = events.round_trip(limit, [&] {
      log_info("the Wayland compositor at {} has not answered within {} ms; the window waits for it up to {} ms",
               display, std::chrono::milliseconds(kAnswerLimit).count(), limit.count());
    });
    wl_registry_destroy(registry);
    if (!answered) return answered.error().text();
  }
  if (!seat) return std::string("it offers no seat, so no keyboard or pointer");
  return std::nullopt;
}

ov::expected<void, ShellError> load_wayland_client() {
  if (loaded()) return {};
  WaylandClient client = OV_TRY(open_wayland_client(kWaylandClientFile));
  wayland_client = client.call;
  ov_wayland_registry_interface = client.interfaces.registry;
  ov_wayland_callback_interface = client.interfaces.callback;
  ov_wayland_shm_interface = client.interfaces.shm;
  ov_wayland_shm_pool_interface = client.interfaces.shm_pool;
  ov_wayland_buffer_interface = client.interfaces.buffer;
  ov_wayland_surface_interface = client.interfaces.surface;
  loaded_library = new LoadedLibrary(std::move(client.library));
  return {};
}

ov::expected<void, ShellError> probe_wayland_client(const char* file) {
  OV_TRY(open_wayland_client(file));
  return {};
}

}  // namespace ov
