// The downloads folder: where each planned file is fetched to, clearing and
// pruning it, and the fetches the planning itself needs (the blob index and
// hosted indexes).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "errors/errors.h"
#include "formats/blob_index.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "update/update_plan.h"

namespace ov {

// root/downloads/<kind>/<name>.
std::filesystem::path download_path(const std::filesystem::path& root, std::string_view kind, std::string_view name);

struct PlannedDownload {
  FileRef file;
  std::optional<std::uint64_t> offset;
  std::filesystem::path dest;
};
// One job per distinct destination (the first wins), in destination order.
std::vector<PlannedDownload> plan_download_destinations(const std::filesystem::path& root, const UpdateWork& work);
// Empties the downloads folder except the blob index download. Never fails.
void clear_downloads(const std::filesystem::path& root, const UpdatePlan& plan);
// Removes whatever lies in the downloads folder's kind folders that this
// plan does not name, so that an abandoned plan's files do not pile up.
void prune_downloads(const std::filesystem::path& root, const UpdatePlan& plan);

// Downloads the file to dest unless dest already matches it.
expected<void, UpdateError> fetch_if_needed(const FileRef& file, const std::filesystem::path& dest,
                                            const DownloadClient& client);
// The release's blob index, downloaded to downloads/index/<sha256> when the
// copy there does not match; none when the release has neither packs nor
// a blob index.
expected<std::optional<BlobIndex>, UpdateError> load_blob_index(const RawManifest& manifest,
                                                                const DownloadClient& client,
                                                                const std::filesystem::path& root);

}  // namespace ov
