// Where the install keeps its files, relative to its root.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/path.h"

namespace ov {

Path join_path(const Path& base, std::string_view name);
Path build_dir(const Path& root, std::uint32_t build);
// The path with ".tmp" appended to its last component.
Path tmp_sibling(const Path& path);
// The temporary a move into a game folder on another file system copies to:
// the path with this appended. No release can name a file so (its paths
// never hold a colon), so clearing one away never deletes a game file.
inline constexpr std::string_view kMoveTmpSuffix = ":tmp";
Path move_tmp_sibling(const Path& path);
Path state_path(const Path& root);     // root/state.json
Path sequence_path(const Path& root);  // root/sequence
Path endpoints_conf_path(const Path& root);
Path staging_files_dir(const Path& root);  // root/staging/files

}  // namespace ov
