#include "window/x11_glue.h"

#include <optional>
#include <utility>

#include "base/try.h"
#include "window/loaded_library.h"
// Last: Xlib's macros (Status, None, True) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

namespace ov {
namespace {

// The library SDL opens for X11 too; a process with both has one copy.
constexpr const char* kXlibFile = "libX11.so.6";

struct XlibFunctions {
  decltype(&XSetErrorHandler) set_error_handler;
  decltype(&XSetIOErrorHandler) set_io_error_handler;
  // 1.7 brought it: without it a lost X server ends the process from inside
  // the library.
  decltype(&XSetIOErrorExitHandler) set_io_error_exit_handler;
  decltype(&XEventsQueued) events_queued;
  decltype(&XFlush) flush;
  decltype(&XMapRaised) map_raised;
  decltype(&XSetClassHint) set_class_hint;
  decltype(&XResourceManagerString) resource_manager_string;
  decltype(&XrmInitialize) rm_initialize;
  decltype(&XrmGetStringDatabase) rm_get_string_database;
  decltype(&XrmGetResource) rm_get_resource;
  decltype(&XrmDestroyDatabase) rm_destroy_database;
};

ov::expected<XlibFunctions, ShellError> take_functions(const LoadedLibrary& library) {
  XlibFunctions f{};
  OV_TRY(library.take(f.set_error_handler, "XSetErrorHandler"));
  OV_TRY(library.take(f.set_io_error_handler, "XSetIOErrorHandler"));
  OV_TRY(library.take(f.events_queued, "XEventsQueued"));
  OV_TRY(library.take(f.flush, "XFlush"));
  OV_TRY(library.take(f.map_raised, "XMapRaised"));
  OV_TRY(library.take(f.set_class_hint, "XSetClassHint"));
  OV_TRY(library.take(f.resource_manager_string, "XResourceManagerString"));
  OV_TRY(library.take(f.rm_initialize, "XrmInitialize"));
  OV_TRY(library.take(f.rm_get_string_database, "XrmGetStringDatabase"));
  OV_TRY(library.take(f.rm_get_resource, "XrmGetResource"));
  OV_TRY(library.take(f.rm_destroy_database, "XrmDestroyDatabase"));
  // Last: a library with all of the above and not this one is an older
  // release, not another library.
  OV_TRY(library.take_since(f.set_io_error_exit_handler, "XSetIOErrorExitHandler", "libX11 1.7"));
  return f;
}

struct Xlib {
  LoadedLibrary library;
  XlibFunctions call;
};

ov::expected<Xlib, ShellError> open_xlib(const char* file) {
  LoadedLibrary library = OV_TRY(LoadedLibrary::open("X11", file));
  const XlibFunctions call = OV_TRY(take_functions(library));
  return Xlib{std::move(library), call};
}

// The process's, let go only by release_x_errors(): never at exit, while
// another thread may still be inside SDL's calls of it.
Xlib* xlib = nullptr;

const XlibFunctions* loaded() { return xlib != nullptr ? &xlib->call : nullptr; }

// The window's own connection, once there is a window on X11.
std::atomic<Display*> watched_display{nullptr};

XErrorHandler previous_x_error_handler = nullptr;

// SDL wakes its waiting loop by sending an event to the window over a second
// connection. When a thread posts just as the window is destroyed, the server
// can see that send after the destroy, and Xlib's default handler would end
// the process for it in the middle of shutting down; so exactly that error
// is let pass, and every other goes on to the handler before.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}

XIOErrorHandler previous_x_io_error_handler = nullptr;

// Xlib reports a broken connection to this handler first, and then to the
// connection's exit handler, whose default ends the process. The window's
// own connection is reported by the event loop instead, so Xlib's message
// for it is left out; any other goes on as before.
int on_x_io_error(Display* display) {
  if (display == watched_display.load()) return 0;
  return previous_x_io_error_handler != nullptr ? previous_x_io_error_handler(display) : 0;
}

void on_x_connection_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

ov::expected<void, ShellError> load_xlib() {
  if (xlib != nullptr) return {};
  xlib = new Xlib(OV_TRY(open_xlib(kXlibFile)));
  return {};
}

void guard_x_errors() {
  if (!load_xlib()) return;
  const XlibFunctions& x = xlib->call;
  const XErrorHandler before = x.set_error_handler(on_x_error);
  if (before != on_x_error) previous_x_error_handler = before;
  const XIOErrorHandler io_before = x.set_io_error_handler(on_x_io_error);
  if (io_before != on_x_io_error) previous_x_io_error_handler = io_before;
}

void release_x_errors() {
  const XlibFunctions* x = loaded();
  if (x == nullptr) return;
  // No handler before ours puts Xlib's default back.
  x->set_error_handler(std::exchange(previous_x_error_handler, nullptr));
  x->set_io_error_handler(std::exchange(previous_x_io_error_handler, nullptr));
  delete std::exchange(xlib, nullptr);
}

void watch_x_display(_XDisplay* display, std::atomic<bool>& lost) {
  const XlibFunctions* x = loaded();
  if (x == nullptr || display == nullptr) return;
  watched_display = display;
  x->set_io_error_exit_handler(display, on_x_connection_lost, &lost);
}

_XDisplay* watched_x_display() { return watched_display.load(); }

void stop_watching_x_display() { watched_display = nullptr; }

std::string x_display_name(_XDisplay* display) {
  if (display == nullptr) return {};
  const char* name = DisplayString(display);
  return name != nullptr ? name : "";
}

bool x_events_pending(_XDisplay* display) {
  const XlibFunctions* x = loaded();
  return x != nullptr && display != nullptr && x->events_queued(display, QueuedAfterFlush) > 0;
}

int x_connection_fd(_XDisplay* display) { return display != nullptr ? ConnectionNumber(display) : -1; }

void map_x_window(_XDisplay* display, unsigned long window) {
  const XlibFunctions* x = loaded();
  if (x == nullptr || display == nullptr) return;
  x->map_raised(display, window);
  x->flush(display);
}

double x_display_scale(_XDisplay* display) {
  const XlibFunctions* x = loaded();
  if (x == nullptr || display == nullptr) return 1.0;
  const char* resources = x->resource_manager_string(display);
  if (resources == nullptr) return 1.0;
  x->rm_initialize();
  XrmDatabase db = x->rm_get_string_database(resources);
  if (db == nullptr) return 1.0;
  char* type = nullptr;
  XrmValue value{};
  std::optional<std::string_view> dpi;
  if (x->rm_get_resource(db, "Xft.dpi", "Xft.Dpi", &type, &value) == True && value.addr != nullptr)
    dpi = std::string_view(value.addr, value.size > 0 ? value.size - 1 : 0);
  const double scale = scale_of_xft_dpi(dpi);
  x->rm_destroy_database(db);
  return scale;
}

void set_x_class(_XDisplay* display, unsigned long window, const std::string& instance, const std::string& klass) {
  const XlibFunctions* x = loaded();
  if (x == nullptr || display == nullptr) return;
  std::string instance_name = instance;
  std::string class_name = klass;
  XClassHint hint{instance_name.data(), class_name.data()};
  x->set_class_hint(display, window, &hint);
  x->flush(display);
}

ov::expected<void, ShellError> probe_xlib(const char* file) {
  OV_TRY(open_xlib(file));
  return {};
}

}  // namespace ov
