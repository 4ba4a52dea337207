/*
 * Answers a host check with a message on stderr and status 1.
 */
#include <cstdio>

#include "cli.h"

namespace ov {
int run_check_host(std::string_view) {
  std::fprintf(stderr, "launcher: --check-host is not part of this build yet\n");
  return 1;
}
}  // namespace ov
