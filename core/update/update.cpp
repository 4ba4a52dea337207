#include "update/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <system_error>

#include "base/text.h"
#include "formats/archive.h"
#include "formats/mend.h"
#include "launch/launch.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "update/apply.h"
#include "update/music.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<std::uint64_t>(p);
}

// Size of a regular file, links not followed; none when it cannot be seen.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

UpdateError install_read_error(const fs::path& p, const std::error_code& ec) {
  return UpdateError::from(store_io_error("read", p, IoError::from(ec)));
}

}  // namespace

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
  return "Update";
}

// ---- starting a plan ------------------------------------------------------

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

expected<void, UpdateError> fetch_if_needed(const FileRef& file, const fs::path& dest, const DownloadClient& client) {
  if (file_matches(dest, file)) return {};
  NullProgress quiet;
  std::atomic<bool> never{false};
  if (auto r = download_file(client, file, dest, std::nullopt, quiet, never); !r)
    return unexpected(UpdateError::from(r.error()));
  return {};
}

expected<std::optional<BlobIndex>, UpdateError> load_blob_index(const RawManifest& manifest,
                                                                const DownloadClient& client, const fs::path& root) {
  const auto& assets = manifest.assets;
  if (!assets.blob_index) {
    if (!assets.packs.empty()) return unexpected(UpdateError::of(UpdateError::Kind::ReleaseIncomplete));
    return std::optional<BlobIndex>{};
  }
  const FileRef& ref = *assets.blob_index;
  fs::path dest = download_path(root, "index", ref.sha256);
  if (auto r = fetch_if_needed(ref, dest, client); !r) return unexpected(r.error());
  auto bytes = read_whole_file(dest);
  if (!bytes) return unexpected(UpdateError::from(store_io_error("read", dest, bytes.error())));
  auto parsed =
      parse_blob_index(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), assets.packs);
  if (!parsed) return unexpected(UpdateError::with_text(UpdateError::Kind::FileList, parsed.error()));
  return std::optional<BlobIndex>(std::move(*parsed));
}

// ---- totals -----------------------------------------------------------------

fs::path download_path(const fs::path& root, std::string_view kind, std::string_view name) {
  return root / "downloads" / std::string(kind) / std::string(name);
}

std::vector<PlannedDownload> plan_download_destinations(const fs::path& root, const UpdateWork& work) {
  std::map<fs::path, PlannedDownload> jobs;
  auto add = [&](std::string_view kind, const FileRef& f, std::optional<std::uint64_t> offset) {
    fs::path dest = download_path(root, kind, f.sha256);
    jobs.try_emplace(dest, PlannedDownload{f, offset, dest});
  };
  if (const FileRef* a = work.client.archive_ref()) add("client", *a, std::nullopt);
  for (const auto& p : work.packs.downloads) add("packs", p.file, std::nullopt);
  for (const auto& b : work.packs.blobs) add("blobs", b.file_ref(), b.offset);
  for (const auto& m : work.music) add("music", m.file, std::nullopt);
  std::vector<PlannedDownload> out;
  out.reserve(jobs.size());
  for (auto& [_, j] : jobs) out.push_back(std::move(j));
  return out;
}

