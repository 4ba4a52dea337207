/*
 * Runs the settings reader, the settings writer and the game-config writer against real files in a
 * temporary folder. The fixture saves a state file first; a test may then install a hook that
 * records the named commit steps or fails one of them, make its call, and compare the result in
 * memory and on disk. For the game configuration, a helper builds the engine facts around a fake
 * sink, so that the posted events can be compared in order.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_event_sink.h"
#include "fault_hook.h"
#include "install_fixture.h"
#include "launch/launch.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {
namespace {

// For valid JSON only: the parse result is dereferenced without a check.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// An install in a fresh folder with the given settings saved in state.json.
struct SettingsFixture {
  // By default no build is installed and there are no assets. A test that needs a playable install
  // passes both, such as build 7 with assets 3.
  explicit SettingsFixture(std::string_view settings = "{}", std::optional<std::uint32_t> build = std::nullopt,
                           std::optional<std::uint64_t> assets = std::nullopt) {
    StateFile state;
    state.current_build = build;
    state.asset_version = assets;
    state.launcher_settings = parsed(settings);
    // The store starts with a hook that does nothing, so the steps of this first save do not show
    // up in a trace; tests set their own hook afterwards.
    store.emplace(state, dir.path(), std::nullopt, std::nullopt, std::make_shared<NoFaultHook>());
    EXPECT_TRUE(save_state(*store, state.fields(), {}, {}));
  }
  std::string state_json() const { return test::read_file(dir / "state.json"); }
  const json::Value& settings() const { return store->state().launcher_settings; }

  // Declared before the store, so the store is destroyed first and the folder after it.
  test::TempDir dir;
  std::optional<InstallStore> store;
};

// The order matters: the failure test uses positions in this list as the number of the step to
// fail. The two "atomic" steps come from within save_state, the other three from
// set_launcher_setting.
const std::vector<std::string> kSettingSteps = {"commit.staged_synced", "commit.build_placed", "atomic.temp_written",
                                                "atomic.renamed", "commit.switched"};

// Each row stores one value over another. Rows that do not write differ in spelling or key order
// only, such as 1.0 and 1.00; rows that write differ in type, number form, array order or by a new
// key.
TEST(LauncherSettings, WritesOnlyAValueThatDiffersAsJson) {
  struct Case {
    const char* name;
    std::string_view stored;
    std::string_view key;
    std::string_view value;
    bool writes;
  } cases[] = {
      {"same boolean", R"({"close_after_start":true})", "close_after_start", "true", false},
      {"other boolean", R"({"close_after_start":true})", "close_after_start", "false", true},
      {"same language", R"({"language":"pt-BR"})", "language", R"("pt-BR")", false},
      {"integer against float", R"({"n":1})", "n", "1.0", true},
      {"floats of one value", R"({"n":1.0})", "n", "1.00", false},
      {"objects in another order", R"({"o":{"a":1,"b":[true,null]}})", "o", R"({"b":[true,null],"a":1})", false},
      {"arrays in another order", R"({"a":[1,2]})", "a", "[2,1]", true},
      {"a new key", R"({"x":1})", "language", R"("en")", true},
      {"a string against a number", R"({"v":"1"})", "v", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f(c.stored);
    const std::string before = f.state_json();
    auto hook = test::FaultHook::recorder();
    f.store->set_hook(hook);
    ASSERT_TRUE(set_launcher_setting(*f.store, c.key, parsed(c.value)));
    if (!c.writes) {
      // An empty trace and an unchanged file together show that the call returned at its
      // comparison, before any commit step.
      EXPECT_TRUE(hook->trace().empty());
      EXPECT_EQ(f.state_json(), before);
      continue;
    }
    const std::vector<std::string> trace = hook->trace();
    // Keeps the iterator arithmetic below within the trace. The trace may be longer than the list,
    // because only its beginning is compared.
    ASSERT_GE(trace.size(), kSettingSteps.size());
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + kSettingSteps.size()), kSettingSteps);
    EXPECT_TRUE(json_equal(*setting(f.settings(), c.key), parsed(c.value)));
    // Reading the file back shows that disk and memory agree, not just that memory was changed.
    auto reloaded = load_state(f.dir / "state.json");
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(json_equal(reloaded->state.launcher_settings, f.settings()));
  }
}

// The other keys include one with a nested object and one with an array; both must come through
// the rewrite of the whole settings object.
TEST(LauncherSettings, KeepsEveryOtherKeyAsItWas) {
  SettingsFixture f(R"({"moved_host":{"base":"https://h.example"},"language":"en","zz":[1]})");
  ASSERT_TRUE(set_launcher_setting(*f.store, "language", parsed(R"("pt-BR")")));
  EXPECT_TRUE(
      json_equal(f.settings(), parsed(R"({"language":"pt-BR","moved_host":{"base":"https://h.example"},"zz":[1]})")));
}

TEST(LauncherSettings, ReplacesSettingsThatAreNotAnObjectAndSaysSo) {
  SettingsFixture f("null");
  // Capturing starts after the fixture has saved its state, so the log holds only what the call
  // itself writes.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_launcher_setting(*f.store, "close_after_start", json::Value{false}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(json_equal(f.settings(), parsed(R"({"close_after_start":false})")));
  EXPECT_TRUE(json_equal(load_state(f.dir / "state.json")->state.launcher_settings, f.settings()));
  EXPECT_NE(log.find("warn the launcher settings were not a JSON object"), std::string::npos) << log;
}

// Fails each step in turn. For k = 2 the temporary file exists but is not yet renamed, so the file
// and memory keep the old value; for k = 3 and 4 the call still returns the error, yet both
// already hold the new one.
TEST(LauncherSettings, AFailingStepBeforeTheRenameLeavesTheStateFileAsItWas) {
  for (std::size_t k = 0; k < kSettingSteps.size(); ++k) {
    SCOPED_TRACE(kSettingSteps[k]);
    SettingsFixture f(R"({"close_after_start":true})");
    const std::string before = f.state_json();
    f.store->set_hook(test::FaultHook::fail_once(k, EIO));
    auto saved = set_launcher_setting(*f.store, "close_after_start", json::Value{false});
    ASSERT_FALSE(saved);
    // The error names the step that failed and the install folder, so each round also proves that
    // the hook hit the intended step.
    EXPECT_EQ(saved.error(), InstallError::io_error(kSettingSteps[k], f.dir.path(), IoError::from_errno(EIO)));
    const bool renamed = k >= 3;  // "atomic.renamed" is reported after the rename itself
    EXPECT_EQ(f.state_json() == before, !renamed);
    EXPECT_EQ(f.store->state().launcher_settings == parsed(R"({"close_after_start":true})"), !renamed);
  }
}

// The stored settings are empty, so the comparison finds no old value and the call goes on to the
// folder check.
TEST(LauncherSettings, AGoneInstallFolderIsReportedBeforeAnyStep) {
  SettingsFixture f;
  auto hook = test::FaultHook::recorder();
  f.store->set_hook(hook);
  std::filesystem::remove_all(f.dir.path());
  EXPECT_EQ(set_launcher_setting(*f.store, "language", parsed(R"("en")")),
            ov::unexpected(InstallError::folder_gone(f.dir.path())));
  EXPECT_TRUE(hook->trace().empty());
}

TEST(LauncherSettings, StartUpReadsEachSettingOnlyInItsForm) {
  // Capital letters count as hexadecimal digits too, and the key is expected back with its case
  // unchanged.
  const std::string key(64, 'A');
  struct Case {
    std::string settings;
    LauncherSettings expected;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"language":"pt-BR","close_after_start":false,"game_version":"1.2","art":")" + key + "\"}",
       {Language::PtBr, false, "1.2", key}},
      {R"({"language":"PtBr","close_after_start":"no","game_version":3,"art":")" + key.substr(1) + "\"}", {}},
      {R"({"art":")" + std::string(63, 'a') + "g\"}", {}},
  };
  // The last two rows hold near misses: a language that is not a code, a string for the boolean, a
  // number for the version, a key of 63 characters, and one of 64 that ends in "g". Each leaves
  // its field at the default, so close_after_start stays true.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(read_launcher_settings(parsed(c.settings)), c.expected);
  }
  // The path is built from any key, even one of six letters; only the reader checks the form.
  EXPECT_EQ(art_cache_path("/d", "ABCdef"), Path("/d/config/art-ABCdef"));
}

// Fills the two parts that write_game_config uses, the display version and the endpoints.
RawManifest manifest_with_version(std::string version) {
  RawManifest m;
  m.display_version = std::move(version);
  m.endpoints.host = "game.example";
  m.endpoints.port = 7000;
  m.endpoints.panel_url = "https://panel.example";
  return m;
}

struct GameConfigRun {
  std::vector<UiEvent> events;
  std::string log;
};

// The facts only borrow the publisher and the flag, which live as long as this call; events and
// log are handed back as the result. With min_build 0 no build counts as too old.
GameConfigRun write_config(InstallStore* store, bool needs_repair, const RawManifest& manifest) {
  test::FakeEventSink sink;
  PublishedState published;
  StatePublisher publisher{published, sink};
  bool running = false;
  testing::internal::CaptureStderr();
  const EngineFacts facts{.publisher = publisher,
                          .store = store,
                          .needs_repair = needs_repair,
                          .game_running = &running,
                          .min_build = 0,
                          .closing = false};
  write_game_config(store, facts, manifest, sink);
  return {sink.events(), testing::internal::GetCapturedStderr()};
}

// The endpoint file is written in all three cases. The second has build 7 but no asset version, so
// it needs repair although the flag passed in is false.
TEST(GameConfig, WritesTheServerFileAndRecordsTheVersionUnlessARepairIsDue) {
  const RawManifest manifest = manifest_with_version("2.5.1");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> assets;
    bool needs_repair;
    bool records;
    EngineState last;
  } cases[] = {
      {"complete install", 3, false, true, EngineState::ready()},
      {"assets never completed", std::nullopt, false, false, EngineState::needs_repair()},
      {"repair pending", 3, true, false, EngineState::needs_repair()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f("{}", 7, c.assets);
    // The writer does not create this folder; the next test leaves it out to make the write fail.
    std::filesystem::create_directory(f.dir / "config");
    const GameConfigRun r = write_config(&*f.store, c.needs_repair, manifest);
    EXPECT_EQ(test::read_file(f.dir / "config" / "endpoints.conf"), endpoints_conf_text(manifest.endpoints));
    EXPECT_EQ(setting(f.settings(), "game_version") != nullptr, c.records);
    // The version event must come before the state event, because the status is set last.
    std::vector<UiEvent> expected;
    if (c.records) expected.push_back(UiEvent::of_game_version("2.5.1"));
    expected.push_back(UiEvent::of_state(c.last));
    EXPECT_EQ(r.events, expected);
  }
}

TEST(GameConfig, AServerFileThatCannotBeWrittenIsAnUpdateFailure) {
  SettingsFixture f("{}", 7, 3);  // no "config" folder
  const GameConfigRun r = write_config(&*f.store, false, manifest_with_version("1"));
  ASSERT_EQ(r.events.size(), 1u);
  // The failure still reports a playable build: build 7 is installed, nothing is pending and the
  // minimum is 0.
  EXPECT_EQ(r.events[0].state, EngineState::update_failed(FailureKind::Other, BuildState::Playable));
  EXPECT_NE(r.log.find("warn update failed: "), std::string::npos) << r.log;
  EXPECT_EQ(setting(f.settings(), "game_version"), nullptr);

  // Without a store nothing is written and only Idle is set. The failure seen here comes from
  // deriving Idle with no build installed.
  const GameConfigRun none = write_config(nullptr, false, manifest_with_version("1"));
  EXPECT_EQ(
      none.events,
      (std::vector<UiEvent>{UiEvent::of_state(EngineState::update_failed(FailureKind::Other, BuildState::None))}));
}

}  // namespace
}  // namespace ov
