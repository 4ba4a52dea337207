#include "update/planner.h"

#include <fmt/format.h>

#include <limits>

#include "base/try.h"
#include "store/file_ops.h"
#include "update/downloads.h"
#include "update/file_helpers.h"

namespace ov {

FileSource FileSource::installed(const IndexEntry& e) {
  FileSource s;
  s.kind = Kind::Installed;
  s.pack = e.pack;
  s.offset = e.offset;
  s.raw_sha256 = e.sha256;
  s.stored_size = e.stored_size;
  s.raw_size = e.raw_size;
  s.codec = static_cast<std::uint8_t>(e.codec);
  return s;
}

namespace fs = std::filesystem;

namespace {

using u128 = unsigned __int128;

// 10·x > 7·y, exactly.
bool heavy(u128 x, u128 y) { return x * 10 > y * 7; }

bool is_pack_file_name(std::string_view n) { return n.ends_with(".pack"); }

UpdateError disagree(std::string text) {
  return UpdateError::with_text(UpdateError::Kind::ServerFilesDisagree, std::move(text));
}

fs::path packs_dir(const PlanContext& ctx) { return ctx.store.root() / "packs"; }

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads one hosted index, from "packs" when the local copy is the release's,
// else from its download, and checks its pack rows against the manifest.
expected<PackIndex, UpdateError> read_hosted_index(const PlanContext& ctx, const HostedIndex& hosted) {
  fs::path path = packs_dir(ctx) / hosted.name;
  if (!file_matches(path, hosted.file)) {
    path = download_path(ctx.store.root(), "packs", hosted.file.sha256);
    if (auto r = fetch_if_needed(hosted.file, path, ctx.downloader); !r) return unexpected(r.error());
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected(UpdateError::from(store_io_error("read", path, bytes.error())));
  auto index = parse_index(as_bytes(*bytes));
  if (!index) return unexpected(UpdateError::from(index.error()));
  for (const auto& row : index->packs) {
    bool found = false;
    for (const auto& p : ctx.manifest.assets.packs)
      if (p.name == row.name && p.file.size == row.size && p.file.sha256 == hex_lower(row.sha256)) {
        found = true;
        break;
      }
    if (!found) return unexpected(disagree(fmt::format("the index and the manifest differ on {}", row.name)));
  }
  return std::move(*index);
}

std::string loose_blob_url(const Sha256Digest& raw) {
  std::string hex = hex_lower(raw);
  return fmt::format("{}/{}/{}", "blobs", hex.substr(0, 2), hex);
}

using InstalledByDigest = std::unordered_map<Sha256Digest, const IndexEntry*, DigestHash>;
using WholePackBlobs = std::unordered_map<Sha256Digest, WholePackBlob, DigestHash>;
using SingleBlobs = std::unordered_map<Sha256Digest, std::uint64_t, DigestHash>;

// What is installed, by raw digest; a later path wins.
InstalledByDigest installed_by_digest(const PlanContext& ctx) {
  InstalledByDigest installed;
  for (const auto& [path, entry] : ctx.working_paths) installed[entry.sha256] = &entry;
  return installed;
}

// An empty content, or one an installed index already points at (its stored
// bytes are copied into the new patch, counted in copy_bytes); none otherwise.
std::optional<FileSource> source_in_place(const BlobEntry& e, const InstalledByDigest& installed,
                                          std::uint64_t& copy_bytes) {
  if (e.stored_size == 0) return FileSource::empty(e.raw_sha256);
  auto i = installed.find(e.raw_sha256);
  if (i == installed.end()) return std::nullopt;
  copy_bytes += i->second->stored_size;
  return FileSource::installed(*i->second);
}

// The stored bytes of one blob-index entry, fetched by themselves from url.
BlobDownload blob_download(const BlobEntry& e, std::string url, std::optional<std::uint64_t> offset) {
  BlobDownload d;
  d.offset = offset;
  d.url = std::move(url);
  d.path = e.path;
  d.sha256 = hex_lower(e.stored_sha256);
  d.size = e.stored_size;
  d.raw_sha256 = e.raw_sha256;
  d.raw_size = e.raw_size;
  d.codec = static_cast<std::uint8_t>(e.codec);
  return d;
}

// The number of a new patch above `top`, the highest one in use.
expected<std::uint32_t, UpdateError> patch_number_after(std::optional<std::uint32_t> top) {
  if (top && *top == std::numeric_limits<std::uint32_t>::max())
    return unexpected(UpdateError::of(UpdateError::Kind::PatchNumbersUsedUp));
  return top ? *top + 1 : 1;
}

}  // namespace

expected<PackPlan, UpdateError> plan_pack_files(const PlanContext& ctx, const std::set<std::string>& skip) {
  PackPlan plan;
  plan.whole_release = true;
  const fs::path dir = packs_dir(ctx);
  std::set<std::string> expected_names;
  auto consider = [&](const std::string& name, const FileRef& file) {
    expected_names.insert(name);
    if (skip.contains(name)) return;
    if (file_matches(dir / name, file)) return;
    plan.downloads.push_back(PackDownload{file, name});
  };
  for (const auto& p : ctx.manifest.assets.packs) consider(p.name, p.file);
  if (ctx.blob_index)
    for (const auto& h : ctx.blob_index->indexes) consider(h.name, h.file);

  auto listed = list_folder(dir);
  if (!listed) return unexpected(UpdateError::from(listed.error()));
  for (const auto& name : *listed) {
    if (expected_names.contains(name)) continue;
    if (name == "index.bin" || is_patch_index_name(name) || is_pack_file_name(name))
      plan.removals.push_back("packs/" + name);
  }
  return plan;
}

FileSources plan_file_sources(const PlanContext& ctx,
                              const std::unordered_map<Sha256Digest, const IndexEntry*, DigestHash>& installed,
                              const std::unordered_map<Sha256Digest, WholePackBlob, DigestHash>& in_whole_packs,
                              const std::unordered_map<Sha256Digest, std::uint64_t, DigestHash>& single_blobs,
                              const std::set<std::string>& release_paths, SourceMode mode) {
  FileSources out;
  const CombinedIndex* combined = ctx.installed.combined ? &*ctx.installed.combined : nullptr;
  static const std::map<std::string, IndexEntry> kNone;
  const auto& base_entries = combined ? combined->base_entries : kNone;
  for (const auto& e : ctx.blob_index->entries) {
    if (auto w = ctx.working_paths.find(e.path); w != ctx.working_paths.end() && w->second.sha256 == e.raw_sha256) {
      if (mode == SourceMode::Normal) continue;
      if (auto b = base_entries.find(e.path); b != base_entries.end() && b->second == w->second) continue;
    }
    FileSource src;
    if (auto in_place = source_in_place(e, installed, out.copy_bytes)) {
      src = std::move(*in_place);
    } else if (auto h = in_whole_packs.find(e.raw_sha256); h != in_whole_packs.end()) {
      src.kind = FileSource::Kind::WholePack;
      src.pack = h->second.pack;
      src.offset = h->second.offset;
      src.raw_sha256 = e.raw_sha256;
      src.stored_size = h->second.stored_size;
      src.raw_size = h->second.raw_size;
      src.codec = h->second.codec;
    } else if (auto s = single_blobs.find(e.raw_sha256); s != single_blobs.end()) {
      src = FileSource::from_blob(s->second);
    } else {
      continue;  // cannot happen: the planner fetches every needed digest
    }
    out.files.insert_or_assign(e.path, std::move(src));
  }
  if (combined) {
    const auto& walk = mode == SourceMode::Normal ? combined->entries : combined->base_entries;
    for (const auto& [path, _] : walk)
      if (!release_paths.contains(path)) out.files.try_emplace(path, FileSource::removed());
  }
  return out;
}

namespace {

// A whole-release plan installs the release's packs and hosted indexes, which
// cannot hold blobs that lie in no release pack. Those come in a patch on
// top, numbered above every installed and hosted index, so that switching to
// the whole release never drops a file of the release.
expected<PackPlan, UpdateError> with_loose_blobs(const PlanContext& ctx, expected<PackPlan, UpdateError> plan) {
  if (!plan || !ctx.blob_index) return plan;
  std::optional<std::uint32_t> top = ctx.installed.last_patch;
  for (const auto& h : ctx.blob_index->indexes)
    if (auto n = parse_patch_index_name(h.name); n && (!top || *n > *top)) top = n;
  const InstalledByDigest installed = installed_by_digest(ctx);
  SingleBlobs singles;
  PatchPlan patch;
  for (const auto& e : ctx.blob_index->entries) {
    if (e.pack) continue;
    FileSource src;
    if (auto in_place = source_in_place(e, installed, plan->copy_bytes)) {
      src = std::move(*in_place);
    } else {
      auto [it, fresh] = singles.try_emplace(e.raw_sha256, plan->blobs.size());
      if (fresh) plan->blobs.push_back(blob_download(e, loose_blob_url(e.raw_sha256), std::nullopt));
      src = FileSource::from_blob(it->second);
    }
    patch.files.emplace(e.path, std::move(src));
  }
  if (patch.files.empty()) return plan;
  patch.number = OV_TRY(patch_number_after(top));
  plan->patch = std::move(patch);
  return plan;
}

// Each missing content once, in blob-index order.
std::vector<const BlobEntry*> needed_blobs(const BlobIndex& bi, const InstalledByDigest& installed) {
  std::vector<const BlobEntry*> needed;
  std::unordered_map<Sha256Digest, bool, DigestHash> seen;
  for (const auto& e : bi.entries) {
    if (e.stored_size == 0 || installed.contains(e.raw_sha256)) continue;
    if (seen.emplace(e.raw_sha256, true).second) needed.push_back(&e);
  }
  return needed;
}

// The quick estimate, from the blob index alone: whether any release pack
// may be needed heavily enough to be downloaded whole.
bool maybe_heavy(const PlanContext& ctx, const CombinedIndex& combined, const std::vector<const BlobEntry*>& needed) {
  std::map<std::string, u128> need;
  u128 loose = 0;
  for (const BlobEntry* e : needed) {
    if (e->pack)
      need[e->pack->pack] += e->stored_size;
    else
      loose += e->stored_size;
  }
  for (const auto& p : ctx.manifest.assets.packs) {
    u128 b = need[p.name] + loose;
    if (!ctx.repair) {
      // Loose blobs do not count against a pack already installed intact:
      // that pack would not be downloaded again.
      for (const auto& [_, rec] : combined.packs)
        if (rec.size == p.file.size && hex_lower(rec.sha256) == p.file.sha256) {
          b = need[p.name];
          break;
        }
    }
    if (heavy(b, p.file.size)) return true;
  }
  return false;
}

// The exact weights, from the hosted indexes (whose paths are applied to
// release_paths): the release packs needed heavily enough to be downloaded
// whole, ordered by name.
expected<std::set<std::string>, UpdateError> heavy_release_packs(const PlanContext& ctx,
                                                                 const std::vector<const BlobEntry*>& needed,
                                                                 std::map<std::string, IndexEntry>& release_paths) {
  for (const auto& h : ctx.blob_index->indexes) {
    const PackIndex index = OV_TRY(read_hosted_index(ctx, h));
    apply_index_changes(index, release_paths);
  }
  std::map<std::string, u128> exact;
  for (const BlobEntry* e : needed) {
    // A blob that lies in no release pack cannot be in the hosted indexes,
    // which describe packs; it weighs on no pack here.
    if (!e->pack) continue;
    auto it = release_paths.find(e->path);
    if (it == release_paths.end()) return unexpected(disagree(fmt::format("{} is not in the hosted index", e->path)));
    if (it->second.sha256 != e->raw_sha256) return unexpected(disagree(fmt::format("two contents for {}", e->path)));
    exact[it->second.pack] += it->second.stored_size;
  }
  std::set<std::string> heavy_packs;
  for (const auto& p : ctx.manifest.assets.packs)
    if (heavy(exact[p.name], p.file.size)) heavy_packs.insert(p.name);
  return heavy_packs;
}

// The release packs other than the heavy ones, when every one of them is
// already in place intact; none otherwise.
std::optional<std::set<std::string>> rest_of_release_intact(const PlanContext& ctx,
                                                            const std::set<std::string>& heavy_packs) {
  std::set<std::string> intact;
  for (const auto& p : ctx.manifest.assets.packs) {
    if (heavy_packs.contains(p.name)) continue;
    if (!file_matches(packs_dir(ctx) / p.name, p.file)) return std::nullopt;
    intact.insert(p.name);
  }
  return intact;
}

// The heavy release packs, downloaded whole under local names of patch n.
struct WholePacks {
  std::vector<PatchPack> patch_packs;
  std::map<std::string, std::string> local_name;  // release pack -> local name
};

WholePacks download_whole_packs(const PlanContext& ctx, const std::set<std::string>& heavy_packs, std::uint32_t n,
                                PackPlan& plan) {
  WholePacks out;
  std::uint32_t k = 0;
  for (const auto& name : heavy_packs) {
    const PackRef* ref = nullptr;
    for (const auto& p : ctx.manifest.assets.packs)
      if (p.name == name) ref = &p;
    std::string local = fmt::format("patch-{}-w{}.pack", n, k++);
    plan.downloads.push_back(PackDownload{ref->file, local});
    out.patch_packs.push_back(
        PatchPack{local, ref->file.size, parse_sha256_hex(ref->file.sha256).value_or(Sha256Digest{})});
    out.local_name.emplace(name, std::move(local));
  }
  return out;
}

// Where each content of the whole-downloaded packs lies in them.
WholePackBlobs blobs_in_whole_packs(const std::map<std::string, IndexEntry>& release_paths,
                                    const std::map<std::string, std::string>& local_name) {
  WholePackBlobs in_whole;
  if (local_name.empty()) return in_whole;
  for (const auto& [path, e] : release_paths) {
    auto ln = local_name.find(e.pack);
    if (ln == local_name.end()) continue;
    in_whole.try_emplace(
        e.sha256, WholePackBlob{ln->second, e.offset, e.stored_size, e.raw_size, static_cast<std::uint8_t>(e.codec)});
  }
  return in_whole;
}

// Every needed content the whole packs do not bring, fetched by itself.
SingleBlobs download_single_blobs(const PlanContext& ctx, const std::vector<const BlobEntry*>& needed,
                                  const WholePackBlobs& in_whole, PackPlan& plan) {
  SingleBlobs singles;
  for (const BlobEntry* e : needed) {
    if (in_whole.contains(e->raw_sha256)) continue;
    std::string url;
    std::optional<std::uint64_t> offset;
    if (e->pack) {
      for (const auto& p : ctx.manifest.assets.packs)
        if (p.name == e->pack->pack) url = p.file.url;
      offset = e->pack->offset;
    } else {
      url = loose_blob_url(e->raw_sha256);
    }
    singles.emplace(e->raw_sha256, plan.blobs.size());
    plan.blobs.push_back(blob_download(*e, std::move(url), offset));
  }
  return singles;
}

// Compaction pays when the patches hold a fair share of the installed bytes
// and most of what they hold is still live.
bool worth_compacting(const PlanContext& ctx, const CombinedIndex& combined) {
  u128 t = 0, s = 0, h = 0;
  for (const auto& [name, rec] : combined.packs) (combined.base_packs.contains(name) ? s : t) += rec.size;
  std::set<std::pair<std::string, std::uint64_t>> counted;
  for (const auto& e : ctx.blob_index->entries) {
    auto w = ctx.working_paths.find(e.path);
    if (w == ctx.working_paths.end() || w->second.sha256 != e.raw_sha256) continue;
    if (combined.base_packs.contains(w->second.pack)) continue;
    if (counted.emplace(w->second.pack, w->second.offset).second) h += w->second.stored_size;
  }
  u128 live = h > t ? 0 : t - h;
  return s < 4 * t && t < 4 * live;
}

// The index and pack files the plan leaves behind: the patch indexes a
// compaction replaces, the unusable indexes, and (in a repair or compaction)
// every pack no kept index names.
expected<void, UpdateError> plan_removals(const PlanContext& ctx, const CombinedIndex& combined, bool drop_patches,
                                          PackPlan& plan) {
  std::set<std::string> keep(combined.base_packs.begin(), combined.base_packs.end());
  if (!drop_patches)
    for (const auto& [name, _] : combined.packs) keep.insert(name);
  if (drop_patches)
    for (std::uint32_t k : combined.patches) plan.removals.push_back(fmt::format("packs/patch-{}.idx", k));
  for (const auto& name : ctx.installed.unusable) plan.removals.push_back("packs/" + name);
  if (ctx.repair || plan.compaction) {
    const auto listed = OV_TRY_AS(list_folder(packs_dir(ctx)), UpdateError::from);
    for (const auto& name : listed)
      if (is_pack_file_name(name) && !keep.contains(name)) plan.removals.push_back("packs/" + name);
  }
  return {};
}

}  // namespace

expected<PackPlan, UpdateError> plan_packs(const PlanContext& ctx) {
  if (!ctx.blob_index || !ctx.installed.combined) return with_loose_blobs(ctx, plan_pack_files(ctx, {}));
  const BlobIndex& bi = *ctx.blob_index;
  const CombinedIndex& combined = *ctx.installed.combined;

  const InstalledByDigest installed = installed_by_digest(ctx);
  const std::vector<const BlobEntry*> needed = needed_blobs(bi, installed);

  std::map<std::string, IndexEntry> release_paths_map;
  std::set<std::string> heavy_packs;
  if (maybe_heavy(ctx, combined, needed)) heavy_packs = OV_TRY(heavy_release_packs(ctx, needed, release_paths_map));

  // Whole-release mode when the rest of the release is already in place.
  if (!heavy_packs.empty())
    if (auto intact = rest_of_release_intact(ctx, heavy_packs))
      return with_loose_blobs(ctx, plan_pack_files(ctx, *intact));

  PackPlan plan;
  const std::uint32_t n = OV_TRY(patch_number_after(ctx.installed.last_patch));
  WholePacks whole = download_whole_packs(ctx, heavy_packs, n, plan);
  const WholePackBlobs in_whole = blobs_in_whole_packs(release_paths_map, whole.local_name);
  const SingleBlobs singles = download_single_blobs(ctx, needed, in_whole, plan);

  std::set<std::string> release_paths;
  for (const auto& e : bi.entries) release_paths.insert(e.path);
  FileSources sources = plan_file_sources(ctx, installed, in_whole, singles, release_paths, SourceMode::Normal);

  bool drop_patches = false;
  if (!sources.files.empty()) {
    if (worth_compacting(ctx, combined)) {
      plan.compaction = true;
      drop_patches = true;
      sources = plan_file_sources(ctx, installed, in_whole, singles, release_paths, SourceMode::Compaction);
    }
    if (!sources.files.empty()) plan.patch = PatchPlan{std::move(whole.patch_packs), std::move(sources.files), n};
    plan.copy_bytes = sources.copy_bytes;
  }

  OV_TRY(plan_removals(ctx, combined, drop_patches, plan));
  plan.whole_release = false;
  return plan;
}

}  // namespace ov
