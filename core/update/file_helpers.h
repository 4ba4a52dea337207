// File checks and removals the update shares: whether a file matches its
// reference, whether the endpoints file needs writing, and listing and
// removing what lies below a folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "manifest/manifest.h"

namespace ov {

// Reports hashed byte counts; may be empty.
using ByteProgress = std::function<void(std::uint64_t)>;

// Size of a regular file, links not followed; none when it cannot be seen.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);
// True when `path` (not following a final link) is a regular file of the
// reference's size and digest. Every failure gives false.
bool file_matches(const std::filesystem::path& path, const FileRef& file, const ByteProgress& progress = {});
// The text to write, or none when the installed file already holds it.
std::optional<std::string> endpoints_conf_matches(const std::filesystem::path& root, const std::string& text);
// Appends every non-folder entry below `folder` as prefix + "/"-joined path.
// Names that are not UTF-8 or that the safe-path rule refuses are left out,
// and such folders are not entered.
expected<void, UpdateError> list_files_recursive(const std::filesystem::path& folder, const std::string& prefix,
                                                 std::vector<std::string>& out);
// Deletes every entry below `folder` that is neither a regular file nor a
// folder (links, fifos, sockets, devices), appending prefix + its path. An
// entry whose name the safe-path rule refuses is left alone, and such a
// folder is not entered.
expected<void, UpdateError> remove_special_entries(const std::filesystem::path& folder, const std::string& prefix,
                                                   std::vector<std::string>& removed);
expected<void, IoError> remove_file_owned(const std::filesystem::path& path);

}  // namespace ov
