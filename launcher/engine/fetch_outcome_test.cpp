/*
 * Checks the waiters, the stop flags and apply_fetch_outcome with a sink that records events. The
 * waiter tests drive the channels by hand with a short limit, so no network takes part. The
 * outcome tests use real threads and a panel address that refuses, then wait for a count of events
 * before comparing, since either waiter may finish first. The art tests add a local HTTPS server,
 * a temporary folder and a store whose settings can name a hash.
 */
#include "engine/fetch_outcome.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/settings.h"
#include "fake_event_sink.h"
#include "install_fixture.h"
#include "net_fixture.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "test_images.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

struct Waited {
  std::vector<UiEvent> events;
  std::string log;
};

// Runs body on the calling thread with a new sink, so its posts are in by the time it returns. The
// braced list is evaluated left to right: events first, then the log, and taking the log also ends
// the capture so that the next case can start one.
template <typename Body>
Waited waited(Body body) {
  auto sink = std::make_shared<test::FakeEventSink>();
  testing::internal::CaptureStderr();
  body(sink);
  return {sink->events(), testing::internal::GetCapturedStderr()};
}

// The newline ties the match to the end of a line, so "2 posts" does not match "2 posts more".
// Text before it on the same line, such as a prefix, is allowed.
bool has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// A table of what the fetch thread might do, combined with the manifest's notice. A maintenance
// notice wins over an answer and over silence alike, while a notice whose flag is false leaves the
// result to the panel. The log still tells of the failed fetch when the notice decides the status.
TEST(PanelWaiters, PostTheStatusOnceWhateverTheFetchDid) {
  const StatusOverride maintenance{true, "back soon"};
  enum class Fetch { Answers, Fails, Ends, Silent };
  struct Case {
    const char* name;
    Fetch fetch;
    std::optional<StatusOverride> notice;
    ServerStatus expected;
    std::string line;
  } cases[] = {
      {"answer", Fetch::Answers, std::nullopt, ServerStatus::online(12), "info status: Online { players: 12 }"},
      {"answer under maintenance", Fetch::Answers, maintenance, ServerStatus::maintenance("back soon"),
       "info status: Maintenance { message: \"back soon\" }"},
      {"notice without maintenance", Fetch::Answers, StatusOverride{false, "x"}, ServerStatus::online(12),
       "info status: Online { players: 12 }"},
      {"failed", Fetch::Fails, std::nullopt, ServerStatus::unavailable(),
       "warn no server status: the panel answered 500"},
      {"ended without sending", Fetch::Ends, std::nullopt, ServerStatus::unavailable(),
       "warn no server status: " + PanelError::of(PanelError::Kind::Ended).text()},
      {"timed out", Fetch::Silent, std::nullopt, ServerStatus::unavailable(),
       "warn no server status: the panel did not answer in time"},
      {"timed out under maintenance", Fetch::Silent, maintenance, ServerStatus::maintenance("back soon"),
       "warn no server status: the panel did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Waited w = waited([&](std::shared_ptr<EventSink> sink) {
      auto [tx, rx] = StatusChannel::make();
      if (c.fetch == Fetch::Answers) tx.send(PanelStatus{12, false});
      if (c.fetch == Fetch::Fails) tx.send(ov::unexpected(PanelError::bad_status(500)));
      // Moving the sender into a local that dies at the end of this statement closes the channel
      // with nothing sent. In the Silent case tx lives until the lambda returns, so the waiter has
      // to run into its 20 ms limit.
      if (c.fetch == Fetch::Ends) StatusChannel::Sender gone = std::move(tx);
      await_server_status(std::move(rx), c.notice, sink, 20ms);
    });
    EXPECT_EQ(w.events, (std::vector<UiEvent>{UiEvent::of_status(c.expected)}));
    EXPECT_TRUE(has(w.log, c.line)) << w.log;
  }
}

// An empty list of posts is an answer, not a failure: it gives a Posts feed with nothing in it and
// a log line with 0, where silence gives Unavailable.
TEST(PanelWaiters, PostTheNewsOnceWhateverTheFetchDid) {
  const std::vector<NewsPost> posts = {{"t1", "c1", "a", "d"}, {"t2", "c2", "", ""}};
  enum class Fetch { Answers, AnswersNothing, Ends, Silent };
  struct Case {
    const char* name;
    Fetch fetch;
    NewsFeed expected;
    std::string line;
  } cases[] = {
      {"posts", Fetch::Answers, NewsFeed::of_posts(posts), "info news: 2 posts"},
      {"no posts", Fetch::AnswersNothing, NewsFeed::of_posts({}), "info news: 0 posts"},
      {"ended without sending", Fetch::Ends, NewsFeed::unavailable(),
       "warn no news: " + PanelError::of(PanelError::Kind::Ended).text()},
      {"timed out", Fetch::Silent, NewsFeed::unavailable(), "warn no news: the panel did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Waited w = waited([&](std::shared_ptr<EventSink> sink) {
      auto [tx, rx] = NewsChannel::make();
      if (c.fetch == Fetch::Answers) tx.send(posts);
      if (c.fetch == Fetch::AnswersNothing) tx.send(std::vector<NewsPost>{});
      if (c.fetch == Fetch::Ends) NewsChannel::Sender gone = std::move(tx);
      await_news(std::move(rx), sink, 20ms);
    });
    EXPECT_EQ(w.events, (std::vector<UiEvent>{UiEvent::of_news(c.expected)}));
    EXPECT_TRUE(has(w.log, c.line)) << w.log;
  }
}

