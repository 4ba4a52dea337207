// The window shell on SDL2: the X11 and Wayland back ends, software
// presenting (through the window surface on X11, through our own shared-memory
// presenter on Wayland), and window moves through SDL's hit test. The only
// file that includes SDL; what the window asks of Xlib and of libwayland-client
// goes through their glue (x11_glue.h, wayland_presenter.h), which alone loads
// those libraries.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/posix_io.h"
#include "base/try.h"
#include "window/display_libraries.h"
#include "window/loaded_library.h"
#include "window/shell.h"
#include "window/vulkan_stub.h"
#include "window/wayland_presenter.h"
#include "window/x11_glue.h"

namespace ov {
namespace {

// What failed, with SDL's words for it when SDL has any: some of its failures
// (no window surface on Wayland, for one) leave its error text empty.
std::string sdl_error(std::string_view what) {
  const char* why = SDL_GetError();
  if (why == nullptr || *why == '\0') return std::string(what);
  return fmt::format("{}: {}", what, why);
}

// Set once the X server connection of the window broke (see watch_x_display).
// From then on SDL must not be asked to tear the window down: it would wait
// for the server's answer on the dead connection for ever.
std::atomic<bool> display_lost{false};
std::string lost_display_name;  // written before the loss can happen, read after

ShellError display_lost_error() {
  return ShellError::refused(fmt::format("lost the connection to the X server {}", lost_display_name));
}

// SDL is process-wide: it stays up while the shell or any window or surface
// made by it is alive, whatever order they are dropped in.
struct SdlSession {
  Uint32 posted_type = 0;
  // Pushed when the compositor has shown a frame, only to wake the loop.
  Uint32 frame_type = 0;
  ShellFaults faults;
  ~SdlSession() {
    stop_watching_x_display();
    if (!display_lost) SDL_Quit();
  }
};

// The shell state the hit-test callback reaches.
struct LoopState {
  const WindowShell::Handler* handler = nullptr;
  void dispatch(ShellEvent::Kind kind) {
    if (handler == nullptr) return;
    ShellEvent event{std::move(kind)};
    (*handler)(event);
  }
};

class SdlWindow;

bool on_wayland(SDL_Window* window, wl_display** display = nullptr, wl_surface** surface = nullptr,
                void** toplevel = nullptr);

class SdlSurface final : public FrameSurface {
 public:
  explicit SdlSurface(std::shared_ptr<SdlWindow> window) : window_(std::move(window)) {}
  ov::expected<void, ShellError> set_size(PixelSize size) override;
  ov::expected<std::span<std::uint32_t>, ShellError> buffer() override;
  ov::expected<void, ShellError> present() override;

 private:
  ov::expected<SDL_Surface*, ShellError> surface();
  static bool is_direct(const SDL_Surface* s) {
    return s->format->format == SDL_PIXELFORMAT_RGB888 && s->pitch == s->w * 4;
  }
  std::shared_ptr<SdlWindow> window_;
  PixelSize size_;
  // Used only when the window surface is not 0x00RRGGBB without padding.
  std::vector<std::uint32_t> staging_;
};

// Frames on a Wayland window, through our presenter; the window stays alive
// while it does, and the presenter goes first.
class WaylandSurface final : public FrameSurface {
 public:
  WaylandSurface(std::shared_ptr<SdlWindow> window, std::shared_ptr<WaylandPresenter> presenter)
      : window_(std::move(window)), presenter_(std::move(presenter)) {}
  ov::expected<void, ShellError> set_size(PixelSize size) override { return presenter_->set_size(size); }
  ov::expected<std::span<std::uint32_t>, ShellError> buffer() override { return presenter_->buffer(); }
  ov::expected<void, ShellError> present() override { return presenter_->present(); }

