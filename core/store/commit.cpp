/*
 * Turns a staged build and staged files into the installed state, so that an interruption leaves
 * either the old or the new install recoverable. The commit flushes the staged content to disk,
 * renames the build into "client", and then saves a state naming the build and the files still to
 * be placed; that save is the switch. Pending files are moved and stale builds deleted only after
 * it, and an interrupted finish can be run again from the lists in the state. The staged types own
 * their folders and delete them on destruction unless ownership has moved on.
 */
#include "store/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/posix_io.h"
#include "base/text.h"
#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "store/store_internal.h"

namespace ov {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Staged records

StagedBuild::StagedBuild(StagedBuild&& o) noexcept : dir_(std::move(o.dir_)), build_(o.build_), owns_(o.owns_) {
  // A moved-from record must not own anything, or its destructor would call remove_path while the
  // folder belongs to the new record.
  o.owns_ = false;
}

StagedBuild& StagedBuild::operator=(StagedBuild&& o) noexcept {
  // Without this test a self-assignment would delete the very folder the record goes on naming.
  if (this != &o) {
    if (owns_) (void)remove_path(dir_);
    dir_ = std::move(o.dir_);
    build_ = o.build_;
    owns_ = o.owns_;
    o.owns_ = false;
  }
  return *this;
}

StagedBuild::~StagedBuild() {
  if (owns_) (void)remove_path(dir_);
}

StagedFiles::StagedFiles(StagedFiles&& o) noexcept
    : dir_(std::move(o.dir_)),
      current_build_(o.current_build_),
      staged_(std::move(o.staged_)),
      removals_(std::move(o.removals_)),
      armed_(o.armed_) {
  o.armed_ = false;
}

StagedFiles& StagedFiles::operator=(StagedFiles&& o) noexcept {
  if (this != &o) {
    // The folder held so far is dropped before the new one is taken over, since no other record
    // would remove it.
    if (armed_) (void)remove_path(dir_);
    dir_ = std::move(o.dir_);
    current_build_ = o.current_build_;
    staged_ = std::move(o.staged_);
    removals_ = std::move(o.removals_);
    armed_ = o.armed_;
    o.armed_ = false;
  }
  return *this;
}

StagedFiles::~StagedFiles() {
  if (armed_) (void)remove_path(dir_);
}

// ---------------------------------------------------------------------------

InstallResult sync_tree(const Path& folder) {
  // Works depth first: a folder is flushed only after everything in it. Symbolic links and special
  // files are passed over, because the entry itself is examined, not what it points to.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ov::unexpected(store_io_error("read", folder, IoError::from(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const Path entry = it->path();
    auto st = lstat_path(entry);
    if (!st) return ov::unexpected(store_io_error("read", entry, IoError::from_errno(st.error())));
    if (S_ISDIR(st->st_mode)) {
      if (auto r = sync_tree(entry); !r) return r;
    } else if (S_ISREG(st->st_mode)) {
      auto fd = open_fd(entry.c_str(), O_RDONLY | O_NOFOLLOW);
      if (!fd) return ov::unexpected(store_io_error("sync", entry, fd.error()));
      if (::fsync(fd->get()) != 0) return ov::unexpected(store_io_error("sync", entry, IoError::last()));
    }
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if
  // finished; only this test tells an error from a complete listing.
  if (ec) return ov::unexpected(store_io_error("read", folder, IoError::from(ec)));
  return flush_dir(folder);
}

ov::expected<std::vector<std::uint32_t>, InstallError> list_builds(const Path& root) {
  const Path client = root / "client";
  std::vector<std::uint32_t> out;
  std::error_code ec;
  fs::directory_iterator it(client, ec);
  if (ec) return ov::unexpected(store_io_error("read", client, IoError::from(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    if (auto n = parse_canonical_u32(name)) out.push_back(*n);
  }
  if (ec) return ov::unexpected(store_io_error("read", client, IoError::from(ec)));
  // Directory order is unspecified. The sort is by number, so 9 comes before 10.
  std::sort(out.begin(), out.end());
  return out;
}

// Renames the build's folder away before deleting it, so an interrupted deletion never leaves a
// half-empty folder under a build number. Build 10, for instance, becomes "staging/retired-10"
// first.
InstallResult retire_build(InstallStore& store, std::uint32_t build) {
  const Path& root = store.root();
  const Path retired = root / "staging" / ("retired-" + std::to_string(build));
  // A leftover from an earlier interrupted retirement would make the rename below fail, as a
  // folder cannot replace a non-empty one.
  if (auto r = remove_path(retired); !r) return r;
  const Path dir = build_dir(root, build);
  Path gone = retired;
  if (::rename(dir.c_str(), retired.c_str()) != 0) {
    if (errno != EXDEV) return ov::unexpected(store_io_error("move into place", retired, IoError::last()));
    // "client" is a link to another file system: the build is put aside
    // within it instead, under a name no build number takes (the opening
    // clears it).
    gone = tmp_sibling(dir);
    if (auto r = clear_store_folder(gone); !r) return r;
    if (auto r = move_into_place(dir, gone); !r) return r;
  }
  // Both sides of the rename are flushed before the deletion starts, so that a power cut cannot
  // bring the old name back over partly deleted content.
  if (auto r = flush_dir(root / "client"); !r) return r;
  if (auto r = flush_dir(root / "staging"); !r) return r;
  if (auto r = report_step(store, "retire.moved"); !r) return r;
  return remove_path(gone);
}

// Best effort: a listing or deletion that fails is not reported, and the build is tried again on
// the next call. With current 12 and previous 11, a remaining build 10 goes.
void retire_stale_builds(InstallStore& store) {
  auto builds = list_builds(store.root());
  if (!builds) return;
  for (std::uint32_t b : *builds) {
    if (b == store.state().current_build || b == store.state().previous_build) continue;
    (void)retire_build(store, b);
  }
}

InstallResult place_build(InstallStore& store, StagedBuild build) {
  const Path& root = store.root();
  const Path dest = build_dir(root, build.build());
  // A leftover folder of the same number (an earlier interrupted commit)
  // goes first, so that the rename cannot fail on a non-empty target.
  if (exists_nofollow(dest))
    if (auto r = retire_build(store, build.build()); !r) return r;
  if (auto r = move_into_game_folder(build.dir(), dest); !r) return r;
  // The new name must be on disk before the caller saves a state that refers to it.
  if (auto r = flush_dir(root / "client"); !r) return r;
  // Some disks' drivers (fusefat) empty a folder they rename, while a lookup
  // of a name in it may still succeed for a moment: a build whose folder no
  // longer lists its marker is not one to switch to.
  if (!lists_entry(dest, ".complete")) return ov::unexpected(InstallError::build_incomplete(build.build()));
  return flush_dir(root / "staging");
}

namespace {

// Every folder from the root down to the entry's parent.
void remember_ancestors(std::set<Path>& folders, const Path& root, std::string_view rel) {
  const auto parts = split_path(rel);
  Path p = root;
  folders.insert(p);
  // The last part is the entry itself and is left out: "packs/sub/a.pack" gives the root, "packs"
  // and "packs/sub". Writing i + 1 on the left avoids wrapping below zero when there are no parts.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    p /= Path(std::string(parts[i]));
    folders.insert(p);
  }
}

}  // namespace

// Can be repeated after an interruption: the lists stay in the state until the save near the end,
// and an entry already moved is recognised by its target.
InstallResult place_pending_files(InstallStore& store) {
  const StateFile& s = store.state();
  if (s.pending_files.empty() && s.pending_removals.empty()) return {};
  const Path& root = store.root();
  const Path files = staging_files_dir(root);
  auto st = stat_path(files);
  const bool have_files = st && S_ISDIR(st->st_mode);
  // Removals alone need nothing from staging, so a missing folder matters only when files are
  // pending.
  if (!have_files && !s.pending_files.empty()) return ov::unexpected(InstallError::file_lost(files));

  std::set<Path> folders;
  // Copies: the save at the end replaces the state these would point into.
  const std::vector<std::string> pending = s.pending_files;
  const std::vector<std::string> removals = s.pending_removals;
  for (const auto& entry : pending) {
    if (auto r = check_target_path(root, entry, TopFolder::LinkFollowed); !r) return r;
    const Path target = join_path(root, entry);
    if (auto r = create_parent_dir(target); !r) return r;
    const Path from = join_path(files, entry);
    if (exists_nofollow(from)) {
      if (auto r = move_into_game_folder(from, target); !r) return r;
    } else if (!exists_nofollow(target)) {
      return ov::unexpected(InstallError::file_lost(target));
    }
    // Otherwise it was placed before an interruption.
    if (auto r = report_step(store, "commit.file_placed"); !r) return r;
    remember_ancestors(folders, root, entry);
  }
  for (const auto& entry : removals) {
    if (auto r = check_target_path(root, entry, TopFolder::LinkFollowed); !r) return r;
    if (auto r = remove_path(join_path(root, entry)); !r) return r;
    if (auto r = report_step(store, "commit.file_placed"); !r) return r;
    remember_ancestors(folders, root, entry);
  }
  // Every touched folder is flushed before the save empties the lists; afterwards nothing would
  // remember a move that was lost. The set makes shared folders such as the root be flushed once.
  for (const auto& f : folders)
    if (auto r = flush_dir(f); !r) return r;
  if (auto r = report_step(store, "commit.files_placed"); !r) return r;
  if (auto r = save_state(store, store.state().fields(), {}, {}); !r) return r;
  (void)remove_path(files);
  return {};
}

InstallResult finish_commit(InstallStore& store) {
  if (auto r = check_root(store); !r) return r;
  // The sequence file is advisory: the next opening repairs it.
  (void)write_sequence_floor(store);
  // Stale builds are retired only once the pending files are in place; an error here leaves them
  // alone.
  if (auto r = place_pending_files(store); !r) return r;
  retire_stale_builds(store);
  return {};
}

InstallResult commit(InstallStore& store, std::optional<StagedBuild> build, std::optional<StagedFiles> files,
                     const StateChange& change, bool* reached_switch) {
  // Set first, so that every return before the save reports false.
  if (reached_switch) *reached_switch = false;
  // Taking both over here means that every early return drops them, which
  // removes what they staged.
  std::optional<StagedBuild> b = std::move(build);
  std::optional<StagedFiles> f = std::move(files);
  const Path& root = store.root();

  if (auto r = check_root(store); !r) return r;
  // Files pending from an earlier commit are placed first, because the save below replaces the
  // lists that name them.
  if (auto r = place_pending_files(store); !r) return r;

  // The change works on a copy, so a rejected change leaves the store's state as it was.
  StateFields next = store.state().fields();
  if (change) change(next);
  if (auto r = check_save_invariants(store, next); !r) return r;

  if (b) {
    // Placing a build retires any folder with the same number, which here would be the one in use.
    if (store.state().current_build == b->build()) return ov::unexpected(InstallError::build_in_use(b->build()));
    if (!ov::is_regular_file(b->dir() / ".complete")) return ov::unexpected(InstallError::build_incomplete(b->build()));
    if (auto r = sync_tree(b->dir()); !r) return r;
  }
  if (f) {
    for (const auto& rel : f->staged()) {
      const Path staged = join_path(f->dir(), rel);
      if (auto st = lstat_path(staged); !st)
        return ov::unexpected(store_io_error("find staged file", staged, IoError::from_errno(st.error())));
      // Targets are checked while the old install still stands; after the switch a bad path could
      // only block the finish.
      if (auto r = check_target_path(root, rel, TopFolder::LinkFollowed); !r) return r;
    }
    for (const auto& rel : f->removals())
      if (auto r = check_target_path(root, rel, TopFolder::LinkFollowed); !r) return r;
    if (auto r = sync_tree(f->dir()); !r) return r;
    // The tree's own flush does not cover its name, which is an entry of "staging".
    if (auto r = flush_dir(root / "staging"); !r) return r;
  }
  if (auto r = report_step(store, "commit.staged_synced"); !r) return r;

  if (b) {
    const std::uint32_t number = b->build();
    StagedBuild placed = std::move(*b);
    // Moving out of an optional leaves it engaged, so the emptied record is dropped explicitly.
    b.reset();
    if (auto r = place_build(store, std::move(placed)); !r) return r;
    // Going from 11 to 12 gives previous 11 and current 12, whatever the change wrote to these two
    // fields.
    next.previous_build = store.state().current_build;
    next.current_build = number;
  }
  if (auto r = report_step(store, "commit.build_placed"); !r) return r;

  PendingLists lists;
  if (f) {
    lists.files.assign(f->staged().begin(), f->staged().end());
    lists.removals.assign(f->removals().begin(), f->removals().end());
    // Once the state names these files, the record's destructor must not delete them; a failed
    // save removes them by hand below.
    StoreAccess::disarm(*f);
  } else {
    lists = clone_pending(store);
  }
  // The switch: from this save on, the state names the new build and the
  // pending files.
  const std::uint64_t saves_before = store.saves();
  auto saved = save_state(store, next, std::move(lists.files), std::move(lists.removals));
  // The save can return an error even though the new state is in place, so the counter decides,
  // not the result.
  const bool switched = store.saves() != saves_before;
  if (reached_switch) *reached_switch = switched;
  if (!saved) {
    // A failed save before its rename leaves the old state: the staged
    // files must go with it, as if never committed.
    if (f && !switched) (void)remove_path(f->dir());
    // An error after the switch is still returned, but the staged files stay for finish_commit.
    return saved;
  }
  if (auto r = report_step(store, "commit.switched"); !r) return r;
  return finish_commit(store);
}

}  // namespace ov
