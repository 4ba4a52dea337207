// The check: the engine's one routine for bringing the install up to date.
// It runs when the engine starts, on Retry and when a watched game ends:
// it fetches and verifies the manifest, offers a launcher update once per
// run, plans the game update against the install and carries it out, and
// publishes every state the player sees on the way.
#pragma once
#include <optional>

#include "engine/engine.h"
#include "errors/errors.h"
#include "fetch/fetch.h"
#include "manifest/manifest.h"
#include "net/download.h"

namespace ov {

class Engine;

// What every download client of the check and the repair is built with:
// back-off 0.5 s to 30 s, agent time-outs 10, 30 and 60 s, 4 downloads at
// once, at least 16 KiB/s, 5 attempts per source.
DownloadPolicy update_download_policy();

// True only when the engine must end (it handed over to a new launcher).
// Never fails: every failure is logged and published.
bool check_and_update(Engine& engine);

// The manifest fetch with the engine's settings, and what a verified
// manifest changes in the engine (minimum build, maintenance, then the
// background fetches). None when no manifest could be had; the fetch has
// then published what the player sees.
std::optional<FetchedManifest> fetch_for_engine(Engine& engine);

// Writes the game's server configuration for the manifest and publishes
// the resulting state (Idle, or the failure).
void write_game_config(Engine& engine, const RawManifest& manifest);

}  // namespace ov
