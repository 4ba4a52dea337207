// The client archive (a Zstandard-compressed tar): unpacking under its size
// limits and member rules, the member callbacks, and unpacking a new build
// into the staging folder.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/expected.h"
#include "base/path.h"
#include "errors/errors.h"
#include "formats/client_list.h"
#include "manifest/manifest.h"

namespace ov {

class StagedFiles;

inline constexpr std::string_view kCompleteMarker = ".complete";
inline constexpr std::uint64_t kArchiveMaxWindow = 134'217'728;  // 128 MiB

// L: the larger of 64 MiB and 64 times the archive's stated size, saturating.
std::uint64_t archive_limit(std::uint64_t archive_size);

// Callbacks of unpack_archive. The member reader yields exactly the member's
// bytes; a member left unread is passed over.
using FolderCallback = std::function<ov::expected<void, ArchiveError>(const std::string& path)>;
using FileCallback =
    std::function<ov::expected<void, ArchiveError>(const std::string& path, bool executable, ByteSource& reader)>;

// Unpacks the archive file (the descriptor is taken over and closed): one
// Zstandard stream (window at most 128 MiB, decoded bytes at most L + 16 MiB),
// a tar archive whose members must pass the member rules before a callback
// sees them; member sizes may total at most L.
ov::expected<void, ArchiveError> unpack_archive(int fd, std::uint64_t limit, const FolderCallback& on_folder,
                                                const FileCallback& on_file);

// The member callbacks.
FolderCallback ignore_folder();
FileCallback hash_member(ClientList& list);
// The staging build folder (root/staging/N) receives folders and files.
FolderCallback make_member_folder(const Path& staging_build);
FileCallback stage_member(ClientList& list, const Path& staging_build);
// Writes only the members in `mend` into the staged files, for build `build`.
FileCallback write_member(StagedFiles& staged, const std::set<std::string>& mend, std::uint32_t build);

// The safe-path rule on rel, the target check below folder, then the file is
// written from the reader.
ov::expected<void, InstallError> write_checked_file(const Path& folder, std::string_view rel, ByteSource& reader);
// An empty ".complete" in the folder, flushed to disk.
ov::expected<void, InstallError> complete_marker(const Path& folder);

// Where the release's client archive is downloaded: root/downloads/client/<sha256>.
Path client_archive_path(const Path& root, const FileRef& archive);

// Unpacks a new build: root/staging/N made empty, the archive at
// root/downloads/client/<sha256> unpacked into it, its file list written and
// then its ".complete" marker. The caller removes the folder on failure and
// makes the complete folder its staged build.
ov::expected<void, UpdateError> unpack_new_build(const Path& root, const FileRef& archive, std::uint32_t build);

// The file opened read-only (close-on-exec), or UpdateError Install, op "read".
ov::expected<int, UpdateError> open_for_read(const Path& path);

}  // namespace ov
