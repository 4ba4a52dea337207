/*
 * Runs the real worker on its own thread between channels the tests hold, with a second thread
 * standing in for the engine and recording what arrives. Commands go in as a list, and run_worker
 * returns the recorded engine commands, whether the done message came, and the captured stderr.
 * Opening is tested with a shell script named xdg-open on a made-up PATH, whose output file shows
 * the target and environment each child was given. Link building is also checked directly, without
 * a worker.
 */
#include "engine/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "install_fixture.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ui::Command;
using CK = ui::Command::Kind;
using EK = EngineCommand::Kind;

// What the engine side saw: each command with the two flags as they stood
// when it was taken.
struct Received {
  EngineCommand command;
  bool uninstalling = false;
  bool closing = false;
};

struct WorkerRun {
  std::vector<Received> received;
  // True when a WorkerDone arrived within the time limit; a timeout leaves it false.
  bool done = false;
  std::string log;
};

// Runs a worker over the commands, then closes the command channel the way
// the window's end does, and collects what reached the engine.
WorkerRun run_worker(const std::vector<Command>& commands, std::shared_ptr<PanelLinks> links, EnvPairs env,
                     const Path& root = "/nonexistent-root") {
  auto [command_tx, command_rx] = CommandChannel::make();
  auto [engine_tx, engine_rx] = EngineChannel::make();
  auto [done_tx, done_rx] = DoneChannel::make();
  SharedFlag closing = make_flag();
  SharedFlag uninstalling = make_flag();
  WorkerRun out;
  // This thread alone appends to out.received until it is joined. The flags are read after recv
  // returns, so they show the state at or after the command's arrival, not at the moment of
  // sending.
  std::thread engine([&, rx = std::move(engine_rx)]() mutable {
    while (auto c = rx.recv()) out.received.push_back({std::move(*c), uninstalling->load(), closing->load()});
  });
  // Capturing starts before the worker does, so that its earliest warning is in the log too.
  testing::internal::CaptureStderr();
  std::thread worker(run_command_worker, CommandWorker{engine_tx, root, closing, std::move(links), uninstalling,
                                                       std::move(command_rx), done_tx, std::move(env)});
  // The worker was given copies of these senders. Dropping the originals leaves the engine channel
  // open only through the worker; otherwise the engine thread's loop would never end and its join
  // would hang.
  engine_tx.reset();
  done_tx.reset();
  for (const Command& c : commands) command_tx.send(c);
  // Dropping the last command sender ends the worker's loop once the queued commands are handled,
  // which starts its closing steps.
  command_tx.reset();
  out.done = std::holds_alternative<WorkerDone>(done_rx.recv_for(20s));
  worker.join();
  // After this join nothing else writes to out.received, so it can be returned without a lock.
  engine.join();
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

TEST(CommandWorker, TurnsActionsIntoEngineCommandsWithTheirFlagsStoredFirst) {
  // Thirteen commands go in and twelve come out: SetInstallLocation and Minimize are dropped,
  // which leaves eleven, and the end of the channel adds a Close.
  const WorkerRun r = run_worker(
      {Command::of(CK::Start), Command::of(CK::Retry), Command::of(CK::Repair), Command::uninstall(true),
       Command::of(CK::SetInstallLocation), Command::set_close_after_start(false),
       Command::set_language(Language::PtBr), Command::set_language(Language::En), Command::of(CK::FirstFrame),
       Command::of(CK::Minimize), Command::of(CK::Close), Command::of(CK::Start), Command::uninstall(false)},
      nullptr, {});
  ASSERT_TRUE(r.done);
  struct Expected {
    EngineCommand command;
    bool uninstalling, closing;
  };
  const Expected expected[] = {
      {EngineCommand::of(EK::Start), false, false},
      {EngineCommand::of(EK::Retry), false, false},
      {EngineCommand::of(EK::Repair), false, false},
      {EngineCommand::uninstall(true), true, false},
      {EngineCommand::setting("close_after_start", json::Value{false}), true, false},
      {EngineCommand::setting("language", json::Value::of_string("pt-BR")), true, false},
      {EngineCommand::setting("language", json::Value::of_string("en")), true, false},
      {EngineCommand::of(EK::FirstFrame), true, false},
      {EngineCommand::of(EK::Close), true, true},
      // Close does not end the worker: later commands still go through.
      {EngineCommand::of(EK::Start), true, true},
      {EngineCommand::uninstall(false), true, true},
      // The channel's end sends Close once more.
      {EngineCommand::of(EK::Close), true, true},
  };
  // This has to stop the test on a mismatch, because the loop below indexes received up to the
  // expected size.
  ASSERT_EQ(r.received.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.received[i].command, expected[i].command);
    EXPECT_EQ(r.received[i].command.key, expected[i].command.key);
    // The engine may look later than the arrival, so only a flag that must
    // already be up is checked: it is never seen after its command.
    EXPECT_TRUE(!expected[i].uninstalling || r.received[i].uninstalling);
    EXPECT_TRUE(!expected[i].closing || r.received[i].closing);
  }
  EXPECT_EQ(r.log, "");
}

