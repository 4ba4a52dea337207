/*
 * Fetches a release manifest and its signature into memory, verifies the pair and records the
 * accepted sequence number in the store. The host check does this with single requests and no
 * store, while the engine's fetch runs on the download client with retries, a speed rule and a
 * watcher thread that turns a deadline or closing into one abort flag. The engine first settles
 * the sequence floor, then asks the recorded or bootstrap host, follows an announced move, and
 * saves last. That order matters: the floor is what manifests are verified against, and a manifest
 * is handed out only after any needed save has worked.
 */
#include "fetch/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/flag.h"
#include "base/log.h"
#include "base/try.h"
#include "manifest/signing.h"
#include "net/tls.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits are inclusive in both fetch paths: a manifest of exactly 4194304 bytes passes and one
// byte more is refused.
constexpr std::uint64_t kManifestLimit = 4194304;
constexpr std::uint64_t kSignatureLimit = 1024;
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kSignatureName = "manifest.json.sig";
// Sets how late a raised flag is noticed, both by the watcher and by a pause between tries: about
// 50 ms at worst.
constexpr auto kPoll = 50ms;
constexpr std::size_t kChunk = 65536;

// Borrows the bytes without copying, so the vector has to outlive the view. Callers keep both
// files in locals until verification returns.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- Host check --------------------------------------------------------------

std::string FetchError::text() const {
  switch (kind) {
    case Kind::HostUnusable:
      return fmt::format("the host address is not usable: {}", message);
    case Kind::CouldNotFetch:
      return fmt::format("could not fetch {}: {}", name, message);
    case Kind::Status:
      return fmt::format("the host answered {} for {}", code, name);
    case Kind::TooLarge:
      return fmt::format("{} is over its size limit", name);
    case Kind::Manifest:
      return manifest ? manifest->text() : std::string{};
  }
  return {};
}

ov::expected<std::vector<std::uint8_t>, FetchError> fetch_small_file(const BuildConfig& config, std::string_view base,
                                                                     std::string_view name, std::uint64_t limit) {
  std::string file(name);
  auto agent = build_agent(config.trust, AgentTimeouts{10s, 20s, 20s});
  if (!agent)
    return ov::unexpected(
        FetchError::could_not_fetch(file, fmt::format("could not set up TLS: {}", agent.error().text)));
  auto response = agent->get(fmt::format("{}/{}", base, name));
  if (!response) return ov::unexpected(FetchError::could_not_fetch(file, response.error().text()));
  // Other success codes are refused too; a 206, for instance, would bring just a part of the file.
  if (response->status() != 200) return ov::unexpected(FetchError::bad_status(response->status(), file));

  // Never more than one byte past the limit: enough to tell "too large".
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, kChunk> buf;
  // Without the special case, UINT64_MAX + 1 would wrap to 0 and the loop would read nothing.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  while (body.size() < cap) {
    // Shrinks the last read so that the body can't pass cap. With a limit of 1024 and 1000 bytes
    // held, cap is 1025 and 25 bytes are asked for.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - body.size()));
    auto n = response->read(std::span(buf.data(), want));
    if (!n) return ov::unexpected(FetchError::could_not_fetch(file, n.error().text()));
    if (*n == 0) break;
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // A body that stopped at cap is one byte over and is refused; one of exactly limit bytes is
  // fine.
  if (body.size() > limit) return ov::unexpected(FetchError::too_large(file));
  return body;
}

ov::expected<RawManifest, FetchError> check_host(const BuildConfig& config, std::string_view address) {
  // The address is checked before a request goes out, and the checked form, not the text passed
  // in, is the base of both requests.
  const auto base = OV_TRY_AS(check_https_base_url(address), FetchError::host_unusable);
  const auto manifest = OV_TRY(fetch_small_file(config, base, kManifestName, kManifestLimit));
  const auto signature = OV_TRY(fetch_small_file(config, base, kSignatureName, kSignatureLimit));
  // Verifies against the build's minimum sequence, since a host check has no store to ask for a
  // last accepted one.
  return OV_TRY_AS(verify_manifest(as_text(manifest), as_text(signature), config.signing_keys, config.min_sequence),
                   FetchError::from);
}

// ---- In-memory fetch ---------------------------------------------------------

