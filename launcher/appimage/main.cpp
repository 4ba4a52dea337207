// The runtime at the head of the launcher's AppImage. What it promises the
// program it starts (the image's AppRun):
//   - AppRun runs from the image's files, read-only: mounted at a private
//     folder, or, where this machine cannot mount, a private extracted copy;
//   - it gets APPIMAGE (the image's absolute path), APPDIR (that folder),
//     ARGV0 (argv[0] as the image was started) and OWD (the folder it was
//     started in), and every argument as given;
//   - a signal sent to the runtime is passed on to it; a SIGINT, SIGTERM or
//     SIGHUP that comes before AppRun starts ends the start instead (the
//     copy removed, the mount taken away) and the runtime by that signal;
//   - the runtime ends as AppRun ends, with its status, and takes the mount
//     or the copy with it; killed itself, it takes AppRun and the mount
//     along (AppRun cannot run on without its files).
//
// The image's own options come first and start with "--appimage-":
// --appimage-extract [PATTERN] writes the files into ./squashfs-root,
// --appimage-extract-and-run [ARGUMENTS...] runs from an extracted copy (as
// APPIMAGE_EXTRACT_AND_RUN=1 does), --appimage-mount mounts the image and
// keeps it until interrupted, --appimage-offset prints where the squashfs
// begins, --appimage-help and --appimage-version say what they are. Any
// other "--appimage-" word in that place is refused rather than handed to
// AppRun, which knows none of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "appimage/app_run.h"
#include "appimage/extract.h"
#include "appimage/fuse_server.h"
#include "appimage/image.h"
#include "appimage/squashfs.h"
#include "appimage/start.h"
#include "appimage/system.h"
#include "base/try.h"

