/*
 * Repairs an install by checking it against a freshly fetched manifest. run_repair opens the
 * install, fetches the manifest, builds a client and hands them to repair_install, which checks,
 * plans, downloads and commits. The hash results narrow the installed path map to good entries,
 * and plan_packs works from that map. Findings gather in one RepairReport, while a RepairProgress
 * moves the bar as bytes are hashed. Order matters: finish_commit runs before the indexes are
 * read, and all planning is done before run_update starts.
 */
#include "engine/repair_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/saturating.h"
#include "engine/check_update.h"
#include "engine/engine.h"
#include "formats/client_list.h"
#include "formats/installed_indexes.h"
#include "formats/pack_file.h"
#include "launch/launch.h"
#include "launch/selfupdate.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "update/downloads.h"
#include "update/music.h"
#include "update/planner.h"
#include "update/repair.h"
#include "update/update.h"

namespace ov {

namespace {

using Result = ov::expected<void, UpdateError>;
using EntryMap = std::map<std::string, IndexEntry>;

// A launcher file that failed its trials may be offered again after a repair.
void clear_launcher_failure_marks(const Engine& e) {
  if (!e.self || !e.self->is_appimage()) return;
  selfupdate::State state = read_update_state(e.self->path);
  state.failed.reset();
  state.attempts.reset();
  if (auto written = write_update_state(state, e.self->path); !written)
    log_warn("self-update state not cleared: {}", folder_not_writable_error(e.self->path, written.error()).text());
}

void publish_repair_start(Engine& e) {
  Progress p;
  p.kind = kRepairProgress;
  publish_state(e.publisher(), EngineState::with_progress(p));
}

// The bytes the checks will hash: music, installed packs, the build's files.
std::uint64_t bytes_to_check(const RawManifest& m, const InstalledIndex& installed, const InstallStore& store) {
  // The sums saturate, so huge sizes cannot wrap the total round to a small number. A client list
  // that cannot be read adds nothing; the total feeds the progress and decides nothing else here.
  std::uint64_t total = 0;
  for (const MusicRef& music : m.assets.music) total = sat_add(total, music.file.size);
  if (installed.combined)
    for (const auto& [_, pack] : installed.combined->packs) total = sat_add(total, pack.size);
  if (const auto& build = store.state().current_build) {
    if (auto list = read_client_list(build_dir(store.root(), *build)))
      for (const auto& [_, file] : list->files) total = sat_add(total, file.size);
  }
  return total;
}

// RepairProgress is not thread-safe; the pack hashers share it through this.
class SharedProgress {
 public:
  explicit SharedProgress(RepairProgress& progress) : progress_(progress) {}
  void add(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    progress_callback(progress_, bytes);
  }

 private:
  std::mutex mutex_;
  RepairProgress& progress_;
};

bool pack_matches(const Path& file, const PackRecord& record, SharedProgress& progress) {
  // A pack that cannot be hashed gives no digest and so counts as damaged.
  auto digest = sha256_file(file, [&progress](std::uint64_t n) { progress.add(n); });
  return digest && *digest == record.sha256;
}

// Every installed pack hashed once, on up to four threads: a healthy install
// costs one pass over its packs at the speed of the disk.
std::set<std::string> find_bad_packs(const CombinedIndex& combined, RepairProgress& progress) {
  std::vector<const PackRecord*> packs;
  for (const auto& [_, record] : combined.packs) packs.push_back(&record);
  // char, not bool: std::vector<bool> packs its flags into shared words, so threads writing
  // neighbouring ones would race. Here each index is a memory location of its own.
  std::vector<char> bad(packs.size(), 0);
  SharedProgress shared(progress);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands out each index once, so no two threads hash the same pack, and a
    // thread that drew a small pack goes straight on to the next.
    for (std::size_t i = next++; i < packs.size(); i = next++)
      bad[i] = !pack_matches(combined.folder / packs[i]->name, *packs[i], shared);
  };
  // hardware_concurrency may return 0 when it cannot tell; the 1 keeps cores - 1 below from
  // wrapping.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // The calling thread works too, so this is one less than the threads wanted. With 8 cores and 2
  // packs it is min(3, 7, 1) = 1, with 8 cores and 10 packs 3, and with no packs 0.
  const std::size_t helpers = std::min<std::size_t>({3, cores - 1, packs.size() > 0 ? packs.size() - 1 : 0});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread does the rest
    }
  }
  work();
  // The joins come before bad is read, and before the locals that the workers hold by reference go
  // away.
  for (auto& t : threads) t.join();
  std::set<std::string> out;
  for (std::size_t i = 0; i < packs.size(); ++i)
    if (bad[i]) out.insert(packs[i]->name);
  return out;
}

bool blob_verifies(const Path& packs_folder, const IndexEntry& entry) {
  auto stored = read_blob(packs_folder, entry);
  return stored && verify_blob(*stored, entry.codec, entry.raw_size, entry.sha256);
}

// The installed path map reduced to entries whose bytes are known right: a
// pack that hashed right vouches for all its blobs; in a damaged pack each
// blob is read and verified alone.
EntryMap good_entries(const CombinedIndex& combined, const std::set<std::string>& bad_packs) {
  EntryMap good;
  for (const auto& [path, entry] : combined.entries)
    if (!bad_packs.contains(entry.pack) || blob_verifies(combined.folder, entry)) good.emplace(path, entry);
  return good;
}