UpdatePlan finish_update_plan(PlanKind kind, const fs::path& root, UpdateWork work) {
  UpdatePlan plan;
  // Distinct destinations with the size each must have. The blob index is
  // already in place after planning, so it normally adds nothing.
  std::map<fs::path, std::uint64_t> dests;
  for (const auto& d : plan_download_destinations(root, work)) dests.try_emplace(d.dest, d.file.size);
  if (work.blob_index) dests.try_emplace(download_path(root, "index", work.blob_index->sha256), work.blob_index->size);

  std::uint64_t fetch = 0;
  for (const auto& [dest, size] : dests) {
    if (auto have = regular_file_size(dest); have && *have == size) continue;
    std::uint64_t left = size;
    if (auto part = regular_file_size(working_file_path(dest))) left = *part > size ? 0 : size - *part;
    fetch = sat_add(fetch, left);
  }
  plan.fetch_bytes = fetch;

  const FileRef* archive = work.client.archive_ref();
  bool nothing = !archive && !work.packs.patch && work.packs.downloads.empty() && work.music.empty();
  if (!nothing) {
    std::uint64_t need = 0;
    if (archive) need = archive->size >= (std::uint64_t{1} << 62) ? kU64Max : archive->size * 4;
    need = sat_add(need, fetch);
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
  plan.work = std::move(work);
  return plan;
}

expected<void, UpdateError> list_files_recursive(const fs::path& folder, const std::string& prefix,
                                                 std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return unexpected(install_read_error(folder, ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (!is_valid_utf8(name)) continue;
    auto st = it->symlink_status(ec);
    if (ec) return unexpected(install_read_error(p, ec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = list_files_recursive(p, prefix + name + "/", out); !r) return r;
    } else {
      out.push_back(prefix + name);
    }
  }
  if (ec) return unexpected(install_read_error(folder, ec));
  return {};
}

// ---- download folder ------------------------------------------------------

void clear_downloads(const fs::path& root, const UpdatePlan& plan) {
  std::optional<fs::path> kept;
  if (plan.work.blob_index) kept = download_path(root, "index", plan.work.blob_index->sha256);
  std::error_code ec;
  fs::path downloads = root / "downloads";
  fs::directory_iterator it(downloads, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  for (const auto& e : entries) {
    std::error_code tec;
    auto st = e.symlink_status(tec);
    if (tec || st.type() != fs::file_type::directory) {
      (void)remove_file_owned(e.path());
      continue;
    }
    bool holds_kept = kept && kept->parent_path() == e.path();
    if (!holds_kept) {
      std::error_code rec;
      fs::remove_all(e.path(), rec);
      continue;
    }
    std::error_code lec;
    std::vector<fs::path> inner;
    for (fs::directory_iterator in(e.path(), lec); !lec && in != fs::directory_iterator(); in.increment(lec))
      inner.push_back(in->path());
    for (const auto& p : inner) {
      if (p == *kept) continue;
      if (!remove_file_owned(p)) break;
    }
  }
}

// ---- file helpers ---------------------------------------------------------

bool file_matches(const fs::path& path, const FileRef& file, const ByteProgress& progress) {
  auto size = regular_file_size(path);
  if (!size || *size != file.size) return false;
  auto digest = sha256_file(path, progress ? progress : ByteProgress([](std::uint64_t) {}));
  if (!digest) return false;
  return hex_lower(*digest) == file.sha256;
}

std::optional<std::string> endpoints_conf_matches(const fs::path& root, const std::string& text) {
  auto have = read_whole_file(endpoints_conf_path(root));
  if (have && *have == text) return std::nullopt;
  return text;
}

expected<void, IoError> remove_file_owned(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return unexpected(IoError::last());
  return {};
}

expected<void, UpdateError> remove_special_entries(const fs::path& folder, const std::string& prefix,
                                                   std::vector<std::string>& removed) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(install_read_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = lossy_utf8(p.filename().string());
    std::error_code tec;
    auto st = it->symlink_status(tec);
    if (tec) return unexpected(install_read_error(p, tec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = remove_special_entries(p, prefix + name + "/", removed); !r) return r;
    } else if (st.type() != fs::file_type::regular) {
      if (::unlink(p.c_str()) != 0 && ::rmdir(p.c_str()) != 0)
        return unexpected(UpdateError::from(store_io_error("remove", p, IoError::last())));
      removed.push_back(prefix + name);
    }
  }
  if (ec) return unexpected(install_read_error(folder, ec));
  return {};
}

// ---- the run ----------------------------------------------------------------

namespace {

// Free bytes for unprivileged users on the file system holding root; none
// when the system cannot say.
expected<std::optional<std::uint64_t>, UpdateError> free_space(const fs::path& root) {
  const std::string& s = root.native();
  if (s.find('\0') != std::string::npos)
    return unexpected(
        UpdateError::from(InstallError::io_error("check free space on", root, IoError::from_errno(EINVAL))));
  struct statvfs v {};
  if (::statvfs(s.c_str(), &v) != 0) {
    int e = errno;
    if (e == ENOSYS || e == EOPNOTSUPP) return std::optional<std::uint64_t>{};
    return unexpected(UpdateError::from(InstallError::io_error("check free space on", root, IoError::from_errno(e))));
  }
  return std::optional<std::uint64_t>(sat_mul(v.f_bavail, v.f_frsize));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes whatever lies in the downloads folder's kind folders that this
// plan does not name, so that an abandoned plan's files do not pile up.
void prune_downloads(const fs::path& root, const UpdatePlan& plan) {
  std::set<fs::path> keep;
  for (const auto& d : plan_download_destinations(root, plan.work)) {
    keep.insert(d.dest);
    keep.insert(working_file_path(d.dest));
  }
  if (plan.work.blob_index) keep.insert(download_path(root, "index", plan.work.blob_index->sha256));
  std::error_code ec;
  std::vector<fs::path> kinds;
  for (fs::directory_iterator it(root / "downloads", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    kinds.push_back(it->path());
  for (const auto& k : kinds) {
    std::error_code kec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(k, kec); !kec && it != fs::directory_iterator(); it.increment(kec))
      files.push_back(it->path());
    for (const auto& f : files)
      if (!keep.contains(f)) (void)remove_file_owned(f);
  }
}

expected<void, UpdateError> step(InstallStore& store, std::string_view name) {
  if (auto r = report_step(store, name); !r) return unexpected(UpdateError::from(r.error()));
  return {};
}

// Every pack a downloaded hosted index names must come with the release or
// already lie in "packs" at its size; otherwise the release is inconsistent.
expected<void, UpdateError> check_hosted_indexes(const fs::path& root, const UpdatePlan& plan) {
  const auto& downloads = plan.work.packs.downloads;
  for (const auto& d : downloads) {
    if (ends_with(d.name, ".pack")) continue;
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

  auto free = free_space(root);
  if (!free) return unexpected(free.error());
  if (auto r = check_free_space(plan.space_needed, *free); !r) return unexpected(r.error());

  std::vector<DownloadJob> jobs;
  for (auto& d : plan_download_destinations(root, work)) {
    if (file_matches(d.dest, d.file)) continue;
    if (::unlink(d.dest.c_str()) != 0 && errno != ENOENT)
      return unexpected(UpdateError::from(InstallError::io_error("remove", d.dest, IoError::last())));
    jobs.push_back(DownloadJob{std::move(d.file), d.offset, std::move(d.dest)});
  }
  if (!jobs.empty())
    if (auto r = run_download_batch(client, jobs, progress); !r) return unexpected(UpdateError::from(r.error()));
  if (auto r = step(store, "update.downloaded"); !r) return unexpected(r.error());

  if (work.packs.whole_release)
    if (auto r = check_hosted_indexes(root, plan); !r) return unexpected(r.error());

  if (plan_touches_music(plan)) {
    struct stat st {};
    fs::path music = root / "music";
    if (::lstat(music.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      if (auto r = sweep_music(root, work.music); !r) return unexpected(r.error());
  }

  std::optional<StagedBuild> staged_build;
  if (work.client.kind == ClientAction::Kind::NewBuild) {
    if (auto r = check_root(store); !r) return unexpected(UpdateError::from(r.error()));
    if (store.state().current_build == work.target_build)
      return unexpected(UpdateError::from(InstallError::build_in_use(work.target_build)));
    fs::path dir = root / "staging" / std::to_string(work.target_build);
    if (auto r = create_empty_folder(dir); !r) return unexpected(UpdateError::from(r.error()));
    // Owning the folder from here removes it again on any failure.
    StagedBuild pending(dir, work.target_build);
    if (auto r = unpack_new_build(root, work.client.archive, work.target_build); !r) return unexpected(r.error());
    staged_build.emplace(std::move(pending));
  }
  if (auto r = step(store, "update.client_staged"); !r) return unexpected(r.error());

  std::optional<std::string> conf = endpoints_conf_matches(root, work.endpoints_conf);
  std::vector<std::string> mended;
  std::optional<StagedFiles> staged;
  if (!work.packs.downloads.empty() || work.packs.patch || !work.packs.removals.empty() || !work.music.empty() ||
      work.client.mends() || conf) {
    auto s = prepare_staging(store);
    if (!s) return unexpected(UpdateError::from(s.error()));
    staged.emplace(std::move(*s));
    if (conf)
      if (auto r = write_game_file(*staged, "config/endpoints.conf", *conf); !r)
        return unexpected(UpdateError::from(r.error()));
    if (auto r = apply_assets(root, plan, *staged); !r) return unexpected(r.error());
    if (work.client.mends()) {
      MendRequest req;
      req.archive = work.client.archive;
      if (work.client.kind == ClientAction::Kind::MendFiles) req.paths = work.client.files;
      req.build = store.state().current_build.value_or(0);
      if (auto r = stage_client_archive(root, req, *staged, mended); !r) return unexpected(r.error());
    }
    for (const auto& rel : work.packs.removals)
      if (auto r = stage_removal(*staged, rel); !r) return unexpected(UpdateError::from(r.error()));
  }
  if (auto r = step(store, "update.assets_staged"); !r) return unexpected(r.error());

  if (game_is_running(root)) return unexpected(game_running);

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
  if (!committed) {
    // Before the switch the old install stands and the failure is the
    // update's; after it the new install stands and only finishing failed.
    if (!switched) return unexpected(UpdateError::from(committed.error()));
    if (auto again = finish_commit(store); !again) return unexpected(UpdateError::could_not_finish(again.error()));
  }

  if (auto r = step(store, "update.committed"); !r) return unexpected(r.error());
  clear_downloads(root, plan);
  return mended;
}

}  // namespace ov
