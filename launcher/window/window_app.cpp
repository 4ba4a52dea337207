#include "window/window_app.h"

#include <fmt/format.h>
#include <malloc.h>

#include <utility>

#include "base/log.h"

namespace ov {

std::string WindowError::text() const {
  switch (kind) {
    case Kind::EventLoop:
      return fmt::format("the window system refused: {}", shell.text());
    case Kind::Open:
      return fmt::format("could not open the window: {}", shell.text());
    case Kind::Show:
      return fmt::format("could not show the window: {}", message);
  }
  return message;
}

std::string fmt_window_error(const WindowError& error) { return error.text(); }

std::optional<std::chrono::steady_clock::time_point> run_deadline(std::chrono::steady_clock::time_point now,
                                                                  RunLimit limit) {
  using Clock = std::chrono::steady_clock;
  const auto headroom = Clock::time_point::max() - now;
  if (headroom.count() < 0) return std::nullopt;
  const auto headroom_ms = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(headroom).count());
  if (limit.count() > headroom_ms) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(limit.count()));
}

WindowApp::WindowApp(UiModel m, Skin s, CommandChannel::Sender c, const RunOptions& options)
    : skin(std::move(s)), commands(std::move(c)), model(std::move(m)), fail_surface(options.fail_surface) {
  if (options.run_limit) deadline = run_deadline(std::chrono::steady_clock::now(), *options.run_limit);
}

bool post_ui_event(const EventLoopProxy& proxy, UiEvent&& event) {
  auto back = proxy.post(std::make_unique<PostedUiEvent>(std::move(event)));
  if (!back) return true;
  event = std::move(static_cast<PostedUiEvent&>(*back).event);
  return false;
}

std::optional<CanvasPoint> window_to_canvas(const WindowApp& app) {
  if (!app.pointer || app.frame_size.width == 0 || app.frame_size.height == 0) return std::nullopt;
  return frame_to_canvas(app.pointer->first, app.pointer->second, app.frame_size.width, app.frame_size.height);
}

