// The local signed test release for tools/demo:
//
//   ov_demo_release <folder> [--generation 1|2] [--launcher <path>] [--port <n>]
//
// writes one generation of the demo release (demo_content.h) signed with the
// build's test key into <folder>/release, serves it over HTTPS with the
// build's test certificate at the build's bootstrap address (or on --port,
// 0 for any free port), answers the panel's status and news on the same
// host, and writes the base URL into <folder>/ready once requests can be
// answered. Runs until it is killed.
//
// The manifest's launcher file is made from --launcher, by default the
// launcher of this build tree.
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

#include "base/url.h"
#include "config/build_config.h"
#include "demo_content.h"
#include "https_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: ov_demo_release <folder> [--generation 1|2] [--launcher <path>] [--port <n>]\n";

struct Args {
  fs::path folder;
  int generation = 1;
  std::optional<fs::path> launcher;
  std::optional<std::uint16_t> port;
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
    const bool takes_value = arg == "--generation" || arg == "--launcher" || arg == "--port";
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

  // A reader of an earlier run's ready file would talk to a host that is
  // about to change, and stale files of another generation must not be
  // served; only what this program writes is removed.
  const fs::path served = args.folder / "release";
  std::error_code ec;
  fs::create_directories(args.folder, ec);
  fs::remove(args.folder / "ready", ec);
  fs::remove_all(served, ec);
  if (ec) fail(fmt::format("cannot clear {}: {}", served.string(), ec.message()));

  const std::uint16_t port = args.port.value_or(url->port_or_default().value_or(443));
  std::unique_ptr<ov::test::HttpsServer> server;
  try {
    server = std::make_unique<ov::test::HttpsServer>(ov::test::keys_dir_cert(), false, port);
  } catch (const std::exception& e) {
    fail(fmt::format("cannot serve on 127.0.0.1:{}: {}", port, e.what()));
  }

  ov::test::DemoRelease release;
  try {
    release = ov::test::write_demo_release(
        {args.generation, launcher, server->base_url(), server->cert().pin, config->min_sequence}, served);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const std::string panel = "/" + std::string(ov::test::kDemoPanelPath);
  server->script(panel + "api/server-status", {json_reply(ov::test::demo_server_status_json())});
  server->script(panel + "api/news", {json_reply(ov::test::demo_news_json(args.generation))});
  server->serve_folder(served);

  write_ready(args.folder, server->base_url());
  std::fprintf(stderr, "demo release: generation %d (build %u, sequence %llu) from %s at %s\n", args.generation,
               release.manifest.build, static_cast<unsigned long long>(release.manifest.sequence), served.c_str(),
               server->base_url().c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
