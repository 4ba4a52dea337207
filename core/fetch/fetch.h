// Fetching the release manifest: the engine's fetch with its host moves and
// sequence floor, the one-host fetch with tries and a deadline, the in-memory
// download underneath, and the command line's host check.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/log.h"
#include "config/build_config.h"
#include "errors/errors.h"
#include "errors/manifest_error.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "store/install_store.h"

namespace ov {

// ---- Host check and small-file fetch -----------------------------------------

struct FetchError {
  enum class Kind { HostUnusable, CouldNotFetch, Status, TooLarge, Manifest };
  Kind kind = Kind::CouldNotFetch;
  std::string message;                    // HostUnusable: the rule's message; CouldNotFetch: the error
  std::string name;                       // CouldNotFetch, Status, TooLarge: the file name as requested
  std::uint16_t code = 0;                 // Status
  std::optional<ManifestError> manifest;  // Manifest

  static FetchError host_unusable(std::string m) {
    FetchError e;
    e.kind = Kind::HostUnusable;
    e.message = std::move(m);
    return e;
  }
  static FetchError could_not_fetch(std::string name, std::string error) {
    FetchError e;
    e.kind = Kind::CouldNotFetch;
    e.name = std::move(name);
    e.message = std::move(error);
    return e;
  }
  static FetchError bad_status(std::uint16_t code, std::string name) {
    FetchError e;
    e.kind = Kind::Status;
    e.code = code;
    e.name = std::move(name);
    return e;
  }
  static FetchError too_large(std::string name) {
    FetchError e;
    e.kind = Kind::TooLarge;
    e.name = std::move(name);
    return e;
  }
  static FetchError from(ManifestError m) {
    FetchError e;
    e.kind = Kind::Manifest;
    e.manifest = std::move(m);
    return e;
  }

  std::string text() const;
  bool operator==(const FetchError&) const = default;
};

// GET "{base}/{name}" through an agent pinned like the bootstrap host, the
// body read to at most limit + 1 bytes. Any status but 200 is refused.
ov::expected<std::vector<std::uint8_t>, FetchError> fetch_small_file(const BuildConfig& config, std::string_view base,
                                                                     std::string_view name, std::uint64_t limit);

// The host check after the build settings have loaded: the address, both
// documents, then verification against the build's keys and minimum sequence.
// Writes nothing anywhere.
ov::expected<RawManifest, FetchError> check_host(const BuildConfig& config, std::string_view address);

// ---- In-memory fetch and the one-host manifest fetch ---------------------------

// One small document by relative name, through the client's hosts with the
// retries, back-off and error mapping of download_file, held in memory; more
// than limit bytes is TooMuch.
ov::expected<std::vector<std::uint8_t>, DownloadError> fetch_to_memory(const DownloadClient& client,
                                                                       std::string_view name, std::uint64_t limit);

// The watcher thread's body: polls every 50 ms until done, raising abort on
// the caller's cancel (timed_out false) or when the deadline passes
// (timed_out true). It owns shared references to every flag, so it may
// outlive the fetch by one poll.
void watch_fetch(SharedFlag cancel, SharedFlag done, SharedFlag timed_out, SharedFlag abort,
                 std::optional<std::chrono::steady_clock::time_point> deadline);

// "manifest.json" and "manifest.json.sig" from one host, verified against the
// settings' keys and floor: up to 3 tries (1 when the policy has no attempts)
// for an oversized document or a bad signature, within the settings' deadline.
ov::expected<RawManifest, UpdateError> fetch_verified_manifest(const HostEntry& host,
                                                               const ManifestFetchSettings& settings,
                                                               std::uint64_t floor);

// ---- The engine's manifest fetch ---------------------------------------------

// The fixed values of every engine fetch; tests shorten them.
struct ManifestFetchTiming {
  DownloadPolicy policy = manifest_fetch_policy();
  std::chrono::nanoseconds pause = std::chrono::seconds(2);
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);

  static DownloadPolicy manifest_fetch_policy();
};

// What the manifest fetch needs of the engine. The engine keeps ownership of
// the store; the fetch works on it for the duration of the call.
struct ManifestFetchContext {
  InstallStore* store = nullptr;  // no open install: the fetch returns none at once
  const BuildConfig* config = nullptr;
  SharedFlag closing;  // the engine's closing flag, also the fetch's cancel flag
  ManifestFetchTiming timing;
  // The fetch's three log lines ("the sequence floor wasn't saved: {}",
  // "manifest {} from {}: build {}", "no manifest: {}").
  std::function<void(LogLevel, const std::string&)> log;
  // Called when no manifest could be had and the engine is not closing: the
  // engine posts Unavailable status and news, clears its maintenance flag and
  // sets the failed-fetch status with this error and its minimum build.
  std::function<void(const UpdateError&)> on_failed;
};

std::optional<FetchedManifest> fetch_manifest(ManifestFetchContext& context);

// The recorded host move in "launcher_settings" ("moved_host"), as the
// fetch reads it: a base and the trust its pin gives; none when absent,
// unusable, or naming the bootstrap host itself.
std::optional<HostEntry> recorded_host_move(const json::Value& launcher_settings, std::string_view bootstrap_base);

}  // namespace ov