 private:
  std::shared_ptr<SdlWindow> window_;
  std::shared_ptr<WaylandPresenter> presenter_;
};

// How long the compositor may take to answer before the window is torn
// down: one that does not answer is left alone (see ~SdlWindow).
constexpr auto kTeardownAnswerLimit = std::chrono::seconds(2);

class SdlWindow final : public ShellWindow, public std::enable_shared_from_this<SdlWindow> {
 public:
  // `sdl_surface` on Wayland: frames go through SDL's own window surface,
  // as on X11, because the loader that keeps GL off could not be had.
  SdlWindow(std::shared_ptr<SdlSession> session, SDL_Window* window, bool sdl_surface = false)
      : session_(std::move(session)), window_(window), sdl_surface_(sdl_surface) {
    wayland_ = on_wayland(window, &wayland_display_, &wayland_surface_);
  }
  ~SdlWindow() override {
    // SDL tears a Wayland window down with a round trip that has no limit;
    // a compositor that stalled would hold the launcher's close for ever.
    // One that does not answer in time is treated as lost: SDL is not asked
    // again, and the process ends without its teardown.
    if (wayland_ && !display_lost && !wayland_answers_within(wayland_display_, kTeardownAnswerLimit))
      display_lost = true;
    if (display_lost) return;
    for (SDL_Cursor* c : cursors_)
      if (c != nullptr) SDL_FreeCursor(c);
    SDL_DestroyWindow(window_);
    if (wayland_ && !sdl_surface_) SDL_Vulkan_UnloadLibrary();
  }

  SDL_Window* sdl() const { return window_; }

  // Window coordinates in SDL's units to frame pixels.
  double pixel_ratio() const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    const PixelSize frame = inner_size();
    return w > 0 && frame.width > 0 ? static_cast<double>(frame.width) / w : 1.0;
  }

