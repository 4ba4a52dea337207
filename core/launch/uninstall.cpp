#include "launch/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "launch/launch.h"
#include "store/file_ops.h"
#include "store/paths.h"
#include "store/state_file.h"

namespace ov {

namespace {

class Remover {
 public:
  explicit Remover(UninstallReport& report) : report_(report) {}

  // Folders go with everything below them; a link is removed, not followed.
  void remove(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) report_.failed.emplace_back(path, IoError::last());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) {
        report_.failed.emplace_back(path, IoError::from(ec));
        return;
      }
    } else if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return;
      report_.failed.emplace_back(path, IoError::last());
      return;
    }
    report_.removed.push_back(path);
  }

  // A folder where a file was expected belongs to someone else: left whole.
  void remove_unless_folder(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      report_.kept.push_back(path);
      return;
    }
    remove(path);
  }

 private:
  UninstallReport& report_;
};

bool exists_nofollow(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool gone_nofollow(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

Path canonical_or_self(const Path& p) {
  std::error_code ec;
  Path c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

std::string last_component(const Path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return Path(s).filename().native();
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// screenshot_YYYYMMDD_HHMMSS.png, as the game names its pictures.
bool is_screenshot_name(std::string_view n) {
  constexpr std::string_view pre = "screenshot_";
  if (n.size() != pre.size() + 8 + 1 + 6 + 4 || !n.starts_with(pre) || !n.ends_with(".png")) return false;
  n.remove_prefix(pre.size());
  return all_digits(n.substr(0, 8)) && n[8] == '_' && all_digits(n.substr(9, 6));
}

// prefs.json.<32 hex>.tmp and prefs-dev.json.<32 hex>.tmp: the game's own
// temporaries of its preference files.
bool is_prefs_temporary(std::string_view n) {
  for (std::string_view base : {std::string_view("prefs.json."), std::string_view("prefs-dev.json.")}) {
    if (n.size() == base.size() + 32 + 4 && n.starts_with(base) && n.ends_with(".tmp") &&
        all_hex(n.substr(base.size(), 32)))
      return true;
  }
  return false;
}

// Names of a folder's entries that are valid UTF-8; nothing when it cannot be
// listed (with the error).
ov::expected<std::vector<std::string>, IoError> list_names(const Path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return ov::unexpected(IoError::last());
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name{e->d_name};
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void settle_state_file(const Path& root, bool keep_user_files, Remover& rm, UninstallReport& report) {
  const Path state = root / "state.json";
  if (!keep_user_files) {
    rm.remove(state);
    return;
  }
  auto load = load_state(state);
  if (!load) {
    report.failed.emplace_back(state, IoError::other(load.error().text()));
    return;
  }
  std::optional<json::Value> settings;
  if (load->kind == StateLoad::Kind::Loaded && load->state.launcher_settings.type() == json::Type::Object) {
    json::Value kept{json::Object{}};
    bool any = false;
    for (std::string_view key : {"close_after_start", "language"}) {
      if (const json::Value* v = setting(load->state.launcher_settings, key)) {
        set_setting(kept, key, *v);
        any = true;
      }
    }
    if (any) settings = std::move(kept);
  }
  if (!settings) {
    rm.remove(state);
    return;
  }
  StateFile fresh;
  fresh.schema = 1;
  fresh.launcher_settings = std::move(*settings);
  auto text = serialize_state(fresh);
  if (!text) {
    report.failed.emplace_back(state,
                               IoError::other(store_io_error("encode", state, IoError::other(text.error())).text()));
    return;
  }
  const Path tmp = tmp_sibling(state);
  if (auto r = write_file_synced(tmp, *text + "\n"); !r) {
    ::unlink(tmp.c_str());
    report.failed.emplace_back(state, IoError::other(r.error().text()));
    return;
  }
  if (auto r = move_into_place(tmp, state); !r) {
    report.failed.emplace_back(state, IoError::other(r.error().text()));
    return;
  }
  if (auto r = flush_dir(root); !r) {
    report.failed.emplace_back(state, IoError::other(r.error().text()));
    return;
  }
  report.kept.push_back(state);
}

void sweep_screenshots(const Path& folder, Remover& rm, UninstallReport& report) {
  auto names = list_names(folder);
  if (!names) {
    if (names.error().code != ENOENT) report.failed.emplace_back(folder, names.error());
    return;
  }
  for (const auto& n : *names) {
    if (!is_screenshot_name(n)) continue;
    const Path p = folder / n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) rm.remove(p);
  }
  if (::rmdir(folder.c_str()) == 0)
    report.removed.push_back(folder);
  else
    report.kept.push_back(folder);
}

}  // namespace

ov::expected<UninstallReport, UninstallError> uninstall(const Path& lock_folder, const Path& data_root,
                                                        UninstallOptions options) {
  if (lock_folder != data_root) {
    std::error_code e1, e2;
    Path a = std::filesystem::canonical(lock_folder, e1);
    Path b = std::filesystem::canonical(data_root, e2);
    if (e1 || e2 || a != b) {
      UninstallError e;
      e.kind = UninstallError::Kind::NotOurLock;
      return ov::unexpected(e);
    }
  }
  {
    struct stat st {};
    if (last_component(data_root) != "ovclient" && ::stat((data_root / "state.json").c_str(), &st) != 0) {
      UninstallError e;
      e.kind = UninstallError::Kind::NotAnInstall;
      e.path = data_root;
      return ov::unexpected(e);
    }
  }
  if (game_is_running(data_root)) {
    UninstallError e;
    e.kind = UninstallError::Kind::GameRunning;
    return ov::unexpected(e);
  }

  UninstallReport report;
  Remover rm(report);
  const std::vector<std::string> side(std::begin(kLauncherSideSuffixes), std::end(kLauncherSideSuffixes));

  if (options.launcher) {
    auto recorded = read_whole_file(data_root / "launcher-path");
    if (recorded && is_valid_utf8(*recorded)) {
      std::string_view t = trim_unicode_space(*recorded);
      if (t.starts_with("/")) {
        Path other{std::string(t)};
        if (canonical_or_self(other) != canonical_or_self(options.launcher->path)) {
          auto files = join_names_onto(other, side);
          files.push_back(other);
          for (auto& f : files)
            if (exists_nofollow(f)) report.other_launcher_files.push_back(std::move(f));
        }
      }
    }
  }

  settle_state_file(data_root, options.keep_user_files, rm, report);
  rm.remove(tmp_sibling(data_root / "state.json"));
  rm.remove(data_root / "sequence");
  rm.remove(tmp_sibling(data_root / "sequence"));
  for (const char* folder : {"client", "packs", "music", "config", "staging", "downloads", "audio-cache"})
    rm.remove(data_root / folder);
  for (const char* file : {"launch-token", "launcher-path", "game-process", "ovclient.png"}) {
    rm.remove(data_root / file);
    rm.remove(tmp_sibling(data_root / file));
  }
  rm.remove(data_root / ".write-probe");
  rm.remove(data_root / "asset-usage.log");

  if (options.menu_entry) {
    rm.remove_unless_folder(*options.menu_entry);
    rm.remove_unless_folder(tmp_sibling(*options.menu_entry));
  }
  if (options.launcher) {
    for (const auto& f : join_names_onto(options.launcher->path, side)) rm.remove_unless_folder(f);
    if (options.launcher->is_appimage()) {
      rm.remove_unless_folder(options.launcher->path);
      report.launcher_removed = gone_nofollow(options.launcher->path);
    }
  }

  std::vector<Path> shot_folders{data_root / "screenshots"};
  for (auto& f : options.screenshot_folders) shot_folders.push_back(std::move(f));
  if (options.keep_user_files) {
    for (const Path& p : {data_root / "prefs.json", data_root / "prefs-dev.json", data_root / "logs"})
      if (exists_nofollow(p)) report.kept.push_back(p);
    for (const Path& p : shot_folders)
      if (exists_nofollow(p)) report.kept.push_back(p);
  } else {
    rm.remove(data_root / "prefs.json");
    rm.remove(data_root / "prefs-dev.json");
    rm.remove(data_root / "logs");
    if (auto names = list_names(data_root)) {
      for (const auto& n : *names)
        if (is_prefs_temporary(n)) rm.remove_unless_folder(data_root / n);
    }
    for (const Path& p : shot_folders) sweep_screenshots(p, rm, report);
  }

  rm.remove(data_root / "launcher.sock");
  rm.remove(data_root / "launcher.lock");
  report.folder_removed = ::rmdir(data_root.c_str()) == 0 || gone_nofollow(data_root);
  return report;
}

}  // namespace ov
