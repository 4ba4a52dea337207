// The window's X11 glue: every Xlib call the window code makes, on SDL's
// own connection, and the only file that opens libX11. libX11 is loaded
// only when SDL may take an X11 display, so a launcher on Wayland never maps
// it by itself, and a machine without it still starts the launcher.
//
// Every function here does nothing (and answers "none") while libX11 is not
// loaded. Main thread only, except where said.
#pragma once

#include <atomic>
#include <string>

#include "base/expected.h"
#include "window/shell.h"

struct _XDisplay;  // Xlib's Display

namespace ov {

// libX11 with every function this glue calls, loaded once; the error names
// the library or the function that is missing.
ov::expected<void, ShellError> load_xlib();

// SDL's X11 connections report their errors to the handler SDL finds when
// it starts, and SDL puts that one back when it quits, before it closes
// them: so the handlers go in before SDL tries X11.
// They let pass the one error a shutdown can cause, and leave the loss of
// the watched connection to the event loop. Nothing when libX11 cannot be
// loaded: SDL has no X11 window to offer then either.
void guard_x_errors();
// SDL took another display system: the handlers go back as they were and
// libX11 is let go.
void release_x_errors();

// The window's own connection: from now on its loss raises `lost` (from
// the thread whose call met it) instead of ending the process inside Xlib.
void watch_x_display(_XDisplay* display, std::atomic<bool>& lost);
// The watched connection, or none. Any thread.
_XDisplay* watched_x_display();
void stop_watching_x_display();
std::string x_display_name(_XDisplay* display);

// Whether the server sent events not yet read, after sending it whatever
// was queued for it.
bool x_events_pending(_XDisplay* display);
// The connection's socket, to wait on; -1 without one.
int x_connection_fd(_XDisplay* display);

// Maps and raises the window without waiting for the server to say so.
void map_x_window(_XDisplay* display, unsigned long window);
// The desktop's scale, from Xft.dpi in the server's resources as the
// toolkits read it: 1 without one.
double x_display_scale(_XDisplay* display);
// The class and instance names the window manager matches the window by.
void set_x_class(_XDisplay* display, unsigned long window, const std::string& instance, const std::string& klass);

// Opens `file` the way libX11 is opened, takes every function, and lets it
// go again: for the tests of a library that is missing or incomplete.
ov::expected<void, ShellError> probe_xlib(const char* file);

}  // namespace ov
