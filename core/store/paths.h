// Where the install keeps its files, relative to its root.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/path.h"

namespace ov {

Path join_path(const Path& base, std::string_view name);
Path build_dir(const Path& root, std::uint32_t build);
// The path with ".tmp" appended to its last component.
inline constexpr std::string_view kTmpSuffix = ".tmp";
Path tmp_sibling(const Path& path);
Path state_path(const Path& root);     // root/state.json
Path sequence_path(const Path& root);  // root/sequence
Path endpoints_conf_path(const Path& root);
Path staging_files_dir(const Path& root);  // root/staging/files

}  // namespace ov
