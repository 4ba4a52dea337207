/*
 * Updates the launcher's AppImage through side files next to it: a downloaded ".new", a
 * ".trial-ready" marker and the JSON record ".update-state". A release picked by
 * find_launcher_update goes to stage_launcher_update, which downloads it and records an attempt
 * and an unproven trial; start_update_trial then runs the ".new" file with the trial's token.
 * recover_self_update compares the launcher's hash with the two hashes in the record to tell how a
 * trial ended, then clears it. The record is the state these steps share: each step reads it
 * whole, changes a copy and writes it back, with no lock taken here.
 */
#include "launch/selfupdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "launch/launch.h"
#include "store/file_ops.h"
#include "store/step_hook.h"

namespace ov {

using selfupdate::Attempts;
using selfupdate::State;
using selfupdate::TrialRecord;

// The length 7 is also part of the header's declaration, so adding a side file means changing
// both.
const char* const kLauncherSideSuffixes[7] = {".new",     ".new.part",     ".trial-ready",     ".old",
                                              ".old.tmp", ".update-state", ".update-state.tmp"};

// Gives one path per name, in the order of `names`, with duplicates kept; the disk is not touched.
std::vector<Path> join_names_onto(const Path& path, const std::vector<std::string>& names) {
  std::vector<Path> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(with_suffix(path, n));
  return out;
}

std::string SelfUpdateRecovery::text() const {
  switch (kind) {
    case Kind::Clean:
      return "Clean";
    case Kind::Finished:
      return "Finished";
    case Kind::RolledBack:
      // Doubled braces are fmt's escape for a single brace, so the log shows "RolledBack { sha256:
      // …, failed: true }".
      return fmt::format("RolledBack {{ sha256: {}, failed: {} }}", quoted_name(sha256), failed);
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::Discarded:
      return "Discarded";
  }
  // Reached only if `kind` holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new kind is left out.
  return "Clean";
}

// A bare file name such as "launcher" has an empty parent path, which is reported as "." so that
// the message names a folder.
SelfUpdateError folder_not_writable_error(const Path& launcher, const IoError& error) {
  Path parent = launcher.parent_path();
  if (parent.empty()) parent = ".";
  return SelfUpdateError::folder_not_writable(parent, error);
}

// ---------------------------------------------------------------------------
// Locating the launcher

namespace {

// Unset, empty and relative values all count as absent. The empty test must precede front(), which
// is undefined on an empty string.
std::optional<std::string> usable_env_path(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return v;
}

// Component-wise prefix test on lexical paths ("//", "/./" collapse).
bool lies_inside(const Path& path, const Path& folder) {
  // Comparing whole components matters: "/tmp/app" is a string prefix of "/tmp/application/x", but
  // "app" differs from "application", so the answer is false. Symlinks are not resolved here;
  // exe_path_from makes a second try for that.
  auto a = path.lexically_normal();
  auto b = folder.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // trailing separator of the folder
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  // All of the folder's components matched, so a path also lies inside itself.
  return true;
}

// Copies the value, because getenv's pointer can be invalidated by a later change to the
// environment. A variable set to "" gives an empty string, not nullopt.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The environment is inherited, so APPIMAGE and APPDIR may belong to another AppImage that started
// this process. They are believed only if the executable lies inside APPDIR: with APPDIR "/tmp/m"
// and exe "/tmp/m/usr/bin/app" the result is the APPIMAGE path, while exe "/usr/bin/app" is
// returned itself as a plain executable.
ExePath exe_path_from(Path exe, const std::optional<std::string>& appimage, const std::optional<std::string>& appdir) {
  // Linux appends this text to the /proc/self/exe target once the running file has been unlinked
  // or replaced; with it left on, the path would name no real file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.native().ends_with(kDeleted)) {
    std::string s = exe.native();
    s.resize(s.size() - kDeleted.size());
    exe = Path(s);
  }
  auto image = usable_env_path(appimage);
  auto dir = usable_env_path(appdir);
  if (image && dir) {
    if (lies_inside(exe, *dir)) return {Path(*image), true};
    // The kernel reports the executable with symlinks resolved, while APPDIR may pass through one,
    // so the folder is compared again in canonical form. If it can't be resolved, the executable
    // counts as plain.
    std::error_code ec;
    Path canon = std::filesystem::canonical(*dir, ec);
    if (!ec && lies_inside(exe, canon)) return {Path(*image), true};
  }
  return {exe, false};
}

ov::expected<ExePath, IoError> current_exe_path(const std::optional<std::string>& appimage,
                                                const std::optional<std::string>& appdir) {
  std::error_code ec;
  // Reads the link's text without resolving it, since a target ending in " (deleted)" does not
  // exist and canonical() would fail on it.
  Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ov::unexpected(IoError::from(ec));
  return exe_path_from(std::move(exe), appimage, appdir);
}

// An AppImage must still exist at its path, or the result is launcher_moved. A plain executable
// that can't be resolved is still reported, with the path as it was read.
ov::expected<SelfLocation, SelfUpdateError> locate_self() {
  auto exe = current_exe_path(env_value("APPIMAGE"), env_value("APPDIR"));
  if (!exe) return ov::unexpected(SelfUpdateError::failed(exe.error()));
  std::error_code ec;
  // On failure `canon` is empty, so `ec` has to be checked before it is used.
  Path canon = std::filesystem::canonical(exe->path, ec);
  if (exe->appimage) {
    if (ec) return ov::unexpected(SelfUpdateError::launcher_moved(exe->path));
    return SelfLocation{SelfLocation::Kind::AppImage, canon};
  }
  return SelfLocation{SelfLocation::Kind::PlainExecutable, ec ? exe->path : canon};
}

// ---------------------------------------------------------------------------
// The ".update-state" record

std::string serialize_update_state(const State& state) {
  // All three keys are written each time, with null for an absent part, which parse_update_state
  // reads back as absent. A state with only a failed release has that hash under "failed" and null
  // under "attempts" and "trial".
  json::Writer w(false);
  w.begin_object();
  w.key("failed");
  if (state.failed)
    w.string(*state.failed);
  else
    w.null();
  w.key("attempts");
  if (state.attempts) {
    w.begin_object();
    w.key("sha256");
    w.string(state.attempts->sha256);
    w.key("count");
    w.u64(state.attempts->count);
    w.end_object();
  } else {
    w.null();
  }
  w.key("trial");
  if (state.trial) {
    w.begin_object();
    w.key("token");
    w.string(state.trial->token);
    w.key("old_sha256");
    w.string(state.trial->old_sha256);
    w.key("new_sha256");
    w.string(state.trial->new_sha256);
    w.key("proven");
    w.boolean(state.trial->proven);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

namespace {

// Any failure of the record's reading collapses to "no record", so the
// reader only needs to say whether it got through.
struct Bad {};
template <typename T>
using R = ov::expected<T, Bad>;

// Drops the reader's error and keeps only success or Bad. A void result has no value to move out,
// hence the compile-time branch.
template <typename T>
R<T> ok(json::Result<T> r) {
  if (!r) return ov::unexpected(Bad{});
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Reads an object with the given field names, or an array of exactly that
// many values; `field(i)` reads the value of field i.
template <typename F>
R<void> read_record(json::Reader& r, std::size_t nfields, const char* const* names, bool all_required, F&& field) {
  // Peeking picks the form without consuming the value. In the array form position decides the
  // field, so the order of `names` is part of the file format.
  auto t = ok(r.peek());
  if (!t) return ov::unexpected(Bad{});
  std::vector<bool> seen(nfields, false);
  if (*t == json::Type::Array) {
    if (!ok(r.begin_array("a record"))) return ov::unexpected(Bad{});
    for (std::size_t i = 0; i < nfields; ++i) {
      auto more = ok(r.next_element());
      // A short array fails here: the array form needs every field, even when all_required is
      // false.
      if (!more || !*more) return ov::unexpected(Bad{});
      if (!field(i)) return ov::unexpected(Bad{});
    }
    if (!ok(r.end_array())) return ov::unexpected(Bad{});
    return {};
  }
  if (!ok(r.begin_object("a record"))) return ov::unexpected(Bad{});
  for (;;) {
    auto key = ok(r.next_key());
    if (!key) return ov::unexpected(Bad{});
    if (!*key) break;
    // nfields is one past the last valid index and stands for "no such field".
    std::size_t idx = nfields;
    for (std::size_t i = 0; i < nfields; ++i)
      if (**key == names[i]) idx = i;
    if (idx == nfields) {
      // Unknown keys are skipped, so a record with additional fields still reads.
      if (!ok(r.skip_value())) return ov::unexpected(Bad{});
      continue;
    }
    // A known key given twice makes the whole record invalid instead of letting the last value
    // win.
    if (seen[idx]) return ov::unexpected(Bad{});
    seen[idx] = true;
    if (!field(idx)) return ov::unexpected(Bad{});
  }
  // The outer record may leave keys out, but attempts and trial must carry all of theirs.
  if (all_required)
    for (bool s : seen)
      if (!s) return ov::unexpected(Bad{});
  return {};
}

// null reads as absent.
R<bool> is_null(json::Reader& r) {
  // Consumes the value only if it is null; otherwise it stays unread for the caller's own read.
  auto t = ok(r.peek());
  if (!t) return ov::unexpected(Bad{});
  if (*t != json::Type::Null) return false;
  if (!ok(r.read_null())) return ov::unexpected(Bad{});
  return true;
}

// The indexes tested in the lambda follow the order of `names`, so the two must change together. A
// count that does not fit 32 bits should fail the read.
R<Attempts> read_attempts(json::Reader& r) {
  static const char* const names[] = {"sha256", "count"};
  Attempts a;
  auto res = read_record(r, 2, names, true, [&](std::size_t i) -> bool {
    if (i == 0) {
      auto s = r.read_string();
      if (!s) return false;
      a.sha256 = std::move(*s);
      return true;
    }
    auto n = r.read_u32();
    if (!n) return false;
    a.count = *n;
    return true;
  });
  if (!res) return ov::unexpected(Bad{});
  return a;
}

// Index 3 is the one boolean; 0 to 2 are strings and share the code below it. As in read_attempts,
// the indexes are tied to the order of `names`.
R<TrialRecord> read_trial(json::Reader& r) {
  static const char* const names[] = {"token", "old_sha256", "new_sha256", "proven"};
  TrialRecord t;
  auto res = read_record(r, 4, names, true, [&](std::size_t i) -> bool {
    if (i == 3) {
      auto b = r.read_bool();
      if (!b) return false;
      t.proven = *b;
      return true;
    }
    auto s = r.read_string();
    if (!s) return false;
    (i == 0 ? t.token : i == 1 ? t.old_sha256 : t.new_sha256) = std::move(*s);
    return true;
  });
  if (!res) return ov::unexpected(Bad{});
  return t;
}

}  // namespace

std::optional<State> parse_update_state(std::string_view text) {
  json::Reader r(text);
  static const char* const names[] = {"failed", "attempts", "trial"};
  State st;
  auto res = read_record(r, 3, names, false, [&](std::size_t i) -> bool {
    // Null is handled before the choice of field, because each of the three parts may be null.
    auto null = is_null(r);
    if (!null) return false;
    if (*null) {
      if (i == 0) st.failed.reset();
      if (i == 1) st.attempts.reset();
      if (i == 2) st.trial.reset();
      return true;
    }
    if (i == 0) {
      auto s = r.read_string();
      if (!s) return false;
      st.failed = std::move(*s);
    } else if (i == 1) {
      auto a = read_attempts(r);
      if (!a) return false;
      st.attempts = std::move(*a);
    } else {
      auto t = read_trial(r);
      if (!t) return false;
      st.trial = std::move(*t);
    }
    return true;
  });
  // A failure at any depth rejects the whole text, so a half-filled State never gets out.
  if (!res || !r.finish()) return std::nullopt;
  return st;
}

// A missing, unreadable or malformed record gives the empty state, and callers can't tell these
// apart. A damaged record therefore reads as having no trial and no failed release.
State read_update_state(const Path& launcher) {
  auto text = read_whole_file(with_suffix(launcher, ".update-state"));
  if (!text) return {};
  return parse_update_state(*text).value_or(State{});
}

ov::expected<void, IoError> write_update_state(const State& state, const Path& launcher) {
  const Path record = with_suffix(launcher, ".update-state");
  // An empty state is stored as no file at all, which read_update_state turns back into an empty
  // state.
  if (state.empty()) {
    if (auto r = remove_file_if_present(record); !r) return r;
    return sync_parent_dir(launcher);
  }
  const Path tmp = with_suffix(launcher, ".update-state.tmp");
  if (auto r = write_new_file(tmp, serialize_update_state(state)); !r) return r;
  // rename replaces the old record in one step, so a reader finds either the old text or the new,
  // never a partial one. Syncing the folder afterwards makes the new name survive a crash.
  if (::rename(tmp.c_str(), record.c_str()) != 0) return ov::unexpected(IoError::last());
  return sync_parent_dir(launcher);
}

// The caller takes the trial out of `state` first; this only settles the attempt count. Staging
// one release three times gives counts 1, 2 and 3: an unproven trial at 2 leaves the state alone,
// while at 3 the hash moves to `failed` and the count is cleared. A proven trial clears the count
// and never marks a failure.
bool settle_trial_attempts(State& state, const TrialRecord& trial) {
  if (trial.proven) {
    state.attempts.reset();
    return false;
  }
  if (state.attempts && state.attempts->sha256 == trial.new_sha256 && state.attempts->count >= 3) {
    state.failed = trial.new_sha256;
    state.attempts.reset();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// File helpers

ov::expected<std::string, IoError> hash_file_hex(const Path& path) { return hex_lower(OV_TRY(sha256_file(path, {}))); }

// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755
// becomes 0755. The mode is set before the sync so that it reaches the disk with the data; without
// the execute bit the trial could not be started.
ov::expected<void, IoError> copy_mode_and_sync(const Path& source, const Path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return ov::unexpected(IoError::last());
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return ov::unexpected(IoError::last());
  if (auto r = sync_file(target); !r) return r;
  return sync_parent_dir(target);
}

// ---------------------------------------------------------------------------
// The offer

const PlatformFiles* find_launcher_platform(const PlatformMap& platforms) {
  // The returned pointer leads into `platforms`, so it is valid only while that map lives and
  // keeps the entry.
  auto it = platforms.find(std::string(kOwnPlatform));
  return it == platforms.end() ? nullptr : &it->second;
}

std::optional<FileRef> find_launcher_update(const PlatformMap& platforms, const Path& launcher) {
  const PlatformFiles* entry = find_launcher_platform(platforms);
  if (!entry) return std::nullopt;
  State st = read_update_state(launcher);
  const std::string& want = entry->launcher.sha256;
  // A release that used up its attempts is not offered again; a release with another hash still
  // is.
  if (st.failed && *st.failed == want) return std::nullopt;
  // This release is already staged or on trial, so offering it would start a second download.
  if (st.trial && st.trial->new_sha256 == want) return std::nullopt;
  // Hashing reads the whole launcher, so it comes after the cheaper checks. If it fails there is
  // no offer, since the current version is unknown.
  auto own = hash_file_hex(launcher);
  if (!own || *own == want) return std::nullopt;
  return entry->launcher;
}

// ---------------------------------------------------------------------------
// Staging

std::string new_trial_token() {
  struct Keys {
    std::uint64_t k0, k1;
  };
  // Each thread draws its keys once, on its first call, so no lock is needed.
  thread_local Keys keys = [] {
    std::random_device rd;
    // random_device gives 32 bits per call, so two calls fill one 64-bit key.
    auto draw = [&rd] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return Keys{draw(), draw()};
  }();
  // Changing the key on each call keeps tokens apart even when two calls in one thread see the
  // same clock reading.
  keys.k0 += 1;

  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(keys.k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(keys.k1 >> (8 * i));
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  unsigned __int128 nanos =
      static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  unsigned char msg[20];
  // The message is the time as 16 little-endian bytes followed by the process id as 4.
  for (int i = 0; i < 16; ++i) msg[i] = static_cast<unsigned char>(nanos >> (8 * i));
  for (int i = 0; i < 4; ++i) msg[16 + i] = static_cast<unsigned char>(pid >> (8 * i));

  std::uint64_t value = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  bool done = false;
  if (ctx) {
    // One and three rounds with an 8-byte result make this SipHash-1-3 with 64 bits; OpenSSL's
    // defaults are 2 and 4 rounds and 16 bytes. The parameters point at these locals, which must
    // outlive EVP_MAC_init.
    unsigned int c_rounds = 1, d_rounds = 3;
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    size_t outl = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, msg, sizeof msg) == 1 &&
        EVP_MAC_final(ctx, out, &outl, sizeof out) == 1 && outl == 8) {
      for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
      done = true;
    }
  }
  // Both free calls accept null, so this also covers a failed fetch.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!done) {
    // Without the keyed hash the token still only has to be unpredictable to
    // other processes: fall back to the thread's random keys mixed with time.
    std::seed_seq seq{static_cast<std::uint32_t>(keys.k0), static_cast<std::uint32_t>(keys.k0 >> 32),
                      static_cast<std::uint32_t>(keys.k1), static_cast<std::uint32_t>(nanos), pid};
    std::mt19937_64 gen(seq);
    value = gen();
  }
  // Zero padding keeps the token at 16 digits: 255 becomes "00000000000000ff".
  return fmt::format("{:016x}", value);
}

ov::expected<StagedLauncher, SelfUpdateError> stage_launcher_update(const FileRef& file, const SelfLocation& location,
                                                                    const DownloadClient& client,
                                                                    ProgressSink& progress, bool game_running,
                                                                    std::shared_ptr<StepHook> hook) {
  // Both refusals come before any file is touched.
  if (game_running) return ov::unexpected(SelfUpdateError::of(SelfUpdateError::Kind::WaitForGame));
  if (!location.is_appimage()) return ov::unexpected(SelfUpdateError::of(SelfUpdateError::Kind::NotAppImage));
  if (!hook) hook = std::make_shared<NoFaultHook>();
  const Path& launcher = location.path;
  // This hash is the baseline: it is compared again after the download and becomes the trial's
  // old_sha256.
  auto old_digest = hash_file_hex(launcher);
  if (!old_digest) return ov::unexpected(SelfUpdateError::launcher_moved(launcher));

  // Creating and removing a file shows that the folder is writable before a download is spent on
  // it. The name is one that recover_self_update also removes, so a crash in between leaves
  // nothing behind for good.
  const Path probe = with_suffix(launcher, ".update-state.tmp");
  if (auto fd = create_new_file(probe); !fd) return ov::unexpected(folder_not_writable_error(launcher, fd.error()));
  if (auto r = remove_file_if_present(probe); !r) return ov::unexpected(folder_not_writable_error(launcher, r.error()));

  const Path new_file = with_suffix(launcher, ".new");
  if (auto r = remove_file_if_present(new_file); !r)
    return ov::unexpected(folder_not_writable_error(launcher, r.error()));

  // Only the client's own cancel flag (the engine's closing) stops this.
  std::atomic<bool> never{false};
  if (auto r = download_file(client, file, new_file, std::nullopt, progress, never); !r)
    return ov::unexpected(SelfUpdateError::from(r.error()));
  if (auto r = hook->step("selfupdate.downloaded"); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));

  // The download can take long, and the launcher may have been replaced or removed meanwhile. The
  // trial would then name an old hash that matches no file, so the staging is dropped.
  auto again = hash_file_hex(launcher);
  if (!again || *again != *old_digest) {
    (void)remove_file_if_present(new_file);
    (void)remove_file_if_present(with_suffix(launcher, ".new.part"));
    return ov::unexpected(SelfUpdateError::launcher_moved(launcher));
  }
  if (auto r = copy_mode_and_sync(launcher, new_file); !r)
    return ov::unexpected(folder_not_writable_error(launcher, r.error()));
  if (auto r = hook->step("selfupdate.staged"); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));

  std::string token = new_trial_token();
  // The record is read only now, so changes made to it during the download are kept.
  State st = read_update_state(launcher);
  std::uint32_t count = 1;
  // Another try of the same release raises its count, say from 2 to 3; a different hash starts
  // again at 1.
  if (st.attempts && st.attempts->sha256 == file.sha256) count = st.attempts->count + 1;
  st.attempts = Attempts{file.sha256, count};
  st.trial = TrialRecord{token, *old_digest, file.sha256, false};
  // The attempt is on disk before the new launcher is started, so a trial that crashes still
  // counts.
  if (auto r = write_update_state(st, launcher); !r)
    return ov::unexpected(folder_not_writable_error(launcher, r.error()));
  if (auto r = hook->step("selfupdate.recorded"); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));
  return StagedLauncher{launcher, std::move(token), std::move(hook)};
}

// ---------------------------------------------------------------------------
// The trial start

void abandon_update_trial(const Path& launcher) {
  // exchange takes the trial out of the state, so the record written below no longer has one. The
  // attempt count stays unless settling clears it. File errors are ignored here, as
  // recover_self_update repeats the clean-up.
  State st = read_update_state(launcher);
  if (auto trial = std::exchange(st.trial, std::nullopt)) settle_trial_attempts(st, *trial);
  (void)remove_file_if_present(with_suffix(launcher, ".new"));
  (void)write_update_state(st, launcher);
}

// Unlike abandon_update_trial, this writes the state it is given and does not settle attempts; the
// caller must have done that.
void discard_new_launcher(const Path& launcher, const State& state) {
  (void)remove_file_if_present(with_suffix(launcher, ".new"));
  (void)write_update_state(state, launcher);
}

ov::expected<ChildProcess, SelfUpdateError> start_update_trial(StagedLauncher staged, const TrialTiming& timing) {
  const Path& launcher = staged.launcher;
  if (staged.hook) {
    if (auto r = staged.hook->step("selfupdate.spawning"); !r)
      return ov::unexpected(SelfUpdateError::failed(r.error()));
  }
  // A marker left by an earlier trial would pass for this one's, so it is removed. That has to
  // happen before the spawn, or it could delete the new child's marker.
  const Path marker = with_suffix(launcher, ".trial-ready");
  (void)remove_file_if_present(marker);

  ProcessCommand cmd;
  // The trial runs the ".new" file in place; the launcher's own path goes along as an argument.
  cmd.program = with_suffix(launcher, ".new");
  command_add_args(cmd, {"--self-update-trial", staged.token, "--self-update-target", launcher.string()});
  Path folder = launcher.parent_path();
  cmd.cwd = folder.empty() ? Path(".") : folder;
  cmd.env = clean_child_environment(current_environment());

  auto child = spawn_command(cmd);
  // Only ETXTBSY, the error for executing a file still open for writing, is retried. The default
  // timing allows 50 retries 10 ms apart, about half a second.
  for (int retry = 0; !child && child.error().code == ETXTBSY && retry < timing.busy_retries; ++retry) {
    // A child that another thread is starting holds copies of our
    // descriptors, the download's writer included, until its exec drops
    // them; that is over within moments.
    std::this_thread::sleep_for(timing.busy_retry);
    child = spawn_command(cmd);
  }
  if (!child) {
    abandon_update_trial(launcher);
    return ov::unexpected(SelfUpdateError::cant_start(child.error()));
  }

  // A steady clock keeps the wait right if the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timing.ready_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<ExitStatus> ended;
    // The exit is polled before the marker is looked for. A child that writes the marker and exits
    // between the two checks is thus seen as ready, and an exit seen without a marker means none
    // was left.
    if (auto w = child->try_wait(); w) ended = *w;
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) {
      (void)remove_file_if_present(marker);
      break;
    }
    if (ended) {
      // Ending without a marker settles the attempt at once, so the third such start marks the
      // release failed.
      abandon_update_trial(launcher);
      return ov::unexpected(SelfUpdateError::cant_start(IoError::other("it stopped at once: " + ended->text())));
    }
    std::this_thread::sleep_for(timing.poll);
  }
  // Reached with the marker or at the deadline alike: a slow child is handed back, not treated as
  // failed, and the caller can't tell which it was.
  return std::move(*child);
}