  // The size of the surface frames are presented on: on a scaled Wayland
  // output SDL's software surface need not have the window's pixel size, and
  // a frame of any other size could never be shown.
  PixelSize inner_size() const override {
    int w = 0, h = 0;
    // On Wayland our buffers take the window's pixel size, whatever it is.
    if (wayland_ && !sdl_surface_) {
      SDL_GetWindowSizeInPixels(window_, &w, &h);
    } else if (const SDL_Surface* s = SDL_GetWindowSurface(window_)) {
      w = s->w;
      h = s->h;
    } else {
      SDL_GetWindowSizeInPixels(window_, &w, &h);
    }
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }
  bool minimised() const override {
    return (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
  }
  void minimise() override { SDL_MinimizeWindow(window_); }
  void unminimise() override { SDL_RestoreWindow(window_); }
  void focus(std::string_view activation_token) override {
    // SDL asks for a token of the window's own, which a compositor refuses
    // to a program the player has not just used: only the desktop's token
    // raises it then.
    if (wayland_ && activate_wayland_surface(wayland_display_, wayland_surface_, activation_token)) return;
    SDL_RaiseWindow(window_);
  }
  void set_cursor(PointerCursor shape) override {
    const auto i = static_cast<std::size_t>(shape);
    if (cursors_[i] == nullptr)
      cursors_[i] =
          SDL_CreateSystemCursor(shape == PointerCursor::Hand ? SDL_SYSTEM_CURSOR_HAND : SDL_SYSTEM_CURSOR_ARROW);
    if (cursors_[i] != nullptr) SDL_SetCursor(cursors_[i]);
  }
  // SDL starts a move only from its hit test, which answers before the press
  // is delivered; a press that reaches the window code is past that point.
  ov::expected<void, ShellError> start_move() override { return ov::unexpected(ShellError::not_in_press()); }
  // The compositor's frame callback goes with the commit that follows.
  void pre_present() override {
    if (auto presenter = wayland_presenter_.lock()) presenter->request_frame();
  }
  std::optional<std::chrono::steady_clock::time_point> next_frame_at() const override {
    if (auto presenter = wayland_presenter_.lock()) return presenter->next_frame_at();
    return std::nullopt;
  }
  ov::expected<std::unique_ptr<FrameSurface>, ShellError> create_surface() override {
    if (wayland_ && !sdl_surface_) return create_wayland_surface();
    if (SDL_GetWindowSurface(window_) == nullptr)
      return ov::unexpected(ShellError::refused(sdl_error("no frame buffer for the window")));
    return std::make_unique<SdlSurface>(shared_from_this());
  }

 private:
  ov::expected<std::unique_ptr<FrameSurface>, ShellError> create_wayland_surface() {
    // The frame callback comes while SDL reads the connection, which wakes
    // no wait of SDL's by itself: an event of our own does.
    auto presenter = WaylandPresenter::create(wayland_display_, wayland_surface_, [type = session_->frame_type] {
      SDL_Event e{};
      e.type = type;
      SDL_PushEvent(&e);
    });
    if (!presenter) return ov::unexpected(presenter.error());
    if (session_->faults.first_commit_refused) (*presenter)->refuse_first_commit();
    std::shared_ptr<WaylandPresenter> shared = std::move(*presenter);
    wayland_presenter_ = shared;
    return std::make_unique<WaylandSurface>(shared_from_this(), std::move(shared));
  }

  std::shared_ptr<SdlSession> session_;
  SDL_Window* window_;
  bool wayland_ = false;
  bool sdl_surface_ = false;
  wl_display* wayland_display_ = nullptr;
  wl_surface* wayland_surface_ = nullptr;
  std::weak_ptr<WaylandPresenter> wayland_presenter_;
  std::array<SDL_Cursor*, 2> cursors_{};
};

ov::expected<SDL_Surface*, ShellError> SdlSurface::surface() {
  SDL_Surface* s = SDL_GetWindowSurface(window_->sdl());
  if (s == nullptr) return ov::unexpected(ShellError::refused(sdl_error("the window surface is gone")));
  return s;
}

ov::expected<void, ShellError> SdlSurface::set_size(PixelSize size) {
  auto s = surface();
  if (!s) return ov::unexpected(s.error());
  const PixelSize actual{static_cast<std::uint32_t>((*s)->w), static_cast<std::uint32_t>((*s)->h)};
  if (actual != size)
    return ov::unexpected(ShellError::refused(fmt::format("the window surface is {} x {} pixels, not {} x {}",
                                                          actual.width, actual.height, size.width, size.height)));
  size_ = size;
  if (!is_direct(*s)) staging_.assign(std::size_t{size.width} * size.height, 0);
  return {};
}

ov::expected<std::span<std::uint32_t>, ShellError> SdlSurface::buffer() {
  auto s = surface();
  if (!s) return ov::unexpected(s.error());
  const std::size_t count = std::size_t{size_.width} * size_.height;
  if (is_direct(*s) && static_cast<std::size_t>((*s)->w) * (*s)->h == count)
    return std::span(static_cast<std::uint32_t*>((*s)->pixels), count);
  staging_.resize(count);
  return std::span(staging_);
}

ov::expected<void, ShellError> SdlSurface::present() {
  auto s = surface();
  if (!s) return ov::unexpected(s.error());
  if (!is_direct(*s)) {
    if (static_cast<std::uint32_t>((*s)->w) != size_.width || static_cast<std::uint32_t>((*s)->h) != size_.height)
      return ov::unexpected(ShellError::refused("the window surface changed size before the present"));
    if (SDL_ConvertPixels((*s)->w, (*s)->h, SDL_PIXELFORMAT_RGB888, staging_.data(), (*s)->w * 4, (*s)->format->format,
                          (*s)->pixels, (*s)->pitch) != 0)
      return ov::unexpected(ShellError::refused(sdl_error("could not convert the frame")));
  }
  if (SDL_UpdateWindowSurface(window_->sdl()) != 0)
    return ov::unexpected(ShellError::refused(sdl_error("could not present the frame")));
  return {};
}

// Whether the window is on Wayland, with its connection, surface and
// toplevel where asked.
bool on_wayland(SDL_Window* window, wl_display** display, wl_surface** surface, void** toplevel) {
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WAYLAND) return false;
  if (display != nullptr) *display = info.info.wl.display;
  if (surface != nullptr) *surface = info.info.wl.surface;
  if (toplevel != nullptr) *toplevel = info.info.wl.xdg_toplevel;
  return true;
#else
  (void)window;
  (void)display;
  (void)surface;
  (void)toplevel;
  return false;
#endif
}

bool video_driver_is(std::string_view name) {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::string_view(driver) == name;
}

// The window's X connection, and its X window into xwindow if asked;
// nullptr when the window is not on X11.
_XDisplay* x11_display(SDL_Window* window, unsigned long* xwindow = nullptr) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return nullptr;
  if (xwindow != nullptr) *xwindow = info.info.x11.window;
  return info.info.x11.display;
#else
  (void)window;
  (void)xwindow;
  return nullptr;
#endif
}