ov::expected<std::vector<std::uint8_t>, DownloadError> fetch_to_memory(const DownloadClient& client,
                                                                       std::string_view name, std::uint64_t limit) {
  const auto sources = OV_TRY(download_sources(client, name));
  // The call's own flag: nothing raises it, the client's flag does the work.
  std::atomic<bool> own_cancel{false};
  std::vector<std::uint8_t> body;

  // May run several times, with different sources, and writes into the body captured by reference.
  // It therefore has to clear what a failed attempt left behind, or two partial files would be
  // joined.
  auto attempt = [&](const DownloadSource& source) -> ov::expected<void, AttemptError> {
    body.clear();
    // Asks for the file uncompressed, so that the size limit counts, and the signature covers, the
    // bytes as they are sent.
    const HttpHeader headers[] = {{"Accept-Encoding", "identity"}};
    auto response = source.agent->get(source.url, headers);
    if (!response) return ov::unexpected(map_call_result(response.error()));
    if (response->status() != 200) return ov::unexpected(status_rule(response->status()));

    // Made anew for each attempt, so a slow earlier source doesn't count against this one.
    TransferMeter meter(limit);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto n = response->read(buf);
      if (!n) return ov::unexpected(map_read_error(n.error(), body.size(), limit));
      if (*n == 0) return {};
      // Checked before the bytes are added, so body never exceeds the limit: 1020 held plus 10
      // read with a limit of 1024 fails with 1020 still held. NextSource gives up on this source
      // instead of asking it again.
      if (body.size() + *n > limit)
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::TooMuch), RetryClass::NextSource});
      body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      record_progress(meter, *n, body.size(), nullptr);
      // Comes before the speed check, so a transfer that is both cancelled and slow is reported as
      // cancelled and stopped, not retried.
      if (client.cancel && client.cancel->load()) {
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::Cancelled), RetryClass::Stop});
      }
      if (is_below_min_speed(meter, client.policy.response_timeout, client.policy.min_rate)) {
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::Stalled), RetryClass::Retry});
      }
    }
  };

  // An error leaves the function here, so the body returned below is from an attempt that read to
  // the end.
  OV_TRY(run_download_attempts(client, sources, own_cancel, attempt));
  return body;
}

// ---- One host's manifest -------------------------------------------------------

