// The plan of one update, first install or repair: what happens to the
// client build (ClientAction), the work (UpdateWork) and the plan with its
// download, space and kind figures (UpdatePlan).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "errors/errors.h"
#include "manifest/manifest.h"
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

// The release's files for this platform, or NoPlatform.
expected<const PlatformFiles*, UpdateError> platform_files(const RawManifest& manifest);
UpdateWork new_update_work(const RawManifest& manifest, const StateFile& state);

// The plan's totals: the bytes still to fetch (what lies in the downloads
// folder counts) and the free space the run needs.
UpdatePlan finish_update_plan(PlanKind kind, const std::filesystem::path& root, UpdateWork work);

}  // namespace ov
