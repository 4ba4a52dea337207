#include "update/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "base/text.h"
#include "base/try.h"
#include "formats/archive.h"
#include "formats/mend.h"
#include "launch/launch.h"
#include "net/batch.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "update/apply.h"
#include "update/downloads.h"
#include "update/file_helpers.h"
#include "update/linked_space.h"
#include "update/music.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

expected<void, UpdateError> step(InstallStore& store, std::string_view name) {
  if (auto r = report_step(store, name); !r) return unexpected(UpdateError::from(r.error()));
  return {};
}

// Every pack a downloaded hosted index names must come with the release or
// already lie in "packs" at its size; otherwise the release is inconsistent.
expected<void, UpdateError> check_hosted_indexes(const fs::path& root, const UpdatePlan& plan) {
  const auto& downloads = plan.work.packs.downloads;
  for (const auto& d : downloads) {
    if (d.name.ends_with(".pack")) continue;
    fs::path p = download_path(root, "packs", d.file.sha256);
    auto bytes = read_whole_file(p);
    if (!bytes) return unexpected(UpdateError::from(store_io_error("read", p, bytes.error())));
    auto index = parse_index(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!index) return unexpected(UpdateError::from(index.error()));
    for (const auto& pack : index->packs) {
      std::string hex = hex_lower(pack.sha256);
      bool ok = false;
      for (const auto& e : downloads)
        if (e.name == pack.name && e.file.sha256 == hex && e.file.size == pack.size) {
          ok = true;
          break;
        }
      if (!ok) {
        struct stat st {};
        fs::path local = root / "packs" / pack.name;
        ok = ::lstat(local.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == pack.size;
      }
      if (!ok)
        return unexpected(UpdateError::with_text(
            UpdateError::Kind::ServerFilesDisagree,
            fmt::format("the hosted index names {} and the release has no such pack", pack.name)));
    }
  }
  return {};
}

bool plan_touches_music(const UpdatePlan& plan) {
  if (!plan.work.music.empty()) return true;
  for (const auto& r : plan.work.packs.removals)
    if (r.starts_with("music/")) return true;
  return false;
}

expected<void, UpdateError> check_space(const fs::path& root, const UpdatePlan& plan) {
  const std::optional<DiskRoom> room = OV_TRY(disk_room(root));
  OV_TRY(check_free_space(plan.space_needed, room ? std::optional(room->free) : std::nullopt));
  return check_linked_space(root, plan);
}

// A new build reaches a "client" on another disk as a copy that is renamed
// into place. Where that disk's driver empties a folder it renames, the
// build would arrive empty and its clusters be lost at every try, so the run
// stops before anything is fetched or copied.
expected<void, UpdateError> check_client_disk(const fs::path& root, const UpdateWork& work) {
  if (work.client.kind != ClientAction::Kind::NewBuild || !on_other_disk(root, "client")) return {};
  OV_TRY_AS(check_renames_keep_content(root / "client"), UpdateError::from);
  return {};
}

// Fetches every planned file that is not already in place at its destination.
expected<void, UpdateError> download_missing(const fs::path& root, const UpdateWork& work, const DownloadClient& client,
                                             ProgressSink& progress) {
  std::vector<DownloadJob> jobs;
  for (auto& d : plan_download_destinations(root, work)) {
    if (file_matches(d.dest, d.file)) continue;
    if (::unlink(d.dest.c_str()) != 0 && errno != ENOENT)
      return unexpected(UpdateError::from(InstallError::io_error("remove", d.dest, IoError::last())));
    jobs.push_back(DownloadJob{std::move(d.file), d.offset, std::move(d.dest)});
  }
  if (!jobs.empty()) OV_TRY_AS(run_download_batch(client, jobs, progress), UpdateError::from);
  return {};
}

expected<void, UpdateError> sweep_music_if_touched(const fs::path& root, const UpdatePlan& plan) {
  if (!plan_touches_music(plan)) return {};
  struct stat st {};
  const fs::path music = root / "music";
  if (::stat(music.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // a link to a folder counts
  OV_TRY(sweep_music(root, plan.work.music));
  return {};
}

// The new build unpacked into staging, or none when the plan keeps the build.
expected<std::optional<StagedBuild>, UpdateError> stage_new_build(InstallStore& store, const UpdateWork& work) {
  if (work.client.kind != ClientAction::Kind::NewBuild) return std::optional<StagedBuild>{};
  const fs::path root = store.root();
  OV_TRY_AS(check_root(store), UpdateError::from);
  if (store.state().current_build == work.target_build)
    return unexpected(UpdateError::from(InstallError::build_in_use(work.target_build)));
  fs::path dir = root / "staging" / std::to_string(work.target_build);
  OV_TRY_AS(create_empty_folder(dir), UpdateError::from);
  // Owning the folder from here removes it again on any failure.
  StagedBuild pending(dir, work.target_build);
  OV_TRY(unpack_new_build(root, work.client.archive, work.target_build));
  return std::optional<StagedBuild>(std::move(pending));
}

// The content, music, endpoints file, mended client files and removals in the
// staged files, or none when the plan changes none of them. `mended` gets the
// mended client files.
expected<std::optional<StagedFiles>, UpdateError> stage_assets(InstallStore& store, const UpdatePlan& plan,
                                                               std::vector<std::string>& mended) {
  const fs::path root = store.root();
  const UpdateWork& work = plan.work;
  std::optional<std::string> conf = endpoints_conf_matches(root, work.endpoints_conf);
  if (work.packs.downloads.empty() && !work.packs.patch && work.packs.removals.empty() && work.music.empty() &&
      !work.client.mends() && !conf)
    return std::optional<StagedFiles>{};
  StagedFiles staged = OV_TRY_AS(prepare_staging(store), UpdateError::from);
  if (conf) OV_TRY_AS(write_game_file(staged, "config/endpoints.conf", *conf), UpdateError::from);
  OV_TRY(apply_assets(root, plan, staged));
  if (work.client.mends()) {
    MendRequest req;
    req.archive = work.client.archive;
    if (work.client.kind == ClientAction::Kind::MendFiles) req.paths = work.client.files;
    req.build = store.state().current_build.value_or(0);
    OV_TRY(stage_client_archive(root, req, staged, mended));
  }
  for (const auto& rel : work.packs.removals) OV_TRY_AS(stage_removal(staged, rel), UpdateError::from);
  return std::optional<StagedFiles>(std::move(staged));
}

expected<void, UpdateError> commit_plan(InstallStore& store, const UpdateWork& work,
                                        std::optional<StagedBuild> staged_build, std::optional<StagedFiles> staged) {
  const std::uint64_t asset_version = work.asset_version;
  const std::uint64_t sequence = work.sequence;
  bool switched = false;
  auto committed = commit(
      store, std::move(staged_build), std::move(staged),
      [&](StateFields& f) {
        f.asset_version = asset_version;
        f.last_sequence = std::max(f.last_sequence, sequence);
      },
      &switched);
  if (committed) return {};
  // Before the switch the old install stands and the failure is the
  // update's; after it the new install stands and only finishing failed.
  if (!switched) return unexpected(UpdateError::from(committed.error()));
  if (auto again = finish_commit(store); !again) return unexpected(UpdateError::could_not_finish(again.error()));
  return {};
}

}  // namespace

expected<void, UpdateError> check_free_space(std::uint64_t needed, std::optional<std::uint64_t> free) {
  if (free && needed > *free) return unexpected(UpdateError::no_space(needed, *free));
  return {};
}

expected<std::vector<std::string>, UpdateError> run_update(const UpdatePlan& plan, const DownloadClient& client,
                                                           InstallStore& store, ProgressSink& progress) {
  const fs::path root = store.root();
  const UpdateWork& work = plan.work;
  const auto game_running = UpdateError::of(UpdateError::Kind::GameRunning);

  if (game_is_running(root)) return unexpected(game_running);
  prune_downloads(root, plan);
  OV_TRY(check_space(root, plan));
  OV_TRY(check_client_disk(root, work));

  OV_TRY(download_missing(root, work, client, progress));
  OV_TRY(step(store, "update.downloaded"));

  if (work.packs.whole_release) OV_TRY(check_hosted_indexes(root, plan));
  OV_TRY(sweep_music_if_touched(root, plan));

  std::optional<StagedBuild> staged_build = OV_TRY(stage_new_build(store, work));
  OV_TRY(step(store, "update.client_staged"));

  std::vector<std::string> mended;
  std::optional<StagedFiles> staged = OV_TRY(stage_assets(store, plan, mended));
  OV_TRY(step(store, "update.assets_staged"));

  if (game_is_running(root)) return unexpected(game_running);
  OV_TRY(check_staged_space(root, staged_build ? &*staged_build : nullptr, staged ? &*staged : nullptr));
  OV_TRY(commit_plan(store, work, std::move(staged_build), std::move(staged)));

  OV_TRY(step(store, "update.committed"));
  clear_downloads(root, plan);
  return mended;
}

}  // namespace ov
