// What a verified manifest tells the rest of the launcher, and the
// background fetches it starts: the server status and the news (each a
// panel thread watched by a waiter that gives up after 30 s) and, when the
// cached art is not the manifest's, the art download.
//
// apply_fetch_outcome runs on the engine thread; no network work happens
// there. The panel threads, the waiters and the art thread are detached and
// reach the window only through the EventSink and the engine only through
// the engine channel.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/flag.h"
#include "engine/commands.h"
#include "fetch/panel.h"
#include "net/download.h"
#include "store/install_store.h"

namespace ov {

inline constexpr std::chrono::seconds kPanelWait{30};

// The stop flags of every art download still running. Each download gets a
// fresh flag, and stop_all() raises all of them: starting a new download
// never orphans the flag of one still under way, so the stop before an
// uninstall reaches every one.
class ArtStops {
 public:
  SharedFlag fresh();
  void stop_all();
  // Downloads whose flag is still held (their thread has not ended).
  std::size_t running() const;
  std::uint64_t started() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags_;
  std::uint64_t started_ = 0;
};

// The engine fields the fetch outcome writes and reads, lent for one call.
struct FetchOutcomeTarget {
  std::uint32_t& min_build;
  bool& maintenance;
  PanelLinks& links;
  ArtStops& art_stops;
  std::shared_ptr<EventSink> sink;
  EngineChannel::Sender engine;         // copied into the art download, for ArtReady
  const InstallStore* store = nullptr;  // none: no install open, so no art
  std::chrono::nanoseconds panel_wait = kPanelWait;
};

// The art download's retry and time-out record.
DownloadPolicy art_download_policy();

void apply_fetch_outcome(FetchOutcomeTarget& engine, const FetchedManifest& fetched);

// The waiters' bodies: each posts exactly once, no later than `limit` after
// it starts, telling a panel that did not answer in time (TimedOut) from a
// fetch thread that ended without sending (Ended).
void await_server_status(StatusChannel::Receiver receiver, std::optional<StatusOverride> notice,
                         std::shared_ptr<EventSink> sink, std::chrono::nanoseconds limit = kPanelWait);
void await_news(NewsChannel::Receiver receiver, std::shared_ptr<EventSink> sink,
                std::chrono::nanoseconds limit = kPanelWait);

}  // namespace ov