// SDL shows an X11 window by waiting, without a limit, for the server to say
// it is mapped. A window manager that is still starting (a launcher started
// with the session) can drop the request, and the launcher would then hang
// before its first frame. So on X11 the window is created hidden and mapped
// here without waiting; SDL learns it is shown from the map event as usual.
void show_window(SDL_Window* window) {
  unsigned long xwindow = 0;
  if (_XDisplay* display = x11_display(window, &xwindow)) {
    map_x_window(display, xwindow);
    return;
  }
  SDL_ShowWindow(window);
}

// SDL learns that the window is mapped from the server's notice. The first
// frame is painted right after the window is made, and a frame put into an
// unmapped window is lost, so the notice is waited for here, with a limit:
// a window manager that drops the request must not hold the launcher up.
void wait_until_mapped(SDL_Window* window) {
  constexpr auto kLimit = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while ((SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) != 0 && !display_lost &&
         std::chrono::steady_clock::now() < until) {
    SDL_PumpEvents();
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// SDL 2 reports no scale on X11; desktops say it through Xft.dpi in the
// server's resources, as the toolkits read it.
double x11_scale(SDL_Window* window) { return x_display_scale(x11_display(window)); }

// Where the display the window is on lets windows lie: its usable area
// (without panels and docks), else the whole display; none when SDL knows
// neither.
std::optional<SDL_Rect> display_area(SDL_Window* window) {
  const int index = SDL_GetWindowDisplayIndex(window);
  if (index < 0) return std::nullopt;
  SDL_Rect area{};
  if (SDL_GetDisplayUsableBounds(index, &area) == 0 && area.w > 0 && area.h > 0) return area;
  if (SDL_GetDisplayBounds(index, &area) == 0 && area.w > 0 && area.h > 0) return area;
  return std::nullopt;
}

// Grows the window by the display's scale as far as it fits the display's
// area, and centres it there: SDL placed it for its logical size, and
// growing it from that corner would push it off the screen.
void scale_to_display(SDL_Window* window, PixelSize logical) {
  const auto area = display_area(window);
  std::optional<PixelSize> room;
  if (area) room = PixelSize{static_cast<std::uint32_t>(area->w), static_cast<std::uint32_t>(area->h)};
  const PixelSize size = fitted_inner_size(logical, x11_scale(window), room);
  if (size == logical || !area) return;
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  SDL_SetWindowSize(window, w, h);
  SDL_SetWindowPosition(window, area->x + std::max(area->w - w, 0) / 2, area->y + std::max(area->h - h, 0) / 2);
}

// Sets the class and instance names on X11; elsewhere nothing is there to set.
void set_x11_class(SDL_Window* window, const WindowSpec& desc) {
  unsigned long xwindow = 0;
  if (_XDisplay* display = x11_display(window, &xwindow))
    set_x_class(display, xwindow, desc.x11_instance, desc.x11_class);
}

// Losing the window's X server is the event loop failing, which the launcher
// shuts down from in order, not the process ending inside Xlib.
void watch_window_connection(SDL_Window* window) {
  _XDisplay* display = x11_display(window);
  if (display == nullptr) return;
  lost_display_name = x_display_name(display);
  watch_x_display(display, display_lost);
}

// SDL names the Wayland window after the executable and takes another name
// only from an environment variable, which would leak into the game's
// environment; so the id is sent to the compositor once the window exists,
// before its first frame maps it.
void name_wayland_window(SDL_Window* window, const WindowSpec& desc) {
  wl_display* display = nullptr;
  void* toplevel = nullptr;
  if (on_wayland(window, &display, nullptr, &toplevel))
    describe_wayland_toplevel(display, toplevel, desc.wayland_app_id, desc.resizable ? PixelSize{} : desc.inner_size);
}

void set_icon(SDL_Window* window, const WindowSpec& desc) {
  const std::size_t side = desc.icon_size;
  if (side == 0 || desc.icon_rgba.size() != side * side * 4) return;
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(desc.icon_rgba.data()),
                                                         static_cast<int>(side), static_cast<int>(side), 32,
                                                         static_cast<int>(side * 4), SDL_PIXELFORMAT_RGBA32);
  if (icon == nullptr) return;
  SDL_SetWindowIcon(window, icon);
  SDL_FreeSurface(icon);
}

class SdlShell final : public WindowShell {
 public:
  SdlShell(std::shared_ptr<SdlSession> session, UniqueFd woken)
      : session_(std::move(session)),
        woken_(std::move(woken)),
        proxy_([type = session_->posted_type, woken = woken_.get()](std::unique_ptr<PostedEvent>& event) {
          if (display_lost) return false;
          SDL_Event e{};
          e.type = type;
          e.user.data1 = event.get();
          if (SDL_PushEvent(&e) != 1) return false;
          event.release();
          // Only the loop's own X11 wait reads the counter; SDL's wait, used
          // everywhere else, is woken by the push itself.
          if (watched_x_display() != nullptr) {
            // Counted up only: a counter that somehow stayed full is still
            // readable, so the loop wakes all the same.
            constexpr std::uint64_t kOne = 1;
            (void)write_all(woken, std::span(reinterpret_cast<const std::uint8_t*>(&kOne), sizeof kOne));
          }
          return true;
        }) {}

  ~SdlShell() override {
    proxy_.close();
    drain_posted();
  }

  ov::expected<void, ShellError> run(const Handler& handler) override;
  void exit() override { exit_ = true; }
  void wake_at(std::chrono::steady_clock::time_point when) override { wake_ = wake_ ? std::min(*wake_, when) : when; }
  EventLoopProxy proxy() override { return proxy_; }
  ov::expected<std::shared_ptr<ShellWindow>, ShellError> create_window(const WindowSpec& desc) override;

 private:
  static SDL_HitTestResult SDLCALL hit_test(SDL_Window* window, const SDL_Point* point, void* data);
  void translate(const SDL_Event& e);
  void translate_window_event(const SDL_WindowEvent& e);
  void pointer_at(double x, double y);
  double ratio() const {
    auto w = window_.lock();
    return w ? w->pixel_ratio() : 1.0;
  }
  ov::expected<void, ShellError> wait();
  ov::expected<void, ShellError> wait_for_x(std::optional<std::chrono::milliseconds> timeout);
  void drain_posted();

  std::shared_ptr<SdlSession> session_;
  // Raised after every post; the proxy writes to it until it is closed, so
  // it is made before the proxy and closed after it.
  UniqueFd woken_;
  EventLoopProxy proxy_;
  LoopState loop_;
  bool exit_ = false;
  std::optional<std::chrono::steady_clock::time_point> wake_;
  std::weak_ptr<SdlWindow> window_;
  // The compositor's connection, once there is a window on Wayland.
  wl_display* wayland_display_ = nullptr;
  // Why the loop failed outside a wait.
  std::optional<ShellError> failure_;
  std::optional<std::pair<double, double>> last_pointer_;
};

SDL_HitTestResult SDLCALL SdlShell::hit_test(SDL_Window*, const SDL_Point* point, void* data) {
  // On Wayland SDL asks on the release too. A press slid off its button
  // onto the body would then be answered "draggable": SDL swallows that
  // release, believes the button still held, and drops the next press as
  // a repeat, so the player's next click is lost. Only a press that SDL has
  // not yet recorded may start a move.
  if ((SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0) return SDL_HITTEST_NORMAL;
  auto* shell = static_cast<SdlShell*>(data);
  const double r = shell->ratio();
  bool moves = false;
  shell->loop_.dispatch(ShellEvent::MoveQuery{point->x * r, point->y * r, &moves});
  return moves ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

ov::expected<std::shared_ptr<ShellWindow>, ShellError> SdlShell::create_window(const WindowSpec& desc) {
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
  if (!desc.decorations) flags |= SDL_WINDOW_BORDERLESS;
  if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
  const bool map_later = video_driver_is("x11");
  if (map_later) flags |= SDL_WINDOW_HIDDEN;
  const bool wayland = video_driver_is("wayland");
  // SDL found the display system's library, but the window's own calls need
  // every function it has, and a library that lacks one is no window.
  if (map_later) OV_TRY(load_xlib());
  if (wayland) OV_TRY(load_wayland_client());
  bool vulkan = false;
  if (wayland) {
    const char* loader =
        session_->faults.gl_workaround_fails ? "/nonexistent/ovclient-no-vulkan-loader.so" : own_vulkan_loader();
    vulkan = SDL_Vulkan_LoadLibrary(loader) == 0;
    if (vulkan) {
      flags |= SDL_WINDOW_VULKAN;
    } else {
      // A window through SDL's GL is worse than ours but far better than
      // none: the player still gets the launcher.
      log_warn("{}; the frames go through SDL's window surface instead",
               sdl_error("could not keep GL off the Wayland window"));
      SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "1", SDL_HINT_OVERRIDE);
    }
  }
  SDL_Window* raw =
      SDL_CreateWindow(desc.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       static_cast<int>(desc.inner_size.width), static_cast<int>(desc.inner_size.height), flags);
  if (raw == nullptr) {
    std::string why = SDL_GetError();
    if (vulkan) SDL_Vulkan_UnloadLibrary();
    return ov::unexpected(ShellError::refused(why.empty() ? "SDL made no window" : why));
  }
  auto window = std::make_shared<SdlWindow>(session_, raw, wayland && !vulkan);
  if (map_later) {
    watch_window_connection(raw);
    scale_to_display(raw, desc.inner_size);
  }
  set_icon(raw, desc);
  set_x11_class(raw, desc);
  name_wayland_window(raw, desc);
  // Mapped once its class and icon are set, so the window manager sees them
  // from the start.
  if (map_later) {
    show_window(raw);
    wait_until_mapped(raw);
  }
  // Without hit-test support (the offscreen driver) presses simply never move.
  SDL_SetWindowHitTest(raw, &SdlShell::hit_test, this);
  if (wayland) on_wayland(raw, &wayland_display_);
  window_ = window;
  return window;
}

void SdlShell::pointer_at(double x, double y) {
  if (last_pointer_ && last_pointer_->first == x && last_pointer_->second == y) return;
  last_pointer_ = {x, y};
  loop_.dispatch(ShellEvent::PointerMoved{x, y});
}

void SdlShell::translate_window_event(const SDL_WindowEvent& e) {
  switch (e.event) {
    case SDL_WINDOWEVENT_CLOSE:
      loop_.dispatch(ShellEvent::CloseRequested{});
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      loop_.dispatch(ShellEvent::Resized{});
      break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      loop_.dispatch(ShellEvent::ScaleChanged{});
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      loop_.dispatch(ShellEvent::RedrawRequested{});
      break;
    case SDL_WINDOWEVENT_LEAVE:
      last_pointer_.reset();
      loop_.dispatch(ShellEvent::PointerLeft{});
      break;
    default:
      break;
  }
}

void SdlShell::translate(const SDL_Event& e) {
  const double r = ratio();
  if (e.type == session_->posted_type) {
    loop_.dispatch(ShellEvent::Posted{std::unique_ptr<PostedEvent>(static_cast<PostedEvent*>(e.user.data1))});
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      // SDL says quit, too, when the compositor's connection broke: that is
      // the loop failing, as a lost X server is, not the player closing.
      if (wayland_display_ != nullptr) {
        if (auto broken = wayland_connection_error(wayland_display_)) {
          failure_ = ShellError::refused(fmt::format("lost the connection to the Wayland compositor: {}", *broken));
          exit_ = true;
          break;
        }
      }
      loop_.dispatch(ShellEvent::CloseRequested{});
      break;
    case SDL_WINDOWEVENT:
      translate_window_event(e.window);
      break;
    case SDL_MOUSEMOTION:
      pointer_at(e.motion.x * r, e.motion.y * r);
      break;
    case SDL_MOUSEWHEEL: {
      const double dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseY : e.wheel.preciseY;
      loop_.dispatch(ShellEvent::Wheel{ShellEvent::Wheel::Unit::Lines, dy});
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.button != SDL_BUTTON_LEFT) break;
      pointer_at(e.button.x * r, e.button.y * r);
      loop_.dispatch(ShellEvent::LeftButton{e.type == SDL_MOUSEBUTTONDOWN});
      break;
    case SDL_KEYDOWN:
      if (e.key.keysym.sym == SDLK_ESCAPE) loop_.dispatch(ShellEvent::EscapePressed{});
      break;
    default:
      break;
  }
}

ov::expected<void, ShellError> SdlShell::wait() {
  if (display_lost) return ov::unexpected(display_lost_error());
  if (watched_x_display() != nullptr) {
    if (!wake_) return wait_for_x(std::nullopt);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    return wait_for_x(left);
  }
  SDL_Event e;
  if (wake_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    // SDL's timeout is an int of milliseconds: a far instant is reached in
    // steps. SDL counts it on a millisecond clock of its own, which can end it
    // up to a millisecond early; one more keeps the wake from coming too soon.
    const int timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    if (SDL_WaitEventTimeout(&e, timeout) == 1) translate(e);
    return {};
  }
  if (SDL_WaitEvent(&e) != 1) return ov::unexpected(ShellError::refused(sdl_error("waiting for events failed")));
  translate(e);
  return {};
}

ov::expected<void, ShellError> SdlShell::run(const Handler& handler) {
  loop_.handler = &handler;
  exit_ = false;
  ov::expected<void, ShellError> outcome;
  loop_.dispatch(ShellEvent::Resumed{});
  while (!exit_) {
    SDL_Event e;
    while (!exit_ && SDL_PollEvent(&e) == 1) translate(e);
    if (exit_) break;
    wake_.reset();
    loop_.dispatch(ShellEvent::AboutToWait{});
    if (exit_) break;
    outcome = wait();
    if (!outcome) break;
  }
  if (failure_) outcome = ov::unexpected(*failure_);
  loop_.dispatch(ShellEvent::Exiting{});
  loop_.handler = nullptr;
  proxy_.close();
  drain_posted();
  return outcome;
}

// On X11 the loop waits by itself instead of in SDL's wait. While SDL waits,
// an event queued by any thread, even by SDL itself handling what the wait
// read, sends a wake-up over a second connection of SDL's. Once the server is
// gone, Xlib ends the process for that connection's loss: its exit handler is
// the default one, and Xlib takes it before it reports the loss, too early
// to be replaced then. Outside SDL's wait that connection is never written to.
ov::expected<void, ShellError> SdlShell::wait_for_x(std::optional<std::chrono::milliseconds> timeout) {
  _XDisplay* display = watched_x_display();
  // Queued by the frame just made or posted before the counter below is read:
  // the run takes them without waiting.
  if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE) return {};
  const bool queued = x_events_pending(display);
  if (display_lost) return ov::unexpected(display_lost_error());
  if (queued) return {};
  const std::array fds{x_connection_fd(display), woken_.get()};
  if (auto waited = wait_readable(fds, timeout); !waited)
    return ov::unexpected(ShellError::refused(fmt::format("could not wait for events: {}", waited.error().text())));
  std::array<std::uint8_t, 8> count{};
  (void)read_some(woken_.get(), count);
  // A broken connection reads as ready; the run's next pump hits the loss.
  return {};
}

void SdlShell::drain_posted() {
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, session_->posted_type, session_->posted_type) == 1)
    delete static_cast<PostedEvent*>(e.user.data1);
}

