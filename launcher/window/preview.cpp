/*
 * Runs the real launcher window on a fixed demo state and prints the commands it sends. The build
 * configuration and the state's name are checked first; then the first frame is painted while the
 * shell is created, and the window loop runs on the calling thread. A printer thread drains the
 * command channel until its sender is gone, and an optional publisher thread posts made-up
 * progress until a post is refused. Both are joined before the result is returned.
 */
#include "window/preview.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "config/build_config.h"
#include "snapshot/preview.h"
#include "text/text_table.h"
#include "window/fallback_dialog.h"
#include "window/first_paint.h"
#include "window/presenter.h"
#include "window/window_app.h"

namespace ov {
namespace {

std::string_view link_name(LinkKind link) {
  switch (link) {
    case LinkKind::CreateAccount:
      return "CreateAccount";
    case LinkKind::Website:
      return "Website";
    case LinkKind::Discord:
      return "Discord";
  }
  // Reached only by a value that is none of the enumerators above.
  return "CreateAccount";
}

std::string_view bare_name(ui::Command::Kind kind) {
  using Kind = ui::Command::Kind;
  switch (kind) {
    case Kind::Start:
      return "Start";
    case Kind::Retry:
      return "Retry";
    case Kind::Repair:
      return "Repair";
    case Kind::Uninstall:
      return "Uninstall";
    case Kind::OpenLogs:
      return "OpenLogs";
    case Kind::SetInstallLocation:
      return "SetInstallLocation";
    case Kind::SetCloseAfterStart:
      return "SetCloseAfterStart";
    case Kind::SetLanguage:
      return "SetLanguage";
    case Kind::OpenLink:
      return "OpenLink";
    case Kind::FirstFrame:
      return "FirstFrame";
    case Kind::Minimize:
      return "Minimize";
    case Kind::Close:
      return "Close";
  }
  return "Start";
}

}  // namespace

std::string command_debug_form(const ui::Command& command) {
  using Kind = ui::Command::Kind;
  const std::string_view name = bare_name(command.kind);
  // Only the kinds that carry a value need a case; the others print their bare name.
  switch (command.kind) {
    case Kind::Uninstall:
      return fmt::format("{} {{ keep_user_files: {} }}", name, command.keep_user_files);
    case Kind::SetCloseAfterStart:
      return fmt::format("{}({})", name, command.close_after_start);
    case Kind::SetLanguage:
      return fmt::format("{}({})", name, command.language == Language::En ? "En" : "PtBr");
    case Kind::OpenLink:
      return fmt::format("{}({})", name, link_name(command.link));
    default:
      return std::string(name);
  }
}

void print_commands(CommandChannel::Receiver receiver) {
  while (auto command = receiver.recv()) eprint_line(fmt::format("command {}", command_debug_form(*command)));
}

namespace {

// Stands in for an engine in the middle of a download: a new progress state
// every `every`, until the window's loop has ended and hands them back.
void publish_progress(EventLoopProxy proxy, std::chrono::milliseconds every) {
  constexpr std::uint64_t kTotal = 4'300'000'000;
  // The wrap keeps `done` below kTotal, so the subtraction for the remaining time cannot go under
  // zero. After 4,299,000,000 comes 0 again.
  for (std::uint64_t done = 0;; done = (done + 1'000'000) % kTotal) {
    Progress p;
    p.done = done;
    p.total = kTotal;
    p.rate = 22'000'000;
    // Whole seconds: 195 at the start, 0 near the end.
    p.eta = (kTotal - done) / *p.rate;
    p.kind = kInstallProgress;
    // The loop's only way out. It is tried once per interval, so the thread can outlive the window
    // by about one interval.
    if (!post_ui_event(proxy, UiEvent::of_state(EngineState::with_progress(p)))) return;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace

ov::expected<void, std::string> run_preview(const PreviewOptions& options, Language language) {
  // Only the error matters here; the loaded configuration is not used.
  if (auto config = load_build_config(); !config) {
    std::string text = config.error().text();
    show_fallback_error(text);
    return ov::unexpected(std::move(text));
  }
  // Resolved before any thread or window exists, so an unknown name just returns its error,
  // without a dialog.
  auto model = preview_model(options.state.value_or("ready"), language, PlatformLook::Linux);
  if (!model) return ov::unexpected(model.error().text());

  // Painted while SDL connects to the display.
  FirstPaint first_paint = FirstPaint::start(
      std::move(*model), [] { return load_default_skin(); }, kLauncherWindowSize);
  auto [commands, receiver] = CommandChannel::make();
  std::thread printer(print_commands, std::move(receiver));
  auto shell = create_sdl_shell(options.faults);
  if (!shell) {
    // Dropping the sender closes the channel and so ends print_commands; the join below would
    // otherwise wait forever.
    commands = {};
    printer.join();
    return ov::unexpected(WindowError::event_loop(shell.error()).text());
  }
  RunOptions run;
  if (options.exit_after_ms) run.run_limit = RunLimit(*options.exit_after_ms);
  run.fail_surface = options.fail_surface;
  std::thread publisher;
  if (options.progress_every_ms)
    publisher = std::thread(publish_progress, (*shell)->proxy(), std::chrono::milliseconds(*options.progress_every_ms));
  // The sender moves into run_window, so this function keeps no end of the channel open that would
  // hold up the printer's join.
  auto outcome = run_window(std::move(*shell), std::move(first_paint), std::move(commands), run);
  // Every command sent before the window closed is printed before we return.
  printer.join();
  if (publisher.joinable()) publisher.join();
  if (!outcome) {
    const std::string text = outcome.error().text();
    // The dialog puts a heading in the player's language above the error; the caller gets the
    // error alone.
    show_fallback_error(fmt::format("{}\n\n{}", ui_text(TextKey::WindowCouldNotOpen, language), text));
    return ov::unexpected(text);
  }
  return {};
}

}  // namespace ov