namespace {

void send(WindowApp& app, ui::Command::Kind kind) { app.commands.send(ui::Command::of(kind)); }

// A frame image the rasteriser can hold; a side beyond this is no frame.
constexpr std::uint32_t kLargestFrameSide = 16384;

void hover_changed(WindowApp& app) {
  app.redraw_needed = true;
  if (app.window)
    app.window->set_cursor(shows_hand_cursor(app.model.hovered.kind) ? PointerCursor::Hand : PointerCursor::Arrow);
}

void on_pointer_moved(WindowApp& app, const ShellEvent::PointerMoved& moved) {
  app.pointer = {moved.x, moved.y};
  const auto point = window_to_canvas(app);
  if (!point || !app.scene) return;
  if (update_hover(app.model, app.scene->hit_regions, point)) hover_changed(app);
}

void on_pointer_left(WindowApp& app) {
  app.pointer.reset();
  if (update_hover(app.model, {}, std::nullopt)) hover_changed(app);
}

void on_wheel(WindowApp& app, const ShellEvent::Wheel& wheel) {
  const double delta = wheel.unit == ShellEvent::Wheel::Unit::Lines ? wheel.dy * kWheelStep : wheel.dy;
  const auto point = window_to_canvas(app);
  if (!point || !app.scene) return;
  const float content = app.scene->news ? app.scene->news->content_height : 0;
  if (scroll_news(app.model, *point, static_cast<float>(delta), content, app.scene->news_viewport.height))
    app.redraw_needed = true;
}

void on_left_button(WindowApp& app, WindowShell& shell, bool pressed) {
  const auto point = window_to_canvas(app);
  if (!point || !app.scene) return;
  app.redraw_needed = true;
  if (!pressed) {
    if (auto command = on_pointer_release(app.model, app.scene->hit_regions, *point))
      dispatch_command(app, shell, *command);
    return;
  }
  if (on_pointer_press(app.model, app.scene->hit_regions, *point) && app.window)
    if (auto moved = app.window->start_move(); !moved) log_warn("drag refused: {}", moved.error().text());
}

void on_move_query(const WindowApp& app, const ShellEvent::MoveQuery& query) {
  if (query.moves == nullptr || !app.scene) return;
  const auto point = frame_to_canvas(query.x, query.y, app.frame_size.width, app.frame_size.height);
  *query.moves = point && press_starts_move(app.model, app.scene->hit_regions, *point);
}

void on_ui_event(WindowApp& app, WindowShell& shell, UiEvent event) {
  switch (event.kind) {
    case UiEvent::Kind::Art:
      app.skin.art = std::move(event.art);
      app.skin.art_generation += 1;
      app.redraw_needed = true;
      return;
    case UiEvent::Kind::ComeForward:
      if (app.window) {
        app.window->unminimise();
        app.window->focus(event.activation_token);
      }
      return;
    case UiEvent::Kind::Quit:
      close_window(app, shell);
      return;
    default:
      update_model(app.model, std::move(event));
      app.redraw_needed = true;
      return;
  }
}

void on_posted(WindowApp& app, WindowShell& shell, ShellEvent::Posted& posted) {
  if (auto* ui = dynamic_cast<PostedUiEvent*>(posted.event.get())) on_ui_event(app, shell, std::move(ui->event));
}

// True when the run limit closed the window.
bool deadline_passed(WindowApp& app, WindowShell& shell) {
  if (!app.deadline) return false;
  if (std::chrono::steady_clock::now() < *app.deadline) {
    shell.wake_at(*app.deadline);
    return false;
  }
  app.deadline.reset();
  send(app, ui::Command::Kind::Close);
  close_window(app, shell);
  return true;
}

void before_sleep(WindowApp& app, WindowShell& shell) {
  if (deadline_passed(app, shell)) return;
  if (app.redraw_needed) redraw(app);
  // A frame held back for the compositor goes once it has shown the last,
  // which wakes the loop, or at the latest then.
  if (app.redraw_needed && app.window)
    if (const auto held_until = app.window->next_frame_at()) shell.wake_at(*held_until);
}

// The window's size when a frame may be shown in it now; none otherwise,
// and the frame follows at the next chance.
std::optional<PixelSize> showable_size(const WindowApp& app) {
  if (!app.window || !app.presenter) return std::nullopt;
  const PixelSize size = app.window->inner_size();
  if (size.width == 0 || size.height == 0 || app.window->minimised()) return std::nullopt;
  // Painting faster than the compositor shows is lost work, and a window it
  // does not show at all would paint for nobody.
  if (app.window->next_frame_at()) return std::nullopt;
  return size;
}

void presented(WindowApp& app, const ov::expected<void, ShellError>& shown) {
  app.surface_current = shown.has_value();
  if (!shown)
    log_warn("present failed: {}", shown.error().text());
  else
    app.first_frame_presented = true;
  report_first_frame(app);
}

// redraw, showing the frame painted ahead when it has the window's size.
void redraw_showing(WindowApp& app, std::optional<std::pair<RgbaImage, Scene>> ahead) {
  const auto size = showable_size(app);
  if (!size) return;
  app.redraw_needed = false;
  const bool ahead_fits = ahead && ahead->first.width == size->width && ahead->first.height == size->height;
  if (!ahead_fits && (size->width > kLargestFrameSide || size->height > kLargestFrameSide)) return;
  app.window->pre_present();
  if (ahead_fits) {
    app.scene = std::move(ahead->second);
    app.frame_size = *size;
    return presented(app, present_frame(*app.presenter, ahead->first));
  }
  auto shown = paint_and_present(*app.presenter, *size, [&](RgbaView frame) {
    app.scene = app.paint(app.skin, paint_context(app.model), frame);
    app.frame_size = *size;
  });
  presented(app, shown);
}

// The system lost what the window shows (a window manager that maps the
// window asks for it at once, after the first frame went out): with nothing
// changed since, the surface shows the frame it holds again rather than a
// frame painted anew.
void on_redraw_requested(WindowApp& app) {
  const auto size = showable_size(app);
  if (!size || app.redraw_needed || !app.surface_current || app.frame_size != *size ||
      app.presenter->last_size != *size)
    return redraw(app);
  app.window->pre_present();
  presented(app, app.presenter->surface->present());
}

}  // namespace

void dispatch_app_event(WindowApp& app, WindowShell& shell, ShellEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ShellEvent::Resumed>) {
          create_window(app, shell);
        } else if constexpr (std::is_same_v<E, ShellEvent::AboutToWait>) {
          before_sleep(app, shell);
        } else if constexpr (std::is_same_v<E, ShellEvent::Exiting>) {
          app.presenter.reset();
          app.window.reset();
        } else if constexpr (std::is_same_v<E, ShellEvent::CloseRequested>) {
          send(app, ui::Command::Kind::Close);
          close_window(app, shell);
        } else if constexpr (std::is_same_v<E, ShellEvent::Resized> || std::is_same_v<E, ShellEvent::ScaleChanged>) {
          app.redraw_needed = true;
        } else if constexpr (std::is_same_v<E, ShellEvent::RedrawRequested>) {
          on_redraw_requested(app);
        } else if constexpr (std::is_same_v<E, ShellEvent::PointerMoved>) {
          on_pointer_moved(app, e);
        } else if constexpr (std::is_same_v<E, ShellEvent::PointerLeft>) {
          on_pointer_left(app);
        } else if constexpr (std::is_same_v<E, ShellEvent::Wheel>) {
          on_wheel(app, e);
        } else if constexpr (std::is_same_v<E, ShellEvent::LeftButton>) {
          on_left_button(app, shell, e.pressed);
        } else if constexpr (std::is_same_v<E, ShellEvent::EscapePressed>) {
          if (escape_overlay(app.model)) app.redraw_needed = true;
        } else if constexpr (std::is_same_v<E, ShellEvent::MoveQuery>) {
          on_move_query(app, e);
        } else if constexpr (std::is_same_v<E, ShellEvent::Posted>) {
          on_posted(app, shell, e);
        }
      },
      event.kind);
}