// Three flags are made and one is let go at the end of its block, so two still run when the stop
// comes. The weak references let running() fall from 3 to 2 without a call to report the end,
// while started() keeps counting.
TEST(ArtStops, OneStopReachesEveryDownloadStillRunning) {
  ArtStops stops;
  SharedFlag first = stops.fresh();
  SharedFlag second = stops.fresh();
  { SharedFlag ended = stops.fresh(); }
  EXPECT_EQ(stops.running(), 2u);
  stops.stop_all();
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(stops.fresh()->load());  // a download started after the stop runs
  EXPECT_EQ(stops.started(), 4u);
}

// An engine's fields for the fetch outcome, with a recording sink.
struct OutcomeFixture {
  std::uint32_t min_build = 0;
  bool maintenance = false;
  PanelLinks links;
  ArtStops art_stops;
  std::shared_ptr<test::FakeEventSink> sink = std::make_shared<test::FakeEventSink>();
  EngineChannel::Receiver engine_rx;
  // The first four members are references into this fixture, so what apply_fetch_outcome writes
  // shows up in its fields. The sink is copied, so it has to be declared, and thereby built,
  // before the target.
  FetchOutcomeTarget target{.min_build = min_build,
                            .maintenance = maintenance,
                            .links = links,
                            .art_stops = art_stops,
                            .sink = sink,
                            .engine = {},
                            .store = nullptr,
                            .panel_wait = 5s};

  OutcomeFixture() {
    auto [tx, rx] = EngineChannel::make();
    target.engine = std::move(tx);
    engine_rx = std::move(rx);
  }

  std::string apply(const FetchedManifest& fetched) {
    testing::internal::CaptureStderr();
    apply_fetch_outcome(target, fetched);
    return testing::internal::GetCapturedStderr();
  }
  // The events once the two panel waiters (and `more` others) have posted.
  std::vector<UiEvent> events_after_waiters(std::size_t before, std::size_t more = 0) {
    // Two waiters post one event each, hence the 2: with 3 events posted before them the wait is
    // for 5.
    EXPECT_TRUE(sink->wait_for_count(before + 2 + more));
    return sink->events();
  }
};

FetchedManifest fetched_with(std::optional<StatusOverride> status, std::optional<std::string> discord) {
  FetchedManifest f;
  f.manifest.min_build = 9;
  f.manifest.status = std::move(status);
  f.manifest.discord_url = std::move(discord);
  f.manifest.endpoints.panel_url = "https://127.0.0.1:1/panel";  // refuses at once
  f.host = HostEntry{"https://127.0.0.1:1", HostTrust{}};
  return f;
}

TEST(FetchOutcome, TellsTheWindowWhatTheManifestSaysBeforeAnyPanelAnswer) {
  OutcomeFixture f;
  // Old links are set first, so the check below proves that a manifest with no Discord link clears
  // the old one.
  f.links.set({"https://old.example", "https://discord.example/old"});
  // 5000 characters exceed the 4000 given to sanitize_text, so the posted message has to come out
  // shorter.
  const std::string long_message(5000, 'm');
  FetchedManifest fetched = fetched_with(StatusOverride{true, long_message}, std::nullopt);
  fetched.move_error = "the new host refused";
  const std::string log = f.apply(fetched);

  EXPECT_EQ(f.min_build, 9u);
  EXPECT_TRUE(f.maintenance);
  EXPECT_EQ(f.links.get(), (PanelLinks::Texts{"https://127.0.0.1:1/panel", std::nullopt}));
  EXPECT_TRUE(has(log, "warn could not follow the host's move: the new host refused")) << log;

  const ServerStatus notice = ServerStatus::maintenance(sanitize_text(long_message, 4000));
  // LinksEnabled, DiscordLink and the notice are posted before apply returns, in that order; the
  // two waiters bring the total to 5.
  const std::vector<UiEvent> events = f.events_after_waiters(3);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], UiEvent::of_flag(UiEvent::Kind::LinksEnabled, true));
  EXPECT_EQ(events[1], UiEvent::of_flag(UiEvent::Kind::DiscordLink, false));
  EXPECT_EQ(events[2], UiEvent::of_status(notice));
  EXPECT_LT(notice.message.size(), long_message.size());
  // The waiters, in whichever order they finish: maintenance again, no news.
  std::vector<UiEvent> late(events.begin() + 3, events.end());
  // Puts the status first whichever waiter won, so that one fixed list can be compared.
  if (late[0].kind == UiEvent::Kind::News) std::swap(late[0], late[1]);
  EXPECT_EQ(late, (std::vector<UiEvent>{UiEvent::of_status(notice), UiEvent::of_news(NewsFeed::unavailable())}));
}

