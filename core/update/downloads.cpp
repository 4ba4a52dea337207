/*
 * Keeps fetched files under root/downloads in one folder per kind, named by their sha256.
 * Planning, clearing, pruning and fetching all build names through download_path, so they agree on
 * where a file lies and can compare paths directly. The blob index is fetched and parsed by
 * load_blob_index, outside the planned jobs, which is why both cleaning functions treat it
 * separately.
 */
#include "update/downloads.h"

#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include "base/files.h"
#include "store/paths.h"
#include "update/file_helpers.h"

namespace ov {

namespace fs = std::filesystem;

fs::path download_path(const fs::path& root, std::string_view kind, std::string_view name) {
  return root / "downloads" / std::string(kind) / std::string(name);
}

std::vector<PlannedDownload> plan_download_destinations(const fs::path& root, const UpdateWork& work) {
  // Keyed by destination, which both sorts and removes duplicates: two music entries with one
  // digest make one job, while the same digest under packs and music makes two.
  std::map<fs::path, PlannedDownload> jobs;
  auto add = [&](std::string_view kind, const FileRef& f, std::optional<std::uint64_t> offset) {
    fs::path dest = download_path(root, kind, f.sha256);
    jobs.try_emplace(dest, PlannedDownload{f, offset, dest});
  };
  if (const FileRef* a = work.client.archive_ref()) add("client", *a, std::nullopt);
  for (const auto& p : work.packs.downloads) add("packs", p.file, std::nullopt);
  // Only blobs carry an offset; the other kinds pass none.
  for (const auto& b : work.packs.blobs) add("blobs", b.file_ref(), b.offset);
  for (const auto& m : work.music) add("music", m.file, std::nullopt);
  std::vector<PlannedDownload> out;
  out.reserve(jobs.size());
  for (auto& [_, j] : jobs) out.push_back(std::move(j));
  return out;
}

void clear_downloads(const fs::path& root, const UpdatePlan& plan) {
  std::optional<fs::path> kept;
  // Without a blob index kept stays empty, and every kind folder is removed whole.
  if (plan.work.blob_index) kept = download_path(root, "index", plan.work.blob_index->sha256);
  std::error_code ec;
  fs::path downloads = root / "downloads";
  fs::directory_iterator it(downloads, ec);
  if (ec) return;
  // The entries are collected before anything is deleted, because whether a running directory
  // iterator still shows removed entries is unspecified.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  for (const auto& e : entries) {
    std::error_code tec;
    // Does not follow links, so a link to a folder is itself unlinked and its target left
    // untouched.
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

void prune_downloads(const fs::path& root, const UpdatePlan& plan) {
  std::set<fs::path> keep;
  for (const auto& d : plan_download_destinations(root, plan.work)) {
    keep.insert(d.dest);
    // The working file is kept as well, so pruning does not discard a download of this plan that
    // is still under way.
    keep.insert(working_file_path(d.dest));
  }
  // plan_download_destinations does not list the blob index, so without this line it would be
  // pruned.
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
    // Unlinking fails on a folder, so subfolders stay, as do the kind folders themselves; failures
    // are ignored.
    for (const auto& f : files)
      if (!keep.contains(f)) (void)remove_file_owned(f);
  }
}

expected<void, UpdateError> fetch_if_needed(const FileRef& file, const fs::path& dest, const DownloadClient& client) {
  if (file_matches(dest, file)) return {};
  NullProgress quiet;
  // Nothing sets this flag, so the caller has no way to cancel this fetch.
  std::atomic<bool> never{false};
  if (auto r = download_file(client, file, dest, std::nullopt, quiet, never); !r)
    return unexpected(UpdateError::from(r.error()));
  return {};
}

expected<std::optional<BlobIndex>, UpdateError> load_blob_index(const RawManifest& manifest,
                                                                const DownloadClient& client, const fs::path& root) {
  const auto& assets = manifest.assets;
  // Packs without a blob index are an error, while a release with neither succeeds with an empty
  // optional, which callers must tell apart from a failure.
  if (!assets.blob_index) {
    if (!assets.packs.empty()) return unexpected(UpdateError::of(UpdateError::Kind::ReleaseIncomplete));
    return std::optional<BlobIndex>{};
  }
  const FileRef& ref = *assets.blob_index;
  fs::path dest = download_path(root, "index", ref.sha256);
  // Has to come before the read: on success dest either already matched the reference or has just
  // been downloaded.
  if (auto r = fetch_if_needed(ref, dest, client); !r) return unexpected(r.error());
  auto bytes = read_whole_file(dest);
  if (!bytes) return unexpected(UpdateError::from(store_io_error("read", dest, bytes.error())));
  auto parsed =
      parse_blob_index(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), assets.packs);
  if (!parsed) return unexpected(UpdateError::with_text(UpdateError::Kind::FileList, parsed.error()));
  return std::optional<BlobIndex>(std::move(*parsed));
}

}  // namespace ov
