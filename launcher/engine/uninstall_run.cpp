/*
 * Carries out the Uninstall command and works out the folders it needs from the environment.
 * run_uninstall raises the uninstalling flag, stops the art downloads, builds the options and
 * calls uninstall(); a success is logged, condensed into one outcome and published, while a
 * refusal undoes the flag and gives the waiting commands back. The second half finds the menu
 * entry and picture folders; there a variable that is unset, empty or relative counts as absent,
 * and the next source is tried.
 */
#include "engine/uninstall_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/state.h"
#include "launch/uninstall.h"

namespace ov {

namespace {

// The art downloads get a bounded time to notice their stop flag; the
// uninstall goes on either way.
void stop_art_download(Engine& e) {
  e.art_stops.stop_all();
  const auto first = std::chrono::steady_clock::now();
  while (e.art_stops.running() != 0) {
    // The limit is checked before each sleep, so the wait can run past it by about one poll
    // interval. With nothing running the loop is not entered at all.
    if (std::chrono::steady_clock::now() - first >= e.timing.art_stop_limit) {
      log_warn("the art download didn't stop");
      return;
    }
    std::this_thread::sleep_for(e.timing.art_stop_poll);
  }
}

UninstallOptions uninstall_options(Engine& e, bool keep_user_files) {
  UninstallOptions options;
  options.menu_entry = menu_entry_file_path([&e](const char* n) { return e.env(n); });
  options.screenshot_folders = picture_folders([&e](const char* n) { return e.env(n); });
  options.launcher = e.self;
  options.keep_user_files = keep_user_files;
  return options;
}

// Component-wise: "/a/bc" does not lie under "/a/b".
bool lies_under(const Path& path, const Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // Iterating "/a/b/" ends with an empty component. Without this case "/a/b/c" would compare "c"
    // with "" and be taken to lie outside.
    if (f->empty() && std::next(f) == folder.end()) return true;  // a trailing "/"
    // With "/a/bc" and "/a/b" the third components "bc" and "b" differ, which a plain string
    // prefix test would miss. A path equal to the folder runs through the loop and counts as under
    // it.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Picks one outcome from a report that may hold several, the most serious first: failures, then
// another launcher's files, then kept files. With three failures the outcome carries the count 3
// and the first path only.
UninstallOutcome outcome_of(const UninstallReport& report, const Path& data_root) {
  if (!report.failed.empty())
    return UninstallOutcome::not_all_removed(report.failed.size(), path_text(report.failed.front().first));
  if (!report.other_launcher_files.empty()) {
    const Path& first = report.other_launcher_files.front();
    return UninstallOutcome::left_behind(path_text(first.has_parent_path() ? first.parent_path() : first));
  }
  // A kept path outside the data root is named before any inside it. If a file in the data root
  // and a picture folder elsewhere were both kept, the picture folder is reported; otherwise the
  // data root stands for all of them.
  for (const Path& kept : report.kept)
    if (!lies_under(kept, data_root)) return UninstallOutcome::kept(path_text(kept));
  if (!report.kept.empty()) return UninstallOutcome::kept(path_text(data_root));
  return UninstallOutcome::clean();
}

void log_uninstall_report(const UninstallReport& report) {
  log_info("uninstalled: {} removed, launcher file removed: {}, folder removed: {}", report.removed.size(),
           report.launcher_removed, report.folder_removed);
  for (const Path& p : report.kept) log_info("kept {}", path_text(p));
  for (const Path& p : report.other_launcher_files) log_warn("left behind {}", path_text(p));
  for (const auto& [p, error] : report.failed) log_warn("could not remove {}: {}", path_text(p), error.text());
}

// Commands that waited behind a refused uninstall go back in order; a Start
// among them is dropped so the game does not start unasked. True when an
// Uninstall is among them.
bool hand_back_waiting_commands(Engine& e) {
  bool uninstall_waits = false;
  // drain() takes everything out first, so the commands sent back below are not met again by this
  // loop.
  for (EngineCommand& c : e.commands.drain()) {
    if (c.kind == EngineCommand::Kind::Start) continue;
    // The kind has to be read before the command is moved into the sender.
    uninstall_waits = uninstall_waits || c.kind == EngineCommand::Kind::Uninstall;
    e.own_sender.try_send(std::move(c));
  }
  return uninstall_waits;
}

}  // namespace

Next run_uninstall(Engine& e, bool keep_user_files) {
  // The flag gives the shutdown its long wait; it is up for as long as any
  // uninstall runs, whichever refusal came before.
  e.uninstalling->store(true);
  republish_state(e.facts(), EngineStatus::uninstalling());
  stop_art_download(e);
  UninstallOptions options = uninstall_options(e, keep_user_files);
  // Without an instance there is no lock folder to name, and uninstall() gets an empty path.
  const Path lock_folder = e.instance ? e.instance->data_root() : Path{};
  auto done = uninstall(lock_folder, e.data_root, std::move(options));
  if (!done) {
    e.uninstalling->store(false);
    // Lowered first, so an Uninstall the worker sends meanwhile raises it
    // again; one already waiting keeps it raised.
    if (hand_back_waiting_commands(e)) e.uninstalling->store(true);
    log_warn("uninstall refused: {}", done.error().text());
    // A refusal for any other reason sets this to false.
    e.game_running = done.error().kind == UninstallError::Kind::GameRunning;
    republish_state(e.facts(), EngineStatus::uninstall_failed(done.error(), e.min_build));
    return Next::Continue;
  }
  // The flag stays raised on this path, since the engine ends here.
  log_uninstall_report(*done);
  publish_state(e.publisher(), EngineState::uninstalled(outcome_of(*done, e.data_root)));
  return Next::End;
}

// ---- the uninstall's folders ------------------------------------------------

namespace {

std::optional<Path> absolute_var(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return Path(*v);
}

// For comparing only: "/" becomes an empty string, so the result is not usable as a path.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The search goes on behind the inserted text, so a replacement that itself contains the pattern
// cannot loop. The pattern must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The first "XDG_PICTURES_DIR=" line's value, its quotes removed.
std::optional<std::string> user_dirs_value(const Path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  std::string_view rest = *text;
  for (;;) {
    const auto nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_space(line);
    // Tested at the start of the trimmed line, so an indented entry is found and one behind a "#"
    // is not. The first match decides, even when its value is empty.
    if (trimmed.starts_with(kKey)) {
      std::string value(trimmed.substr(kKey.size()));
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      return value;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

// Turns a line such as XDG_PICTURES_DIR="$HOME/Bilder" with HOME=/home/a into /home/a/Bilder. None
// when the file, the entry or an absolute result is lacking.
std::optional<Path> user_dirs_pictures(const EnvLookup& env, const std::optional<Path>& home) {
  std::optional<Path> config = absolute_var(env, "XDG_CONFIG_HOME");
  if (!config && home) config = *home / ".config";
  if (!config) return std::nullopt;
  std::optional<std::string> value = user_dirs_value(*config / "user-dirs.dirs");
  if (!value) return std::nullopt;
  // When home is absent or not valid UTF-8, "$HOME" stays in the value; a value starting with it
  // then fails the check for a leading "/".
  if (home && is_valid_utf8(home->native())) {
    replace_all(*value, "$HOME", home->native());
    // In user-dirs a folder set to the home directory itself means it is disabled. "$HOME/"
    // becomes "/home/a/" and still matches "/home/a" once the slashes are cut.
    if (without_trailing_slashes(*value) == without_trailing_slashes(home->native())) return std::nullopt;
  }
  if (value->empty() || (*value)[0] != '/') return std::nullopt;
  return Path(*value);
}

}  // namespace

std::optional<Path> menu_entry_file_path(const EnvLookup& env) {
  std::optional<Path> data_home = absolute_var(env, "XDG_DATA_HOME");
  if (!data_home) {
    // HOME=/home/a gives /home/a/.local/share, the default data home on Linux desktops.
    if (std::optional<Path> home = absolute_var(env, "HOME")) data_home = *home / ".local" / "share";
  }
  if (!data_home) return std::nullopt;
  return *data_home / "applications" / fmt::format("{}.desktop", "ovclient");
}

std::vector<Path> picture_folders(const EnvLookup& env) {
  const std::optional<Path> home = absolute_var(env, "HOME");
  // The order here is the order of the result, because duplicates keep their first place.
  std::vector<std::optional<Path>> candidates{absolute_var(env, "XDG_PICTURES_DIR"), user_dirs_pictures(env, home)};
  if (home) candidates.push_back(*home / "Pictures");
  std::vector<Path> out;
  for (const auto& c : candidates) {
    if (!c) continue;
    Path folder = *c / "Orvalis";
    // Compared after joining, so "/home/a/Pictures" and "/home/a/Pictures/" both become
    // "/home/a/Pictures/Orvalis" and are listed once. The list is empty when no source gives a
    // folder.
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace ov