void watch_fetch(SharedFlag cancel, SharedFlag done, SharedFlag timed_out, SharedFlag abort,
                 std::optional<Clock::time_point> deadline) {
  for (;;) {
    // Looked at first, so a fetch that has finished isn't marked as timed out by a late poll. The
    // flags come in by value, which keeps them alive after the fetch has returned.
    if (done->load()) return;
    // A cancel wins over a deadline that passed at the same time: closing is
    // reported as such, not as a stall.
    if (flag_is_set(cancel)) {
      // timed_out is settled before abort is raised. The fetch may fail as soon as it sees abort
      // and then reads timed_out to choose the error.
      timed_out->store(false);
      abort->store(true);
      return;
    }
    // Without a deadline the loop goes on until done or a cancel.
    if (deadline && Clock::now() >= *deadline) {
      timed_out->store(true);
      abort->store(true);
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

namespace {

// The two files come by separate requests, so a release replaced in between gives a manifest and
// signature that don't match; fetching both again can cure that. Other download errors are final
// here, as the client has already made its own attempts.
bool worth_another_try(const UpdateError& e) {
  if (e.kind == UpdateError::Kind::Download && e.download) return e.download->kind == DownloadError::Kind::TooMuch;
  if (e.kind == UpdateError::Kind::Untrusted && e.manifest)
    return e.manifest->kind == ManifestError::Kind::BadSignature;
  return false;
}

// Sleeps in slices of at most kPoll to notice an abort early: a pause of 120 ms becomes sleeps of
// about 50, 50 and 20 ms.
void pause_unless_aborted(std::chrono::nanoseconds pause, const std::atomic<bool>& abort) {
  auto until = Clock::now() + pause;
  while (!abort.load()) {
    auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kPoll));
  }
}

ov::expected<RawManifest, UpdateError> try_pair(const DownloadClient& client, const ManifestFetchSettings& settings,
                                                std::uint64_t floor) {
  // Both files are fetched afresh on each call, so a retry never pairs a new signature with an old
  // manifest.
  const auto manifest = OV_TRY_AS(fetch_to_memory(client, kManifestName, kManifestLimit), UpdateError::from);
  const auto signature = OV_TRY_AS(fetch_to_memory(client, kSignatureName, kSignatureLimit), UpdateError::from);
  return OV_TRY_AS(verify_manifest(as_text(manifest), as_text(signature), settings.signing_keys, floor),
                   UpdateError::from);
}

}  // namespace

ov::expected<RawManifest, UpdateError> fetch_verified_manifest(const HostEntry& host,
                                                               const ManifestFetchSettings& settings,
                                                               std::uint64_t floor) {
  SharedFlag abort = make_flag();
  SharedFlag done = make_flag();
  SharedFlag timed_out = make_flag();
  // With neither a deadline nor a cancel flag nothing could raise abort, so no thread is started.
  if (settings.deadline || settings.cancel) {
    std::optional<Clock::time_point> deadline;
    // One moment for the whole call: the tries and the pauses between them share it.
    if (settings.deadline) deadline = Clock::now() + *settings.deadline;
    // Detached: the watcher holds its own references to the flags and ends
    // at its first poll after `done` is raised.
    std::thread(watch_fetch, settings.cancel, done, timed_out, abort, deadline).detach();
  }

  // Run at once as a lambda so that its early returns, too, reach the line that raises done.
  // Returning past that line would leave the watcher polling.
  auto result = [&]() -> ov::expected<RawManifest, UpdateError> {
    DownloadClient client = OV_TRY_AS(client_from_hosts({host}, settings.policy), UpdateError::from);
    // The client watches abort and not the caller's flag, so a deadline and a cancel stop it in
    // the same way.
    client.cancel = abort;
    // A policy with attempts 0 means a single quick try; any other value allows three tries with
    // up to two pauses.
    const int tries = settings.policy.attempts != 0 ? 3 : 1;
    for (int t = 1;; ++t) {
      auto got = try_pair(client, settings, floor);
      if (got || t >= tries || !worth_another_try(got.error())) return got;
      pause_unless_aborted(settings.pause, *abort);
    }
  }();

  done->store(true);
  // A deadline reaches the client as a cancel, so the error says Cancelled although nobody
  // cancelled; it is renamed to Stalled here. A result that arrived in time is kept even if
  // timed_out was raised meanwhile, and other errors keep their own kind.
  if (!result && timed_out->load() && result.error().kind == UpdateError::Kind::Download && result.error().download &&
      result.error().download->kind == DownloadError::Kind::Cancelled) {
    return ov::unexpected(UpdateError::from(DownloadError::of(DownloadError::Kind::Stalled)));
  }
  return result;
}

// ---- The engine's manifest fetch ----------------------------------------------

DownloadPolicy ManifestFetchTiming::manifest_fetch_policy() {
  DownloadPolicy p;
  p.backoff_base = 500ms;
  p.backoff_max = 30s;
  p.connect_timeout = 5s;
  p.io_timeout = 5s;
  p.response_timeout = 5s;
  p.max_parallel = 4;
  p.min_rate = 16384;
  // Not zero, which also allows the repeated tries in fetch_verified_manifest.
  p.attempts = 2;
  return p;
}

// Gives the host that an earlier move was recorded for, or nothing if there is no usable record.
// Settings are stored data, so a missing base or a wrong type is treated as no record and the
// bootstrap host is used.
std::optional<HostEntry> recorded_host_move(const json::Value& launcher_settings, std::string_view bootstrap_base) {
  const json::Value* moved = setting(launcher_settings, "moved_host");
  if (!moved) return std::nullopt;
  const auto* object = std::get_if<json::Object>(&moved->v);
  if (!object) return std::nullopt;
  const json::Value* base = nullptr;
  const json::Value* pin = nullptr;
  // Keys may come in any order, and unknown ones are skipped; of two equal keys the later wins.
  for (const auto& [key, value] : *object) {
    if (key == "base") base = &value;
    if (key == "pin") pin = &value;
  }
  const auto* base_text = base ? std::get_if<std::string>(&base->v) : nullptr;
  if (!base_text) return std::nullopt;
  HostEntry entry{*base_text, HostTrust::built_in_roots()};
  // A pin of null, as move_record writes it for a host without one, isn't a string and leaves the
  // built-in roots in place.
  if (pin) {
    if (const auto* pin_text = std::get_if<std::string>(&pin->v)) {
      // A pin we cannot read makes the whole record untrustworthy.
      auto bytes = decode_base64_32(*pin_text);
      if (!bytes) return std::nullopt;
      entry.trust = HostTrust::pinned(*bytes);
    }
  }
  // A move back to the bootstrap host is no move: that host is then used with the trust given in
  // the build's configuration, not the one in the record.
  if (same_host(entry.base, bootstrap_base)) return std::nullopt;
  return entry;
}

namespace {

// Writes the shape that recorded_host_move reads, so the key names and types of the two must
// change together.
json::Value move_record(const std::string& base, const std::optional<std::string>& pin) {
  json::Object record;
  record.emplace_back("base", json::Value{base});
  record.emplace_back("pin", pin ? json::Value{*pin} : json::Value{nullptr});
  return json::Value{std::move(record)};
}

void log_fetch(const ManifestFetchContext& ctx, LogLevel level, const std::string& line) {
  if (ctx.log) return ctx.log(level, line);
  log_line(level, line);
}

ManifestFetchSettings bootstrap_settings(const ManifestFetchContext& ctx) {
  ManifestFetchSettings settings;
  settings.host = HostEntry{ctx.config->bootstrap_url, ctx.config->trust};
  settings.signing_keys = ctx.config->signing_keys;
  settings.policy = ctx.timing.policy;
  settings.pause = ctx.timing.pause;
  settings.deadline = ctx.timing.deadline;
  settings.cancel = ctx.closing;
  return settings;
}

// The floor no manifest may fall to or below: the stored last sequence,
// raised to the build's minimum first.
std::uint64_t hold_sequence_floor(const ManifestFetchContext& ctx) {
  InstallStore& store = *ctx.store;
  const std::uint64_t min = ctx.config->min_sequence;
  // With 5 stored and a minimum of 8, 8 is committed. If that fails the store may still say 5, and
  // the max below returns 8 all the same.
  if (store.state().last_sequence < min) {
    auto raised_floor = commit(store, std::nullopt, std::nullopt, [min](StateFields& f) { f.last_sequence = min; });
    if (!raised_floor)
      log_fetch(ctx, LogLevel::Warn, fmt::format("the sequence floor wasn't saved: {}", raised_floor.error().text()));
  }
  // A floor raise that could not be saved must not let a rolled-back
  // manifest through: the build's minimum holds either way.
  return std::max(store.state().last_sequence, min);
}

// The bootstrap host's settings in full, and halved for each host of a fetch
// that may try two (a recorded move and its fallback, or an announced move).
struct HostPlans {
  ManifestFetchSettings full;
  ManifestFetchSettings half;
  const HostEntry& bootstrap() const { return full.host; }
};

// Nothing newer at the recorded host: the bootstrap host gets one quick look,
// in case the move was undone there.
void look_back_at_bootstrap(FetchedManifest& fetched, const HostPlans& plans, std::uint64_t floor) {
  // Works on a copy, because the plans are shared with the move step that follows.
  ManifestFetchSettings check = plans.half;
  check.policy.response_timeout = std::min<std::chrono::nanoseconds>(check.policy.response_timeout, 10s);
  // Brings the look down to one try in fetch_verified_manifest; an error is ignored, since a good
  // manifest is already in hand.
  check.policy.attempts = 0;
  auto newer = fetch_verified_manifest(plans.bootstrap(), check, floor);
  // Must be strictly newer. On a tie the recorded host's manifest and host stay, so the two hosts
  // don't alternate.
  if (newer && newer->sequence > fetched.manifest.sequence) {
    fetched.manifest = std::move(*newer);
    fetched.host = plans.bootstrap();
  }
}

ov::expected<FetchedManifest, UpdateError> fetch_from(const HostEntry& host, const ManifestFetchSettings& settings,
                                                      std::uint64_t floor) {
  RawManifest manifest = OV_TRY(fetch_verified_manifest(host, settings, floor));
  return FetchedManifest{std::move(manifest), host, std::nullopt};
}

// The bootstrap host alone, or the recorded host first with the bootstrap
// host as its fallback.
ov::expected<FetchedManifest, UpdateError> fetch_from_known_hosts(const HostPlans& plans,
                                                                  const std::optional<HostEntry>& recorded,
                                                                  std::uint64_t floor) {
  if (!recorded) return fetch_from(plans.bootstrap(), plans.full, floor);
  auto there = fetch_from(*recorded, plans.half, floor);
  // The recorded host's error is dropped; if the bootstrap host fails as well, its error is the
  // one reported.
  if (!there) return fetch_from(plans.bootstrap(), plans.half, floor);
  if (there->manifest.sequence <= floor) look_back_at_bootstrap(*there, plans, floor);
  return there;
}

// A manifest that names another host is replaced by that host's manifest,
// which must be newer; the returned record is what the store keeps of the
// move. A move that fails stays where it was and says why.
std::optional<json::Value> follow_host_move(FetchedManifest& fetched, const HostPlans& plans) {
  RawManifest& m = fetched.manifest;
  // A manifest already served by the host it names needs no step, which is the normal state after
  // a move.
  if (!m.moved_to || same_host(*m.moved_to, fetched.host.base)) return std::nullopt;
  HostEntry target{*m.moved_to, host_pin_policy(m, *m.moved_to)};
  // The current sequence serves as the floor, so the new host can't answer with an older release.
  // One step is taken per call: a further move named by the new manifest isn't followed now.
  auto moved = fetch_verified_manifest(target, plans.half, m.sequence);
  if (!moved) {
    // Not a failure of the fetch: the manifest in hand is verified and stays in use, with the
    // reason beside it.
    fetched.move_error = moved.error().text();
    return std::nullopt;
  }
  // Has to be built before the next line, which overwrites m and with it the address and pin of
  // the move.
  json::Value record = move_record(*m.moved_to, m.host_pin);
  m = std::move(*moved);
  fetched.host = std::move(target);
  return record;
}

// Stores the new sequence, and the move as the manifest now stands: a move
// record once followed, nothing once the manifest names no move.
ov::expected<void, UpdateError> save_fetched(InstallStore& store, const RawManifest& m, std::uint64_t floor,
                                             bool had_recorded_move, const std::optional<json::Value>& new_move) {
  const bool forget_move = !m.moved_to && had_recorded_move;
  // Avoids a commit when nothing changes: with floor 7, sequence 7 and no move to store or forget,
  // the state isn't written.
  if (m.sequence <= floor && !forget_move && !new_move) return {};
  const std::uint64_t sequence = m.sequence;
  const bool names_move = m.moved_to.has_value();
  auto update = [&](StateFields& f) {
    // The max keeps the stored sequence from ever going down, whatever the state holds when the
    // commit runs.
    f.last_sequence = std::max(f.last_sequence, sequence);
    // Settings that aren't an object can't hold the record; the sequence above is still stored.
    if (f.launcher_settings.type() != json::Type::Object) return;
    // Decided by the manifest now held, which after a followed move is the new host's. If it names
    // a move but none was followed in this call, neither branch runs and an existing record stays.
    if (!names_move) {
      remove_setting(f.launcher_settings, "moved_host");
    } else if (new_move) {
      set_setting(f.launcher_settings, "moved_host", *new_move);
    }
  };
  // A failed save fails the whole fetch, so no manifest is used whose sequence isn't on record.
  OV_TRY_AS(commit(store, std::nullopt, std::nullopt, update), UpdateError::from);
  return {};
}

ov::expected<FetchedManifest, UpdateError> fetch_and_save(InstallStore& store, const HostPlans& plans,
                                                          const std::optional<HostEntry>& recorded,
                                                          std::uint64_t floor) {
  FetchedManifest fetched = OV_TRY(fetch_from_known_hosts(plans, recorded, floor));
  // Runs before the save, so that the sequence and the move are stored together in one commit.
  const std::optional<json::Value> new_move = follow_host_move(fetched, plans);
  OV_TRY(save_fetched(store, fetched.manifest, floor, recorded.has_value(), new_move));
  return fetched;
}

}  // namespace

std::optional<FetchedManifest> fetch_manifest(ManifestFetchContext& ctx) {
  // Returns without a log line or a callback; the helpers below use both pointers unchecked.
  if (!ctx.store || !ctx.config) return std::nullopt;
  const ManifestFetchSettings settings = bootstrap_settings(ctx);
  const HostPlans plans{settings, with_half_timeout(settings)};
  // Settled before any request, as it is both the bar for verification and the mark by which
  // save_fetched tells whether there is something new.
  const std::uint64_t floor = hold_sequence_floor(ctx);
  const std::optional<HostEntry> recorded =
      recorded_host_move(ctx.store->state().launcher_settings, plans.bootstrap().base);

  auto outcome = fetch_and_save(*ctx.store, plans, recorded, floor);
  if (!outcome) {
    log_fetch(ctx, LogLevel::Warn, fmt::format("no manifest: {}", outcome.error().text()));
    // While closing, the failure is logged but not reported to the callback, since the fetch was
    // probably cut off by the closing itself.
    if (!flag_is_set(ctx.closing) && ctx.on_failed) ctx.on_failed(outcome.error());
    return std::nullopt;
  }
  log_fetch(ctx, LogLevel::Info,
            fmt::format("manifest {} from {}: build {}", outcome->manifest.sequence, outcome->host.base,
                        outcome->manifest.build));
  return std::move(*outcome);
}

}  // namespace ov
