// The store's file operations with their error mapping: new and atomic
// writes, folder flushes, removals and moves, and the checks of what sits at
// a path. The plain helpers they build on are base's (base/files.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "store/install_result.h"
#include "store/install_store.h"

namespace ov {

class InstallStore;

// write_new_file with its flush (a link at the path is replaced, never written through). Op "write".
InstallResult write_file_synced(const Path& path, std::string_view bytes);
// Temporary sibling, "atomic.temp_written", rename over the target.
InstallResult write_atomic(InstallStore& store, const Path& path, std::string_view bytes);
// write_atomic, "atomic.renamed", then the parent folder is flushed.
InstallResult write_atomic_synced(InstallStore& store, const Path& path, std::string_view bytes);

InstallResult flush_dir(const Path& path);          // op "sync"
InstallResult sync_parent(const Path& path);        // flush_dir of the parent
InstallResult create_parent_dir(const Path& path);  // op "create" with the parent
// Missing is fine; a folder goes with its content; anything else is unlinked.
InstallResult remove_path(const Path& path);
InstallResult move_into_place(const Path& from, const Path& to);  // op "move into place"
// A move from staging into one of the game's folders, which may be a link to
// another file system. Where one rename cannot reach, a file is copied under
// its final name (what was there removed first) and flushed with its folder;
// a folder is copied to the target's ".tmp" sibling (cleared first by
// clear_store_folder), flushed and renamed over the target. Only then is the
// source removed, so that an interruption leaves the source to place once
// more.
InstallResult move_into_game_folder(const Path& from, const Path& to);  // op "move into place"
// Clears a name at which the store only ever makes folders (a build's ".tmp"
// sibling, the rename probe): nothing there is fine, a real folder (what an
// interruption leaves) is removed, anything else is InTheWay with its path
// and stays as it is.
InstallResult clear_store_folder(const Path& path);
// Whether listing the folder shows the name (a lookup alone may be answered
// from a stale cache).
bool lists_entry(const Path& folder, std::string_view name);
// Renames a probe folder in the folder, holding one empty file, and lists
// it: LosesRenamedFolders with the folder when the file is gone, as on a
// disk whose driver empties a folder it renames (fusefat). The probe loses
// no room there, where a build's folder would lose every cluster it held.
// Op "create", "write" or "move into place" on the probe's failures.
InstallResult check_renames_keep_content(const Path& folder);

bool build_complete(const Path& root, std::uint32_t build);
// Creates and removes ".write-probe" in the folder. Op "write to".
InstallResult probe_writable(const Path& folder);
// How the target's first component below the root is looked at: like the
// others, or, where it is one of the install's own folders, with a link to a
// folder taken as that folder (the opening keeps such a link).
enum class TopFolder { AsAnyOther, LinkFollowed };
// Every existing prefix of the target must be a folder (a link to one is in
// the way) and the target itself a regular file: else InTheWay.
InstallResult check_target_path(const Path& root, std::string_view rel, TopFolder top = TopFolder::AsAnyOther);

}  // namespace ov
