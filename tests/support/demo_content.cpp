#include "demo_content.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"
#include "release_signing.h"

namespace ov::test {

namespace fs = std::filesystem;

namespace {

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string take_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return s.str();
}

constexpr std::string_view kNewLauncherTrailer = "\novclient demo launcher, generation 2\n";

std::string hex_of(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// Bytes that look like data and compress a little, the same on every run.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(i % 7 == 0 ? ' ' : 'a' + x % 26);
  }
  return out;
}

// Served below the release's folder under its digest, so a changed file is
// never confused with an older copy a client may still hold.
FileRef serve_by_digest(const fs::path& served, const std::string& folder, const std::string& suffix,
                        const std::string& bytes) {
  FileRef ref{fmt::format("{}/{}{}", folder, hex_of(bytes), suffix), hex_of(bytes), bytes.size()};
  put_file(served / ref.url, bytes);
  return ref;
}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

[[noreturn]] void png_fail(png_structp, png_const_charp message) { throw std::runtime_error(message); }

// A dusk sky over two rows of hills with a low sun.
std::vector<std::uint8_t> art_pixels(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  const double sun_x = width * 0.7, sun_y = height * 0.55, sun_r = height * 0.16;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double t = static_cast<double>(y) / (height - 1);
      double r = 40 + 200 * t, g = 30 + 110 * t, b = 90 + 20 * t;
      const double d = std::hypot(x - sun_x, y - sun_y);
      if (d < sun_r) {
        r = 255, g = 214, b = 120;
      } else if (d < sun_r * 2.2) {
        const double glow = 1 - (d - sun_r) / (sun_r * 1.2);
        r += (255 - r) * glow * 0.5, g += (200 - g) * glow * 0.5, b += (120 - b) * glow * 0.5;
      }
      const double far_hill = height * 0.68 + height * 0.06 * std::sin(x * 0.011 + 1.3);
      const double near_hill = height * 0.80 + height * 0.07 * std::sin(x * 0.017 + 0.4);
      if (y > near_hill) {
        r = 28, g = 62, b = 44;
      } else if (y > far_hill) {
        r = 52, g = 88, b = 70;
      }
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
    }
  }
  return rgb;
}

std::string json_text(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

std::string post_json(std::string_view title, std::string_view content, std::string_view author,
                      std::string_view created_at) {
  return fmt::format("{{\"title\":{},\"content\":{},\"author\":{},\"created_at\":{}}}", json_text(title),
                     json_text(content), json_text(author), json_text(created_at));
}

}  // namespace

std::string demo_game_script(std::uint32_t build) {
  // The token is one-time but still a secret while the game runs, so the
  // record names it without its value, and only the player may read it.
  return fmt::format(R"sh(#!/bin/sh
# The demo release's game, build {0}: records that it started and with what,
# stays a moment, and exits.
line="$(date -u +%Y-%m-%dT%H:%M:%SZ) demo game build {0} started:"
data_root=
while [ $# -gt 0 ]; do
  case "$1" in
    --launch-token) line="$line $1 (hidden)"; [ $# -gt 1 ] && shift ;;
    --data-root) data_root=${{2-}}; line="$line $1 ${{2-}}"; [ $# -gt 1 ] && shift ;;
    *) line="$line $1" ;;
  esac
  shift
done
# What an AppImage's start-up sets must not reach the game.
for v in APPDIR APPIMAGE ARGV0 OWD LD_LIBRARY_PATH LD_PRELOAD; do
  eval "given=\${{$v+x}}"
  [ -z "$given" ] || line="$line (with $v)"
done
echo "$line"
if [ -n "$data_root" ]; then
  (umask 077; echo "$line" >> "$data_root/{1}")
fi
sleep 3
exit 0
)sh",
                     build, kDemoGameLog);
}

