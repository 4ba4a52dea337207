/*
 * Takes window commands from a channel one at a time, and either forwards them to the engine's
 * channel or starts a desktop opener as a child process. Flags are shared with other threads, so a
 * flag goes up before the command that relies on it is sent. When the command channel ends, the
 * worker raises the closing flag, sends a last Close, lets go of its shared handles and reports
 * done.
 */
#include "engine/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "launch/launch.h"

namespace ov {

std::optional<Path> find_on_path(std::string_view program, const EnvPairs& environment) {
  std::string_view path;
  // The last PATH wins if the list holds several. The view points into the environment, which must
  // outlive the search; with no PATH the loop below is skipped.
  for (const auto& [name, value] : environment)
    if (name == "PATH") path = value;
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    // Without a colon the entry was the whole rest, so clearing path ends the loop. "rel::/b"
    // gives "rel", "" and "/b", of which the next check keeps just "/b".
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    Path candidate = Path(std::string(entry)) / std::string(program);
    struct stat st {};
    // The regular file check is needed because a folder with search permission passes X_OK as
    // well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

void reap_child(ChildProcess child) { (void)child.wait(); }

ov::expected<void, IoError> open_with_xdg_open(std::string_view target, const EnvPairs& environment) {
  std::optional<Path> opener = find_on_path("xdg-open", environment);
  if (!opener) return ov::unexpected(IoError::from_errno(ENOENT));
  ProcessCommand command;
  command.program = std::move(*opener);
  command.args = {std::string(target)};
  command.env = clean_child_environment(environment);
  command.null_stdio = true;
  auto child = spawn_command(command);
  if (!child) return ov::unexpected(child.error());
  // An exited child stays a zombie until it is waited for. The thread takes ownership of the child
  // and is detached, so a slow opener never holds up the command loop.
  std::thread(reap_child, std::move(*child)).detach();
  return {};
}

ov::expected<void, IoError> open_with_xdg_open(std::string_view target) {
  return open_with_xdg_open(target, current_environment());
}

namespace {

constexpr std::string_view kCloseAfterStartKey = "close_after_start";
constexpr std::string_view kLanguageKey = "language";

class Worker {
 public:
  explicit Worker(CommandWorker& w) : w_(w) {}

  void handle(const ui::Command& command) {
    using K = ui::Command::Kind;
    switch (command.kind) {
      case K::Start:
        return send(EngineCommand::of(EngineCommand::Kind::Start));
      case K::Retry:
        return send(EngineCommand::of(EngineCommand::Kind::Retry));
      case K::Repair:
        return send(EngineCommand::of(EngineCommand::Kind::Repair));
      case K::Uninstall:
        raise(w_.uninstalling);
        return send(EngineCommand::uninstall(command.keep_user_files));
      case K::OpenLogs:
        return open_logs();
      case K::SetCloseAfterStart:
        return send(EngineCommand::setting(kCloseAfterStartKey, json::Value{command.close_after_start}));
      case K::SetLanguage:
        return send(
            EngineCommand::setting(kLanguageKey, json::Value::of_string(std::string(language_code(command.language)))));
      case K::OpenLink:
        return open_link(command.link);
      case K::FirstFrame:
        return send(EngineCommand::of(EngineCommand::Kind::FirstFrame));
      case K::Close:
        raise(w_.closing);
        return send(EngineCommand::of(EngineCommand::Kind::Close));
      // These two have no engine command, so they are taken off the channel and dropped.
      case K::SetInstallLocation:
      case K::Minimize:
        return;
    }
  }

 private:
  // Stored before the command that depends on it is sent, so the engine (and
  // a download polling the flag) never sees the command first.
  static void raise(const SharedFlag& flag) {
    if (flag) flag->store(true, std::memory_order_seq_cst);
  }
  void send(EngineCommand command) { w_.engine.send(std::move(command)); }

  EnvPairs environment() const { return w_.environment ? *w_.environment : current_environment(); }

  void open_logs() {
    const Path logs = w_.data_root / "logs";
    if (auto opened = open_with_xdg_open(logs.string(), environment()); !opened)
      log_warn("could not open the logs folder: {}", opened.error().text());
  }

  void open_link(LinkKind kind) {
    if (!w_.links) return;
    const std::optional<std::string> link = link_target(w_.links->get(), kind);
    // Having no target is not an error: nothing is opened and nothing is logged.
    if (!link) return;
    if (auto opened = open_with_xdg_open(*link, environment()); !opened)
      log_warn("could not open {}: {}", *link, opened.error().text());
  }

  // Refers to the parameter of run_command_worker, so handle must not be called once that function
  // starts resetting the members.
  CommandWorker& w_;
};

}  // namespace

void run_command_worker(CommandWorker worker) {
  Worker handler(worker);
  while (std::optional<ui::Command> command = worker.commands.recv()) handler.handle(*command);
  worker.commands.reset();
  // The window can go away without a Close command, so the flag is raised here too, again before
  // the send. After an earlier Close this repeats both, and the engine receives Close twice.
  if (worker.closing) worker.closing->store(true, std::memory_order_seq_cst);
  worker.engine.send(EngineCommand::of(EngineCommand::Kind::Close));
  // A receiver that loops until its senders are gone can finish only after this one is dropped.
  worker.engine.reset();
  worker.links.reset();
  worker.closing.reset();
  worker.uninstalling.reset();
  // Sent last, so whoever receives it knows that the engine sender, links and flags held here have
  // already been released.
  worker.done.send(WorkerDone{});
  worker.done.reset();
}

}  // namespace ov
