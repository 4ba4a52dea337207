/*
 * Stages the files needed to bring a build back in line with its release archive, reading that
 * archive twice. The first pass only hashes members into a list, which decides what to mend; the
 * second writes the chosen members to the staged files. The stored file list comes last, and only
 * when it differs.
 */
#include "formats/mend.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/posix_io.h"
#include "base/try.h"
#include "formats/archive.h"
#include "formats/client_list.h"
#include "store/paths.h"
#include "store/staging.h"

namespace ov {

namespace {

ov::expected<void, IoError> write_whole_file(const Path& path, std::string_view bytes) {
  const UniqueFd fd = OV_TRY(open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  return write_all(fd.get(), bytes);
}

}  // namespace

ov::expected<void, UpdateError> stage_client_archive(const Path& root, const MendRequest& request, StagedFiles& staged,
                                                     std::vector<std::string>& mended) {
  const Path archive = client_archive_path(root, request.archive);
  const Path build_folder = build_dir(root, request.build);
  const std::uint64_t limit = archive_limit(request.archive.size);

  ClientList list;
  list.archive_sha256 = request.archive.sha256;
  {
    // The scope closes the archive after the pass; the second pass opens it again to read from the
    // start.
    auto fd = open_for_read(archive);
    if (!fd) return ov::unexpected(fd.error());
    if (auto u = unpack_archive(*fd, limit, ignore_folder(), hash_member(list)); !u) {
      return ov::unexpected(UpdateError::from(u.error()));
    }
  }
  // Given paths are taken as they are, without a look at the disk. An empty set therefore mends no
  // member, unlike none, which compares every file.
  const std::set<std::string> mend =
      request.paths ? *request.paths : find_differing_files(build_folder, list, [](std::uint64_t) {});
  {
    auto fd = open_for_read(archive);
    if (!fd) return ov::unexpected(fd.error());
    if (auto u = unpack_archive(*fd, limit, ignore_folder(), write_member(staged, mend, request.build)); !u) {
      return ov::unexpected(UpdateError::from(u.error()));
    }
  }
  auto installed = read_client_list(build_folder);
  // A missing or refused list is rewritten as well.
  if (!installed || installed->archive_sha256 != list.archive_sha256 ||
      !file_lists_equal(installed->files, list.files)) {
    auto target = open_for_mending(staged, request.build, kClientListName);
    if (!target) return ov::unexpected(UpdateError::from(target.error()));
    auto bytes = encode_client_list(list);
    if (!bytes) return ov::unexpected(bytes.error());
    if (auto w = write_whole_file(*target, *bytes); !w) {
      return ov::unexpected(UpdateError::from(store_io_error("write", *target, w.error())));
    }
  }
  // Set only on success; an earlier return leaves the caller's vector untouched.
  mended = client_file_paths(mend, request.build);
  return {};
}

std::vector<std::string> client_file_paths(const std::set<std::string>& paths, std::uint32_t build) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Build 12 and path "bin/game" give "client/12/bin/game".
  for (const auto& p : paths) out.push_back(fmt::format("client/{}/{}", build, p));
  return out;
}

}  // namespace ov
