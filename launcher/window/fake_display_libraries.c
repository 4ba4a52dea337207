/* Stand-ins for libX11 and libwayland-client in the loader's tests: every
   name the window takes from them, exported and nothing more (none is ever
   called). Built whole, and as the releases before libX11 1.7 and
   libwayland-client 1.20, which each lack one function the window calls. */

#define FUNCTION(name) \
  void name(void) {}

FUNCTION(XSetErrorHandler)
FUNCTION(XSetIOErrorHandler)
FUNCTION(XEventsQueued)
FUNCTION(XFlush)
FUNCTION(XMapRaised)
FUNCTION(XSetClassHint)
FUNCTION(XResourceManagerString)
FUNCTION(XrmInitialize)
FUNCTION(XrmGetStringDatabase)
FUNCTION(XrmGetResource)
FUNCTION(XrmDestroyDatabase)

FUNCTION(wl_display_connect)
FUNCTION(wl_display_disconnect)
FUNCTION(wl_display_create_queue)
FUNCTION(wl_event_queue_destroy)
FUNCTION(wl_display_prepare_read_queue)
FUNCTION(wl_display_dispatch_queue_pending)
FUNCTION(wl_display_read_events)
FUNCTION(wl_display_cancel_read)
FUNCTION(wl_display_flush)
FUNCTION(wl_display_get_fd)
FUNCTION(wl_display_get_error)
FUNCTION(wl_proxy_create_wrapper)
FUNCTION(wl_proxy_wrapper_destroy)
FUNCTION(wl_proxy_set_queue)
FUNCTION(wl_proxy_get_version)
FUNCTION(wl_proxy_add_listener)
FUNCTION(wl_proxy_destroy)

#if !defined(OV_OLD_DISPLAY_LIBRARIES)
FUNCTION(XSetIOErrorExitHandler)
FUNCTION(wl_proxy_marshal_flags)
#endif

int wl_registry_interface;
int wl_callback_interface;
int wl_shm_interface;
int wl_shm_pool_interface;
int wl_buffer_interface;
int wl_surface_interface;
