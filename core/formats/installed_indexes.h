// The installed pack indexes ("index.bin" and the patch indexes of the packs
// folder), checked against their packs and merged into one view.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/path.h"
#include "errors/errors.h"
#include "formats/pack_file.h"
#include "formats/pack_index.h"

namespace ov {

// The installed indexes merged: later patches override earlier ones by path.
struct CombinedIndex {
  Path folder;                                     // the packs folder
  std::vector<std::uint32_t> patches;              // patch numbers that loaded, ascending
  std::map<std::string, PackRecord> packs;         // every pack named by a loaded index
  std::set<std::string> base_packs;                // the packs "index.bin" lists
  std::map<std::string, IndexEntry> entries;       // every loaded index applied in order
  std::map<std::string, IndexEntry> base_entries;  // "index.bin" alone
};

struct InstalledIndex {
  std::vector<std::string> unusable;        // index files that failed or were never tried
  std::optional<CombinedIndex> combined;    // none: no index at all, or "index.bin" failed
  std::optional<std::uint32_t> last_patch;  // highest canonical patch number in the folder
};

// Loads "index.bin" and every canonically named patch index of the packs
// folder. Only a failure to list the folder is an error (PackError Install);
// an unusable index is collected by name.
ov::expected<InstalledIndex, PackError> load_pack_indexes(const Path& packs_folder);

// The folder's non-folder entries whose names are UTF-8 and pass the
// safe-path rule, sorted by bytes; a missing folder is empty.
ov::expected<std::vector<std::string>, PackError> list_folder(const Path& folder);

// Begins with "patch-" and ends with ".idx" (canonical or not).
bool is_patch_index_name(std::string_view name);

// Loads one index file of the combined index's folder into it, checking its
// packs on disk (exact size, pack header) and against packs already known.
// A refused index leaves the combined index unchanged.
ov::expected<void, PackError> load_index_file(CombinedIndex& combined, std::string_view name);

// Applies an index's path table: a blob sets the path's entry, none removes it.
void apply_index_changes(const PackIndex& index, std::map<std::string, IndexEntry>& entries);

}  // namespace ov
