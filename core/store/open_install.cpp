#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/try.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "store/store_internal.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

// What a link at one of the install's folders stands for. The game's own
// folders may live elsewhere through a link to a folder (a player who keeps
// the packs on another disk); the scratch folders never do, since the
// launcher empties them and must never empty a link's target.
enum class FolderLink { Followed, Replaced };

struct InstallFolder {
  const char* name;
  FolderLink link;
};

constexpr std::array<InstallFolder, 6> kFolders = {{
    {"client", FolderLink::Followed},
    {"packs", FolderLink::Followed},
    {"music", FolderLink::Followed},
    {"config", FolderLink::Followed},
    {"staging", FolderLink::Replaced},
    {"downloads", FolderLink::Replaced},
}};

// The sequence file's number: blanks around, an optional "+", decimal digits, no overflow.
std::optional<std::uint64_t> parse_sequence(std::string_view text) {
  return parse_decimal(trim_unicode_space(text), DecimalForm::Lenient);
}

// The sequence file's number; nothing when it is missing or damaged. A link,
// FIFO or device in its place counts as damaged, so it can neither redirect
// nor stall the opening.
ov::expected<std::optional<std::uint64_t>, InstallError> read_sequence_file(const Path& path) {
  auto bytes = read_whole_file(path, FinalLink::Refuse);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::nullopt;
    if (is_not_a_regular_file(bytes.error())) {
      log_warn("{} is not a regular file; treated as damaged", path_text(path));
      // Removed (unless it is a folder) so that the floor's next write lands.
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) (void)remove_file_if_present(path);
      return std::nullopt;
    }
    return ov::unexpected(store_io_error("read", path, bytes.error()));
  }
  if (!is_valid_utf8(*bytes)) return std::nullopt;
  return parse_sequence(*bytes);
}

// The install's own folders must be folders: a FIFO, socket or device there
// is removed as itself. A link at a game folder is the player's set-up: one
// to a folder is that folder, and one that leads nowhere (a disk not mounted
// yet, a link to a file) stays as it is and fails the opening, so nothing is
// made at or behind it and the player can mend it and try again. A link at a
// scratch folder is replaced, its target never touched, neither by the
// clean-up of staging nor by later writes. A regular file in the way is
// somebody's data: it stays, and creating the folder fails on it.
InstallResult make_real_folder(const Path& dir, FolderLink link) {
  auto st = lstat_path(dir);
  if (link == FolderLink::Followed && st && S_ISLNK(st->st_mode)) {
    auto target = stat_path(dir);
    if (!target) return ov::unexpected(store_io_error("create", dir, IoError::from_errno(target.error())));
    if (!S_ISDIR(target->st_mode)) return ov::unexpected(store_io_error("create", dir, IoError::from_errno(ENOTDIR)));
    return {};
  }
  if (st && !S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
    if (auto r = remove_file_if_present(dir); !r) return ov::unexpected(store_io_error("remove", dir, r.error()));
    log_warn("{} was not a folder; replaced it with an empty one", path_text(dir));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ov::unexpected(store_io_error("create", dir, IoError::from(ec)));
  return {};
}

StateFile fresh_state() { return StateFile{}; }

std::optional<std::uint32_t> highest_below(const std::vector<std::uint32_t>& builds,
                                           std::optional<std::uint32_t> other) {
  for (auto it = builds.rbegin(); it != builds.rend(); ++it)
    if (*it != other) return *it;
  return std::nullopt;
}

// The state the opening goes on with, how it was recovered, and whether it
// must be saved before the store is handed out.
struct OpeningState {
  StateFile state;
  std::optional<InstallRecovery> recovery;
  bool save = false;
};

InstallResult prepare_folders(const Path& root) {
  if (auto r = create_private_dir(root); !r) return ov::unexpected(store_io_error("create", root, r.error()));
  for (const InstallFolder& folder : kFolders) OV_TRY(make_real_folder(root / folder.name, folder.link));
  OV_TRY(probe_writable(root));
  for (const InstallFolder& folder : kFolders) OV_TRY(probe_writable(root / folder.name));
  return flush_dir(root);
}

// What a move into a linked "client" on another file system may leave after
// a crash: a build folder copied or put aside beside its place, under the
// name it would take there with ".tmp" (no build number is named so). The
// store makes only folders under that name, so a file of that name is not
// its own and stays. The single files of "packs", "music" and "config" are
// written under their own names, so nothing there is a leftover by its
// name's form: whatever else lies in those folders may be a game file or the
// player's. Failures are ignored.
void remove_move_leftovers(const Path& root) {
  std::vector<Path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(root / "client", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(kTmpSuffix) ||
        !parse_canonical_u32(std::string_view(name).substr(0, name.size() - kTmpSuffix.size())))
      continue;
    if (auto st = lstat_path(it->path()); st && S_ISDIR(st->st_mode)) leftovers.push_back(it->path());
  }
  for (const Path& p : leftovers) (void)remove_path(p);
}

