/*
 * Prints the build configuration and the launcher's surroundings as one JSON line on stdout. A
 * configuration that can't be loaded ends the run with status 1 before anything is printed. A
 * launcher file that can't be located is no failure: launcher_file becomes null and packaged
 * false.
 */
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/cli.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/build_config.h"
#include "launch/selfupdate.h"

namespace ov {

namespace {

// An unset variable is written as null, one set to nothing as an empty string, so the report tells
// the two apart.
void env_string(json::Writer& w, const char* name) {
  const char* v = std::getenv(name);
  if (v)
    w.string(lossy_utf8(v));
  else
    w.null();
}

}  // namespace

int run_build_info() {
  auto config = load_build_config();
  if (!config) {
    eprint_line(config.error().text());
    return 1;
  }
  auto self = locate_self();

  // Keys in byte order: the report is read by scripts that diff it.
  json::Writer w(false);
  w.begin_object();
  w.key("bootstrap_url");
  w.string(config->bootstrap_url);
  w.key("key_set");
  w.string(key_set_name(config->key_set));
  w.key("min_sequence");
  w.u64(config->min_sequence);
  w.key("pin");
  w.string(config->pin);
  w.key("public_keys");
  w.string(config->public_keys);
  w.key("runtime");
  w.begin_object();
  w.key("appdir");
  env_string(w, "APPDIR");
  w.key("appimage");
  env_string(w, "APPIMAGE");
  w.key("launcher_file");
  if (self)
    w.string(path_text(self->path));
  else
    w.null();
  w.key("packaged");
  w.boolean(self && self->is_appimage());
  w.end_object();
  w.key("tester");
  w.boolean(tester_build());
  w.end_object();

  std::string line = w.take();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace ov
