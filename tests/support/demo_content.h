// The local signed test release that tools/demo serves on loopback, one
// generation at a time:
//
//   generation 1: build 1 of a small client whose game program is a shell
//     script that records its start in "<data root>/demo-game.log"; two
//     content packs; one music file; the launcher file an exact copy of the
//     running launcher, so no self-update is offered.
//   generation 2: build 2 at the next sequence, with the game program and
//     one pack file changed, server art, and the launcher file with a few
//     bytes appended (once: a file that has them already is served as it
//     is), so a launcher of generation 1 updates itself, once.
//
// Both name the same host for their panel, whose two answers are given
// here too. Everything is deterministic: the same generation always gives
// the same bytes, so a launcher that installed it once finds it up to date.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "test_release.h"

namespace ov::test {

inline constexpr std::string_view kDemoGameProgram = "ovgame.x86_64";
// Written by the game into the data root it was given.
inline constexpr std::string_view kDemoGameLog = "demo-game.log";
// The panel's path below the host; its answers are "api/server-status" and
// "api/news" below this.
inline constexpr std::string_view kDemoPanelPath = "panel/";

struct DemoOptions {
  int generation = 1;  // 1 or 2
  // The launcher file the manifest's launcher ref is made from.
  std::filesystem::path launcher;
  // The serving host, "https://127.0.0.1:<port>": the panel lives there too.
  std::string host_base;
  // The host certificate's pin (SHA-256 of its P-256 point), handed to the
  // launcher as the panel's pin so the panel is trusted like the host.
  Bytes32 host_pin{};
  // The build's lowest accepted sequence: generation 1 is never below it.
  std::uint64_t min_sequence = 0;
};

// The game program of a build: a POSIX shell script that writes one line
// with its arguments (the one-time token hidden) to standard output and to
// the log in its data root, sleeps about 3 s and exits 0.
std::string demo_game_script(std::uint32_t build);

// The client, packs and music of a generation.
ReleaseSpec demo_release_spec(int generation, std::uint64_t min_sequence);

// The server art of generation 2: a 640 x 322 PNG.
std::string demo_art_png();

// The panel's answers: every server up with some players online; three
// news posts, the newest first.
std::string demo_server_status_json();
std::string demo_news_json(int generation);

struct DemoRelease {
  ReleaseSpec desc;
  RawManifest manifest;
  std::string launcher;  // the bytes the manifest's launcher ref names
};

// Writes the generation into `served` (which must be empty or absent):
// "manifest.json" and "manifest.json.sig" at the top, signed with the test
// key, and every file they name below "r<sequence>/". Throws
// std::runtime_error when a file cannot be read or written.
DemoRelease write_demo_release(const DemoOptions& options, const std::filesystem::path& served);

}  // namespace ov::test