namespace ov::appimage {

namespace {

constexpr std::string_view kOwnPrefix = "--appimage-";
constexpr const char* kOwnOptions =
    "--appimage-extract [PATTERN], --appimage-extract-and-run [ARGUMENTS...], --appimage-help, --appimage-mount, "
    "--appimage-offset and --appimage-version";

constexpr const char* kHelp =
    "Runs the program this image holds, with ARGUMENTS as given:\n"
    "  %s [ARGUMENTS...]\n"
    "The image's own options, only as the first argument:\n"
    "  --appimage-extract [PATTERN]    write the image's files (those PATTERN matches) into ./squashfs-root\n"
    "  --appimage-extract-and-run [ARGUMENTS...]\n"
    "                                  run from an extracted copy, as APPIMAGE_EXTRACT_AND_RUN=1 does\n"
    "  --appimage-help                 print this\n"
    "  --appimage-mount                mount the image, print where, and keep it until interrupted\n"
    "  --appimage-offset               print the byte where the image's file system begins\n"
    "  --appimage-version              print the runtime's version\n";

struct Request {
  enum class Mode { Run, Help, Version, Offset, Mount, Extract, ExtractAndRun };
  Mode mode = Mode::Run;
  std::optional<std::string> pattern;
  std::vector<std::string> args;
};

// The options that take no argument.
std::optional<Request::Mode> bare_option(std::string_view word) {
  if (word == "--appimage-help") return Request::Mode::Help;
  if (word == "--appimage-version") return Request::Mode::Version;
  if (word == "--appimage-offset") return Request::Mode::Offset;
  if (word == "--appimage-mount") return Request::Mode::Mount;
  return std::nullopt;
}

Result<Request> parse(int argc, char** argv) {
  Request request;
  const std::string_view first = argc > 1 ? argv[1] : "";
  const auto rest = [&](int from) { return std::vector<std::string>(argv + std::min(from, argc), argv + argc); };
  const auto bare = bare_option(first);
  if (!first.starts_with(kOwnPrefix)) {
    request.args = rest(1);
  } else if (bare && argc == 2) {
    request.mode = *bare;
  } else if (first == "--appimage-extract" && argc <= 3) {
    request.mode = Request::Mode::Extract;
    if (argc == 3) request.pattern = argv[2];
  } else if (first == "--appimage-extract-and-run") {
    request.mode = Request::Mode::ExtractAndRun;
    request.args = rest(2);
  } else if (bare || first == "--appimage-extract") {
    return fail(RuntimeError::Kind::Usage, std::string("too many arguments for ") + argv[1]);
  } else {
    return fail(RuntimeError::Kind::Usage,
                std::string("unknown option ") + argv[1] + "; this image's own options are " + kOwnOptions);
  }
  return request;
}

// Help and the version need nothing of the image, so they answer even for
// one that is damaged.
int print_help(std::string_view name) {
  std::printf(kHelp, std::string(name).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int print_version() {
  std::printf("AppImage runtime %s, type 2\n", OV_RUNTIME_VERSION);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Descriptors 0 to 2 open, so that nothing the runtime opens is taken for
// standard output by a program it starts.
void keep_standard_descriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

std::string working_folder() {
  std::string path(4096, '\0');
  if (::getcwd(path.data(), path.size()) != nullptr) return path.c_str();
  const char* pwd = std::getenv("PWD");
  return pwd != nullptr ? pwd : "";
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A stop asked takes away the folder this run made; a folder that was
// there before holds more than this run wrote, and is left.
Result<int> extract_here(const Squashfs& files, const std::optional<std::string>& pattern) {
  constexpr const char* kFolder = "squashfs-root";
  const bool made = ::mkdir(kFolder, 0755) == 0;
  if (!made && errno != EEXIST) return fail_errno(std::string("cannot make ") + kFolder, errno);
  auto written = [&]() -> Result<void> {
    Fd into = OV_TRY(open_file(kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    return extract(files, into.get(), ExtractOptions{pattern, std::string(kFolder) + "/"});
  }();
  if (!written && written.error().kind == RuntimeError::Kind::Stopped && made) remove_tree(kFolder);
  if (!written) return std::unexpected(std::move(written).error());
  return 0;
}

// Once, as the run ends, however many reads failed.
void say_if_damaged() {
  if (image_read_failed()) say(RuntimeError{RuntimeError::Kind::BadImage, "a part of its files cannot be read"}.text());
}

bool extraction_asked() {
  const char* asked = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
  return asked != nullptr && std::string_view(asked) == "1";
}

Result<int> run(int argc, char** argv) {
  if (argc > 0) set_program_name(file_name(argv[0]));
  Signals signals = OV_TRY(Signals::block());
  const Request request = OV_TRY(parse(argc, argv));
  if (request.mode == Request::Mode::Help) return print_help(argc > 0 ? argv[0] : "IMAGE");
  if (request.mode == Request::Mode::Version) return print_version();
  const Image image = OV_TRY(open_own_image());
  set_program_name(file_name(image.path));
  if (request.mode == Request::Mode::Offset) {
    std::printf("%llu\n", static_cast<unsigned long long>(image.offset));
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const Squashfs files = OV_TRY(Squashfs::open(image));
  OV_TRY(unless_stopped());
  if (request.mode == Request::Mode::Extract) return extract_here(files, request.pattern);
  remove_dead_mounts();
  if (request.mode == Request::Mode::Mount) {
    const auto held = hold_mounted(image, files, signals);
    say_if_damaged();
    return held;
  }
  AppStart start{image.path, {}, argc > 0 ? argv[0] : "", working_folder(), request.args};
  if (request.mode != Request::Mode::ExtractAndRun && !extraction_asked()) {
    auto ran = run_mounted(image, files, start, signals);
    if (ran) {
      say_if_damaged();
      end_like(*ran);
    }
    const auto kind = ran.error().kind;
    if (kind != RuntimeError::Kind::NoFuse && kind != RuntimeError::Kind::MountRefused)
      return std::unexpected(std::move(ran).error());
    // A helper ended by the terminal's Ctrl-C refuses the mount too: the
    // stop, not the copy, comes next.
    OV_TRY(unless_stopped());
    // Kept, so that a slow start from a copy, or a copy that cannot run,
    // is not a mystery.
    say(ran.error().text() + "; it runs from an extracted copy instead");
  }
  end_like(OV_TRY(run_extracted(files, std::move(start), signals)));
}

}  // namespace

}  // namespace ov::appimage

int main(int argc, char** argv) {
  ov::appimage::keep_standard_descriptors();
  ov::appimage::keep_inherited_signals();
  // A write to a closed pipe is an error to report, not the runtime's end;
  // and a SIGCHLD ignored by whoever started the runtime would hide AppRun's.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  const auto ran = ov::appimage::run(argc, argv);
  // Whatever failed while a stop waited may be the stop's doing; either
  // way the start is undone and the runtime ends as asked.
  if (!ran && (ran.error().kind == ov::appimage::RuntimeError::Kind::Stopped || ov::appimage::stop_pending()))
    ov::appimage::end_by_stop();
  if (!ran) {
    ov::appimage::say(ran.error().text());
    return 1;
  }
  return *ran;
}
