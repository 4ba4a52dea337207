// File and folder helpers shared by every area, on top of the kernel layer
// (base/posix_io.h).
//
// Reading never waits on a FIFO or a device: such a file (or a final link
// where links are refused) is reported as not_a_regular_file(), which callers
// treat as a damaged file; a folder fails with EISDIR. Writing a new file never goes through
// a link planted at its name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/hash.h"
#include "base/io_error.h"
#include "base/path.h"
#include "base/posix_io.h"

namespace ov {

// Creates the folder and its missing parents with mode 0o700 and tightens
// an existing folder that lets its group or others in to 0o700.
ov::expected<void, IoError> create_private_dir(const Path& path);

// Whether a final link at the path is followed when opening it.
enum class FinalLink { Follow, Refuse };

// The error for something that is not a regular file where one was expected.
IoError not_a_regular_file();
bool is_not_a_regular_file(const IoError& error);

// Opens a file for reading without waiting: a FIFO or device is refused as
// not_a_regular_file() before any read, a folder fails with EISDIR, and with
// FinalLink::Refuse a final link is refused the same way.
ov::expected<UniqueFd, IoError> open_regular_for_reading(const Path& path, FinalLink final_link);

// The whole file. Opened without waiting (a FIFO or device is refused before
// any read), with O_NOFOLLOW when the final link is refused.
ov::expected<std::string, IoError> read_whole_file(const Path& path, FinalLink final_link = FinalLink::Follow);
// The whole file as UTF-8 text; invalid UTF-8 is an error of its own.
ov::expected<std::string, IoError> read_text_file(const Path& path, FinalLink final_link = FinalLink::Follow);

// Whether the new file is flushed to the disk before it is closed.
enum class Flush { No, Yes };

// Writes a new file (0o666 before the umask) at the path. Whatever is there is
// removed first (a link as the link itself), then the file is made with
// O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted at the name can neither
// carry the write elsewhere nor survive as the target.
ov::expected<void, IoError> write_new_file(const Path& path, std::string_view bytes, Flush flush = Flush::Yes);
// The same, opened for the caller to fill.
ov::expected<UniqueFd, IoError> create_new_file(const Path& path);

// SHA-256 of a file read in 1 MiB pieces; progress (may be empty) gets each
// piece's size.
ov::expected<Sha256Digest, IoError> sha256_file(const Path& path, const std::function<void(std::uint64_t)>& progress);

// Unlinks a file (or a link, not what it points at); a missing one is no error.
ov::expected<void, IoError> remove_file_if_present(const Path& path);
// Whether the path is a regular file, a final link not followed.
bool is_regular_file(const Path& path);

// Opens read-only and fsyncs a folder (EINVAL/EOPNOTSUPP ignored).
ov::expected<void, IoError> sync_dir(const Path& path);
// The folder holding the path ("." for a bare name).
ov::expected<void, IoError> sync_parent_dir(const Path& path);
ov::expected<void, IoError> sync_file(const Path& path);

// The path with a suffix appended to its last component ("a/b" + ".tmp").
Path with_suffix(const Path& path, std::string_view suffix);

}  // namespace ov
