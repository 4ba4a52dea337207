#include "fetch/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/log.h"
#include "manifest/signing.h"
#include "net/tls.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kManifestLimit = 4194304;
constexpr std::uint64_t kSignatureLimit = 1024;
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kSignatureName = "manifest.json.sig";
constexpr auto kPoll = 50ms;
constexpr std::size_t kChunk = 65536;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool raised(const SharedFlag& flag) { return flag && flag->load(); }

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
  if (response->status() != 200) return ov::unexpected(FetchError::bad_status(response->status(), file));

  // Never more than one byte past the limit: enough to tell "too large".
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, kChunk> buf;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  while (body.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - body.size()));
    auto n = response->read(std::span(buf.data(), want));
    if (!n) return ov::unexpected(FetchError::could_not_fetch(file, n.error().text()));
    if (*n == 0) break;
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (body.size() > limit) return ov::unexpected(FetchError::too_large(file));
  return body;
}

ov::expected<RawManifest, FetchError> check_host(const BuildConfig& config, std::string_view address) {
  auto base = check_https_base_url(address);
  if (!base) return ov::unexpected(FetchError::host_unusable(base.error()));
  auto manifest = fetch_small_file(config, *base, kManifestName, kManifestLimit);
  if (!manifest) return ov::unexpected(manifest.error());
  auto signature = fetch_small_file(config, *base, kSignatureName, kSignatureLimit);
  if (!signature) return ov::unexpected(signature.error());
  auto verified = verify_manifest(as_text(*manifest), as_text(*signature), config.signing_keys, config.min_sequence);
  if (!verified) return ov::unexpected(FetchError::from(verified.error()));
  return std::move(*verified);
}

// ---- In-memory fetch ---------------------------------------------------------

ov::expected<std::vector<std::uint8_t>, DownloadError> fetch_to_memory(const DownloadClient& client,
                                                                       std::string_view name, std::uint64_t limit) {
  auto sources = download_sources(client, name);
  if (!sources) return ov::unexpected(sources.error());
  // The call's own flag: nothing raises it, the client's flag does the work.
  std::atomic<bool> own_cancel{false};
  std::vector<std::uint8_t> body;

  auto attempt = [&](const DownloadSource& source) -> ov::expected<void, AttemptError> {
    body.clear();
    const HttpHeader headers[] = {{"Accept-Encoding", "identity"}};
    auto response = source.agent->get(source.url, headers);
    if (!response) return ov::unexpected(map_call_result(response.error()));
    if (response->status() != 200) return ov::unexpected(status_rule(response->status()));

    TransferMeter meter(limit);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto n = response->read(buf);
      if (!n) return ov::unexpected(map_read_error(n.error(), body.size(), limit));
      if (*n == 0) return {};
      if (body.size() + *n > limit)
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::TooMuch), RetryClass::NextSource});
      body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      record_progress(meter, *n, body.size(), nullptr);
      if (client.cancel && client.cancel->load()) {
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::Cancelled), RetryClass::Stop});
      }
      if (is_below_min_speed(meter, client.policy.response_timeout, client.policy.min_rate)) {
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::Stalled), RetryClass::Retry});
      }
    }
  };

  auto done = run_download_attempts(client, *sources, own_cancel, attempt);
  if (!done) return ov::unexpected(done.error());
  return body;
}

// ---- One host's manifest -------------------------------------------------------

