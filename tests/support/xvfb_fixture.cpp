#include "xvfb_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/posix_io.h"
#include "base/text.h"
#include "bounded_wait.h"
#include "temp_dir.h"

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

// A folder of mode 0700 for what the servers write while they start, gone
// with the object; the servers keep running without it.
class StartFolder {
 public:
  StartFolder() {
    char name[] = "/tmp/ov-xvfb-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~StartFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  StartFolder(const StartFolder&) = delete;
  StartFolder& operator=(const StartFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The display number Xvfb writes on its -displayfd once it accepts
// connections: digits and a newline, nothing before the newline has come.
std::optional<int> written_display(const std::filesystem::path& file) {
  const std::string text = test::try_read_file(file).value_or("");
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  const auto n = parse_decimal(std::string_view(text).substr(0, end), DecimalForm::Canonical);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// Polls until the check holds, the child has ended, or the limit passed.
template <typename Check>
bool wait_for(ChildProcess& child, Clock::time_point until, Check check) {
  while (Clock::now() < until) {
    auto ended = child.try_wait();
    if (!ended || *ended) return false;
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Through the local socket only: for ":N" Xlib falls back to TCP port
// 6000 + N while the server is not up yet, and whatever else listens there
// (a test's own server) would keep it waiting for an answer for ever.
Display* open_local(const std::string& display) { return XOpenDisplay(("unix" + display).c_str()); }

// A window manager that follows the desktop conventions announces itself on
// the root window.
bool window_manager_running(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  bool found = false;
  if (check != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      found = count == 1;
      XFree(data);
    }
  }
  return found;
}

// openbox announces itself before it has finished starting, and a window
// mapped in that gap is never managed: the map request is lost and a client
// that waits for its window to appear (SDL does) waits for ever. So the
// server counts as ready only once a probe window really appears; a probe
// that stays unmapped is dropped and the next poll tries a new one.
bool window_manager_maps_windows(const std::string& display) {
  Display* d = open_local(display);
  if (d == nullptr) return false;
  if (!window_manager_running(d)) {
    XCloseDisplay(d);
    return false;
  }
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XMapWindow(d, probe);
  XSync(d, False);
  bool viewable = false;
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while (!viewable && Clock::now() < until) {
    XWindowAttributes attributes{};
    viewable = XGetWindowAttributes(d, probe, &attributes) != 0 && attributes.map_state == IsViewable;
    if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  XCloseDisplay(d);
  return viewable;
}

// SIGTERM, then SIGKILL when it has not ended within the limit; reaped
// either way, within a limit too.
void stop(ChildProcess& child, std::string_view what, std::chrono::milliseconds limit) {
  if (!child.valid()) return;
  const pid_t pid = child.pid();
  // One that has ended and been reaped already no longer owns its pid.
  if (auto ended = child.try_wait(); ended && !*ended) ::kill(pid, SIGTERM);
  if (auto stopped = test::wait_for_child(child, what, limit); !stopped)
    fmt::print(stderr, "xvfb fixture: {}\n", stopped.error());
  test::forget_at_deadline(pid);
}

// A test program killed outright (by CTest at its time-out, by an
// interrupted run) never gets to stop its X server, and one started with
// -noreset would then run for ever. So the server and its window manager
// are tied to the thread that started them: a session must be started by a
// thread that outlives it, as a test's main thread does.

// A child of the session, killed with the whole program should a deadline
// end it.
ChildProcess held(ChildProcess child) {
  test::kill_at_deadline(child.pid());
  return child;
}

}  // namespace

ov::expected<std::unique_ptr<XvfbSession>, std::string> XvfbSession::start(std::chrono::milliseconds limit,
                                                                           WindowManager manager, XvfbScreen screen) {
  const auto xvfb = test::find_on_path("Xvfb");
  const auto openbox = test::find_on_path("openbox");
  if (!xvfb) return ov::unexpected(std::string("Xvfb is not installed"));
  if (!openbox) return ov::unexpected(std::string("openbox is not installed"));
  if (screen.width <= 0 || screen.height <= 0)
    return ov::unexpected(fmt::format("no screen of {} x {} pixels", screen.width, screen.height));
  const std::string geometry = fmt::format("{}x{}x24", screen.width, screen.height);
  const auto until = Clock::now() + limit;
  // Xlib's calls have no limit of their own: a server that accepts the
  // connection and then stalls would hold the polls below for ever.
  const test::ScopeDeadline stalled("Xvfb and openbox to come up or be given up on", limit + std::chrono::seconds(30));
  std::unique_ptr<XvfbSession> session(new XvfbSession);
  const StartFolder folder;
  if (folder.path().empty()) return ov::unexpected(std::string("no folder for Xvfb's display number"));
  // A number found free by looking can be taken by another test program a
  // moment later, and a server that then fails for want of it would leave us
  // talking to that program's server. So Xvfb picks the number itself, as it
  // binds its socket, and writes it on descriptor 3 once it takes
  // connections; descriptors are never inherited, so the shell opens that one
  // on a file of our own.
  const auto display_file = folder.path() / "display";
  const auto server_log = folder.path() / "xvfb.log";
  ProcessCommand server;
  server.program = "/bin/sh";
  // Without -noreset the server starts over whenever its last client leaves,
  // which would cut off openbox connecting just after our readiness probe.
  const auto tied_server =
      test::tied_to_this_thread(*xvfb, {"-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"});
  server.args = {"-c", fmt::format("exec {} 3>{} 2>{} >/dev/null </dev/null", test::shell_line(tied_server),
                                   test::shell_quoted(display_file.string()), test::shell_quoted(server_log.string()))};
  server.env = current_environment();
  auto started = spawn_command(server);
  if (!started) return ov::unexpected(fmt::format("Xvfb did not start: {}", started.error().text()));
  session->server_ = held(std::move(*started));
  std::optional<int> number;
  const bool up =
      wait_for(session->server_, until, [&] { return (number = written_display(display_file)).has_value(); });
  if (!up) {
    auto ended = session->server_.try_wait();
    const std::string how = ended && *ended ? "ended (" + (*ended)->text() + ") before it came up"
                                            : fmt::format("did not come up within {} ms", limit.count());
    return ov::unexpected(fmt::format("Xvfb {}: {}", how, test::try_read_file(server_log).value_or("")));
  }
  session->display_ = fmt::format(":{}", *number);
  if (manager == WindowManager::Absent) return session;
  // openbox's messages are kept for the failure text.
  const auto wm_log = folder.path() / "openbox.log";
  ProcessCommand wm;
  wm.program = "/bin/sh";
  wm.args = {
      "-c", fmt::format("exec {} 2>{} >/dev/null </dev/null", test::shell_line(test::tied_to_this_thread(*openbox, {})),
                        test::shell_quoted(wm_log.string()))};
  wm.env = session->environment();
  auto child = spawn_command(wm);
  if (!child) return ov::unexpected(fmt::format("openbox did not start: {}", child.error().text()));
  session->window_manager_ = held(std::move(*child));
  const bool managed =
      wait_for(session->window_manager_, until, [&] { return window_manager_maps_windows(session->display_); });
  if (!managed)
    return ov::unexpected(fmt::format("openbox did not come up within {} ms on {}: {}", limit.count(),
                                      session->display_, test::try_read_file(wm_log).value_or("")));
  return session;
}

XvfbSession::~XvfbSession() {
  stop(window_manager_, "openbox on " + display_, std::chrono::seconds(2));
  stop(server_, "Xvfb on " + display_, std::chrono::seconds(2));
}

EnvPairs XvfbSession::environment() const {
  EnvPairs env;
  for (auto& [name, value] : current_environment())
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.emplace_back(name, value);
  env.emplace_back("DISPLAY", display_);
  return env;
}

std::shared_ptr<void> XvfbSession::ignore_map_requests() const {
  Display* d = open_local(display_);
  if (d == nullptr) return nullptr;
  XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask);
  XSync(d, False);
  return std::shared_ptr<void>(d, [](void* held) { XCloseDisplay(static_cast<Display*>(held)); });
}

void XvfbSession::send_to_a_gone_window() const {
  Display* d = open_local(display_);
  if (d == nullptr) return;
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d, gone);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gone;
  event.xclient.format = 32;
  XSendEvent(d, gone, False, NoEventMask, &event);
  XSync(d, False);
  XCloseDisplay(d);
}

bool XvfbSession::set_resources(const std::string& text) const {
  Display* d = open_local(display_);
  if (d == nullptr) return false;
  const Atom resources = XInternAtom(d, "RESOURCE_MANAGER", False);
  XChangeProperty(d, DefaultRootWindow(d), resources, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

void XvfbSession::end_server() {
  stop(server_, "Xvfb on " + display_ + ", ended under a running test", std::chrono::seconds(2));
  server_ = ChildProcess{};  // reaped: its pid may be anyone's now
}

std::optional<std::string> XvfbSession::run(const std::string& shell_command, std::chrono::milliseconds limit) const {
  char name[] = "/tmp/ov-xvfb-run-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", fmt::format("{} > '{}' 2>/dev/null", shell_command, name)};
  command.env = environment();
  command.null_stdio = true;
  std::optional<std::string> output;
  if (auto child = spawn_command(command)) {
    const auto status = test::wait_for_child(*child, "`" + shell_command + "` on " + display_, limit);
    if (!status)
      fmt::print(stderr, "xvfb fixture: {}\n", status.error());
    else if (status->exited() && status->code() == 0) {
      std::ifstream in(name, std::ios::binary);
      output = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  std::filesystem::remove(name);
  return output;
}

std::string unserved_x_display() {
  const auto served = [](int n) {
    const std::string name = fmt::format("/tmp/.X11-unix/X{}", n);
    if (std::filesystem::exists(name)) return true;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0;
  };
  int n = 99;
  while (served(n)) ++n;
  return fmt::format(":{}", n);
}

}  // namespace ov
