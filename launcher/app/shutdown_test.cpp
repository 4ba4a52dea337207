#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "app/startup.h"
#include "window/window_app.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// How the engine played here answers the Close: its done message some time
// after it, its done channel dropped without a message, or nothing until
// the test lets it go.
enum class Answer { Done, Dropped, Never };

struct FakeEngine {
  std::optional<EngineCommand::Kind> received;
  bool closing_seen = false;
};

// Shortened waits: 150 ms, and 900 ms during an uninstall.
ShutdownTiming quick_timing() {
  ShutdownTiming t;
  t.worker = 20ms;
  t.engine = 150ms;
  t.engine_uninstalling = 900ms;
  return t;
}

TEST(Shutdown, WaitsTheShortTimeOrTheLongOneWhileAnUninstallRuns) {
  struct Case {
    const char* name;
    bool uninstalling;
    Answer answer;
    std::chrono::milliseconds after;  // from the Close to the answer
    bool worker_done;                 // the command worker had finished
    bool ended;                       // the shutdown saw the engine end
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"the engine ends on Close", false, Answer::Done, 0ms, true, true, 0ms, 150ms},
      {"a worker that never finishes costs only its wait", false, Answer::Done, 0ms, false, true, 20ms, 150ms},
      {"no answer: the short wait", false, Answer::Never, 0ms, true, false, 150ms, 900ms},
      {"a late end is not waited for without an uninstall", false, Answer::Done, 600ms, true, false, 150ms, 600ms},
      {"no answer during an uninstall: the long wait", true, Answer::Never, 0ms, true, false, 900ms, 2s},
      {"an uninstall that ends late is waited for", true, Answer::Done, 400ms, true, true, 400ms, 900ms},
      {"a done channel dropped without a message", true, Answer::Dropped, 0ms, true, false, 0ms, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [engine_sender, engine_receiver] = EngineChannel::make();
    auto [engine_done_sender, engine_done] = DoneChannel::make();
    auto [worker_done_sender, worker_done] = DoneChannel::make();
    auto [let_go, held] = DoneChannel::make();
    RunningWorkers workers{.worker_done = std::move(worker_done),
                           .engine_done = std::move(engine_done),
                           .engine = std::move(engine_sender),
                           .closing = std::make_shared<std::atomic<bool>>(false),
                           .uninstalling = std::make_shared<std::atomic<bool>>(c.uninstalling)};
    if (c.worker_done) worker_done_sender.send(WorkerDone{});
    FakeEngine seen;
    std::thread engine([&, receiver = std::move(engine_receiver), done = std::move(engine_done_sender),
                        held = std::move(held)]() mutable {
      auto got = receiver.recv_for(5s);
      if (auto* command = std::get_if<EngineCommand>(&got)) {
        seen.received = command->kind;
        seen.closing_seen = workers.closing->load();
      }
      std::this_thread::sleep_for(c.after);
      switch (c.answer) {
        case Answer::Done:
          done.send(WorkerDone{});
          break;
        case Answer::Dropped:
          done.reset();
          break;
        case Answer::Never:
          (void)held.recv_for(5s);
          break;
      }
    });
    const auto before = std::chrono::steady_clock::now();
    const bool ended = shut_down_workers(workers, quick_timing());
    const auto took = std::chrono::steady_clock::now() - before;
    let_go.reset();
    engine.join();
    EXPECT_EQ(ended, c.ended);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(seen.received, EngineCommand::Kind::Close);
    EXPECT_TRUE(seen.closing_seen) << "closing is set before Close is sent";
  }
}

// The desktop's token is read once and gone from the environment after, so
// no child started later (the game, the opener, a new launcher) gets it.
TEST(ActivationToken, TakenOutOfTheEnvironmentOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {"set", "gnome-shell/Launcher/4242-1-host_TIME31337", "gnome-shell/Launcher/4242-1-host_TIME31337"},
      {"empty", "", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv("XDG_ACTIVATION_TOKEN", c.value->c_str(), 1);
    EXPECT_EQ(take_activation_token(), c.taken);
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(take_activation_token(), std::nullopt);
  }
}

// Each request reaches the window as ComeForward with the request's token
// (empty for none); the relay ends once the listener is gone.
TEST(ComeForwardRelay, PostsEachRequestWithItsToken) {
  std::vector<UiEvent> posted;
  EventLoopProxy proxy([&](std::unique_ptr<PostedEvent>& e) {
    if (auto* ui = dynamic_cast<PostedUiEvent*>(e.get())) posted.push_back(ui->event);
    e.reset();
    return true;
  });
  auto [requests, receiver] = ComeForwardChannel::make();
  requests.send(ComeForward{"the-token"});
  requests.send(ComeForward{});
  requests.reset();
  relay_come_forward(proxy, ComeForwardReceiver(std::move(receiver)));
  EXPECT_EQ(posted, (std::vector<UiEvent>{UiEvent::of_come_forward("the-token"), UiEvent::of_come_forward("")}));
}

}  // namespace
}  // namespace ov
