/*
 * Takes the engine from a manifest to an updated and configured game in one pass: the install is
 * opened, the manifest fetched, a launcher update offered, a plan chosen and carried out, and the
 * game's configuration written last. A failed step ends the pass, except for the launcher update,
 * after which the game update goes on. Planning compares the manifest with the build and asset
 * version recorded in the store, and those are compared again just before the plan is carried out.
 * Only a hand-over to a new launcher makes the pass return true.
 */
#include "engine/check_update.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/log.h"
#include "engine/fetch_outcome.h"
#include "engine/settings.h"
#include "formats/installed_indexes.h"
#include "launch/launch.h"
#include "launch/selfupdate.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "update/downloads.h"
#include "update/music.h"
#include "update/planner.h"
#include "update/update.h"

namespace ov {

using namespace std::chrono_literals;

DownloadPolicy update_download_policy() {
  DownloadPolicy p;
  p.backoff_base = 500ms;
  p.backoff_max = 30s;
  p.connect_timeout = 10s;
  p.io_timeout = 30s;
  p.response_timeout = 60s;
  p.max_parallel = 4;
  p.min_rate = 16384;
  p.attempts = 5;
  return p;
}

namespace {

void log_fetch_line(LogLevel level, const std::string& line) { log_line(level, line); }

// What the fetch reports when no manifest could be had (and the launcher is
// not closing): nothing to show from the panel, no maintenance known.
void report_no_manifest(Engine& e, const UpdateError& error) {
  e.sink->post(UiEvent::of_status(ServerStatus::unavailable()));
  e.sink->post(UiEvent::of_news(NewsFeed::unavailable()));
  e.maintenance = false;
  set_status(e.facts(), EngineStatus::no_manifest(error, e.min_build));
}

void apply_outcome(Engine& e, const FetchedManifest& fetched) {
  // The target gives access to the engine's own minimum build and maintenance flag, which a
  // verified manifest changes. Its store is null when no install is open.
  FetchOutcomeTarget target{.min_build = e.min_build,
                            .maintenance = e.maintenance,
                            .links = *e.links,
                            .art_stops = e.art_stops,
                            .sink = e.sink,
                            .engine = e.own_sender,
                            .store = e.store ? &*e.store : nullptr,
                            .panel_wait = e.timing.panel_wait};
  apply_fetch_outcome(target, fetched);
}

// Shows 0 of the total before the first byte is fetched, so the player sees the size at once; the
// throttle made for the transfer takes over from there.
void publish_progress(Engine& e, std::uint64_t total, std::uint8_t kind) {
  publish_state(e.publisher(),
                derive_state(StateFlags::fixed(), EngineStatus::of_progress(make_progress(0, total, 0, kind))));
}

// ---- the launcher's own update --------------------------------------------

void log_self_update_failure(const SelfUpdateError& error) {
  // A running game and a launcher that is not an AppImage are ordinary conditions, so neither is
  // logged as a warning.
  switch (error.kind) {
    case SelfUpdateError::Kind::WaitForGame:
      log_info("the launcher updates on a start with no game");
      return;
    case SelfUpdateError::Kind::NotAppImage:
      return;
    default:
      log_warn("self-update failed: {}", error.text());
      return;
  }
}

ov::expected<ChildProcess, SelfUpdateError> stage_and_start(Engine& e, const FileRef& file,
                                                            const DownloadClient& client) {
  // Whether the game runs is read once, before staging, and handed to it; with a running game the
  // attempt ends as WaitForGame. The trial is started only from a launcher that was staged
  // successfully.
  const bool running = game_is_running(e.data_root);
  ProgressThrottle throttle(e.publisher(), kUpdateProgress);
  auto staged = stage_launcher_update(file, *e.self, client, throttle, running, std::make_shared<NoFaultHook>());
  if (!staged) return ov::unexpected(staged.error());
  return start_update_trial(std::move(*staged), e.timing.trial_start);
}

// Offered once per run; true when the new launcher took over.
bool offer_launcher_update(Engine& e, const FetchedManifest& fetched, const DownloadClient& client) {
  // The flag is raised before the other conditions are looked at, so a check that finds no
  // AppImage or no newer launcher uses up the offer too.
  if (std::exchange(e.self_update_offered, true)) return false;
  if (!e.self || !e.self->is_appimage()) return false;
  std::optional<FileRef> file = find_launcher_update(fetched.manifest.platforms, e.self->path);
  if (!file) return false;
  log_info("new launcher {}", file->url);
  publish_progress(e, file->size, kUpdateProgress);
  auto trial = stage_and_start(e, *file, client);
  if (trial) {
    log_info("handing over to the new launcher");
    e.instance.reset();  // the trial run waits for this lock
    e.sink->post(UiEvent::of(UiEvent::Kind::Quit));
    return true;  // the trial's handle is dropped here; its reaper waits for it
  }
  log_self_update_failure(trial.error());
  // Replaces the launcher's progress published above, since the game update follows in the same
  // check.
  publish_state(e.publisher(), EngineState::checking());
  return false;
}

// ---- planning ---------------------------------------------------------------

using PlanResult = ov::expected<UpdatePlan, UpdateError>;

// Reached only when the install has no asset version or a different one from the manifest's. The
// work passed in already holds the client action; packs and music are added to it here, and the
// first error ends the planning.
PlanResult plan_content(const RawManifest& m, const DownloadClient& client, const InstallStore& store,
                        UpdateWork work) {
  const StateFile& st = store.state();
  auto blob_index = load_blob_index(m, client, store.root());
  if (!blob_index) return ov::unexpected(blob_index.error());
  auto installed = load_pack_indexes(store.root() / "packs");
  if (!installed) return ov::unexpected(UpdateError::from(installed.error()));
  // An install whose indexes cannot all be read cannot be patched safely.
  if (st.asset_version && !installed->unusable.empty())
    return finish_update_plan(PlanKind::RepairNeeded, store.root(), std::move(work));
  // The planner works on a copy, so the loaded indexes stay as read.
  std::map<std::string, IndexEntry> working;
  if (installed->combined) working = installed->combined->entries;
  // A manifest can yield no blob index without that being an error: the outer result then succeeds
  // with an empty value, and the planner is given a null pointer.
  const BlobIndex* bi = *blob_index ? &**blob_index : nullptr;
  PlanContext ctx{m, *installed, client, store, bi, working, false};
  auto packs = plan_packs(ctx);
  if (!packs) return ov::unexpected(packs.error());
  work.packs = std::move(*packs);
  auto music = plan_music(m.assets.music, store.root());
  if (!music) return ov::unexpected(music.error());
  work.music = std::move(music->downloads);
  // Music files to remove join the packs' list, so the plan carries one list of removals.
  for (auto& r : music->removals) work.packs.removals.push_back(std::move(r));
  const PlanKind kind = st.asset_version ? PlanKind::Update : PlanKind::FirstInstall;
  return finish_update_plan(kind, store.root(), std::move(work));
}

// Decides from the recorded versions first and reads indexes only if the assets differ. With build
// 1 and assets 1 installed, a manifest of build 2 and assets 1 gives an Update that holds only the
// new client; build 1 and assets 1 gives UpToDate.
PlanResult choose_plan(const RawManifest& m, const PlatformFiles& platform, const DownloadClient& client,
                       const InstallStore& store) {
  UpdateWork work = new_update_work(m, store.state());
  const StateFile& st = store.state();
  if (st.current_build && !st.asset_version)
    return finish_update_plan(PlanKind::RepairNeeded, store.root(), std::move(work));
  // No recorded build counts as a different one, so a first install takes the client as well.
  if (!st.current_build || *st.current_build != m.build) work.client = ClientAction::new_build(platform.client);
  if (st.asset_version && *st.asset_version == m.assets.version) {
    const bool unchanged = work.client.kind == ClientAction::Kind::Unchanged;
    return finish_update_plan(unchanged ? PlanKind::UpToDate : PlanKind::Update, store.root(), std::move(work));
  }
  return plan_content(m, client, store, std::move(work));
}

// ---- carrying the plan out --------------------------------------------------

ov::expected<void, UpdateError> finish_pending(InstallStore& store) {
  // A commit that an earlier run left half done must be completed before the recorded versions
  // mean anything. Its failure is reported as an update that could not finish, not as a plain file
  // error.
  if (auto done = finish_commit(store); !done) return ov::unexpected(UpdateError::could_not_finish(done.error()));
  return {};
}

bool still_as_planned(const InstallStore& store, const UpdateWork& work) {
  // Two empty values compare equal, so a first install passes as long as nothing has been recorded
  // since the plan was made.
  return store.state().current_build == work.installed_build &&
         store.state().asset_version == work.installed_asset_version;
}

ov::expected<void, UpdateError> commit_sequence_alone(InstallStore& store, const RawManifest& m,
                                                      const UpdatePlan& plan) {
  // The stored sequence only moves up: with 1 stored, a manifest of 2 is committed, and the same
  // manifest again commits nothing. The downloads are cleared in both cases.
  if (m.sequence > store.state().last_sequence) {
    auto done = commit(store, std::nullopt, std::nullopt, [&](StateFields& f) { f.last_sequence = m.sequence; });
    if (!done) return ov::unexpected(UpdateError::from(done.error()));
  }
  clear_downloads(store.root(), plan);
  return {};
}

ov::expected<void, UpdateError> update_game(Engine& e, const RawManifest& m, const DownloadClient& client) {
  auto platform = platform_files(m);
  if (!platform) return ov::unexpected(platform.error());
  InstallStore& store = *e.store;
  if (auto done = finish_pending(store); !done) return done;
  auto plan = choose_plan(m, **platform, client, store);
  if (!plan) return ov::unexpected(plan.error());
  log_info("plan {}: {} bytes to fetch, {} on disk", plan_kind_name(plan->kind), plan->fetch_bytes, plan->space_needed);
  if (plan->kind == PlanKind::RepairNeeded) {
    // Not returned as an error: the check goes on to write the configuration, and the state
    // published there shows that a repair is needed.
    e.needs_repair = true;
    return {};
  }
  const bool fetches = plan->kind != PlanKind::UpToDate;
  const std::uint8_t kind = plan->kind == PlanKind::FirstInstall ? kInstallProgress : kUpdateProgress;
  if (fetches) publish_progress(e, plan->fetch_bytes, kind);
  // The plan was made from the state read earlier, so pending work is finished once more and the
  // versions compared right before anything is changed. A plan made for build 1 is not applied to
  // an install that now records build 2.
  if (auto done = finish_pending(store); !done) return done;
  if (!still_as_planned(store, plan->work)) return ov::unexpected(UpdateError::of(UpdateError::Kind::GameChanged));
  if (!fetches) return commit_sequence_alone(store, m, *plan);
  ProgressThrottle throttle(e.publisher(), kind);
  auto ran = run_update(*plan, client, store, throttle);
  if (!ran) return ov::unexpected(ran.error());
  return {};
}

}  // namespace

std::optional<FetchedManifest> fetch_for_engine(Engine& e) {
  ManifestFetchContext ctx;
  ctx.store = e.store ? &*e.store : nullptr;
  ctx.config = &e.config;
  ctx.closing = e.closing;
  ctx.timing = e.timing.fetch;
  ctx.log = log_fetch_line;
  // The callback holds the engine by reference and the context points into it, so neither may be
  // kept beyond this call.
  ctx.on_failed = [&e](const UpdateError& error) { report_no_manifest(e, error); };
  std::optional<FetchedManifest> fetched = fetch_manifest(ctx);
  if (fetched) apply_outcome(e, *fetched);
  return fetched;
}

void write_game_config(Engine& e, const RawManifest& m) {
  write_game_config(e.store ? &*e.store : nullptr, e.facts(), m, *e.sink);
}

bool check_and_update(Engine& e) {
  publish_state(e.publisher(), EngineState::checking());
  if (!ensure_install_open(e)) return false;
  std::optional<FetchedManifest> fetched = fetch_for_engine(e);
  if (!fetched) return false;
  auto client = build_download_client(*fetched, e.timing.download, e.closing);
  if (!client) {
    warn_update_failed(e.facts(), client.error());
    return false;
  }
  // Comes before the game update, so that after a hand-over the new launcher does that update
  // itself.
  if (offer_launcher_update(e, *fetched, *client)) return true;
  if (auto updated = update_game(e, fetched->manifest, *client); !updated) {
    warn_update_failed(e.facts(), updated.error());
    return false;
  }
  write_game_config(e, fetched->manifest);
  return false;
}

}  // namespace ov
