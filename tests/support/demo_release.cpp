// The local signed test release for tools/demo:
//
//   ov_demo_release <folder> [--generation 1|2] [--launcher <path>] [--port <n>] [--pace <ms>]
//                   [--hold-panel <ms>]
//
// writes one generation of the demo release (demo_content.h) signed with the
// build's test key into <folder>/release, serves it over HTTPS with the
// build's test certificate at the build's bootstrap address (or on --port,
// 0 for any free port), answers the panel's status and news on the same
// host, and writes the base URL into <folder>/ready once requests can be
// answered. Runs until it is killed.
//
// The manifest's launcher file is made from --launcher, by default the
// launcher of this build tree. --pace holds every client, pack, music and
// launcher download halfway for that long, so a window shows its progress
// long enough to be seen (or captured). --hold-panel holds the panel's two
// answers that long before they start, as a slow panel does.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/url.h"
#include "config/build_config.h"
#include "demo_content.h"
#include "https_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ov_demo_release <folder> [--generation 1|2] [--launcher <path>] [--port <n>] [--pace <ms>]\n"
    "                       [--hold-panel <ms>]\n";
// Below the stall windows of the launcher's downloads, so pacing never
// turns into a failed update.
constexpr unsigned kMaxPaceMs = 10000;

struct Args {
  fs::path folder;
  int generation = 1;
  std::optional<fs::path> launcher;
  std::optional<std::uint16_t> port;
  std::chrono::milliseconds pace{0};
  std::chrono::milliseconds panel_hold{0};
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "ov_demo_release: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "demo release: %s\n", message.c_str());
  std::exit(1);
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Args parse_args(int argc, char** argv) {
  Args args;
  bool have_folder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool takes_value =
        arg == "--generation" || arg == "--launcher" || arg == "--port" || arg == "--pace" || arg == "--hold-panel";
    if (takes_value && i + 1 >= argc) usage_error(fmt::format("{} needs a value", arg));
    if (arg == "--generation") {
      auto g = number<int>(argv[++i]);
      if (!g || (*g != 1 && *g != 2)) usage_error(fmt::format("no generation {}", argv[i]));
      args.generation = *g;
    } else if (arg == "--launcher") {
      args.launcher = argv[++i];
    } else if (arg == "--port") {
      args.port = number<std::uint16_t>(argv[++i]);
      if (!args.port) usage_error(fmt::format("not a port: {}", argv[i]));
    } else if (arg == "--pace") {
      auto ms = number<unsigned>(argv[++i]);
      if (!ms || *ms > kMaxPaceMs) usage_error(fmt::format("the pace is 0 to {} ms, not {}", kMaxPaceMs, argv[i]));
      args.pace = std::chrono::milliseconds(*ms);
    } else if (arg == "--hold-panel") {
      auto ms = number<unsigned>(argv[++i]);
      if (!ms) usage_error(fmt::format("the panel's hold is in ms, not {}", argv[i]));
      args.panel_hold = std::chrono::milliseconds(*ms);
    } else if (arg.starts_with("--") || have_folder) {
      usage_error(fmt::format("unexpected argument {}", arg));
    } else {
      args.folder = arg;
      have_folder = true;
    }
  }
  if (!have_folder) usage_error("the folder is missing");
  return args;
}

fs::path launcher_file(const Args& args) {
  if (args.launcher) return *args.launcher;
#ifdef OV_DEMO_DEFAULT_LAUNCHER
  return OV_DEMO_DEFAULT_LAUNCHER;
#else
  usage_error("this build has no launcher of its own: give --launcher <path>");
#endif
}

// Written aside and renamed, so a reader never sees half an address.
void write_ready(const fs::path& folder, const std::string& base_url) {
  const fs::path tmp = folder / "ready.tmp";
  FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (!f || std::fwrite(base_url.data(), 1, base_url.size(), f) != base_url.size() || std::fclose(f) != 0)
    fail(fmt::format("cannot write {}", tmp.string()));
  fs::rename(tmp, folder / "ready");
}