// Leftovers of interrupted atomic writes: every state file the store and
// its neighbours write that way.
InstallResult remove_atomic_leftovers(const Path& root) {
  for (const Path& target : {state_path(root), sequence_path(root), endpoints_conf_path(root), root / "game-process",
                             root / "launcher-path"})
    OV_TRY(remove_path(tmp_sibling(target)));
  return {};
}

ov::expected<std::vector<std::uint32_t>, InstallError> complete_builds(const Path& root) {
  const std::vector<std::uint32_t> listed = OV_TRY(list_builds(root));
  std::vector<std::uint32_t> complete;
  for (std::uint32_t b : listed)
    if (build_complete(root, b)) complete.push_back(b);
  return complete;
}

OpeningState state_from_load(StateLoad& loaded, const std::vector<std::uint32_t>& complete) {
  OpeningState out;
  switch (loaded.kind) {
    case StateLoad::Kind::Loaded:
      out.state = std::move(loaded.state);
      break;
    case StateLoad::Kind::Missing:
      if (complete.empty()) {
        out.state = fresh_state();
        out.save = true;
        break;
      }
      [[fallthrough]];
    case StateLoad::Kind::Unusable:
      out.state = fresh_state();
      if (!complete.empty()) {
        out.state.current_build = complete.back();
        out.state.previous_build = highest_below(complete, out.state.current_build);
      }
      out.recovery = InstallRecovery{InstallRecovery::Kind::StateRebuilt, 0};
      out.save = true;
      break;
  }
  return out;
}

// The builds the state names must still be complete on disk.
void settle_builds(OpeningState& opening, const std::vector<std::uint32_t>& complete) {
  StateFile& state = opening.state;
  auto is_complete = [&](std::optional<std::uint32_t> b) {
    return b && std::binary_search(complete.begin(), complete.end(), *b);
  };
  if (state.current_build && !is_complete(state.current_build)) {
    const std::uint32_t missing = *state.current_build;
    std::optional<std::uint32_t> current;
    if (is_complete(state.previous_build))
      current = state.previous_build;
    else if (!complete.empty())
      current = complete.back();
    state.current_build = current;
    state.previous_build = highest_below(complete, current);
    opening.recovery = InstallRecovery{InstallRecovery::Kind::BuildMissing, missing};
    opening.save = true;
  } else if (state.previous_build && !is_complete(state.previous_build)) {
    state.previous_build.reset();
    opening.save = true;
  }
}

void raise_to_sequence_file(OpeningState& opening, std::optional<std::uint64_t> sequence_file) {
  if (sequence_file && *sequence_file > opening.state.last_sequence) {
    opening.state.last_sequence = *sequence_file;
    opening.save = true;
  }
}

// Whatever an earlier run left in staging is unfinished work: it goes.
void clear_staging(const Path& root) {
  const Path staging = root / "staging";
  std::error_code ec;
  std::vector<Path> entries;
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  for (const Path& e : entries) (void)remove_path(e);
}

}  // namespace

ov::expected<InstallStore, InstallError> open_install(const Path& root, std::shared_ptr<StepHook> hook) {
  if (!hook) hook = std::make_shared<NoFaultHook>();
  OV_TRY(prepare_folders(root));
  OV_TRY(remove_atomic_leftovers(root));
  const std::optional<std::uint64_t> sequence_file = OV_TRY(read_sequence_file(sequence_path(root)));
  const std::vector<std::uint32_t> complete = OV_TRY(complete_builds(root));
  StateLoad loaded = OV_TRY(load_state(state_path(root)));

  OpeningState opening = state_from_load(loaded, complete);
  settle_builds(opening, complete);
  raise_to_sequence_file(opening, sequence_file);

  const StateFile& state = opening.state;
  InstallStore store(state, root, opening.recovery, sequence_file, std::move(hook));
  if (opening.save) OV_TRY(save_state(store, state.fields(), state.pending_files, state.pending_removals));
  (void)write_sequence_floor(store);

  remove_move_leftovers(root);
  if (auto r = place_pending_files(store); !r) OV_TRY(mark_assets_incomplete(store));
  clear_staging(root);
  retire_stale_builds(store);
  return store;
}

}  // namespace ov