ReleaseSpec demo_release_spec(int generation, std::uint64_t min_sequence) {
  if (generation != 1 && generation != 2) throw std::invalid_argument("the demo release has generations 1 and 2");
  const auto build = static_cast<std::uint32_t>(generation);
  ReleaseSpec s;
  s.build = build;
  s.sequence = std::max<std::uint64_t>(min_sequence, 1) + build - 1;
  s.asset_version = build;
  s.client = {{std::string(kDemoGameProgram), demo_game_script(build)},
              {"data/readme.txt", "The demo client of the local test release.\n"}};
  s.executables = {std::string(kDemoGameProgram)};
  const std::string welcome =
      generation == 1 ? "Welcome to the demo world.\n" : "Welcome back to the demo world: the bridge is open.\n";
  s.content.packs = {
      {"base.pack",
       {{"maps/start.map", pattern(48 * 1024, 1), true},
        {"sprites/hero.spr", pattern(96 * 1024, 2)},
        {"text/welcome.txt", welcome}}},
      {"sounds.pack", {{"sounds/click.wav", pattern(8 * 1024, 3)}, {"sounds/door.wav", pattern(24 * 1024, 4), true}}},
  };
  s.music = {{"theme.ogg", "OggS" + pattern(32 * 1024, 5)}};
  return s;
}

std::string demo_art_png() {
  constexpr int kWidth = 640, kHeight = 322;
  const std::vector<std::uint8_t> rgb = art_pixels(kWidth, kHeight);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  if (!png) throw std::runtime_error("png_create_write_struct");
  png_infop info = png_create_info_struct(png);
  try {
    if (!info) throw std::runtime_error("png_create_info_struct");
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; ++y)
      png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<std::size_t>(y) * kWidth * 3]));
    png_write_end(png, nullptr);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string demo_server_status_json() {
  return R"({"login_server":true,"char_server":true,"map_server":true,"online_players":128})";
}

std::string demo_news_json(int generation) {
  std::string first =
      generation == 1
          ? post_json("The demo server is open", "This is the local test release. Install the game and press Start.",
                      "Demo team", "2026-12-01T12:00:00Z")
          : post_json("Build 2 is out", "The bridge to the east is open, and the launcher has updated itself.",
                      "Demo team", "2026-12-10T12:00:00Z");
  return "[" + first + "," +
         post_json("Weekend event", "Double experience from Friday to Sunday on every map.", "Game master",
                   "2026-11-27T18:30:00Z") +
         "," +
         post_json("Maintenance finished", "The servers are back. Thank you for waiting.", "Support",
                   "2026-11-20T09:15:00Z") +
         "]";
}

DemoRelease write_demo_release(const DemoOptions& options, const fs::path& served) {
  DemoRelease out;
  out.desc = demo_release_spec(options.generation, options.min_sequence);
  const std::string prefix = fmt::format("r{}", out.desc.sequence);
  Release release = write_release(out.desc, served, prefix);
  // That copy of the manifest is not the one served: this one is written at
  // the top with the demo's endpoints, launcher and art.
  fs::remove(served / prefix / "manifest.json");
  fs::remove(served / prefix / "manifest.json.sig");

  RawManifest m = std::move(release.manifest);
  m.display_version = fmt::format("0.{}.0-demo", out.desc.build);
  m.min_build = 1;
  m.endpoints = Endpoints{"127.0.0.1", 7171, options.host_base + "/" + std::string(kDemoPanelPath), std::nullopt,
                          base64_encode(options.host_pin)};

  out.launcher = take_file(options.launcher);
  // Trailing bytes keep an ELF file runnable while giving it a digest of
  // its own, which is all a launcher compares to decide on an update. A
  // launcher that already updated itself is served as it is, so it is not
  // offered the same update again.
  if (options.generation == 2 && !out.launcher.ends_with(kNewLauncherTrailer)) out.launcher += kNewLauncherTrailer;
  m.platforms[std::string(kOwnPlatform)].launcher = serve_by_digest(served, prefix + "/launcher", "", out.launcher);
  if (options.generation == 2) m.art = serve_by_digest(served, prefix + "/art", ".png", demo_art_png());

  auto signed_manifest = sign_manifest(m, test_signing_key());
  put_file(served / "manifest.json.sig", signed_manifest.sig);
  put_file(served / "manifest.json", signed_manifest.json);
  out.manifest = std::move(m);
  return out;
}

}  // namespace ov::test