void create_window(WindowApp& app, WindowShell& shell) {
  if (app.window) return;
  auto window = app.window_made_ahead ? std::move(*std::exchange(app.window_made_ahead, std::nullopt))
                                      : shell.create_window(launcher_window_spec(make_window_icon(app.skin.mascot)));
  if (!window) {
    app.error = WindowError::open(window.error());
    shell.exit();
    return;
  }
  auto surface = (*window)->create_surface();
  if (!surface) {
    std::string text = surface.error().text();
    window->reset();
    fail_and_close(app, shell, std::move(text));
    return;
  }
  app.presenter = Presenter{std::move(*surface), {}};
  app.window = std::move(*window);
  redraw_showing(app, std::exchange(app.painted_ahead, std::nullopt));
  if (app.fail_surface) {
    fail_and_close(app, shell, "requested by --fail-surface");
    return;
  }
  app.shown = true;
  report_first_frame(app);
}

void redraw(WindowApp& app) { redraw_showing(app, std::nullopt); }

void report_first_frame(WindowApp& app) {
  if (!app.shown || !app.first_frame_presented || app.first_frame_sent) return;
  app.first_frame_sent = true;
  send(app, ui::Command::Kind::FirstFrame);
}

void close_window(WindowApp& app, WindowShell& shell) {
  app.presenter.reset();
  app.window.reset();
  shell.exit();
}

void fail_and_close(WindowApp& app, WindowShell& shell, std::string message) {
  app.error = WindowError::show(std::move(message));
  close_window(app, shell);
}

void dispatch_command(WindowApp& app, WindowShell& shell, const ui::Command& command) {
  switch (command.kind) {
    case ui::Command::Kind::Minimize:
      if (app.window) app.window->minimise();
      app.commands.send(command);
      return;
    case ui::Command::Kind::Close:
      app.commands.send(command);
      close_window(app, shell);
      return;
    default:
      app.commands.send(command);
      return;
  }
}

namespace {

// What the loop's end says, with the error the window stored (none when the
// loop ended before the window code ran).
ov::expected<void, WindowError> window_outcome(const ov::expected<void, ShellError>& outcome, WindowApp* app) {
  if (!outcome) return ov::unexpected(WindowError::event_loop(outcome.error()));
  if (app != nullptr && app->error) return ov::unexpected(std::move(*app->error));
  return {};
}

}  // namespace

ov::expected<void, WindowError> run_window(std::unique_ptr<WindowShell> shell, UiModel model, Skin skin,
                                           CommandChannel::Sender commands, const RunOptions& options,
                                           FramePainter paint) {
  auto app = std::make_unique<WindowApp>(std::move(model), std::move(skin), std::move(commands), options);
  app->paint = std::move(paint);
  auto outcome = shell->run([&](ShellEvent& event) { dispatch_app_event(*app, *shell, event); });
  shell.reset();
  return window_outcome(outcome, app.get());
}

ov::expected<void, WindowError> run_window(std::unique_ptr<WindowShell> shell, FirstPaint first,
                                           CommandChannel::Sender commands, const RunOptions& options,
                                           FramePainter paint) {
  std::unique_ptr<WindowApp> app;
  bool taking = false;
  // At the loop's first event, which is its resume: the window is made while
  // the first frame is still being painted, and everything else waits for it.
  auto take_painting = [&](WindowShell& loop, const ShellEvent& event) {
    taking = true;
    std::optional<ov::expected<std::shared_ptr<ShellWindow>, ShellError>> window;
    if (std::holds_alternative<ShellEvent::Resumed>(event.kind))
      window.emplace(loop.create_window(launcher_window_spec(first.icon())));
    // The first finish() always hands the painting over.
    std::optional<PaintedAhead> painted = first.finish();
    app =
        std::make_unique<WindowApp>(std::move(painted->model), std::move(painted->skin), std::move(commands), options);
    app->paint = std::move(paint);
    if (painted->frame && painted->scene)
      app->painted_ahead.emplace(std::move(*painted->frame), std::move(*painted->scene));
    app->window_made_ahead = std::move(window);
  };
  auto outcome = shell->run([&](ShellEvent& event) {
    const bool first_event = !app;
    if (first_event) {
      // An event the shell hands on while the window is being made (SDL
      // asks its hit test as it maps one) comes before anything is on
      // screen, and before the app exists: there is nothing for it to act on.
      if (taking) return;
      take_painting(*shell, event);
    }
    dispatch_app_event(*app, *shell, event);
    // The painting thread's allocator arena keeps what the thread freed
    // (decoding and painting scratch) for a thread that will never come back:
    // once the first frame is out, those pages go back to the system.
    if (first_event) ::malloc_trim(0);
  });
  shell.reset();
  return window_outcome(outcome, app.get());
}

}  // namespace ov
