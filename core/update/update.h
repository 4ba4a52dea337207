// Planning an update, first install or repair (UpdateWork and UpdatePlan),
// the release's blob index, the download folder and the update run.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "errors/errors.h"
#include "formats/archive.h"
#include "manifest/manifest.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "update/planner.h"

namespace ov {

// What the run does with the client build.
struct ClientAction {
  enum class Kind : std::uint8_t { MendAll, MendFiles, Unchanged, NewBuild };
  Kind kind = Kind::Unchanged;
  std::set<std::string> files;  // MendFiles: member paths, ordered by bytes
  FileRef archive;              // every kind but Unchanged

  static ClientAction unchanged() { return {}; }
  static ClientAction mend_all(FileRef a) { return {Kind::MendAll, {}, std::move(a)}; }
  static ClientAction mend_files(std::set<std::string> f, FileRef a) {
    return {Kind::MendFiles, std::move(f), std::move(a)};
  }
  static ClientAction new_build(FileRef a) { return {Kind::NewBuild, {}, std::move(a)}; }
  // The archive to fetch, or none for Unchanged.
  const FileRef* archive_ref() const { return kind == Kind::Unchanged ? nullptr : &archive; }
  bool mends() const { return kind == Kind::MendAll || kind == Kind::MendFiles; }
  bool operator==(const ClientAction&) const = default;
};

// The work of one update, first install or repair.
struct UpdateWork {
  std::optional<std::uint64_t> installed_asset_version;
  std::optional<std::uint32_t> installed_build;
  std::uint32_t target_build = 0;
  std::uint64_t asset_version = 0;
  std::uint64_t sequence = 0;
  ClientAction client;
  PackPlan packs;
  std::vector<MusicRef> music;
  std::string endpoints_conf;
  std::optional<FileRef> blob_index;
};

enum class PlanKind : std::uint8_t { FirstInstall, Update, UpToDate, RepairNeeded };
// The variant name, as the engine logs it.
const char* plan_kind_name(PlanKind kind);

struct UpdatePlan {
  UpdateWork work;
  std::vector<FileRef> pack_files;
  std::vector<BlobDownload> blob_files;
  std::vector<FileRef> music_files;
  std::optional<FileRef> archive;
  std::uint64_t fetch_bytes = 0;
  std::uint64_t space_needed = 0;
  bool compaction = false;
  PlanKind kind = PlanKind::Update;
};

// Reports hashed byte counts; may be empty.
using ByteProgress = std::function<void(std::uint64_t)>;

// ---- starting a plan ----------------------------------------------------

expected<const PlatformFiles*, UpdateError> platform_files(const RawManifest& manifest);
UpdateWork new_update_work(const RawManifest& manifest, const StateFile& state);
// The release's blob index, downloaded to downloads/index/<sha256> when the
// copy there does not match; none when the release has neither packs nor
// a blob index.
expected<std::optional<BlobIndex>, UpdateError> load_blob_index(const RawManifest& manifest,
                                                                const DownloadClient& client,
                                                                const std::filesystem::path& root);
expected<void, UpdateError> fetch_if_needed(const FileRef& file, const std::filesystem::path& dest,
                                            const DownloadClient& client);

// ---- totals -------------------------------------------------------------

UpdatePlan finish_update_plan(PlanKind kind, const std::filesystem::path& root, UpdateWork work);
// Appends every non-folder entry below `folder` as prefix + "/"-joined path.
expected<void, UpdateError> list_files_recursive(const std::filesystem::path& folder, const std::string& prefix,
                                                 std::vector<std::string>& out);

// ---- download folder ----------------------------------------------------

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

// ---- file helpers -------------------------------------------------------

// True when `path` (not following a final link) is a regular file of the
// reference's size and digest. Every failure gives false.
bool file_matches(const std::filesystem::path& path, const FileRef& file, const ByteProgress& progress = {});
// The text to write, or none when the installed file already holds it.
std::optional<std::string> endpoints_conf_matches(const std::filesystem::path& root, const std::string& text);
// Deletes every entry below `folder` that is neither a regular file nor a
// folder (links, fifos, sockets, devices), appending prefix + its path.
expected<void, UpdateError> remove_special_entries(const std::filesystem::path& folder, const std::string& prefix,
                                                   std::vector<std::string>& removed);
expected<void, IoError> remove_file_owned(const std::filesystem::path& path);

// ---- the run ------------------------------------------------------------

// NoSpace when more is needed than is free; no figure (a file system that
// cannot say) passes.
expected<void, UpdateError> check_free_space(std::uint64_t needed, std::optional<std::uint64_t> free);

// Carries out the plan; returns the mended client files ("client/N/…").
expected<std::vector<std::string>, UpdateError> run_update(const UpdatePlan& plan, const DownloadClient& client,
                                                           InstallStore& store, ProgressSink& progress);

}  // namespace ov