// The libraries SDL opens for its drivers at run time, by the names its
// build gives them; none where SDL is linked with them, since the launcher
// would not have started without them.
std::vector<DriverLibraries> sdl_driver_libraries() {
  std::vector<DriverLibraries> needs;
#if defined(SDL_VIDEO_DRIVER_X11_DYNAMIC)
  // Without libXext SDL refuses X11 itself (its table of Xlib's functions
  // takes one from it), so naming it costs nothing but says why; the other
  // extensions it only turns off when they are missing.
  DriverLibraries x11{"x11", {SDL_VIDEO_DRIVER_X11_DYNAMIC}};
#if defined(SDL_VIDEO_DRIVER_X11_DYNAMIC_XEXT)
  x11.files.push_back(SDL_VIDEO_DRIVER_X11_DYNAMIC_XEXT);
#endif
  needs.push_back(std::move(x11));
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC)
  // SDL calls into the keyboard's and the cursor's libraries on every
  // Wayland display (and into wayland-egl for a window through GL) without
  // asking whether it found them.
  DriverLibraries wayland{"wayland", {SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC}};
#if defined(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_EGL)
  wayland.files.push_back(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_EGL);
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_CURSOR)
  wayland.files.push_back(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_CURSOR);
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_XKBCOMMON)
  wayland.files.push_back(SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC_XKBCOMMON);
