// AppRun started and waited for: the variables the format promises the
// program it starts, the arguments as given, signals passed on, the image's
// files served while it runs, and the runtime's end made the same as its
// end.
#pragma once
#include <signal.h>
#include <sys/signalfd.h>

#include <optional>
#include <string>
#include <vector>

#include "appimage/fuse_server.h"
#include "appimage/runtime_error.h"
#include "appimage/system.h"

namespace ov::appimage {

// The signals passed on (and SIGCHLD), blocked from the runtime's first
// line so that none sent while it mounts is lost, and read from one
// descriptor in the runtime's loop once AppRun runs. Until then nothing
// reads them: a stop asked stays pending (stop_pending) and ends the start,
// and the others wait to be passed on.
class Signals {
 public:
  static Result<Signals> block();
  int fd() const { return fd_.get(); }
  // The next signal waiting; nothing once none waits.
  std::optional<signalfd_siginfo> next();
  // Sends every signal waiting but SIGCHLD on to the process, taking it.
  void pass_waiting_to(pid_t pid);

 private:
  Signals(Fd fd, const sigset_t& passed) : fd_(std::move(fd)), passed_(passed) {}
  Fd fd_;
  sigset_t passed_;
};

// What AppRun is started with. It gets APPIMAGE (the image's path), APPDIR
// (the folder it runs from), ARGV0 (the image's argv[0] as given) and OWD
// (the folder the image was started in), and the arguments unchanged.
struct AppStart {
  std::string image_path;
  std::string appdir;
  std::string argv0;
  std::string owd;
  std::vector<std::string> args;
};

// Runs AppRun from its folder until it ends, serving the mount meanwhile
// when there is one; its raw wait status. Stopped, and AppRun never
// started, when a stop came first. AppRun is killed when the
// runtime's thread ends, so it never runs on without its files. A signal
// another process sends the runtime is passed on; one the terminal sends
// the whole foreground group (Ctrl-C) has reached AppRun already and is not
// sent twice.
Result<int> run_app(const AppStart& start, Signals& signals, FuseServer* server);

// Ends this process as AppRun ended: with its exit status, or by the signal
// that killed it (without a core of the runtime's own), or 128 + n where
// that signal does not end a process.
[[noreturn]] void end_like(int status);

// Ends this process by the stop that came before AppRun started, once the
// start is undone; as SIGTERM would when that stop is no longer pending.
[[noreturn]] void end_by_stop();

}  // namespace ov::appimage
