/*
 * Answers a build-info run with a message on stderr and status 1.
 */
#include <cstdio>

#include "cli.h"

namespace ov {
int run_build_info() {
  std::fprintf(stderr, "launcher: --build-info is not part of this build yet\n");
  return 1;
}
}  // namespace ov
