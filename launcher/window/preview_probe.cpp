// A small program that opens the preview window the way "launcher --state"
// does, for the window tests and the window benchmark:
//   window_preview [--state NAME] [--exit-after MS] [--fail-surface] [--lang en|pt-BR]
//                  [--publish-progress MS] [--fault-gl-workaround] [--fault-first-commit]
//                  [--fault-wayland-start-limit MS]
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "common/language.h"
#include "window/preview.h"

// Each option fills one field of the preview's options, and a later repeat overwrites an earlier
// one. The exit status is 2 for an argument it does not know, 1 when the preview fails and 0
// otherwise.
int main(int argc, char** argv) {
  ov::PreviewOptions options;
  ov::Language language = ov::Language::En;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but stands last matches no branch and is reported as unknown.
    const bool has_value = i + 1 < argc;
    if (arg == "--state" && has_value) {
      options.state = argv[++i];
    } else if (arg == "--exit-after" && has_value) {
      // Text that does not parse counts as 0, which closes the window after its first frame.
      options.exit_after_ms = ov::parse_decimal(argv[++i], ov::DecimalForm::Lenient).value_or(0);
    } else if (arg == "--fail-surface") {
      options.fail_surface = true;
    } else if (arg == "--publish-progress" && has_value) {
      // The fallback is 100 rather than 0, at which publish_progress would post without a pause.
      options.progress_every_ms = ov::parse_decimal(argv[++i], ov::DecimalForm::Lenient).value_or(100);
    } else if (arg == "--fault-gl-workaround") {
      options.faults.gl_workaround_fails = true;
    } else if (arg == "--fault-first-commit") {
      options.faults.first_commit_refused = true;
    } else if (arg == "--fault-wayland-start-limit" && has_value) {
      options.faults.wayland_start_limit =
          std::chrono::milliseconds(ov::parse_decimal(argv[++i], ov::DecimalForm::Lenient).value_or(0));
    } else if (arg == "--lang" && has_value) {
      // An unknown language code falls back to English instead of ending the program.
      language = ov::language_from_code(argv[++i]).value_or(ov::Language::En);
    } else {
      ov::eprint_line(std::string("unknown argument ") + std::string(arg));
      return 2;
    }
  }
  auto outcome = ov::run_preview(options, language);
  if (!outcome) {
    ov::eprint_line(outcome.error());
    return 1;
  }
  return 0;
}