// ---------------------------------------------------------------------------
// Recovery

ov::expected<SelfUpdateRecovery, SelfUpdateError> recover_self_update(const Path& launcher) {
  State st = read_update_state(launcher);
  // These are leftovers of interrupted steps; none holds state that the decisions below need.
  for (const char* suffix : {".old.tmp", ".update-state.tmp", ".trial-ready"})
    if (auto r = remove_file_if_present(with_suffix(launcher, suffix)); !r)
      return ov::unexpected(SelfUpdateError::failed(r.error()));
  // From here the state has no trial, so whichever branch writes it also closes the trial.
  auto trial = std::exchange(st.trial, std::nullopt);
  const Path new_file = with_suffix(launcher, ".new");
  // Without a trial a ".new" file is an orphan, for example from a staging stopped before its
  // record was written.
  if (!trial) {
    if (auto r = remove_file_if_present(new_file); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));
    // The state is empty here, so the write deletes the record file, including one that could not
    // be parsed. If a failure or a count is present, the file already holds it and needs no
    // rewrite.
    if (!st.failed && !st.attempts) {
      if (auto r = write_update_state(st, launcher); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));
    }
    return SelfUpdateRecovery{};
  }
  SelfUpdateRecovery out;
  auto digest = hash_file_hex(launcher);
  // The launcher now is the new release, so its count and any earlier failure mark no longer
  // apply.
  if (digest && *digest == trial->new_sha256) {
    st.failed.reset();
    st.attempts.reset();
    out.kind = SelfUpdateRecovery::Kind::Finished;
  } else if (digest && *digest == trial->old_sha256) {
    // The old file is still in place. settle_trial_attempts clears the count of a proven trial,
    // and may mark an unproven one as failed.
    bool marked = settle_trial_attempts(st, *trial);
    if (trial->proven) {
      out.kind = SelfUpdateRecovery::Kind::Interrupted;
    } else {
      out.kind = SelfUpdateRecovery::Kind::RolledBack;
      out.sha256 = trial->new_sha256;
      out.failed = marked;
    }
  } else {
    // The launcher matches neither hash or can't be read, so the trial says nothing about it. The
    // count is dropped, but a release marked failed stays marked.
    st.attempts.reset();
    out.kind = SelfUpdateRecovery::Kind::Discarded;
  }
  // The file goes before the record. If this stops in between, the trial is still on disk and the
  // next call reaches the same verdict from the same hashes.
  if (auto r = remove_file_if_present(new_file); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));
  if (auto r = write_update_state(st, launcher); !r) return ov::unexpected(SelfUpdateError::failed(r.error()));
  return out;
}

}  // namespace ov