#endif
  needs.push_back(std::move(wayland));
#endif
  return needs;
}

// Starts SDL's video on the first display of the list it would read that
// can serve the window. The libraries opened on the way stay in `opened`,
// so that SDL's own opening of them finds them mapped.
ov::expected<OpenedDisplay, std::string> start_sdl_video(std::vector<LoadedLibrary>& opened,
                                                         const ShellFaults& faults) {
  const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  const std::string drivers = hint != nullptr ? hint : "";
  std::vector<std::string_view> every_driver;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
    if (const char* name = SDL_GetVideoDriver(i)) every_driver.emplace_back(name);
  DisplayProbes probes;
  probes.opens = [&](const char* file) {
    auto library = LoadedLibrary::open("display", file);
    if (library) opened.push_back(std::move(*library));
    return library.has_value();
  };
  probes.is_socket = [](const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_socket(path, ignored);
  };
  // The window's own calls need every function of the display system's
  // library, and a library that lacks one is no window.
  const std::chrono::milliseconds start_limit = faults.wayland_start_limit.value_or(kWaylandStartLimit);
  probes.unusable = [&](std::string_view driver, const std::string& display) -> std::optional<std::string> {
    if (driver == "x11") {
      if (auto loaded = load_xlib(); !loaded) return loaded.error().text();
      return std::nullopt;
    }
    // A connection handed over can be taken only once, and it is SDL's.
    if (display.empty()) {
      if (auto loaded = load_wayland_client(); !loaded) return loaded.error().text();
      return std::nullopt;
    }
    return wayland_display_unusable(display, start_limit);
  };
  probes.start = [](std::string_view driver) -> std::optional<std::string> {
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, std::string(driver).c_str(), SDL_HINT_OVERRIDE);
    // SDL's X11 connections report their errors to the handler SDL finds
    // when it starts.
    const bool x11 = driver == "x11";
    if (x11) guard_x_errors();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return std::nullopt;
    std::string why = SDL_GetError();
    if (x11) release_x_errors();
    return why;
  };
  auto opened_display =
      open_first_display(drivers, every_driver, sdl_driver_libraries(), DisplayNames::from_environment(), probes);
  // The one driver each try set must not outlive it: at override priority
  // it would beat SDL_VIDEODRIVER, and the default list, in a later start.
  SDL_ResetHint(SDL_HINT_VIDEODRIVER);
  return opened_display;
}

}  // namespace