void watch_fetch(SharedFlag cancel, SharedFlag done, SharedFlag timed_out, SharedFlag abort,
                 std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (done->load()) return;
    // A cancel wins over a deadline that passed at the same time: closing is
    // reported as such, not as a stall.
    if (raised(cancel)) {
      timed_out->store(false);
      abort->store(true);
      return;
    }
    if (deadline && Clock::now() >= *deadline) {
      timed_out->store(true);
      abort->store(true);
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

namespace {

bool worth_another_try(const UpdateError& e) {
  if (e.kind == UpdateError::Kind::Download && e.download) return e.download->kind == DownloadError::Kind::TooMuch;
  if (e.kind == UpdateError::Kind::Untrusted && e.manifest)
    return e.manifest->kind == ManifestError::Kind::BadSignature;
  return false;
}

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
  auto manifest = fetch_to_memory(client, kManifestName, kManifestLimit);
  if (!manifest) return ov::unexpected(UpdateError::from(manifest.error()));
  auto signature = fetch_to_memory(client, kSignatureName, kSignatureLimit);
  if (!signature) return ov::unexpected(UpdateError::from(signature.error()));
  auto verified = verify_manifest(as_text(*manifest), as_text(*signature), settings.signing_keys, floor);
  if (!verified) return ov::unexpected(UpdateError::from(verified.error()));
  return std::move(*verified);
}

}  // namespace

ov::expected<RawManifest, UpdateError> fetch_verified_manifest(const HostEntry& host,
                                                               const ManifestFetchSettings& settings,
                                                               std::uint64_t floor) {
  SharedFlag abort = make_flag();
  SharedFlag done = make_flag();
  SharedFlag timed_out = make_flag();
  if (settings.deadline || settings.cancel) {
    std::optional<Clock::time_point> deadline;
    if (settings.deadline) deadline = Clock::now() + *settings.deadline;
    // Detached: the watcher holds its own references to the flags and ends
    // at its first poll after `done` is raised.
    std::thread(watch_fetch, settings.cancel, done, timed_out, abort, deadline).detach();
  }

  auto result = [&]() -> ov::expected<RawManifest, UpdateError> {
    auto client = client_from_hosts({host}, settings.policy);
    if (!client) return ov::unexpected(UpdateError::from(client.error()));
    client->cancel = abort;
    const int tries = settings.policy.attempts != 0 ? 3 : 1;
    for (int t = 1;; ++t) {
      auto got = try_pair(*client, settings, floor);
      if (got || t >= tries || !worth_another_try(got.error())) return got;
      pause_unless_aborted(settings.pause, *abort);
    }
  }();

  done->store(true);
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
  p.attempts = 2;
  return p;
}

std::optional<HostEntry> recorded_host_move(const json::Value& launcher_settings, std::string_view bootstrap_base) {
  const json::Value* moved = setting(launcher_settings, "moved_host");
  if (!moved) return std::nullopt;
  const auto* object = std::get_if<json::Object>(&moved->v);
  if (!object) return std::nullopt;
  const json::Value* base = nullptr;
  const json::Value* pin = nullptr;
  for (const auto& [key, value] : *object) {
    if (key == "base") base = &value;
    if (key == "pin") pin = &value;
  }
  const auto* base_text = base ? std::get_if<std::string>(&base->v) : nullptr;
  if (!base_text) return std::nullopt;
  HostEntry entry{*base_text, HostTrust::built_in_roots()};
  if (pin) {
    if (const auto* pin_text = std::get_if<std::string>(&pin->v)) {
      // A pin we cannot read makes the whole record untrustworthy.
      auto bytes = decode_base64_32(*pin_text);
      if (!bytes) return std::nullopt;
      entry.trust = HostTrust::pinned(*bytes);
    }
  }
  if (same_host(entry.base, bootstrap_base)) return std::nullopt;
  return entry;
}

namespace {

json::Value move_record(const std::string& base, const std::optional<std::string>& pin) {
  json::Object record;
  record.emplace_back("base", json::Value{base});
  record.emplace_back("pin", pin ? json::Value{*pin} : json::Value{nullptr});
  return json::Value{std::move(record)};
}

}  // namespace

std::optional<FetchedManifest> fetch_manifest(ManifestFetchContext& ctx) {
  auto log = [&](LogLevel level, const std::string& line) {
    if (ctx.log) return ctx.log(level, line);
    log_line(level, line);
  };
  if (!ctx.store || !ctx.config) return std::nullopt;
  InstallStore& store = *ctx.store;
  const BuildConfig& config = *ctx.config;

  ManifestFetchSettings settings;
  settings.host = HostEntry{config.bootstrap_url, config.trust};
  settings.signing_keys = config.signing_keys;
  settings.policy = ctx.timing.policy;
  settings.pause = ctx.timing.pause;
  settings.deadline = ctx.timing.deadline;
  settings.cancel = ctx.closing;
  const ManifestFetchSettings half = with_half_timeout(settings);
  const HostEntry bootstrap = settings.host;

  if (store.state().last_sequence < config.min_sequence) {
    const std::uint64_t min = config.min_sequence;
    auto raised_floor = commit(store, std::nullopt, std::nullopt, [min](StateFields& f) { f.last_sequence = min; });
    if (!raised_floor)
      log(LogLevel::Warn, fmt::format("the sequence floor wasn't saved: {}", raised_floor.error().text()));
  }
  // A floor raise that could not be saved must not let a rolled-back
  // manifest through: the build's minimum holds either way.
  const std::uint64_t floor = std::max(store.state().last_sequence, config.min_sequence);

  const std::optional<HostEntry> recorded = recorded_host_move(store.state().launcher_settings, bootstrap.base);

  auto outcome = [&]() -> ov::expected<FetchedManifest, UpdateError> {
    RawManifest m;
    HostEntry h;
    if (!recorded) {
      auto first = fetch_verified_manifest(bootstrap, settings, floor);
      if (!first) return ov::unexpected(first.error());
      m = std::move(*first);
      h = bootstrap;
    } else if (auto there = fetch_verified_manifest(*recorded, half, floor); !there) {
      auto fallback = fetch_verified_manifest(bootstrap, half, floor);
      if (!fallback) return ov::unexpected(fallback.error());
      m = std::move(*fallback);
      h = bootstrap;
    } else {
      m = std::move(*there);
      h = *recorded;
      if (m.sequence <= floor) {
        // Nothing newer at the recorded host: the bootstrap host gets one
        // quick look, in case the move was undone there.
        ManifestFetchSettings check = half;
        check.policy.response_timeout = std::min<std::chrono::nanoseconds>(check.policy.response_timeout, 10s);
        check.policy.attempts = 0;
        auto newer = fetch_verified_manifest(bootstrap, check, floor);
        if (newer && newer->sequence > m.sequence) {
          m = std::move(*newer);
          h = bootstrap;
        }
      }
    }

    std::optional<std::string> move_error;
    std::optional<json::Value> new_move;
    if (m.moved_to && !same_host(*m.moved_to, h.base)) {
      HostEntry target{*m.moved_to, host_pin_policy(m, *m.moved_to)};
      auto moved = fetch_verified_manifest(target, half, m.sequence);
      if (moved) {
        new_move = move_record(*m.moved_to, m.host_pin);
        m = std::move(*moved);
        h = std::move(target);
      } else {
        move_error = moved.error().text();
      }
    }

    const bool forget_move = !m.moved_to && recorded;
    if (m.sequence > floor || forget_move || new_move) {
      const std::uint64_t sequence = m.sequence;
      const bool names_move = m.moved_to.has_value();
      auto saved = commit(store, std::nullopt, std::nullopt, [&](StateFields& f) {
        f.last_sequence = std::max(f.last_sequence, sequence);
        if (f.launcher_settings.type() != json::Type::Object) return;
        if (!names_move) {
          remove_setting(f.launcher_settings, "moved_host");
        } else if (new_move) {
          set_setting(f.launcher_settings, "moved_host", *new_move);
        }
      });
      if (!saved) return ov::unexpected(UpdateError::from(saved.error()));
    }
    return FetchedManifest{std::move(m), std::move(h), std::move(move_error)};
  }();

  if (!outcome) {
    log(LogLevel::Warn, fmt::format("no manifest: {}", outcome.error().text()));
    if (!raised(ctx.closing) && ctx.on_failed) ctx.on_failed(outcome.error());
    return std::nullopt;
  }
  log(LogLevel::Info, fmt::format("manifest {} from {}: build {}", outcome->manifest.sequence, outcome->host.base,
                                  outcome->manifest.build));
  return std::move(*outcome);
}

}  // namespace ov
