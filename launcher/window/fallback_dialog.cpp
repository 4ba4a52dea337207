/*
 * Shows an error text through the first desktop tool that manages to display it. The call returns
 * at once unless the environment names a display; otherwise it cleans the environment for the
 * children, looks each tool up on PATH, spawns it and polls it until its outcome is known. A tool
 * that is not found, does not start or fails early passes the turn to the next, and any other
 * outcome ends the search.
 */
#include "window/fallback_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "launch/launch.h"

namespace ov {
namespace {

constexpr std::string_view kBrand = "Orvalis";

std::optional<std::string> env_value(const EnvPairs& env, std::string_view name) {
  // With a duplicated name the first pair wins, and an empty value still counts as set.
  for (const auto& [key, value] : env)
    if (key == name) return value;
  return std::nullopt;
}

bool has_display(const EnvPairs& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = env_value(env, name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// The first executable file of that name along PATH; none when there is no
// such file, which counts as a tool that cannot be started.
std::optional<std::filesystem::path> find_program(const EnvPairs& env, std::string_view program) {
  const std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry is visited: for "/a:" the second pass
  // starts at 3, the size, and the folder becomes ".".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string folder = end == start ? "." : path.substr(start, end - start);
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    struct stat st {};
    // Folders usually pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

enum class Outcome { Shown, TryNext };

// Waits for one started tool by the rules of the box: success or a late
// failure ends the search, an early failure moves on, a hang is killed.
Outcome await_tool(ChildProcess& child, const DialogTimings& timings) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Whole seconds, rounded down: a failure after 1.9 s counts as 1 and is still early against a
    // limit of 2.
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    auto polled = child.try_wait();
    // A poll that itself fails is handled like a box left open too long. The kill comes first, so
    // that the wait does not last as long as the box.
    if (!polled || (!*polled && elapsed >= timings.give_up)) {
      child.kill();
      (void)child.wait();
      return Outcome::Shown;
    }
    if (*polled) {
      const ExitStatus status = **polled;
      // Death by a signal is no success either; its time decides, as for a nonzero code.
      if (status.exited() && status.code() == 0) return Outcome::Shown;
      return elapsed >= timings.early_failure ? Outcome::Shown : Outcome::TryNext;
    }
    std::this_thread::sleep_for(timings.poll);
  }
}

}  // namespace

std::vector<DialogTool> dialog_tools(std::string_view message) {
  const std::string text(message);
  return {
      {"zenity", {"--error", "--no-markup", "--title=" + std::string(kBrand), "--text=" + text}},
      {"kdialog", {"--title", std::string(kBrand), "--error", text}},
      {"xmessage", {"-center", "-buttons", "OK", "-default", "OK", text}},
  };
}

void show_fallback_error_in(std::string_view message, const EnvPairs& env, const DialogTimings& timings) {
  if (!has_display(env)) return;
  const EnvPairs child_env = clean_child_environment(env);
  for (const DialogTool& tool : dialog_tools(message)) {
    const auto program = find_program(child_env, tool.program);
    if (!program) continue;
    ProcessCommand command;
    command.program = *program;
    command.args = tool.args;
    command.env = child_env;
    command.null_stdio = true;
    auto child = spawn_command(command);
    if (!child) continue;
    if (await_tool(*child, timings) == Outcome::Shown) return;
  }
}

void show_fallback_error(std::string_view message) { show_fallback_error_in(message, current_environment()); }

}  // namespace ov
