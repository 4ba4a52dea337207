// The client archive (a Zstandard-compressed tar): unpacking under its size
// limits and member rules, the client file list ".client-files.json" that
// every build folder carries, and mending the build in use through the
// staged single files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "base/io_error.h"
#include "errors/errors.h"
#include "formats/tar.h"
#include "manifest/manifest.h"
#include "store/staging.h"

namespace ov {

class StagedFiles;

inline constexpr std::string_view kClientListName = ".client-files.json";
inline constexpr std::string_view kCompleteMarker = ".complete";
inline constexpr std::uint64_t kArchiveMaxWindow = 134'217'728;  // 128 MiB

struct ListedFile {
  std::string sha256;  // 64 lowercase hex characters
  std::uint64_t size = 0;
  bool executable = false;
  bool operator==(const ListedFile&) const = default;
};

using ListedFiles = std::map<std::string, ListedFile>;  // ordered byte by byte

struct ClientList {
  std::string archive_sha256;
  ListedFiles files;
  bool operator==(const ClientList&) const = default;
};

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

// ".client-files.json": compact JSON, files in key order.
ov::expected<std::string, UpdateError> encode_client_list(const ClientList& list);
// None when the file is missing, unreadable or refused.
std::optional<ClientList> read_client_list(const Path& build_folder);
std::optional<ClientList> parse_client_list(std::string_view text);
bool file_lists_equal(const ListedFiles& a, const ListedFiles& b);

// Paths of the list whose file in the build folder is not a regular file of
// the listed size, executable state and digest. Size and mode are compared
// before any hashing.
std::set<std::string> find_differing_files(const Path& build_folder, const ClientList& list,
                                           const std::function<void(std::uint64_t)>& progress);

// Unpacks a new build: root/staging/N made empty, the archive at
// root/downloads/client/<sha256> unpacked into it, its file list written and
// then its ".complete" marker. The caller removes the folder on failure and
// makes the complete folder its staged build.
ov::expected<void, UpdateError> unpack_new_build(const Path& root, const FileRef& archive, std::uint32_t build);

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

// Helpers.
// The file opened read-only (close-on-exec), or UpdateError Install, op "read".
ov::expected<int, UpdateError> open_for_read(const Path& path);
ov::expected<void, IoError> write_whole_file(const Path& path, std::string_view bytes);
// read_whole_file is the store's (store.h).

}  // namespace ov
