// squashfuse's C interface (its file system reader and its FUSE low-level
// operations, on libfuse 3), for the three files that use it: squashfs.cpp,
// fuse_server.cpp and extract.cpp. Its headers carry no C++ linkage and a
// configuration header of their own, so nothing else includes them.
#pragma once

extern "C" {
#include <squashfuse/ll.h>
}
