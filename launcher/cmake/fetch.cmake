# The host check mode (launcher/check_host.cpp) runs on the fetch library.
list(APPEND OV_LAUNCHER_LIBS ov_fetch)