// Collects paths from both sides. If the index lists a and c and the install has a and b, then c
// is reported as lacking, b as left over, and a only if its good entry is absent or has another
// hash.
void report_index_differences(const BlobIndex& index, const EntryMap& good, const EntryMap& installed,
                              RepairReport& report) {
  std::set<std::string_view> listed;
  for (const BlobEntry& entry : index.entries) {
    listed.insert(entry.path);
    auto it = good.find(entry.path);
    if (it == good.end() || it->second.sha256 != entry.raw_sha256) report.paths.push_back(entry.path);
  }
  for (const auto& [path, _] : installed)
    if (!listed.contains(path)) report.paths.push_back(path);
}

// Swept files are reported but not counted as checked; that count is the length of the manifest's
// music list. Downloads get the "music/" prefix here, while removals are reported as they come and
// also join the pack plan's removals, so the same update carries them out.
Result plan_repair_music(const RawManifest& m, const Path& root, RepairProgress& progress, UpdateWork& work,
                         RepairReport& report) {
  auto swept = sweep_music(root, m.assets.music);
  if (!swept) return ov::unexpected(swept.error());
  for (auto& p : *swept) report.paths.push_back(std::move(p));
  auto music = plan_music(m.assets.music, root, repair_observer(progress));
  if (!music) return ov::unexpected(music.error());
  report.checked += m.assets.music.size();
  for (const MusicRef& d : music->downloads) report.paths.push_back("music/" + d.path);
  for (const std::string& r : music->removals) {
    report.paths.push_back(r);
    work.packs.removals.push_back(r);
  }
  work.music = std::move(music->downloads);
  return {};
}

// References for the length of one call; what they name must outlive repair_install, as it does in
// run_repair.
struct RepairInputs {
  const RawManifest& manifest;
  const DownloadClient& client;
  InstallStore& store;
  ProgressThrottle& throttle;
};

// Steps from the game check to the commit; the plan's bytes are returned
// for the summary line.
ov::expected<std::uint64_t, UpdateError> repair_install(const RepairInputs& in, RepairReport& report) {
  const RawManifest& m = in.manifest;
  InstallStore& store = in.store;
  const Path& root = store.root();
  if (game_is_running(root)) return ov::unexpected(UpdateError::of(UpdateError::Kind::GameRunning));
  auto platform = platform_files(m);
  if (!platform) return ov::unexpected(platform.error());
  // Has to precede load_pack_indexes, or the indexes read would describe the install as it was
  // before the commit was finished.
  if (auto done = finish_commit(store); !done) return ov::unexpected(UpdateError::could_not_finish(done.error()));
  auto installed = load_pack_indexes(root / "packs");
  if (!installed) return ov::unexpected(UpdateError::from(installed.error()));

  RepairProgress progress{&in.throttle, 0, bytes_to_check(m, *installed, store), std::chrono::steady_clock::now()};
  UpdateWork work = new_update_work(m, store.state());
  auto blob_index = load_blob_index(m, in.client, root);
  // There are two kinds of nothing here: a failed load ends the repair, while a load that succeeds
  // without an index goes on, leaves out the path comparison and gives the planner a null pointer.
  if (!blob_index) return ov::unexpected(blob_index.error());

  EntryMap good;
  if (installed->combined) {
    const std::set<std::string> bad_packs = find_bad_packs(*installed->combined, progress);
    report.checked += installed->combined->packs.size();
    good = good_entries(*installed->combined, bad_packs);
    if (*blob_index) report_index_differences(**blob_index, good, installed->combined->entries, report);
  }
  for (const std::string& name : installed->unusable) report.paths.push_back("packs/" + name);

  const BlobIndex* bi = *blob_index ? &**blob_index : nullptr;
  PlanContext ctx{m, *installed, in.client, store, bi, good, true};
  auto packs = plan_packs(ctx);
  if (!packs) return ov::unexpected(packs.error());
  // Must come before plan_repair_music, which appends to work.packs.removals; assigning afterwards
  // would throw those entries away.
  work.packs = std::move(*packs);
  if (auto music = plan_repair_music(m, root, progress, work, report); !music) return ov::unexpected(music.error());
  work.client = plan_repair(m.build, (*platform)->client, store, progress, report.checked);

  UpdatePlan plan = finish_update_plan(PlanKind::Update, root, std::move(work));
  auto ran = run_update(plan, in.client, store, in.throttle);
  if (!ran) return ov::unexpected(ran.error());
  for (auto& name : *ran) report.paths.push_back(std::move(name));
  return plan.fetch_bytes;
}

// More than one step can report the same path. unique drops only equal neighbours, so the sort has
// to come first: b, a, b becomes a, b, b and then a, b.
void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

void run_repair(Engine& e) {
  // Done before the first step that can return early, so the marks are cleared even if the repair
  // then stops.
  clear_launcher_failure_marks(e);
  publish_repair_start(e);
  if (!ensure_install_open(e)) return;
  std::optional<FetchedManifest> fetched = fetch_for_engine(e);
  if (!fetched) return;
  auto client = build_download_client(*fetched, e.timing.download, e.closing);
  if (!client) return warn_update_failed(e.facts(), client.error());
  ProgressThrottle throttle(e.publisher(), kRepairProgress);
  RepairReport report;
  auto fetched_bytes = repair_install({fetched->manifest, *client, *e.store, throttle}, report);
  throttle.stop();  // a report it still holds must not follow the outcome onto the screen
  if (!fetched_bytes) return warn_update_failed(e.facts(), fetched_bytes.error());
  sort_unique(report.paths);
  log_info("repair: {} files checked, {} bad, {} bytes fetched", report.checked, report.paths.size(), *fetched_bytes);
  // Reached only when repair_install succeeded; the returns above leave the flag as it was.
  e.needs_repair = false;
  write_game_config(e, fetched->manifest);
}

}  // namespace ov
