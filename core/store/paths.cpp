/*
 * Composes paths from a root or base alone; names are joined unchecked, so callers must validate
 * them first.
 */
#include "store/paths.h"

#include <string>

#include "base/files.h"
#include "store/file_ops.h"

namespace ov {

Path join_path(const Path& base, std::string_view name) { return base / Path(std::string(name)); }

// Build 7 gives root/client/7, the same "client/<number>/" prefix that open_for_mending stages
// under.
Path build_dir(const Path& root, std::uint32_t build) { return root / "client" / std::to_string(build); }

Path tmp_sibling(const Path& path) { return with_suffix(path, kTmpSuffix); }

Path state_path(const Path& root) { return root / "state.json"; }
Path sequence_path(const Path& root) { return root / "sequence"; }
Path endpoints_conf_path(const Path& root) { return root / "config" / "endpoints.conf"; }
Path staging_files_dir(const Path& root) { return root / "staging" / "files"; }

}  // namespace ov
