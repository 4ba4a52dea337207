/*
 * Starts the installed game as a child process and keeps the small files in the data folder that
 * go with a launch. A launch first refuses when the recorded game still runs, an update is
 * unfinished or no build is installed; it then finds the build's one program, writes a fresh
 * token, spawns the program with a cleaned environment and records its pid and start time. That
 * record is what the next launch checks, so a game that can't be recorded is killed again. Paths
 * given to the child are absolute because it runs in the build's folder, not in the launcher's.
 */
#include "launch/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/hash.h"
#include "base/posix_io.h"
#include "base/text.h"
#include "base/try.h"
#include "launch/selfupdate.h"
#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"

namespace ov {

// ---------------------------------------------------------------------------
// Child environment

namespace {

// The first entry wins when a name occurs twice. The pointer goes into env itself, so it must not
// be used after env is changed.
const std::string* first_value(const EnvPairs& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return &v;
  return nullptr;
}

// Path components as the loader variables are compared: repeated separators
// and "." are ignored, except a leading "." of a relative path.
std::vector<std::string_view> path_components(std::string_view p) {
  // The pieces are views into p, which must outlive them. "/usr//lib/." gives "/", "usr", "lib";
  // "./a" gives ".", "a". A ".." stays as an ordinary component and is not resolved.
  std::vector<std::string_view> out;
  if (p.starts_with("/"))
    out.push_back("/");
  else if (p == "." || p.starts_with("./"))
    out.push_back(".");
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Compares whole components, not characters: with the folder "/tmp/app", "/tmp/app/usr/lib" is
// inside but "/tmp/app2/lib" is not.
bool starts_with_components(std::string_view path, const std::vector<std::string_view>& folder) {
  auto pc = path_components(path);
  if (pc.size() < folder.size()) return false;
  for (std::size_t k = 0; k < folder.size(); ++k)
    if (pc[k] != folder[k]) return false;
  return true;
}

// Gives one loader variable the value it should have outside the image. A valid UTF-8 "_ORIG"
// value is taken as it is; otherwise the current value is kept minus the entries inside the image
// folder. With the image at "/tmp/img", "/tmp/img/lib:/opt/a;/opt/b" becomes "/opt/a:/opt/b". When
// neither value is valid UTF-8 the variable is dropped.
void clean_loader_variable(EnvPairs& env, EnvPairs& appended, const std::string& name, std::string_view separators,
                           const std::vector<std::string_view>& image) {
  const std::string orig_name = name + "_ORIG";
  std::optional<std::string> new_value;
  if (const std::string* orig = first_value(env, orig_name); orig && is_valid_utf8(*orig)) {
    new_value = *orig;
  } else if (const std::string* cur = first_value(env, name); cur && is_valid_utf8(*cur)) {
    std::string joined;
    std::size_t i = 0;
    const std::string& v = *cur;
    while (i <= v.size()) {
      std::size_t j = v.find_first_of(separators, i);
      if (j == std::string::npos) j = v.size();
      std::string_view piece = std::string_view(v).substr(i, j - i);
      // Empty pieces go too: the loader reads an empty entry in LD_LIBRARY_PATH as the current
      // folder, which for the child is the build's folder.
      if (!piece.empty() && !starts_with_components(piece, image)) {
        if (!joined.empty()) joined += ':';
        joined += piece;
      }
      i = j + 1;
    }
    new_value = std::move(joined);
  }
  // Has to come after the values were copied, since orig and cur point into env. It removes every
  // duplicate of both names, so no stale entry can shadow the new one.
  std::erase_if(env, [&](const auto& p) { return p.first == name || p.first == orig_name; });
  // An empty result, an empty "_ORIG" included, leaves the variable unset rather than set to
  // nothing.
  if (new_value && !new_value->empty()) appended.emplace_back(name, std::move(*new_value));
}

}  // namespace

// The loader variables are touched only when APPDIR is set, not empty and valid UTF-8, as without
// it there is no image folder to compare with. The image's own variables and the activation token
// are removed in either case.
EnvPairs clean_child_environment(EnvPairs env) {
  if (env.empty()) return env;
  EnvPairs appended;
  if (const std::string* appdir = first_value(env, "APPDIR"); appdir && !appdir->empty() && is_valid_utf8(*appdir)) {
    // A copy, because the erasing below moves or destroys the entry appdir points to, while the
    // views in image must stay valid for both calls.
    const std::string image_folder = *appdir;
    const auto image = path_components(image_folder);
    clean_loader_variable(env, appended, "LD_LIBRARY_PATH", ":;", image);
    clean_loader_variable(env, appended, "LD_PRELOAD", ": ", image);
  }
  // The desktop's activation token was the launcher's to use once; a child
  // holding it could raise a window with it, or spend it.
  std::erase_if(env, [](const auto& p) {
    return p.first == "APPDIR" || p.first == "APPIMAGE" || p.first == "ARGV0" || p.first == "OWD" ||
           p.first == "XDG_ACTIVATION_TOKEN";
  });
  for (auto& p : appended) env.push_back(std::move(p));
  return env;
}

// ---------------------------------------------------------------------------
// The process record

namespace {

// Canonical-or-not decimal with one optional leading '+', within max.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view s, std::uint64_t max) {
  const auto v = parse_decimal(s, DecimalForm::Lenient);
  if (!v || *v > max) return std::nullopt;
  return v;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Tells three cases apart: no such process, a process whose state can't be learnt, and one that is
// present with its state letter and start time. Callers treat the second with caution, so a line
// that doesn't parse is Unreadable and not Gone.
ProcStatus read_proc_stat(std::uint32_t pid) {
  ProcStatus st;
  auto text = read_whole_file(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    // ENOENT means there is no such pid; ESRCH comes when the process ends between the open and
    // the read.
    if (text.error().code == ENOENT || text.error().code == ESRCH) {
      st.kind = ProcStatus::Kind::Gone;
    } else {
      st.kind = ProcStatus::Kind::Unreadable;
      st.error = text.error();
    }
    return st;
  }
  auto bad = [] {
    ProcStatus u;
    u.kind = ProcStatus::Kind::Unreadable;
    u.error = IoError::other("unexpected /proc stat line");
    return u;
  };
  // The program's name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last ")": in "42 (a) b) S 1 ..." the first piece is "S".
  auto close = text->rfind(')');
  if (close == std::string::npos) return bad();
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < rest.size() && pieces.size() < 20) {
    while (i < rest.size() && is_ascii_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_ascii_space(rest[j])) ++j;
    if (j > i) pieces.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (pieces.size() < 20) return bad();
  // After the name the pieces begin at field 3 of the line, the state, so the start time, field
  // 22, is pieces[19].
  auto start = parse_plus_decimal(pieces[19], UINT64_MAX);
  if (!start) return bad();
  st.kind = ProcStatus::Kind::Present;
  st.state = std::string(pieces[0]);
  st.start = *start;
  return st;
}

// Reads what record_game_process writes, such as "4242 987654\n": pid, one space, start time. The
// final newline is required, so a record cut short before it is refused and not taken for a
// smaller number.
std::optional<GameProcess> parse_game_process(std::string_view bytes) {
  if (!is_valid_utf8(bytes) || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  bytes.remove_suffix(1);
  auto sp = bytes.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pid = parse_plus_decimal(bytes.substr(0, sp), UINT32_MAX);
  auto start = parse_plus_decimal(bytes.substr(sp + 1), UINT64_MAX);
  if (!pid || !start) return std::nullopt;
  return GameProcess{static_cast<std::uint32_t>(*pid), *start};
}

// Errs towards "running" when the record or the process can't be read, since a wrong "no" would
// let a second game start. A missing record, or one that doesn't parse, counts as not running.
bool game_is_running(const Path& data_root) {
  auto bytes = read_whole_file(data_root / "game-process");
  if (!bytes) return bytes.error().code != ENOENT;
  auto rec = parse_game_process(*bytes);
  if (!rec) return false;
  ProcStatus st = read_proc_stat(rec->pid);
  switch (st.kind) {
    case ProcStatus::Kind::Unreadable:
      return true;
    case ProcStatus::Kind::Gone:
      return false;
    case ProcStatus::Kind::Present:
      // Pids are reused, so the pid alone proves nothing: a record "4242 987654" no longer matches
      // once pid 4242 belongs to a process with another start time.
      return st.alive() && st.start == rec->start;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Launch token and arguments

namespace {

InstallResult check_root_folder(const Path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ov::unexpected(InstallError::folder_gone(root));
  return {};
}

// Fills all n bytes or fails. getrandom may return fewer than asked for or be interrupted by a
// signal, hence the loop; the fallback to the device fills only the part still missing.
ov::expected<void, IoError> random_bytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return ov::unexpected(IoError::last());
      // Kernels without the system call: the device gives the same bytes.
      const UniqueFd fd = OV_TRY(open_fd("/dev/urandom", O_RDONLY));
      const std::size_t k = OV_TRY(read_full(fd.get(), std::span(out + got, n - got)));
      if (got + k < n) return ov::unexpected(IoError::other("the random source ended"));
      return {};
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

// Makes a new token for each launch: 32 random bytes as 64 hex digits. The file gets a newline
// after them, the returned string does not.
ov::expected<std::string, InstallError> write_launch_token(const Path& data_root, const Path& token_path) {
  if (auto r = check_root_folder(data_root); !r) return ov::unexpected(r.error());
  std::uint8_t raw[32];
  if (auto r = random_bytes(raw, sizeof raw); !r)
    return ov::unexpected(store_io_error("create", token_path, r.error()));
  std::string token = hex_lower(raw);
  if (::unlink(token_path.c_str()) != 0 && errno != ENOENT)
    return ov::unexpected(store_io_error("write", token_path, IoError::last()));
  // The token is a credential: only the player may read it, and an existing
  // file (or a link planted at the path) is never written through.
  auto write_error = [&](IoError e) { return store_io_error("write", token_path, std::move(e)); };
  // The old file was unlinked first because the 0600 mode applies only to a file this open
  // creates. O_EXCL makes it fail should something appear at the path in between.
  UniqueFd fd = OV_TRY_AS(open_fd(token_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), write_error);
  OV_TRY_AS(write_all(fd.get(), token + "\n"), write_error);
  // Closed explicitly so that a write error reported only at close still fails the launch.
  OV_TRY_AS(fd.close(), write_error);
  return token;
}

std::vector<std::string> game_arguments(const Path& abs_data_root, std::string_view token) {
  return {"--launch-token",       std::string(token),  "--data-root",
          abs_data_root.string(), "--log-asset-usage", (abs_data_root / "asset-usage.log").string()};
}

// Must run before the child is waited for: until then the kernel keeps its pid from being reused,
// so the start time read is the child's own.
ov::expected<void, InstallError> record_game_process(InstallStore& store, ChildProcess& child) {
  const Path record = store.root() / "game-process";
  ProcStatus st = read_proc_stat(static_cast<std::uint32_t>(child.pid()));
  if (st.alive()) return write_data_file(store, record, fmt::format("{} {}\n", child.pid(), st.start));
  std::string cause =
      st.kind == ProcStatus::Kind::Unreadable ? st.error.text() : std::string("the running game has no start time");
  // A game that ended before its start time could be read was still started;
  // there is simply nothing to record.
  if (auto ended = child.try_wait(); ended && ended->has_value()) return {};
  return ov::unexpected(store_io_error("identify the game", record, IoError::other(std::move(cause))));
}

// ---------------------------------------------------------------------------
// launch_game

namespace {

constexpr std::string_view kProgramSuffix = ".x86_64";

}  // namespace

// The checks come before the token is written, so a refused launch leaves the token file of a
// running game as it was.
ov::expected<ChildProcess, LaunchError> launch_game(InstallStore& store) {
  EnvPairs env = current_environment();
  const Path& root = store.root();
  if (game_is_running(root)) return ov::unexpected(LaunchError::of(LaunchError::Kind::AlreadyRunning));
  const StateFile& state = store.state();
  if (!state.pending_files.empty() || !state.pending_removals.empty())
    return ov::unexpected(LaunchError::from(InstallError::update_unfinished()));
  if (!state.current_build) return ov::unexpected(LaunchError::of(LaunchError::Kind::NotInstalled));

  auto folder = absolute_path(build_dir(root, *state.current_build));
  if (!folder) return ov::unexpected(LaunchError::from(folder.error()));
  auto abs_root = absolute_path(root);
  if (!abs_root) return ov::unexpected(LaunchError::from(abs_root.error()));

  DIR* dir = ::opendir(folder->c_str());
  if (!dir) {
    if (errno == ENOENT) return ov::unexpected(LaunchError::of(LaunchError::Kind::ProgramMissing, *folder));
    return ov::unexpected(LaunchError::from(store_io_error("read", *folder, IoError::last())));
  }
  std::optional<Path> program;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        // Saved before closedir, which may change errno.
        IoError err = IoError::last();
        ::closedir(dir);
        return ov::unexpected(LaunchError::from(store_io_error("read", *folder, err)));
      }
      break;
    }
    std::string_view name{e->d_name};
    if (name.size() <= 6 || !name.ends_with(kProgramSuffix)) continue;
    bool regular = false;
    // Some file systems don't report the type, and then the entry is looked up. Links are not
    // followed in either case, so a link to a program doesn't count as one.
    if (e->d_type != DT_UNKNOWN) {
      regular = e->d_type == DT_REG;
    } else {
      struct stat st {};
      regular = ::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    // The order of readdir is arbitrary, so with two candidates the launch is refused instead of
    // taking whichever came first.
    if (program) {
      ::closedir(dir);
      return ov::unexpected(LaunchError::of(LaunchError::Kind::SeveralPrograms, *folder));
    }
    program = *folder / std::string(name);
  }
  ::closedir(dir);
  if (!program) return ov::unexpected(LaunchError::of(LaunchError::Kind::ProgramMissing, *folder));

  const Path token_path = root / "launch-token";
  auto token = write_launch_token(root, token_path);
  if (!token) return ov::unexpected(LaunchError::from(token.error()));

  ProcessCommand cmd;
  cmd.program = *program;
  command_add_args(cmd, game_arguments(*abs_root, *token));
  cmd.env = clean_child_environment(std::move(env));
  cmd.cwd = *folder;
  cmd.null_stdio = true;
  auto child = spawn_command(cmd);
  if (!child) {
    ::unlink(token_path.c_str());
    return ov::unexpected(LaunchError::start_failed(*program, child.error()));
  }
  if (auto r = record_game_process(store, *child); !r) {
    // Without a record game_is_running would answer no while this game runs. The wait reaps the
    // killed child, and the token goes because nobody is left to use it.
    child->kill();
    (void)child->wait();
    ::unlink(token_path.c_str());
    return ov::unexpected(LaunchError::from(r.error()));
  }
  return std::move(*child);
}

// ---------------------------------------------------------------------------
// Server configuration, launcher path, small helpers

std::string endpoints_conf_text(const Endpoints& ep) {
  // One "key=value" line each. A pin that isn't set gets no line at all, rather than an empty
  // value.
  std::string out = fmt::format("version=2\nhost={}\nport={}\npanel_url={}\n", ep.host, ep.port, ep.panel_url);
  if (ep.login_pin) out += fmt::format("login_pin={}\n", *ep.login_pin);
  if (ep.panel_pin) out += fmt::format("panel_pin={}\n", *ep.panel_pin);
  return out;
}

namespace {

// Keeps an unset variable (nothing) apart from one set to the empty string, and copies the value
// because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

ov::expected<Path, IoError> launcher_file_path() {
  auto exe = current_exe_path(env_value("APPIMAGE"), env_value("APPDIR"));
  if (!exe) return ov::unexpected(exe.error());
  return exe->path;
}

// Stores the path as a single line, so only an absolute, valid UTF-8 path without line breaks is
// accepted; any other is refused before the file is touched.
ov::expected<void, InstallError> write_launcher_path(InstallStore& store, const Path& path) {
  const std::string& s = path.native();
  bool ok = !s.empty() && is_valid_utf8(s) && s.front() == '/' && s.find('\n') == std::string::npos &&
            s.find('\r') == std::string::npos;
  if (ok) {
    std::u32string scalars;
    // Decoded to whole characters because white space outside ASCII takes several bytes, which a
    // look at the last byte would miss. The list can't be empty here, as s isn't.
    for (std::size_t i = 0; i < s.size();) scalars.push_back(next_scalar(s, i));
    ok = !is_white_space(scalars.front()) && !is_white_space(scalars.back());
  }
  if (!ok) return ov::unexpected(InstallError::unsafe_path(path_text(path)));
  return write_data_file(store, store.root() / "launcher-path", s + "\n");
}

// Works on the text alone: the path need not exist, links are not resolved and ".." is kept, since
// behind a link it may not lead to the folder written before it. In "/home/p", "a/./b/" becomes
// "/home/p/a/b/".
ov::expected<Path, InstallError> absolute_path(const Path& path) {
  const std::string& s = path.native();
  if (s.empty())
    return ov::unexpected(store_io_error("resolve", path, IoError::other("cannot make an empty path absolute")));
  std::string out;
  if (s.front() == '/') {
    // POSIX lets exactly two leading slashes have a meaning of their own, so "//a" stays as it is
    // while "///a" becomes "/a".
    out = (s.starts_with("//") && !s.starts_with("///")) ? "//" : "/";
  } else {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return ov::unexpected(store_io_error("resolve", path, IoError::from(ec)));
    out = cwd.native();
  }
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view c = std::string_view(s).substr(i, j - i);
    if (!c.empty() && c != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out += c;
    }
    i = j + 1;
  }
  // A trailing slash is kept, as it makes the system require a folder there; the second test keeps
  // "/" from turning into "//".
  if (s.back() == '/' && out.back() != '/') out += '/';
  return Path(out);
}

// Checks the data folder before each write, so a failed check is returned with nothing written.
ov::expected<void, InstallError> write_data_file(InstallStore& store, const Path& path, std::string_view bytes) {
  if (auto r = check_root(store); !r) return r;
  return write_atomic_synced(store, path, bytes);
}

}  // namespace ov