// The served folder's files by their relative path. Only plain names below
// the folder are answered: an empty part ("//etc/…"), "." or ".." could
// otherwise reach any file the program may read.
ov::test::Reply folder_reply(const fs::path& served, const ov::test::Request& request, std::chrono::milliseconds pace) {
  std::string_view path = request.target;
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/')) return ov::test::Reply::with_status(400, "bad request");
  path.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return ov::test::Reply::with_status(404, "not found");
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path full = served / fs::path(path);
  const auto status = fs::symlink_status(full, ec);
  if (ec || !fs::is_regular_file(status)) return ov::test::Reply::with_status(404, "not found");
  ov::test::Reply r;
  r.body_file = full;
  r.ranges = true;
  // "r<sequence>/<kind>/<file>"
  const std::string_view kind = parts.size() == 3 ? parts[1] : std::string_view{};
  const bool shows_progress = kind == "client" || kind == "packs" || kind == "music" || kind == "launcher";
  if (pace.count() > 0 && shows_progress) {
    r.pause_at = fs::file_size(full, ec) / 2;
    r.pause_for = pace;
  }
  return r;
}

// A request's own text, with control bytes shown as '?' so a request
// cannot write to the terminal that shows the log.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

ov::test::Reply json_reply(std::string body) {
  ov::test::Reply r = ov::test::Reply::with_status(200, std::move(body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  auto config = ov::load_build_config();
  if (!config) fail(config.error().text());
  auto url = ov::parse_url(config->bootstrap_url);
  if (!url || url->host != "127.0.0.1")
    fail(fmt::format("the bootstrap address {} is not on 127.0.0.1", config->bootstrap_url));
  if (!url->path.empty() && url->path != "/")
    fail(fmt::format("the bootstrap address {} has a path; the demo serves at the host's root", config->bootstrap_url));
  const fs::path launcher = launcher_file(args);
  if (!fs::is_regular_file(launcher))
    fail(fmt::format("no launcher file at {}: give --launcher <path>", launcher.string()));

  const std::uint16_t port = args.port.value_or(url->port_or_default().value_or(443));
  // Bound first: a port in use leaves the folder of whoever holds it alone.
  std::unique_ptr<ov::test::HttpsServer> server;
  try {
    server = std::make_unique<ov::test::HttpsServer>(ov::test::keys_dir_cert(), false, port);
  } catch (const std::exception& e) {
    fail(fmt::format("cannot serve on 127.0.0.1:{}: {}", port, e.what()));
  }

  // A reader of an earlier run's ready file would talk to a host that is
  // about to change, and stale files of another generation must not be
  // served; only what this program writes is removed.
  const fs::path served = args.folder / "release";
  std::error_code ec;
  fs::create_directories(args.folder, ec);
  fs::remove(args.folder / "ready", ec);
  fs::remove_all(served, ec);
  if (ec) fail(fmt::format("cannot clear {}: {}", served.string(), ec.message()));

  ov::test::DemoRelease release;
  try {
    release = ov::test::write_demo_release(
        {args.generation, launcher, server->base_url(), server->cert().pin, config->min_sequence}, served);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const std::string panel = "/" + std::string(ov::test::kDemoPanelPath);
  const std::string status_path = panel + "api/server-status", news_path = panel + "api/news";
  const std::string status = ov::test::demo_server_status_json(), news = ov::test::demo_news_json(args.generation);
  server->set_handler([=, pace = args.pace, panel_hold = args.panel_hold](const ov::test::Request& request) {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find_first_of("?#"));
    const bool panel = path == status_path || path == news_path;
    ov::test::Reply reply = path == status_path ? json_reply(status)
                            : path == news_path ? json_reply(news)
                                                : folder_reply(served, request, pace);
    if (panel) reply.pause_before_head = panel_hold;
    // What the launcher asked for, in the server's log.
    std::fprintf(stderr, "demo release: %s %s %u\n", printable(request.method).c_str(),
                 printable(request.target).c_str(), reply.status);
    return reply;
  });

  write_ready(args.folder, server->base_url());
  std::fprintf(stderr, "demo release: generation %d (build %u, sequence %llu) from %s at %s\n", args.generation,
               release.manifest.build, static_cast<unsigned long long>(release.manifest.sequence), served.c_str(),
               server->base_url().c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
