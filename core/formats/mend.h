// Mending the build in use from the release's client archive through the
// staged single files.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/path.h"
#include "errors/errors.h"
#include "manifest/manifest.h"

namespace ov {

class StagedFiles;

// What mending the build in use is asked to do.
struct MendRequest {
  FileRef archive;                             // the release's client archive
  std::optional<std::set<std::string>> paths;  // none: every file that differs
  std::uint32_t build = 0;                     // the build in use
};

// Mends the build in use from the archive through the staged files: pass 1
// hashes every member, pass 2 writes the members to mend, and the file list
// is rewritten when it differs. `mended` becomes "client/<build>/<path>" per
// path of the mend set.
ov::expected<void, UpdateError> stage_client_archive(const Path& root, const MendRequest& request, StagedFiles& staged,
                                                     std::vector<std::string>& mended);

std::vector<std::string> client_file_paths(const std::set<std::string>& paths, std::uint32_t build);

}  // namespace ov
