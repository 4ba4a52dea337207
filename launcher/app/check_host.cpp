/*
 * Checks the given host against the built-in configuration and prints the accepted manifest's
 * sequence, build and version; if either step fails, the reason goes to eprint_line and the status
 * is 1.
 */
#include <fmt/format.h>

#include <cstdio>

#include "app/cli.h"
#include "base/log.h"
#include "config/build_config.h"
#include "fetch/fetch.h"

namespace ov {

int run_check_host(std::string_view url) {
  auto config = load_build_config();
  if (!config) {
    eprint_line(config.error().text());
    return 1;
  }
  auto manifest = check_host(*config, url);
  if (!manifest) {
    eprint_line(manifest.error().text());
    return 1;
  }
  std::string line = fmt::format("accepted: sequence {}, build {}, version {}\n", manifest->sequence, manifest->build,
                                 manifest->display_version);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace ov
