/*
 * Builds the plan in two steps around work done by the caller. new_update_work copies versions and
 * settings from the manifest and the saved state; the caller fills in client, packs and music;
 * finish_update_plan then derives the totals and file lists from the finished work and takes it
 * over.
 */
#include "update/update_plan.h"

#include <map>

#include "base/saturating.h"
#include "launch/launch.h"
#include "update/downloads.h"
#include "update/file_helpers.h"

namespace ov {

namespace fs = std::filesystem;

const char* plan_kind_name(PlanKind kind) {
  switch (kind) {
    case PlanKind::FirstInstall:
      return "FirstInstall";
    case PlanKind::Update:
      return "Update";
    case PlanKind::UpToDate:
      return "UpToDate";
    case PlanKind::RepairNeeded:
      return "RepairNeeded";
  }
  // Reached only by a value outside the enumerators.
  return "Update";
}

// The pointer leads into the manifest, which must outlive it.
expected<const PlatformFiles*, UpdateError> platform_files(const RawManifest& manifest) {
  auto it = manifest.platforms.find(std::string(kOwnPlatform));
  if (it == manifest.platforms.end())
    return unexpected(UpdateError::with_text(UpdateError::Kind::NoPlatform, std::string(kOwnPlatform)));
  return &it->second;
}

UpdateWork new_update_work(const RawManifest& manifest, const StateFile& state) {
  UpdateWork w;
  w.installed_asset_version = state.asset_version;
  w.installed_build = state.current_build;
  w.target_build = manifest.build;
  w.asset_version = manifest.assets.version;
  w.sequence = manifest.sequence;
  w.endpoints_conf = endpoints_conf_text(manifest.endpoints);
  w.blob_index = manifest.assets.blob_index;
  return w;
}

UpdatePlan finish_update_plan(PlanKind kind, const fs::path& root, UpdateWork work) {
  UpdatePlan plan;
  // Distinct destinations with the size each must have. The blob index is
  // not among them: planning fetches it when it needs it, and the run never
  // does, so a plan that did not read it (up to date, a new client only)
  // would otherwise report its bytes as still to come.
  std::map<fs::path, std::uint64_t> dests;
  // Entries sharing a destination, such as two packs with one digest, count once.
  for (const auto& d : plan_download_destinations(root, work)) dests.try_emplace(d.dest, d.file.size);

  std::uint64_t fetch = 0;
  for (const auto& [dest, size] : dests) {
    if (auto have = regular_file_size(dest); have && *have == size) continue;
    std::uint64_t left = size;
    // With 40 of 100 bytes in the working file, 60 are left; one of 120 bytes counts as 0, since
    // the subtraction would wrap.
    if (auto part = regular_file_size(working_file_path(dest))) left = *part > size ? 0 : size - *part;
    fetch = sat_add(fetch, left);
  }
  plan.fetch_bytes = fetch;

  const FileRef* archive = work.client.archive_ref();
  bool nothing = !archive && !work.packs.patch && work.packs.downloads.empty() && work.music.empty();
  if (!nothing) {
    std::uint64_t need = 0;
    // From 2^62 on, four times the size would wrap, so the need saturates.
    if (archive) need = archive->size >= (std::uint64_t{1} << 62) ? kU64Max : archive->size * 4;
    need = sat_add(need, fetch);
    // Blobs count in full on top of their download: a 50-byte blob not yet fetched adds 100.
    for (const auto& b : work.packs.blobs) need = sat_add(need, b.size);
    need = sat_add(need, work.packs.copy_bytes);
    if (work.packs.patch) need = sat_add(need, sat_mul(128, work.packs.patch->files.size()));
    need = sat_add(need, 64ull << 20);
    plan.space_needed = need;
  }

  for (const auto& p : work.packs.downloads) plan.pack_files.push_back(p.file);
  plan.blob_files = work.packs.blobs;
  for (const auto& m : work.music) plan.music_files.push_back(m.file);
  if (archive) plan.archive = *archive;
  plan.compaction = work.packs.compaction;
  plan.kind = kind;
  // Moved last, because archive points into work.
  plan.work = std::move(work);
  return plan;
}

}  // namespace ov