// A fake opener that appends its argument and what it sees of the loader
// and AppImage variables to a file, one line per call.
class FakeOpener {
 public:
  FakeOpener() {
    std::filesystem::create_directories(dir_ / "bin");
    const Path script = dir_ / "bin" / "xdg-open";
    // In the script, ${APPDIR-unset} prints "unset" only when the variable is absent; one that is
    // set but empty would give an empty field. The file is appended to, so the children's lines
    // add up instead of replacing each other.
    test::write_file(script, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"${APPDIR-unset}\" \"$LD_LIBRARY_PATH\" >> '" +
                                 (dir_ / "calls").string() + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string bin() const { return (dir_ / "bin").string(); }
  Path root() const { return dir_ / "data"; }

  // Waits for the opener children (reaped elsewhere) to have written n lines.
  std::vector<std::string> calls(std::size_t n) const {
    std::vector<std::string> lines;
    // 2000 rounds of 10 ms give the children about 20 seconds. On a timeout the lines found so far
    // are returned, and the caller's comparison then shows what is missing.
    for (int i = 0; i < 2000; ++i) {
      // Each round reads the whole file again, so lines kept from the round before would be
      // counted twice.
      lines.clear();
      std::string text = test::read_file(dir_ / "calls");
      // Text after the last newline is not taken as a line, so a line still being written waits
      // for a later round. "<missing>" stands for a file that no child has created yet.
      for (std::size_t start = 0, nl; text != "<missing>" && (nl = text.find('\n', start)) != std::string::npos;
           start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

 private:
  test::TempDir dir_;
};

std::shared_ptr<PanelLinks> links_of(std::optional<std::string> base, std::optional<std::string> discord) {
  auto links = std::make_shared<PanelLinks>();
  links->set({std::move(base), std::move(discord)});
  return links;
}

TEST(CommandWorker, OpensLinksAndTheLogsFolderWithTheCleanedEnvironment) {
  FakeOpener opener;
  // The search must pass over a relative entry and an empty one before it reaches the folder with
  // the script.
  const EnvPairs env = {{"PATH", "relative/bin::" + opener.bin()},
                        {"APPDIR", "/tmp/.mount_ov"},
                        {"APPIMAGE", "/home/p/ov.AppImage"},
                        {"LD_LIBRARY_PATH", "/tmp/.mount_ov/usr/lib:/usr/lib"}};
  // Four commands lead to three openers, because no Discord address is set and that command ends
  // without starting a child.
  const WorkerRun r = run_worker({Command::open_link(LinkKind::CreateAccount), Command::open_link(LinkKind::Website),
                                  Command::open_link(LinkKind::Discord), Command::of(CK::OpenLogs)},
                                 links_of("https://panel.example/base//", std::nullopt), env, opener.root());
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.log, "");
  // The worker being done does not mean the openers have finished, since it never waits for them;
  // calls polls for their output instead.
  std::vector<std::string> calls = opener.calls(3);
  // The library path loses its entry under the APPDIR folder and keeps /usr/lib, while APPDIR
  // itself is gone. The two slashes ending the base become one, giving "base/" and
  // "base/register".
  std::vector<std::string> expected = {(opener.root() / "logs").string() + "|unset|/usr/lib",
                                       "https://panel.example/base/|unset|/usr/lib",
                                       "https://panel.example/base/register|unset|/usr/lib"};
  // Each child runs on its own, so they may write in any order.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST(CommandWorker, BuildsPanelLinksWithExactlyOneSlash) {
  struct Case {
    std::optional<std::string> base, discord;
    LinkKind kind;
    std::optional<std::string> link;
  } cases[] = {
      {"https://p.example", std::nullopt, LinkKind::CreateAccount, "https://p.example/register"},
      {"https://p.example///", std::nullopt, LinkKind::CreateAccount, "https://p.example/register"},
      {"https://p.example", std::nullopt, LinkKind::Website, "https://p.example/"},
      {"https://p.example/x/", std::nullopt, LinkKind::Website, "https://p.example/x/"},
      {"https://p.example/", "https://discord.example/inv/", LinkKind::Discord, "https://discord.example/inv/"},
      {"https://p.example/", std::nullopt, LinkKind::Discord, std::nullopt},
      {std::nullopt, "https://discord.example/", LinkKind::Discord, std::nullopt},
      {std::nullopt, std::nullopt, LinkKind::Website, std::nullopt},
  };
  // Slashes ending the base collapse to one before anything is added, while a Discord address is
  // passed on unchanged. Without a base there is no link of any kind here, even where a Discord
  // address is set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.value_or("<none>"));
    EXPECT_EQ(link_target({c.base, c.discord}, c.kind), c.link);
  }
}

TEST(CommandWorker, AnOpenerThatCannotBeFoundGivesOneWarningEach) {
  // An empty PATH gives find_on_path no entries, so opening fails with ENOENT before a process is
  // started.
  const EnvPairs env = {{"PATH", ""}};
  // The links object exists but has not been filled, so there is no target and the missing opener
  // is never noticed.
  const WorkerRun before_any_manifest =
      run_worker({Command::open_link(LinkKind::Website)}, std::make_shared<PanelLinks>(), env);
  EXPECT_EQ(before_any_manifest.log, "");

  const WorkerRun r = run_worker(
      {Command::open_link(LinkKind::Website), Command::open_link(LinkKind::Discord), Command::of(CK::OpenLogs)},
      links_of("https://p.example", std::nullopt), env, "/data");
  ASSERT_TRUE(r.done);
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_NE(r.log.find(" warn could not open https://p.example/: " + missing + "\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(" warn could not open the logs folder: " + missing + "\n"), std::string::npos) << r.log;
  // Three commands leave two lines: the Discord link has no address, so it is skipped silently.
  // Counting newlines also catches a warning that is logged twice.
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 2) << r.log;
}

}  // namespace
}  // namespace ov
