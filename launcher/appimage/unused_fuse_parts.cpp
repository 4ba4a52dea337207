// Two functions the static archives name but this runtime never reaches:
// squashfuse's usage text (its command line is not ours) and libfuse's CUSE
// handshake (the runtime serves /dev/fuse, never /dev/cuse). Defined here,
// they keep libfuse's high-level library out of the program, and with it
// the dlopen that a static glibc cannot honour and some 100 KB.
#include <cstdlib>

extern "C" {

[[noreturn]] void fuse_cmdline_help() { std::abort(); }
[[noreturn]] void cuse_lowlevel_init() { std::abort(); }
}
