#include "app/cli.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "base/log.h"
#include "base/text.h"
#include "errors/errors.h"
#include "skin/locale_language.h"
#include "snapshot/snapshot_mode.h"
#include "window/preview.h"

namespace ov {

const char* const kUsageText =
    "usage: launcher [--state <name>] [--lang en|pt-BR] [--exit-after <ms>] [--fail-surface]\n"
    "       launcher --snapshot <out.png> --state <name> [--scale 1.33] [--lang en|pt-BR]\n"
    "                [--platform linux|windows]\n"
    "       launcher --build-info\n"
    "       launcher --check-host <https url>\n"
    "       launcher --licenses";

namespace {

bool is_utf8_nonempty(const std::string& s) { return !s.empty() && is_valid_utf8(s); }

std::optional<std::uint64_t> parse_ms(const std::string& s) { return parse_decimal(s, DecimalForm::Lenient); }

// strtof alone would also take leading blanks, hexadecimal floats and
// "nan(...)", which are not the decimal notation the option promises.
bool is_decimal_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string word = lower(s);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  auto digits = [&s] {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n;
  };
  std::size_t mantissa = digits();
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return s.empty();
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine r;
  for (const auto& a : args) {
    if (a.size() >= 14 && a.starts_with("--self-update-")) {
      if (args.size() == 4 && args[0] == "--self-update-trial" && args[2] == "--self-update-target" &&
          is_utf8_nonempty(args[1]) && !args[3].empty() && args[3][0] == '/') {
        r.kind = ParsedCommandLine::Kind::Trial;
        r.trial = {args[1], args[3]};
      } else {
        r.kind = ParsedCommandLine::Kind::BrokenTrial;
        r.message = SelfUpdateError::of(SelfUpdateError::Kind::BrokenArguments).text();
      }
      return r;
    }
  }
  auto usage = [&](std::string m) {
    r.kind = ParsedCommandLine::Kind::UsageError;
    r.message = std::move(m);
    return r;
  };
  CliOptions& o = r.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--lang" || a == "--state" || a == "--scale" || a == "--snapshot" ||
                             a == "--platform" || a == "--exit-after" || a == "--check-host";
    if (takes_value && i + 1 >= args.size()) return usage(a + " needs a value");
    if (a == "--lang") {
      const std::string& v = args[++i];
      o.lang = parse_language_code(v);
      if (!o.lang) return usage("no language " + v);
    } else if (a == "--state") {
      o.state = args[++i];
    } else if (a == "--scale") {
      const std::string& v = args[++i];
      if (!is_decimal_float(v)) return usage("--scale takes a number");
      const float f = std::strtof(v.c_str(), nullptr);
      if (!(f >= 0.5f && f <= 4.0f)) return usage("--scale is between 0.5 and 4");
      o.scale = f;
    } else if (a == "--snapshot") {
      o.snapshot = args[++i];
    } else if (a == "--platform") {
      const std::string& v = args[++i];
      if (v == "linux")
        o.platform = CliPlatform::Linux;
      else if (v == "windows")
        o.platform = CliPlatform::Windows;
      else
        return usage("no platform " + v);
    } else if (a == "--licenses") {
      o.licenses = true;
    } else if (a == "--exit-after") {
      const auto ms = parse_ms(args[++i]);
      if (!ms) return usage("--exit-after takes ms");
      o.exit_after_ms = *ms;
    } else if (a == "--build-info") {
      o.build_info = true;
    } else if (a == "--check-host") {
      o.check_host = args[++i];
    } else if (a == "--fail-surface") {
      o.fail_surface = true;
    } else {
      return usage("unknown argument " + a);
    }
  }
  return r;
}

namespace {

int run_snapshot(const CliOptions& o) {
  SnapshotRequest request;
  request.output = *o.snapshot;
  request.state = o.state;
  request.scale = o.scale.value_or(1.0F);
  request.language = window_language(o.lang);
  request.platform = o.platform == CliPlatform::Windows ? PlatformLook::Windows : PlatformLook::Linux;
  return run_snapshot_mode(request);
}

int finish(const ov::expected<void, std::string>& result) {
  if (result) return 0;
  eprint_line(result.error());
  return 1;
}

int finish(const ov::expected<void, RunFailure>& result) {
  if (result) return 0;
  if (!result.error().line_written) eprint_line(result.error().text);
  return 1;
}

// The runs that fetch may leave threads running past their end: the normal
// and trial runs the engine and its helpers (the status and news fetches,
// the art download, the game's reaper) after a bounded shutdown, a host
// check the resolver thread of a name lookup that timed out. Ending the
// process here, without static destructors, keeps those threads from
// racing them. Log lines are already written out line by line and the
// install's files are renamed into place whole; only the standard streams
// hold buffered bytes. The other modes join every thread they start and
// end through main, where the sanitizers' leak check still sees them.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int launcher_main(const std::vector<std::string>& args) {
  const ParsedCommandLine p = parse_command_line(args);
  switch (p.kind) {
    case ParsedCommandLine::Kind::BrokenTrial:
      std::fprintf(stderr, "launcher: %s\n", p.message.c_str());
      return 2;
    case ParsedCommandLine::Kind::UsageError:
      std::fprintf(stderr, "launcher: %s\n%s\n", p.message.c_str(), kUsageText);
      return 2;
    case ParsedCommandLine::Kind::Trial:
      end_process(finish(run_launcher(CliOptions{}, p.trial)));
    case ParsedCommandLine::Kind::Options:
      break;
  }
  const CliOptions& o = p.options;
  if (o.licenses) return run_licenses_mode();
  if (o.build_info) return run_build_info();
  if (o.check_host) end_process(run_check_host(*o.check_host));
  if (o.snapshot) return run_snapshot(o);
  if (o.state) {
    PreviewOptions preview{o.state, o.exit_after_ms, o.fail_surface, {}, {}};
    return finish(run_preview(preview, window_language(o.lang)));
  }
  end_process(finish(run_launcher(o, std::nullopt)));
}

}  // namespace ov