TEST(FetchOutcome, LetsThePanelDecideWithoutAMaintenanceNotice) {
  OutcomeFixture f;
  f.maintenance = true;
  f.apply(fetched_with(StatusOverride{false, "ignored"}, "https://discord.example/x"));
  EXPECT_FALSE(f.maintenance);
  EXPECT_EQ(f.links.get().discord, "https://discord.example/x");
  const std::vector<UiEvent> events = f.events_after_waiters(2);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], UiEvent::of_flag(UiEvent::Kind::DiscordLink, true));
  for (std::size_t i = 2; i < 4; ++i) {
    // Either waiter may be first, so the status is looked for by kind. With the panel refusing and
    // the notice's flag false it is unavailable, and the notice's text is not shown.
    if (events[i].kind == UiEvent::Kind::Status) {
      EXPECT_EQ(events[i].status, ServerStatus::unavailable());
    }
  }
}

class ArtOutcome : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "config");
    test::PngPicture desc;
    const test::Bytes png_bytes = test::encode_png(desc);
    png = std::string(png_bytes.begin(), png_bytes.end());
    server.script("/art.png", {test::Reply::with_status(200, png)});
    fetched = fetched_with(std::nullopt, std::nullopt);
    // The art comes from the test server, while panel_url still points at the address that
    // refuses, so the status and the news fail as in the tests above.
    fetched.host = nettest::pinned_entry(server);
    fetched.manifest.art = nettest::ref_for("art.png", png);
  }
  InstallStore store_with_art_key(std::optional<std::string> key) {
    StateFile state;
    if (key) set_setting(state.launcher_settings, "art", json::Value::of_string(*key));
    return InstallStore(state, dir.path(), std::nullopt, std::nullopt, std::make_shared<NoFaultHook>());
  }
  Path cached() const { return art_cache_path(dir.path(), fetched.manifest.art->sha256); }

  test::TempDir dir;
  test::HttpsServer server;
  std::string png;
  FetchedManifest fetched;
};

TEST_F(ArtOutcome, DownloadsArtThatIsNotAlreadyInPlace) {
  struct Case {
    const char* name;
    bool cached_file;
    bool stored_key;
  } cases[] = {
      {"nothing cached", false, true},
      {"cached, no key stored", true, false},
      {"key stored, no file", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and the download of the case before has left its file there.
    std::filesystem::remove(cached());
    if (c.cached_file) test::write_file(cached(), png);
    InstallStore store = store_with_art_key(c.stored_key ? std::optional(fetched.manifest.art->sha256) : std::nullopt);
    OutcomeFixture f;
    f.target.store = &store;
    f.apply(fetched);
    // Two link events, two waiters and the art event make 5.
    const std::vector<UiEvent> events = f.events_after_waiters(2, 1);
    // started() is checked because running() could be 1 or 0 by now, depending on whether the
    // detached thread has ended.
    EXPECT_EQ(f.art_stops.started(), 1u);
    ASSERT_EQ(
        std::count_if(events.begin(), events.end(), [](const UiEvent& e) { return e.kind == UiEvent::Kind::Art; }), 1);
    auto ready = f.engine_rx.recv_for(20s);
    ASSERT_TRUE(std::holds_alternative<EngineCommand>(ready));
    EXPECT_EQ(std::get<EngineCommand>(ready), EngineCommand::art_ready(fetched.manifest.art->sha256));
    EXPECT_EQ(test::read_file(cached()), png);
  }
}

TEST_F(ArtOutcome, LeavesArtInPlaceAndNeedsAnOpenInstall) {
  test::write_file(cached(), png);
  InstallStore store = store_with_art_key(fetched.manifest.art->sha256);
  OutcomeFixture in_place;
  in_place.target.store = &store;
  in_place.apply(fetched);
  in_place.events_after_waiters(2);
  EXPECT_EQ(in_place.art_stops.started(), 0u);

  test::write_file(cached(), png + "x");  // right key, wrong size
  OutcomeFixture wrong_size;
  wrong_size.target.store = &store;
  wrong_size.apply(fetched);
  wrong_size.events_after_waiters(2, 1);
  EXPECT_EQ(wrong_size.art_stops.started(), 1u);

  // The target's store stays null here, so the art is skipped although the manifest names one.
  OutcomeFixture no_install;
  no_install.apply(fetched);
  no_install.events_after_waiters(2);
  EXPECT_EQ(no_install.art_stops.started(), 0u);
}

}  // namespace
}  // namespace ov