ov::expected<std::unique_ptr<WindowShell>, ShellError> create_sdl_shell(const ShellFaults& faults) {
  // Which display system: the player's choice through SDL_VIDEODRIVER wins.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  // The rest the window depends on, so the same variables in the
  // environment must not undo them (a priority below override loses to
  // them): libdecor taking the toplevel would drop the application id.
  const auto depend_on = [](const char* name, const char* value) {
    SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
  };
  depend_on(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  depend_on(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Without it SDL drops a press that comes within a moment of the focus it
  // brings, so the player's first click on a window behind another is lost.
  depend_on(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The window draws its own frame, so libdecor (and the plugins it would
  // load to draw one) has nothing to do; without it the window's toplevel is
  // SDL's own, which the application id is set on.
  depend_on(SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR, "0");
  std::vector<LoadedLibrary> opened;
  auto display = start_sdl_video(opened, faults);
  if (!display) {
    SDL_Quit();
    return ov::unexpected(ShellError::no_display(std::move(display.error())));
  }
  if (!display->passed_over.empty()) log_info("on {}, since {}", display->driver, display->passed_over);
  auto session = std::make_shared<SdlSession>();
  session->faults = faults;
  session->posted_type = SDL_RegisterEvents(2);
  if (session->posted_type == static_cast<Uint32>(-1))
    return ov::unexpected(ShellError::refused(sdl_error("no event type left for posted events")));
  session->frame_type = session->posted_type + 1;
  auto woken = open_event_fd();
  if (!woken)
    return ov::unexpected(
        ShellError::refused(fmt::format("no wake-up counter for the loop: {}", woken.error().text())));
  return std::make_unique<SdlShell>(std::move(session), std::move(*woken));
}

}  // namespace ov

#if defined(__SANITIZE_ADDRESS__)
// SDL 2.26 opens D-Bus for its input methods and, by design, never shuts the
// library down, so libdbus's own buffers are still held at exit. On Wayland
// it keeps a few records past SDL_Quit, and the frame callback it asked for
// last is never destroyed. Not ours to free. libwayland has no frame
// pointers: the stack of that callback names SDL only when the sanitizer
// unwinds fully (fast_unwind_on_malloc=0, as the Wayland window tests run),
// and a leak of our own Wayland objects is reported all the same.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libSDL2-2.0.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
